// Adapter and route listing over rtnetlink dumps (links, addresses, IPv4 routes), so it answers for the network
// namespace of the calling thread rather than the one /proc or /sys happen to show.
#include "platform/adapter_list.h"

// <net/if.h> before the kernel headers, whose compatibility guard then keeps the two from clashing.
#include <net/if.h>
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

namespace platform {
namespace {

// Asks the kernel for its links, addresses and routes and turns the answers into adapter records
// or a gateway. Each public function opens its own socket, and Dump passes every matching message
// to a visitor, which checks type and length before reading the body and then walks the attributes
// behind it. Links and addresses come from two separate dumps and are joined by interface index at
// the end. Output reaches the caller only after the dumps it needs have succeeded.
class NetlinkSocket {
 public:
  NetlinkSocket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    // A kernel that never finishes a dump must not hang the caller.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // The port id in local is left 0, which lets the kernel pick a unique one, so several of these
    // sockets can exist in one process.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends one dump request and hands every answer message to the visitor until the dump ends.
  bool Dump(uint16_t type, uint8_t family, const std::function<void(const nlmsghdr*)>& visit, std::string* error) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Each dump gets its own number, by which the loop below recognises its answers; the first one
    // is 1.
    request.header.nlmsg_seq = ++seq_;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      if (error) *error = std::string("netlink send failed: ") + std::strerror(errno);
      return false;
    }
    // One buffer per thread, kept off the stack because of its size. The messages given to visit
    // point into it, so a visitor must copy what it keeps and must not start another dump on the
    // same thread.
    alignas(nlmsghdr) static thread_local char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (error) *error = std::string("netlink receive failed: ") + std::strerror(errno);
        // The receive timeout also ends here: recv then fails with EAGAIN. The two seconds apply
        // to each recv, not to the dump as a whole.
        return false;
      }
      if (n == 0) {
        if (error) *error = "netlink socket closed";
        return false;
      }
      const size_t total = static_cast<size_t>(n);
      for (size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + offset);
        // A length shorter than the header would stall the walk, and one beyond the received bytes
        // would read past them; the rest of this datagram is dropped and the next one is read.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - offset) break;
        // Messages start on 4-byte boundaries, so a length of 45 moves the offset by 48. It
        // advances before the checks below, because continue must already lead to the next
        // message.
        offset += NLMSG_ALIGN(h->nlmsg_len);
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // The kernel reports a negative errno value, so the sign is turned for strerror.
          if (error) *error = std::string("netlink error: ") + std::strerror(-e->error);
          return false;
        }
        visit(h);
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// Walks the attributes that follow a fixed-size message body.
template <typename Body>
void ForEachAttribute(const nlmsghdr* h, const std::function<void(const rtattr*)>& visit) {
  // What remains after the header and the body is attribute space: for a 1000-byte link message
  // with its 16-byte header and 16-byte ifinfomsg, that is 968 bytes. RTA_NEXT reduces len as it
  // advances, and RTA_OK ends the walk once no whole attribute fits.
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Body)));
  if (len < 0) return;
  const auto* body = static_cast<const Body*>(NLMSG_DATA(h));
  for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) + NLMSG_ALIGN(sizeof(Body)));
       RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    visit(a);
  }
}

std::string AttributeText(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  size_t n = RTA_PAYLOAD(a);
  // The payload normally includes the terminating zero; strnlen leaves it out and stays within the
  // payload if there is none.
  return std::string(p, strnlen(p, n));
}

uint32_t AttributeU32(const rtattr* a) {
  uint32_t v = 0;
  // A payload that is too short yields 0. The copy avoids relying on the payload's alignment.
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

void ReadLink(const nlmsghdr* h, std::vector<AdapterInfo>* out) {
  if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  AdapterInfo adapter;
  adapter.index = info->ifi_index;
  // IFF_UP is the administrative setting and IFF_RUNNING the operational state, so an enabled port
  // without a carrier counts as down.
  adapter.up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
  adapter.loopback = (info->ifi_flags & IFF_LOOPBACK) || info->ifi_type == ARPHRD_LOOPBACK;
  adapter.ethernet = info->ifi_type == ARPHRD_ETHER;
  ForEachAttribute<ifinfomsg>(h, [&](const rtattr* a) {
    switch (a->rta_type) {
      case IFLA_IFNAME:
        adapter.name = AttributeText(a);
        break;
      case IFLA_ADDRESS: {
        const auto* p = static_cast<const uint8_t*>(RTA_DATA(a));
        adapter.hardwareAddress.assign(p, p + RTA_PAYLOAD(a));
        break;
      }
      case IFLA_LINKINFO: {
        int len = static_cast<int>(RTA_PAYLOAD(a));
        // The link info is itself a list of attributes, walked with its own length; kind stays
        // empty when the link reports none.
        for (auto* n = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(n, len); n = RTA_NEXT(n, len)) {
          if (n->rta_type == IFLA_INFO_KIND) adapter.kind = AttributeText(n);
        }
        break;
      }
      default:
        break;
    }
  });
  out->push_back(std::move(adapter));
}

void ReadAddress(const nlmsghdr* h, std::map<int, std::vector<AdapterAddress>>* out) {
  if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
  AdapterAddress address;
  address.family = info->ifa_family;
  address.prefixLength = info->ifa_prefixlen;
  // The header field has only 8 bits; when the kernel also sends IFA_FLAGS, that 32-bit value
  // replaces it.
  uint32_t flags = info->ifa_flags;
  bool haveLocal = false, haveAddress = false;
  uint8_t local[16] = {}, peer[16] = {};
  size_t size = info->ifa_family == AF_INET ? 4 : 16;
  ForEachAttribute<ifaddrmsg>(h, [&](const rtattr* a) {
    if (a->rta_type == IFA_FLAGS) {
      flags = AttributeU32(a);
    } else if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= size) {
      // For point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own address.
      std::memcpy(a->rta_type == IFA_LOCAL ? local : peer, RTA_DATA(a), size);
      (a->rta_type == IFA_LOCAL ? haveLocal : haveAddress) = true;
    }
  });
  if (!haveLocal && !haveAddress) return;
  // Both attributes are collected first because the choice must not depend on their order.
  // IFA_ADDRESS serves only when IFA_LOCAL is absent, as is usual for IPv6.
  std::memcpy(address.address, haveLocal ? local : peer, size);
  address.tentative = (flags & IFA_F_TENTATIVE) != 0;
  address.duplicate = (flags & IFA_F_DADFAILED) != 0;
  // Tests for fe80::/10, the top ten bits: fe9a passes since 9a & c0 is 80, fec0 does not. Such
  // addresses are ambiguous without their interface.
  if (address.family == AF_INET6 && address.address[0] == 0xFE && (address.address[1] & 0xC0) == 0x80) {
    address.scopeId = info->ifa_index;
  }
  (*out)[static_cast<int>(info->ifa_index)].push_back(address);
}

}  // namespace

// The caller's list is cleared first and filled last, so it is empty after any failure. error may
// be null.
bool ListAdapters(std::vector<AdapterInfo>* adapters, std::string* error) {
  adapters->clear();
  NetlinkSocket nl;
  if (!nl.ok()) {
    if (error) *error = std::string("netlink socket failed: ") + std::strerror(errno);
    return false;
  }
  std::vector<AdapterInfo> links;
  if (!nl.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) { ReadLink(h, &links); }, error)) return false;
  std::map<int, std::vector<AdapterAddress>> addresses;
  if (!nl.Dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* h) { ReadAddress(h, &addresses); }, error)) return false;
  std::stable_sort(links.begin(), links.end(), [](const AdapterInfo& a, const AdapterInfo& b) { return a.index < b.index; });
  for (auto& link : links) {
    auto it = addresses.find(link.index);
    // A link without addresses keeps an empty list, and addresses whose link was not in the first
    // dump are left out.
    if (it != addresses.end()) link.addresses = std::move(it->second);
  }
  *adapters = std::move(links);
  return true;
}

bool DefaultGatewayIpv4(uint32_t* hostOrderGateway) {
  NetlinkSocket nl;
  if (!nl.ok()) return false;
  bool found = false;
  uint32_t bestMetric = 0, bestGateway = 0;
  bool ok = nl.Dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 is what makes a route the default; the type test drops kinds such
    // as blackhole or unreachable.
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // rtm_table has only 8 bits, so RTA_TABLE overrides it when present. A route without
    // RTA_PRIORITY keeps metric 0, the most preferred.
    uint32_t table = rt->rtm_table, metric = 0, gateway = 0;
    ForEachAttribute<rtmsg>(h, [&](const rtattr* a) {
      if (a->rta_type == RTA_TABLE) {
        table = AttributeU32(a);
      } else if (a->rta_type == RTA_PRIORITY) {
        metric = AttributeU32(a);
      } else if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= 4) {
        std::memcpy(&gateway, RTA_DATA(a), 4);
      } else if (a->rta_type == RTA_MULTIPATH && gateway == 0) {
        // Multipath default: the first next hop that names a gateway.
        int len = static_cast<int>(RTA_PAYLOAD(a));
        auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
        while (gateway == 0 && RTNH_OK(hop, len)) {
          int alen = hop->rtnh_len - static_cast<int>(sizeof(rtnexthop));
          for (auto* n = RTNH_DATA(hop); RTA_OK(n, alen); n = RTA_NEXT(n, alen)) {
            if (n->rta_type == RTA_GATEWAY && RTA_PAYLOAD(n) >= 4) std::memcpy(&gateway, RTA_DATA(n), 4);
          }
          // The length is taken off while hop still points at the entry being left, since the next
          // line moves it.
          len -= NLMSG_ALIGN(hop->rtnh_len);
          hop = RTNH_NEXT(hop);
        }
      }
    });
    if (table != RT_TABLE_MAIN || gateway == 0) return;
    // The strict comparison keeps the first of equal routes: metrics 600, 100, 100 select the
    // second one.
    if (!found || metric < bestMetric) {
      found = true;
      bestMetric = metric;
      bestGateway = ntohl(gateway);
    }
  }, nullptr);
  if (!ok || !found) return false;
  *hostOrderGateway = bestGateway;
  return true;
}

}  // namespace platform
