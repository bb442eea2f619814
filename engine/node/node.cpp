// The node runtime: initialisation, the UDP sockets, the receive, tick and heartbeat threads, raw sends, stop
// and the node's settings.
#include "engine/node/node.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/adapter/frame_offload.h"
#include "engine/adapter/tun_constants.h"
#include "engine/base/clock.h"
#include "engine/base/engine_log.h"
#include "engine/base/thread_name.h"
#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/packet_header.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/node/node_constants.h"

namespace qm {

Node::Node() = default;

Node::~Node() {
  Stop();
  // The networks go while every member they may reach through their node is still there.
  std::map<std::string, std::shared_ptr<Network>> left;
  {
    std::lock_guard<std::mutex> lock(mutex);
    left.swap(networks);
  }
  for (auto& [id, network] : left) network->Stop();
  left.clear();
}

bool Node::Init(const std::string& dataDirectory, std::string& error) {
  dataDir = dataDirectory;
  // It holds the node's private key: a folder this call creates is the owner's alone.
  if (!dataDir.empty()) mkdir(dataDir.c_str(), 0700);
  if (!LoadOrCreateIdentity(identity, dataDir.empty() ? std::string(".") : dataDir, error)) return false;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    controller_.nodeAddress = identity.addressText;
  }
  EngineLog(Info, "节点地址 %s", identity.addressText.c_str());
  uint8_t secret[32];
  if (EcdhAgree(identity.privateKey, identity.publicKey, secret)) {
    EngineLog(Info, "自检：ECDH 密钥协商正常");
  } else {
    EngineLog(Warning, "自检：ECDH 密钥协商失败，加密层不可用");
  }
  // Counters used in any network ever joined from this directory stay used.
  sendCounters.LoadDirectory(dataDir);
  return true;
}

namespace {

// The errors an ICMP answer to a sent datagram leaves on the socket: port, host or network unreachable.
bool IsAsyncSendError(int error) { return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH; }

// The tunnel's traffic arrives in bursts at line rate, while one thread drains the socket and writes each packet
// to the adapter: with the system's default buffer a burst overflows it and every lost datagram costs the tunnelled
// TCP a retransmission. The forced variant (root) goes beyond the system maximum; the plain one is the fallback.
void TuneDataSocket(int fd) {
  // Bursts of equal datagrams from one sender may be read in one call (see ReceiveLoop); where the kernel cannot,
  // every datagram is read alone as before.
  int one = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  // Without it an unconnected socket never learns that a datagram was answered with an ICMP error, so a relay
  // whose process is gone would take envelopes for ever; with it the errors queue up for ReceiveLoop.
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 && own.ss_family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  }
  int bytes = kUdpSocketBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

}  // namespace

bool Node::Start(uint32_t port) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (running.load()) return true;
  int s4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s4 < 0) {
    SetLastError("创建 UDP 套接字失败");
    return false;
  }
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (bind(s4, reinterpret_cast<sockaddr*>(&any4), sizeof(any4)) != 0) {
    SetLastError("UDP 端口绑定失败");
    close(s4);
    return false;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof(bound);
  getsockname(s4, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  socket4 = s4;
  udpPort.store(ntohs(bound.sin_port));
  TuneDataSocket(s4);
  int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s6 >= 0) {
    int one = 1;
    setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(udpPort.load());
    if (bind(s6, reinterpret_cast<sockaddr*>(&any6), sizeof(any6)) != 0) {
      close(s6);
      s6 = -1;
      EngineLog(Info, "IPv6 数据面未启用（端口 %u 的 v6 一侧绑定失败），按纯 IPv4 运行",
                static_cast<unsigned>(udpPort.load()));
    }
  }
  if (s6 >= 0) TuneDataSocket(s6);
  socket6 = s6;
  running.store(true);
  // Without its workers the node still runs: every datagram is then opened and sealed by the thread handling it.
  if (!cryptoJobs.Start(ParallelJobs::DefaultWorkers())) {
    EngineLog(Warning, "加密工作线程启动失败，由收发线程自行加解密");
  }
  // A thread that cannot be started undoes the start: the ones already running are stopped and joined and the
  // sockets closed, and the start reports failure.
  try {
    receiveThread_ = std::thread(&Node::ReceiveLoop, this);
    tickThread_ = std::thread(&Node::TickLoop, this);
    heartbeatThread_ = std::thread(&Node::HeartbeatLoop, this);
  } catch (const std::system_error&) {
    running.store(false);
    if (receiveThread_.joinable()) receiveThread_.join();
    if (tickThread_.joinable()) tickThread_.join();
    if (heartbeatThread_.joinable()) heartbeatThread_.join();
    CloseSockets();
    cryptoJobs.Stop();
    SetLastError("启动引擎线程失败");
    return false;
  }
  EngineLog(Info, "引擎已启动，UDP 端口 %u", static_cast<unsigned>(udpPort.load()));
  return true;
}

void Node::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
  if (!running.exchange(false)) return;
  if (receiveThread_.joinable()) receiveThread_.join();
  if (tickThread_.joinable()) tickThread_.join();
  if (heartbeatThread_.joinable()) heartbeatThread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [id, network] : networks) network->Stop();
    networks.clear();
  }
  CloseSockets();
  cryptoJobs.Stop();
  EngineLog(Info, "引擎已停止");
}

void Node::CloseSockets() {
  const int s4 = socket4.exchange(-1);
  if (s4 >= 0) close(s4);
  const int s6 = socket6.exchange(-1);
  if (s6 >= 0) close(s6);
}

std::shared_ptr<Network> Node::FindNetwork(const std::string& networkId) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = networks.find(networkId);
  return it == networks.end() ? nullptr : it->second;
}

bool Node::SendRaw(const uint8_t* data, size_t length, const Endpoint& to) {
  if (!to.valid) return false;
  const int fd = to.IsIpv6() ? socket6.load() : socket4.load();
  if (fd < 0) return false;
  ssize_t sent = sendto(fd, data, length, MSG_NOSIGNAL, to.Sockaddr(), to.SockaddrLength());
  // An ICMP error for an earlier datagram (to anyone) is reported once by the next call on the socket; this
  // datagram was not sent because of it, and goes out on the second try.
  if (sent < 0 && IsAsyncSendError(errno)) {
    sent = sendto(fd, data, length, MSG_NOSIGNAL, to.Sockaddr(), to.SockaddrLength());
  }
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
    const uint64_t drops = ++congestionDrops;
    if (ShouldLogOccurrence(static_cast<uint32_t>(std::min<uint64_t>(drops, UINT32_MAX)))) {
      EngineLog(Info, "发送缓冲区已满，丢弃 %u 字节的数据报（累计 %llu 个）", static_cast<unsigned>(length),
                static_cast<unsigned long long>(drops));
    }
    return true;
  }
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

// The plaintexts of one read, lent to the adapter writers until they have written them.
struct Node::PlainBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kReceiveBufferBytes);
  WriteLoan loan{bytes.data(), bytes.size()};
};

// One read: the datagrams as they came, the plaintexts of those opened ahead (each at its datagram's offset) and
// what the commit needs of each. A worker (or the receive thread itself) runs it to open the datagrams.
struct Node::ReceiveSlot final : ParallelJobs::Job {
  struct Item {
    ParsedPacket packet;
    bool parsed = false;
    bool open = false;    // to be opened ahead, with `key`
    bool opened = false;  // opened and authenticated
    bool tcpChecksumValid = false;  // the plaintext is TCP over IPv4 with a valid checksum
    size_t at = 0;
    size_t length = 0;
    AesGcmKey key;
  };
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReceiveBufferBytes);
  std::unique_ptr<PlainBuffer> plain = std::make_unique<PlainBuffer>();
  sockaddr_storage from{};
  socklen_t fromLength = 0;
  Endpoint source;
  std::vector<Item> items;
  size_t count = 0;
  bool submitted = false;

  void Run() override {
    for (size_t i = 0; i < count; ++i) {
      Item& item = items[i];
      if (!item.open) continue;
      uint8_t* plaintext = plain->bytes.data() + item.at;
      item.opened = OpenPacketTo(item.key, item.packet, plaintext);
      // The adapter's coalescer needs the TCP checksum checked: done here, beside the opening, not on the
      // receive thread.
      const size_t length = item.packet.payloadLength - kGcmTagSize;
      item.tcpChecksumValid = item.opened && length >= 40 && (plaintext[0] >> 4) == 4 &&
                              plaintext[9] == kIpProtocolTcp && TcpChecksumValid(plaintext, length);
    }
  }
};

int Node::ReadInto(int fd, ReceiveSlot& slot) {
  slot.from = sockaddr_storage{};
  iovec vector{slot.buffer.data(), slot.buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_name = &slot.from;
  msg.msg_namelen = sizeof(slot.from);
  msg.msg_iov = &vector;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
  // The pending ICMP error of an earlier send is reported here once; the datagrams behind it are still there.
  if (got < 0 && IsAsyncSendError(errno)) return -1;
  if (got <= 0) return 0;
  slot.fromLength = msg.msg_namelen;
  // Datagrams the kernel coalesced (same sender, same size but the last) arrive together with their size; each
  // is handled on its own, exactly as if it had been read alone.
  size_t segment = static_cast<size_t>(got);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = static_cast<size_t>(size);
    }
  }
  slot.count = 0;
  for (size_t at = 0; at < static_cast<size_t>(got); at += segment) {
    if (slot.items.size() <= slot.count) slot.items.emplace_back();
    ReceiveSlot::Item& item = slot.items[slot.count++];
    item.at = at;
    item.length = std::min(segment, static_cast<size_t>(got) - at);
    item.parsed = false;
    item.open = false;
    item.opened = false;
    item.tcpChecksumValid = false;
  }
  return 1;
}

bool Node::PrepareOpening(ReceiveSlot& slot) {
  slot.source = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&slot.from), slot.fromLength);
  if (!slot.source.valid) return false;
  bool any = false;
  // The datagrams of one read normally belong to one session: its key is looked up once.
  const ReceiveSlot::Item* previous = nullptr;
  std::shared_ptr<Network> network;
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < slot.count; ++i) {
    ReceiveSlot::Item& item = slot.items[i];
    item.parsed = ParsePacket(slot.buffer.data() + item.at, item.length, item.packet);
    if (!item.parsed || item.packet.header.type != PacketType::Data) continue;
    const PacketHeader& h = item.packet.header;
    if (previous && previous->packet.header.network == h.network && previous->packet.header.source == h.source) {
      item.key = previous->key.Share();
    } else {
      if (!network || network->wireIndex.load(std::memory_order_relaxed) != h.network) {
        network.reset();
        for (auto& [id, candidate] : networks) {
          if (candidate->wireIndex.load(std::memory_order_relaxed) == h.network) {
            network = candidate;
            break;
          }
        }
      }
      if (!network || !network->ShareReceiveKey(item.packet, item.key)) continue;
    }
    if (item.packet.payloadLength < kGcmTagSize || item.packet.header.source == identity.address) {
      item.key.Clear();
      continue;
    }
    item.open = true;
    previous = &item;
    any = true;
  }
  return any;
}

void Node::CommitSlot(ReceiveSlot& slot) {
  Network::SetTunBatchLoan(&slot.plain->loan);
  if (slot.source.valid) {
    for (size_t i = 0; i < slot.count; ++i) {
      ReceiveSlot::Item& item = slot.items[i];
      if (!item.parsed) continue;
      Network::OpenedAhead ahead;
      if (item.open) {
        ahead.key = &item.key;
        ahead.opened = item.opened;
        ahead.plaintext = slot.plain->bytes.data() + item.at;
        ahead.length = item.packet.payloadLength - kGcmTagSize;
        ahead.tcpChecksumValid = item.tcpChecksumValid;
      }
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& [id, network] : networks) {
        if (network->wireIndex.load(std::memory_order_relaxed) == item.packet.header.network) {
          network->OnPacket(item.packet, slot.source, NodeAddress(), false, item.open ? &ahead : nullptr);
          break;
        }
      }
    }
  }
  // The adapter packets refer to the slot's plaintexts: queued for the adapter writers before the slot is read
  // into again, which lend them (the slot gets other bytes while they are out).
  FlushTunBatch();
  Network::SetTunBatchLoan(nullptr);
  for (size_t i = 0; i < slot.count; ++i) slot.items[i].key.Clear();
  slot.count = 0;
}

void Node::ReceiveLoop() {
  SetThreadName("qm-receive");
  // Reads go round a ring of slots: the receive thread reads, datagrams to open are handed to the crypto workers
  // while it reads on, and the reads are handed to their networks strictly in the order they were read. A read
  // with nothing behind it is opened by the receive thread itself, so a lone datagram waits for no worker.
  std::vector<std::unique_ptr<ReceiveSlot>> slots;
  for (size_t i = 0; i < kReceiveSlots; ++i) slots.push_back(std::make_unique<ReceiveSlot>());
  uint64_t head = 0;  // oldest read not yet handed on
  uint64_t tail = 0;  // next slot to read into
  auto commitOldest = [&] {
    ReceiveSlot& slot = *slots[head % kReceiveSlots];
    if (slot.submitted) {
      cryptoJobs.Finish(slot);
      slot.submitted = false;
    }
    CommitSlot(slot);
    ++head;
  };
  // Plaintext buffers that take a slot's place while the adapter writers still refer to the slot's own.
  std::vector<std::unique_ptr<PlainBuffer>> spares;
  auto freePlaintexts = [&](ReceiveSlot& slot) {
    if (!slot.plain->loan.Out()) return;
    for (auto& spare : spares) {
      if (!spare->loan.Out()) {
        std::swap(spare, slot.plain);
        return;
      }
    }
    if (spares.size() < kReceiveSpareBuffers) {
      spares.push_back(std::make_unique<PlainBuffer>());
      std::swap(spares.back(), slot.plain);
      return;
    }
    // The writers are that far behind: the socket's buffer holds what comes meanwhile.
    slot.plain->loan.WaitReturned();
  };
  // Packets for the adapters are collected per read and written once the read's datagrams are handled.
  Network::SetTunBatching(true);
  while (running.load()) {
    pollfd fds[2];
    nfds_t count = 0;
    const int s4 = socket4.load();
    const int s6 = socket6.load();
    fds[count++] = {s4, POLLIN, 0};
    if (s6 >= 0 && s6 != s4) fds[count++] = {s6, POLLIN, 0};
    if (poll(fds, count, kReceiveWaitMs) <= 0) continue;
    for (nfds_t i = 0; i < count && running.load(); ++i) {
      if (fds[i].revents & POLLERR) DrainSendErrors(fds[i].fd);
      if (!(fds[i].revents & POLLIN)) continue;
      for (int n = 0; n < kDatagramsPerWake; ++n) {
        if (tail - head == kReceiveSlots) commitOldest();
        ReceiveSlot& slot = *slots[tail % kReceiveSlots];
        freePlaintexts(slot);
        const int read = ReadInto(fds[i].fd, slot);
        if (read < 0) continue;
        if (read == 0) break;
        ++tail;
        if (PrepareOpening(slot)) {
          // A worker is roused only when there is a backlog: the newest read is left for the receive thread.
          slot.submitted = true;
          cryptoJobs.Submit(slot, tail - head >= 2);
        }
        // Reads whose opening is over are handed on at once; the rest wait until nothing more is queued.
        while (head < tail) {
          ReceiveSlot& oldest = *slots[head % kReceiveSlots];
          if (oldest.submitted && !ParallelJobs::Done(oldest)) break;
          commitOldest();
        }
      }
      // The socket is drained (or its share of this wake is used): what is left is written by this thread
      // itself where the adapter writers have nothing queued, since it would only wait meanwhile.
      Network::SetTunBatchWriteHere(true);
      while (head < tail) commitOldest();
      Network::SetTunBatchWriteHere(false);
    }
  }
  // Nothing submitted may outlive its slot.
  while (head < tail) {
    ReceiveSlot& slot = *slots[head % kReceiveSlots];
    if (slot.submitted) cryptoJobs.Finish(slot);
    ++head;
  }
  Network::DropTunBatch();
  // The plaintexts go with the loop: none may still be lent (a stopped writer gives its loans back).
  for (auto& slot : slots) slot->plain->loan.WaitReturned();
  for (auto& spare : spares) spare->loan.WaitReturned();
}

void Node::DrainSendErrors(int fd) {
  for (int n = 0; n < kDatagramsPerWake; ++n) {
    sockaddr_storage to{};
    char data[64];
    iovec vector{data, sizeof data};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &vector;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool v4 = cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6 = cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if ((!v4 && !v6) || cm->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(cm), sizeof err);
      const bool icmp = err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6;
      if (!icmp || !IsAsyncSendError(static_cast<int>(err.ee_errno))) continue;
      // The router or host that answered follows the error record.
      const auto* offender = reinterpret_cast<const sockaddr*>(CMSG_DATA(cm) + sizeof(sock_extended_err));
      const size_t room = cm->cmsg_len - CMSG_LEN(sizeof(sock_extended_err));
      const Endpoint answeredBy =
          room >= sizeof(sockaddr_in) ? Endpoint::FromSockaddr(offender, static_cast<socklen_t>(room)) : Endpoint();
      const Endpoint destination = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&to), msg.msg_namelen);
      if (destination.valid) OnUnreachable(destination, answeredBy, static_cast<int>(err.ee_errno));
    }
  }
  // Reading the error clears it: no later send or receive fails for it, and poll stops reporting it.
  int pending = 0;
  socklen_t pendingLength = sizeof pending;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength);
}

void Node::OnUnreachable(const Endpoint& destination, const Endpoint& answeredBy, int error) {
  std::vector<std::shared_ptr<Network>> list;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [id, network] : networks) list.push_back(network);
  }
  for (auto& network : list) network->OnRelayUnreachable(destination, answeredBy, error);
}

void Node::FlushTunBatch() {
  Network* owner = Network::TunBatchOwner();
  if (!owner) return;
  // Networks leave only under `mutex`: the batch's network is written to only while it is still here.
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [id, network] : networks) {
    if (network.get() == owner) {
      owner->FlushTunBatch();
      return;
    }
  }
  Network::DropTunBatch();
}

void Node::HandleDatagram(const uint8_t* data, size_t length, const sockaddr* from, socklen_t fromLength) {
  Endpoint source = Endpoint::FromSockaddr(from, fromLength);
  if (!source.valid) return;
  ParsedPacket packet;
  if (!ParsePacket(data, length, packet)) return;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [id, network] : networks) {
    if (network->wireIndex.load(std::memory_order_relaxed) == packet.header.network) {
      network->OnPacket(packet, source, NodeAddress(), false);
      return;
    }
  }
}

void Node::TickLoop() {
  SetThreadName("qm-tick");
  const uint64_t start = SteadyMs();
  bool mapped = false;
  while (running.load()) {
    TickAll();
    if (!mapped && SteadyMs() - start > kNatPmpDelayMs) {
      mapped = true;
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& [id, network] : networks) network->MapPortNatPmp();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTickIntervalMs));
  }
}

void Node::TickAll() {
  const uint64_t now = SteadyMs();
  std::vector<std::shared_ptr<Network>> list;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [id, network] : networks) list.push_back(network);
  }
  for (auto& network : list) network->Tick(now);
}

void Node::HeartbeatAll() {
  const uint64_t now = SteadyMs();
  std::vector<std::shared_ptr<Network>> list;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [id, network] : networks) list.push_back(network);
  }
  for (auto& network : list) network->Heartbeat(now);
}

void Node::HeartbeatLoop() {
  SetThreadName("qm-heartbeat");
  while (running.load()) {
    HeartbeatAll();
    for (int i = 0; i < kHeartbeatPauseSteps && running.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kHeartbeatPauseStepMs));
    }
  }
}

Endpoint Node::PublicEndpoint() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return publicEndpoint_;
}

void Node::SetPublicEndpoint(const Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  publicEndpoint_ = endpoint;
}

RelayServer Node::Relay() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return relay_;
}

void Node::SetRelay(const RelayServer& relay) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  relay_ = relay;
}

ControllerSettings Node::Controller() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return controller_;
}

void Node::SetControllerUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  controller_.url = url;
}

void Node::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  controller_.token = token;
}

void Node::SetControllerCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  controller_.caFile = path;
}

std::string Node::LastError() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return lastError_;
}

void Node::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  lastError_ = text;
}

std::string Node::DisplayName() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return displayName_;
}

void Node::SetDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  displayName_ = name;
}

}  // namespace qm
