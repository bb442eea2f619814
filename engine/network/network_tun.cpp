// The TUN data path of a network: switching its adapter on and off, the TUN thread that reads frames, the
// filters and routing of each IPv4 packet to its member, local ARP answers, and writing received packets to the
// adapter with an Ethernet header.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>

#include "engine/adapter/adapter_constants.h"
#include "engine/adapter/ethernet_frame.h"
#include "engine/adapter/frame_offload.h"
#include "engine/adapter/tun_constants.h"
#include "engine/base/clock.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/base/endpoint.h"
#include "engine/base/engine_log.h"
#include "engine/base/parallel_jobs.h"
#include "engine/base/thread_name.h"
#include "engine/firewall/firewall_rules.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/relay_constants.h"
#include "platform/tap_device.h"

namespace qm {
namespace {

// Process-wide occurrence counters of the TUN path (the log is thinned by them).
std::atomic<uint32_t> g_framesRead{0};
std::atomic<uint32_t> g_otherEtherType{0};
std::atomic<uint32_t> g_foreignOverlay{0};
std::atomic<uint32_t> g_broadcasts{0};
std::atomic<uint32_t> g_noMember{0};
std::atomic<uint32_t> g_notReady{0};
std::atomic<uint32_t> g_framesSent{0};
std::atomic<uint32_t> g_arpAnswers{0};
std::atomic<uint32_t> g_overLong{0};
std::atomic<uint32_t> g_unsegmentable{0};

// The detail of the thinned "sent" line: the ICMP type with its name, or the UDP ports.
void SentDetail(const Ipv4View& ip, char* out, size_t size) {
  out[0] = '\0';
  if (ip.protocol == kIpProtocolIcmp && ip.HasFirstPayloadByte()) {
    uint8_t type = ip.FirstPayloadByte();
    const char* name = IcmpTypeName(type);
    if (name) {
      std::snprintf(out, size, " ICMP %u(%s)", static_cast<unsigned>(type), name);
    } else {
      std::snprintf(out, size, " ICMP %u", static_cast<unsigned>(type));
    }
  } else if (ip.protocol == kIpProtocolUdp && ip.firstFragment && ip.length >= ip.headerLength + 8) {
    std::snprintf(out, size, " UDP %u→%u", static_cast<unsigned>(ip.SourcePort()),
                  static_cast<unsigned>(ip.DestinationPort()));
  }
}

}  // namespace

struct TunPipeline;

// The datagrams of one burst of frames read from the adapter, sent with one sendmmsg (or segmented send) per
// socket once the burst is sealed instead of one system call per datagram. A frame is copied into its slot behind
// room for the header, with the counter and key it was given under `mutex`; sealing the slots is the burst's job,
// which a crypto worker runs while the TUN thread reads and prepares the next burst (or the TUN thread itself
// when it gets there first). Whoever seals the oldest burst not sent yet sends it, and every sealed one behind
// it, so that bursts leave strictly in the order they were filled.
struct TunBurst final : ParallelJobs::Job {
  // One datagram (slot, one per frame) to one endpoint.
  struct Message {
    size_t slot = 0;
    Endpoint to;
  };
  // What sealing a slot needs.
  struct Seal {
    uint32_t counter = 0;
    uint16_t network = 0;
    size_t plaintextLength = 0;
    AesGcmKey key;
  };
  uint8_t slots[kTunBurstMessages][kTunDatagramSlotBytes];
  size_t slotLength[kTunBurstMessages] = {};  // the sealed datagram's length; 0 when sealing failed
  NodeAddress slotMember[kTunBurstMessages];
  Seal seals[kTunBurstMessages];
  size_t slotCount = 0;
  Message messages[kTunBurstMessages];
  size_t messageCount = 0;
  NodeAddress self;
  Network* network = nullptr;
  TunPipeline* pipeline = nullptr;
  // Its place in the order of sending, and whether it is sealed and waiting to be sent (read under the
  // pipeline's send lock, while the TUN thread may be filling the burst for its next turn).
  std::atomic<uint64_t> sequence{0};
  std::atomic<bool> sealed{false};
  bool submitted = false;

  void Run() override;
};

// The TUN thread's bursts in flight: filled one after the other, sealed side by side, sent in order. Null while
// no burst is collected (then every frame is sealed and sent at once).
struct TunPipeline {
  std::unique_ptr<TunBurst> bursts[kTunBurstsInFlight];
  uint64_t head = 0;  // oldest burst the TUN thread has not taken back yet
  uint64_t tail = 0;  // the burst being filled
  TunBurst& Current() { return *bursts[tail % kTunBurstsInFlight]; }
  // The sending: one thread at a time, the bursts in sequence.
  std::mutex sendMutex;
  uint64_t nextToSend = 0;
  // Sends the oldest unsent burst and those behind it while they are sealed (any thread).
  void SendInOrder() {
    std::lock_guard<std::mutex> lock(sendMutex);
    while (true) {
      TunBurst& b = *bursts[nextToSend % kTunBurstsInFlight];
      if (b.sequence.load(std::memory_order_relaxed) != nextToSend || !b.sealed.load(std::memory_order_acquire)) {
        return;
      }
      b.network->SendTunBurst(b);
      b.sealed.store(false, std::memory_order_relaxed);
      nextToSend += 1;
    }
  }
};

void TunBurst::Run() {
  for (size_t i = 0; i < slotCount; ++i) {
    Seal& s = seals[i];
    slotLength[i] = SealPacketInPlace(slots[i], kTunDatagramSlotBytes, PacketType::Data, s.network, self,
                                      slotMember[i], s.counter, s.key, s.plaintextLength);
    // The handle goes as soon as it has served: a session re-keyed meanwhile frees its old contexts.
    s.key.Clear();
  }
  sealed.store(true, std::memory_order_release);
  pipeline->SendInOrder();
}

namespace {

thread_local TunPipeline* g_burst = nullptr;
// Whether segmented sends work here, per address family: a family's are switched off for good only after
// kSegmentRefusalsToStop refusals in a row (one refusal may be about one path or one size, not the kernel).
constexpr int kSegmentRefusalsToStop = 3;
std::atomic<int> g_segmentRefusals[2] = {0, 0};
int FamilySlot(const Endpoint& e) { return e.IsIpv6() ? 1 : 0; }
bool SegmentationOn(const Endpoint& e) {
  return g_segmentRefusals[FamilySlot(e)].load(std::memory_order_relaxed) < kSegmentRefusalsToStop;
}

}  // namespace

bool Network::EnableTun(bool on, std::string& error) {
  std::lock_guard<std::mutex> adapterLock(adapterMutex);
  if (!on) {
    tunSwitchedOff.store(true);
    tunRunning.store(false);
    if (tunThread.joinable()) tunThread.join();
    // No tunnel write or ARP answer may be in flight on the device being closed.
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_lock<std::shared_mutex> io(adapterIoMutex);
    adapter.Close();
    tunAddress.clear();
    return true;
  }
  if (tunRunning.load()) {
    tunSwitchedOff.store(false);
    return true;
  }
  return OpenTunLocked(error);
}

bool Network::ReapplyTunAddress(std::string& error) {
  std::lock_guard<std::mutex> adapterLock(adapterMutex);
  if (!tunRunning.load() || tunSwitchedOff.load()) return true;
  tunRunning.store(false);
  if (tunThread.joinable()) tunThread.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_lock<std::shared_mutex> io(adapterIoMutex);
    adapter.Close();
    tunAddress.clear();
  }
  return OpenTunLocked(error);
}

bool Network::OpenTunLocked(std::string& error) {
  std::string ip;
  int32_t prefix = 0;
  std::vector<std::string> routes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ip = config.ip;
    prefix = config.prefix;
    routes = config.routes;
  }
  if (ip.empty()) {
    error = "尚未从平台获取到成员地址，请等待授权";
    return false;
  }

  TapAdapter fresh;
  std::string adapterError;
  if (!fresh.Open(kTapConnectionName, &adapterError) ||
      !fresh.SetAddress(ip, prefix, &adapterError)) {
    fresh.Close();
    std::lock_guard<std::mutex> lock(mutex);
    lastError = adapterError;
    error = adapterError;
    return false;
  }
  for (const std::string& route : routes) {
    // Controller text reaches the interface only re-formatted from numbers, with a prefix of 1..32.
    uint32_t destination = 0;
    int32_t length = 0;
    if (!ParseCidrStrict(route, destination, length) || length < 1 || length > 32) continue;
    std::string ignored;
    fresh.AddRoute(FormatIpv4(destination), length, &ignored);
  }
  // A TUN thread that ended on its own (its network stopped) is collected before the adapter is replaced.
  if (tunThread.joinable()) tunThread.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_lock<std::shared_mutex> io(adapterIoMutex);
    adapter.Close();
    adapter = std::move(fresh);
    tunAddress = ip;
  }
  tunRunning.store(true);
  tunSwitchedOff.store(false);
  if (adapter.IsOpen()) adapter.FlushDestinationCache();

  if (AllowTunnelSubnet(ip.c_str(), prefix) == 0) {
    EngineLog(Info, "已放行隧道网卡防火墙：%s/%d", ip.c_str(), prefix);
  } else {
    EngineLog(Warning, "放行隧道网卡防火墙失败：%s/%d", ip.c_str(), prefix);
  }
  tunThread = std::thread([this] { TunReadLoop(); });
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex);
    name = config.name;
  }
  EngineLog(Info, "网络 %s 网卡就绪 %s/%d", name.c_str(), ip.c_str(), prefix);
  return true;
}

void Network::TunReadLoop() {
  SetThreadName("qm-tun-read");
  // Room for a super-frame of an offloading adapter; a plain one reads frames of at most the MTU into it.
  std::vector<uint8_t> buffer(kTapSuperFrameBytes);
  auto pipeline = std::make_unique<TunPipeline>();
  for (auto& b : pipeline->bursts) {
    b = std::make_unique<TunBurst>();
    b->self = node->identity.address;
    b->network = this;
    b->pipeline = pipeline.get();
  }
  int readErrors = 0;
  while (running.load() && tunRunning.load()) {
    if (!adapter.IsOpen()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTunReadErrorPauseMs));
      continue;
    }
    VnetHeader vnet;
    int n = adapter.ReadOffloaded(buffer.data(), buffer.size(), vnet, kTapReadWaitMs);
    if (n < 0) {
      const int readError = errno;
      if (++readErrors >= kTunReadErrorsToClose) {
        CloseLostAdapter(readError);
        break;
      }
      // A failing device fails again at once: pause so the loop never spins on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(kTunReadErrorPauseMs));
      continue;
    }
    readErrors = 0;
    if (n == 0) continue;
    // Frames that are already queued behind the first are handled in the same bursts, without waiting; once
    // none is queued, the bursts no worker has taken are sealed and sent before the thread waits again.
    g_burst = pipeline.get();
    int frames = 0;
    do {
      if (vnet.gsoType == kVnetGsoNone && !(vnet.flags & kVnetFlagNeedsCsum)) {
        OnTunFrame(buffer.data(), static_cast<size_t>(n));
      } else {
        OnTunRead(vnet, buffer.data(), static_cast<size_t>(n));
      }
      ++frames;
      if (frames % kTunBurstFrames == 0) RotateTunBurst();
    } while (frames < kTunReadsPerWake && (n = adapter.ReadOffloaded(buffer.data(), buffer.size(), vnet, 0)) > 0);
    FlushTunBurst();
    g_burst = nullptr;
  }
  // Nothing in flight may outlive the pipeline.
  g_burst = pipeline.get();
  FinishTunBursts();
  g_burst = nullptr;
}

void Network::OnTunRead(const VnetHeader& vnet, const uint8_t* frame, size_t length) {
  if ((vnet.gsoType & ~kVnetGsoEcn) == kVnetGsoNone) {
    // A frame whose checksum was left to the device: completed in a copy, then taken alone.
    thread_local std::vector<std::vector<uint8_t>> whole;
    size_t count = 0;
    if (SegmentFrame(vnet, frame, length, whole, count) == SegmentResult::Ok && count == 1) {
      OnTunFrame(whole[0].data(), whole[0].size());
      return;
    }
  } else {
    SegmentPlan plan;
    if (PlanSegments(vnet, frame, length, plan) == SegmentResult::Ok) {
      // The first segment is cut for the filters and the routing; the segments share every header field those
      // look at, so the others are routed with it under one lock and written straight into their burst slots.
      thread_local std::vector<uint8_t> first;
      first.resize(kEthernetHeaderBytes + plan.PacketLength(0));
      std::memcpy(first.data(), frame, kEthernetHeaderBytes);
      WriteSegment(plan, 0, first.data() + kEthernetHeaderBytes);
      OnTunFrame(first.data(), first.size(), plan.count > 1 ? &plan : nullptr);
      return;
    }
  }
  // What is not IPv4 takes the usual way (and its log line) whole; IPv4 that cannot be cut is dropped.
  if (length >= kEthernetHeaderBytes && ReadBe16(frame + 12) != kEtherTypeIpv4) {
    OnTunFrame(frame, length);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    dropped += 1;
  }
  const uint32_t count2 = ++g_unsegmentable;
  if (ShouldLogOccurrence(count2)) {
    EngineLog(Warning, "TUN 读入无法分段的大帧（GSO 类型 %u，%u 字节，累计 %u），丢弃",
              static_cast<unsigned>(vnet.gsoType), static_cast<unsigned>(length), count2);
  }
}

void Network::CloseLostAdapter(int readError) {
  {
    std::unique_lock<std::shared_mutex> io(adapterIoMutex);
    // A switch-off that came meanwhile owns the device.
    if (!tunRunning.load()) return;
    tunRunning.store(false);
    adapter.Close();
  }
  const std::string text = std::string("网卡读取连续失败，已关闭等待重新打开：") + std::strerror(readError);
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex);
    lastError = text;
    tunAddress.clear();
    name = config.name;
  }
  EngineLog(Warning, "网络 %s %s", name.c_str(), text.c_str());
}

uint8_t* Network::ReserveTunBurstSlot(PreparedData& prepared, size_t length) {
  TunPipeline* pipeline = g_burst;
  if (!pipeline || prepared.count > kTunBurstMessages || kPacketHeaderSize + length + kGcmTagSize >
                                                               kTunDatagramSlotBytes) {
    return nullptr;
  }
  TunBurst* b = &pipeline->Current();
  if (b->slotCount == kTunBurstMessages || b->messageCount + prepared.count > kTunBurstMessages) {
    RotateTunBurst();
    b = &pipeline->Current();
  }
  const size_t slot = b->slotCount;
  TunBurst::Seal& seal = b->seals[slot];
  seal.counter = prepared.counter;
  seal.network = prepared.network;
  seal.plaintextLength = length;
  seal.key = std::move(prepared.key);
  prepared.key.Clear();
  b->slotCount += 1;
  b->slotLength[slot] = 0;
  b->slotMember[slot] = prepared.member;
  for (size_t i = 0; i < prepared.count; ++i) {
    TunBurst::Message& m = b->messages[b->messageCount++];
    m.slot = slot;
    m.to = prepared.targets[i];
  }
  return b->slots[slot] + kPacketHeaderSize;
}

bool Network::QueueTunBurst(PreparedData& prepared, const uint8_t* payload, size_t length) {
  uint8_t* at = ReserveTunBurstSlot(prepared, length);
  if (!at) return false;
  std::memcpy(at, payload, length);
  return true;
}

void Network::RotateTunBurst() {
  TunPipeline* pipeline = g_burst;
  if (!pipeline) return;
  TunBurst& b = pipeline->Current();
  if (b.slotCount == 0) return;
  // A worker is roused only when an older burst is still in flight: a lone burst is sealed by the TUN thread.
  b.sequence.store(pipeline->tail, std::memory_order_relaxed);
  b.submitted = true;
  node->cryptoJobs.Submit(b, pipeline->tail > pipeline->head);
  pipeline->tail += 1;
  if (pipeline->tail - pipeline->head == kTunBurstsInFlight) SendOldestTunBurst();
}

void Network::FlushTunBurst() {
  TunPipeline* pipeline = g_burst;
  if (!pipeline) return;
  RotateTunBurst();
  // Bursts no worker has taken are sealed here, in order; one that a worker seals is left to it, and it sends
  // that one and those sealed behind it, so the thread goes back to reading instead of waiting for it.
  for (uint64_t at = pipeline->head; at < pipeline->tail; ++at) {
    TunBurst& b = *pipeline->bursts[at % kTunBurstsInFlight];
    if (b.submitted) node->cryptoJobs.RunIfQueued(b);
  }
  while (pipeline->head < pipeline->tail &&
         ParallelJobs::Done(*pipeline->bursts[pipeline->head % kTunBurstsInFlight])) {
    SendOldestTunBurst();
  }
}

void Network::FinishTunBursts() {
  TunPipeline* pipeline = g_burst;
  if (!pipeline) return;
  RotateTunBurst();
  while (pipeline->head < pipeline->tail) SendOldestTunBurst();
}

void Network::SendOldestTunBurst() {
  TunPipeline* pipeline = g_burst;
  TunBurst* b = pipeline->bursts[pipeline->head % kTunBurstsInFlight].get();
  pipeline->head += 1;
  if (b->submitted) {
    // Sealed (here, or by a worker, which also sent it when it was the oldest); sent once every burst before it
    // is, which the send lock orders.
    node->cryptoJobs.Finish(*b);
    b->submitted = false;
    pipeline->SendInOrder();
  }
  b->slotCount = 0;
  b->messageCount = 0;
}

void Network::SendTunBurst(TunBurst& burst) {
  TunBurst* b = &burst;
  bool sent[kTunBurstMessages] = {};
  bool handled[kTunBurstMessages] = {};
  // A slot that could not be sealed has nothing to send (nor to divert).
  for (size_t slot = 0; slot < b->slotCount; ++slot) sent[slot] = b->slotLength[slot] == 0;
  for (size_t i = 0; i < b->messageCount; ++i) handled[i] = b->slotLength[b->messages[i].slot] == 0;
  // Runs of datagrams of one size to one endpoint (the last may be shorter) go out as one segmented send: the
  // kernel passes them through its stack as one packet and cuts it into the datagrams at the end.
  {
    size_t i = 0;
    while (i < b->messageCount) {
      if (handled[i]) {
        ++i;
        continue;
      }
      const TunBurst::Message& first = b->messages[i];
      const size_t segment = b->slotLength[first.slot];
      size_t j = i + 1;
      size_t total = segment;
      while (j < b->messageCount && !handled[j] && j - i < kTunMaxSegments && b->messages[j].to == first.to &&
             b->slotLength[b->messages[j - 1].slot] == segment && b->slotLength[b->messages[j].slot] <= segment &&
             total + b->slotLength[b->messages[j].slot] <= kTunMaxSegmentedBytes) {
        total += b->slotLength[b->messages[j].slot];
        ++j;
      }
      if (j - i >= 2 && SegmentationOn(first.to)) {
        const int fd = first.to.IsIpv6() ? node->socket6.load() : node->socket4.load();
        iovec vectors[kTunBurstMessages];
        for (size_t k = i; k < j; ++k) {
          vectors[k - i] = {b->slots[b->messages[k].slot], b->slotLength[b->messages[k].slot]};
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(first.to.Sockaddr());
        msg.msg_namelen = first.to.SockaddrLength();
        msg.msg_iov = vectors;
        msg.msg_iovlen = j - i;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size16 = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &size16, sizeof size16);
        const ssize_t n = fd >= 0 ? sendmsg(fd, &msg, MSG_NOSIGNAL) : -1;
        if (n >= 0 && static_cast<size_t>(n) == total) {
          g_segmentRefusals[FamilySlot(first.to)].store(0, std::memory_order_relaxed);
          for (size_t k = i; k < j; ++k) {
            sent[b->messages[k].slot] = true;
            handled[k] = true;
          }
        } else if (n < 0 && (errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP || errno == EIO)) {
          // Refused: these datagrams go one by one below; repeated refusals switch the family's off.
          g_segmentRefusals[FamilySlot(first.to)].fetch_add(1, std::memory_order_relaxed);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
          // A full send buffer is congestion: the run is dropped, not diverted.
          node->congestionDrops += j - i;
          for (size_t k = i; k < j; ++k) {
            sent[b->messages[k].slot] = true;
            handled[k] = true;
          }
        }
      }
      i = j;
    }
  }
  // One sendmmsg per socket family for the rest; what it did not take is tried one by one, as SendRaw would.
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = family == AF_INET6 ? node->socket6.load() : node->socket4.load();
    mmsghdr headers[kTunBurstMessages];
    iovec vectors[kTunBurstMessages];
    size_t index[kTunBurstMessages];
    unsigned count = 0;
    for (size_t i = 0; i < b->messageCount; ++i) {
      TunBurst::Message& m = b->messages[i];
      if (handled[i] || (family == AF_INET6) != m.to.IsIpv6()) continue;
      vectors[count] = {b->slots[m.slot], b->slotLength[m.slot]};
      headers[count] = {};
      headers[count].msg_hdr.msg_name = const_cast<sockaddr*>(m.to.Sockaddr());
      headers[count].msg_hdr.msg_namelen = m.to.SockaddrLength();
      headers[count].msg_hdr.msg_iov = &vectors[count];
      headers[count].msg_hdr.msg_iovlen = 1;
      index[count++] = i;
    }
    if (count == 0 || fd < 0) continue;
    int done = sendmmsg(fd, headers, count, MSG_NOSIGNAL);
    if (done < 0) done = 0;
    for (unsigned k = 0; k < count; ++k) {
      const TunBurst::Message& m = b->messages[index[k]];
      if (static_cast<int>(k) < done) {
        sent[m.slot] = headers[k].msg_len == b->slotLength[m.slot] || sent[m.slot];
      } else if (node->SendRaw(b->slots[m.slot], b->slotLength[m.slot], m.to)) {
        sent[m.slot] = true;
      }
    }
  }
  // A frame that went out nowhere goes through the relay in force, as a single send would.
  for (size_t slot = 0; slot < b->slotCount; ++slot) {
    if (sent[slot]) continue;
    std::lock_guard<std::mutex> lock(mutex);
    if (!CurrentRelay().enabled) break;
    if (PeerSession* s = FindSession(b->slotMember[slot])) {
      SendViaRelay(std::vector<uint8_t>(b->slots[slot], b->slots[slot] + b->slotLength[slot]), *s);
    }
  }
}

void Network::OnTunFrame(const uint8_t* frame, size_t n, const SegmentPlan* more) {
  bool moreDone = false;
  OnTunFrameRouted(frame, n, more, moreDone);
  // Routed otherwise than straight to an established session's direct path: each further segment is cut on its
  // own and goes its own way, as if read alone.
  if (more && !moreDone) {
    thread_local std::vector<uint8_t> segment;
    for (size_t i = 1; i < more->count; ++i) {
      segment.resize(kEthernetHeaderBytes + more->PacketLength(i));
      std::memcpy(segment.data(), more->frame, kEthernetHeaderBytes);
      WriteSegment(*more, i, segment.data() + kEthernetHeaderBytes);
      bool ignored = false;
      OnTunFrameRouted(segment.data(), segment.size(), nullptr, ignored);
    }
  }
}

void Network::OnTunFrameRouted(const uint8_t* frame, size_t n, const SegmentPlan* more, bool& moreDone) {
  const uint64_t now = SteadyMs();
  const uint32_t readCount = ++g_framesRead;
  if (n < kEthernetHeaderBytes) return;
  const uint16_t etherType = ReadBe16(frame + 12);
  if (etherType == kEtherTypeArp) {
    AnswerArp(frame, n);
    return;
  }
  if (etherType != kEtherTypeIpv4) {
    uint32_t count = ++g_otherEtherType;
    if (ShouldLogOccurrence(count)) {
      EngineLog(Info, "TUN 读入非 IPv4 以太帧（类型 0x%04X，%u 字节，累计 %u）", static_cast<unsigned>(etherType),
                static_cast<unsigned>(n), count);
    }
    return;
  }
  const uint8_t* packet = frame + kEthernetHeaderBytes;
  const size_t m = n - kEthernetHeaderBytes;
  Ipv4View ip;
  if (!ParseIpv4Packet(packet, m, ip)) return;
  const uint32_t d = ip.destination;

  std::unique_lock<std::mutex> lock(mutex);
  if ((d & 0xF0000000u) == 0xE0000000u) {
    dropped += 1;
    return;
  }
  // Ports are read only from a packet that starts its datagram; later fragments carry payload bytes there.
  if (ip.HasPorts()) {
    const uint16_t sourcePort = ip.SourcePort();
    const uint16_t destinationPort = ip.DestinationPort();
    if (destinationPort != 0 && IsPortBlocked(destinationPort)) {
      dropped += 1;
      lock.unlock();
      if (ShouldLogOccurrence(readCount)) {
        EngineLog(Info, "TUN→ %s:%u 被权限策略拒绝，丢弃", FormatIpv4(d).c_str(), static_cast<unsigned>(destinationPort));
      }
      return;
    }
    if (ip.protocol == kIpProtocolUdp && (IsOtherOverlayPort(sourcePort) || IsOtherOverlayPort(destinationPort))) {
      dropped += 1;
      lock.unlock();
      uint32_t count = ++g_foreignOverlay;
      if (ShouldLogOccurrence(count)) {
        EngineLog(Info, "TUN→ 不承载其它 overlay 帧 UDP %u→%u（累计 %u），丢弃", static_cast<unsigned>(sourcePort),
                  static_cast<unsigned>(destinationPort), count);
      }
      return;
    }
  }

  if (IsIpv4Broadcast(d, overlayNet, overlayMask)) {
    int members = 0;
    for (auto& entry : sessions) {
      if (entry.second->state == 2) {
        SendData(*entry.second, packet, m);
        ++members;
      }
    }
    txPackets += 1;
    txBytes += m;
    lock.unlock();
    uint32_t count = ++g_broadcasts;
    if (ShouldLogOccurrence(count)) {
      EngineLog(Info, "TUN→ 广播 %s %u 字节，扇出给 %d 个对端", FormatIpv4(d).c_str(), static_cast<unsigned>(m), members);
    }
    return;
  }

  auto member = ipToAddress.find(d);
  if (member == ipToAddress.end()) {
    dropped += 1;
    lock.unlock();
    uint32_t count = ++g_noMember;
    if (ShouldLogOccurrence(count)) {
      EngineLog(Info, "TUN→ %s 找不到对应成员（协议 %u，%u 字节，源 %s），丢弃", FormatIpv4(d).c_str(),
                static_cast<unsigned>(ip.protocol), static_cast<unsigned>(m), FormatIpv4(ip.source).c_str());
    }
    return;
  }
  PeerSession* session = FindSession(member->second);
  if (!session) {
    dropped += 1;
    return;
  }

  if (session->state == 2) {
    thread_local PreparedData prepared;
    // The further segments of the same super-frame (same addresses, protocol and ports) take the same way,
    // prepared under this one lock, unless the session is relayed: a relayed frame is sealed from its bytes as it
    // is prepared, so those segments are cut and routed one by one instead.
    const bool withMore = more != nullptr && !session->relayed;
    const bool direct = PrepareData(*session, packet, m, prepared);
    txPackets += 1;
    txBytes += m;
    thread_local std::vector<PreparedData> preparedMore;
    thread_local std::vector<uint8_t> moreReady;
    const size_t moreCount = withMore ? more->count - 1 : 0;
    if (preparedMore.size() < moreCount) preparedMore.resize(moreCount);
    moreReady.assign(moreCount, 0);
    for (size_t i = 0; i < moreCount; ++i) {
      const size_t length = more->PacketLength(i + 1);
      ++g_framesRead;
      // Not relayed (seen under this lock): preparing a direct frame reads only its length, not its bytes.
      moreReady[i] = PrepareData(*session, nullptr, length, preparedMore[i]) ? 1 : 0;
      txPackets += 1;
      txBytes += length;
    }
    moreDone = withMore;
    lock.unlock();
    // Sealing and the sends happen without `mutex`, so the receive thread never waits for them.
    if (direct && !QueueTunBurst(prepared, packet, m) && SealPrepared(prepared, packet, m)) SendPrepared(prepared);
    for (size_t i = 0; i < moreCount; ++i) {
      if (!moreReady[i]) continue;
      const size_t length = more->PacketLength(i + 1);
      // Cut straight into the burst's slot: every byte sent is copied once on its way.
      if (uint8_t* slot = ReserveTunBurstSlot(preparedMore[i], length)) {
        WriteSegment(*more, i + 1, slot);
      } else {
        thread_local std::vector<uint8_t> alone;
        alone.resize(length);
        WriteSegment(*more, i + 1, alone.data());
        if (SealPrepared(preparedMore[i], alone.data(), length)) SendPrepared(preparedMore[i]);
      }
      ++g_framesSent;
    }
    if (ip.protocol == kIpProtocolIcmp && ip.HasFirstPayloadByte()) {
      EngineLog(Info, "[ICMP] TUN→ 隧道 %s→%s type=%u %u 字节", FormatIpv4(ip.source).c_str(), FormatIpv4(d).c_str(),
                static_cast<unsigned>(ip.FirstPayloadByte()), static_cast<unsigned>(m));
    }
    uint32_t count = ++g_framesSent;
    if (ShouldLogOccurrence(count)) {
      char detail[64];
      SentDetail(ip, detail, sizeof detail);
      EngineLog(Info, "TUN→ 隧道 %s→%s 协议 %u %u 字节%s", FormatIpv4(ip.source).c_str(), FormatIpv4(d).c_str(),
                static_cast<unsigned>(ip.protocol), static_cast<unsigned>(m), detail);
    }
    return;
  }

  LinkOnDemand(*session, now, ip.protocol == kIpProtocolIcmp ? "ICMP" : "隧道首包");
  bool held = false;
  if (session->state == 1) {
    // The queue takes packets of 1 to 1,600 bytes and makes room by dropping its oldest ones.
    held = m >= 1 && m <= kPeerQueueMaxPacketBytes;
    session->queue.Push(packet, m);
    session->queuedBytes = session->queue.TotalBytes();
  }
  const unsigned state = static_cast<unsigned>(session->state);
  lock.unlock();
  uint32_t count = ++g_notReady;
  const char* fate = held ? "暂存待握手完成补发" : "丢弃";
  if (ip.protocol == kIpProtocolIcmp) {
    EngineLog(Warning, "[ICMP] TUN→ %s 对端会话未就绪（状态 %u），%s", FormatIpv4(d).c_str(), state, fate);
  } else if (ShouldLogOccurrence(count)) {
    EngineLog(Info, "TUN→ %s 对端会话未就绪（状态 %u），%s", FormatIpv4(d).c_str(), state, fate);
  }
}

void Network::AnswerArp(const uint8_t* frame, size_t n) {
  ArpRequest request;
  if (!ParseArpRequest(frame, n, request)) return;
  const uint64_t now = SteadyMs();
  bool answer = false;
  bool quiet = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    PeerSession* s = FindSessionByIp(request.targetIp);
    if (!s || !s->listed) return;
    if (s->online && s->state == 0) {
      s->silentUntilMs = 0;
      s->mismatchCount = 0;
      s->wanted = true;
      s->wantedSinceMs = now;
      if (!s->candidates.empty() && s->allowed) {
        s->state = 1;
        s->linkStartMs = now;
        s->lastHandshakeMs = 0;
        SendHandshake(*s, false, false, nullptr, false);
        EngineLog(Info, "按需建链 %s（%s）", s->ip.c_str(), "ARP 请求");
      }
    }
    answer = s->online || s->state == 2;
    quiet = now - s->dropLogMs <= kArpQuietMs;
    if (!quiet) s->dropLogMs = now;
  }
  if (!answer) return;
  uint8_t reply[kArpFrameBytes];
  {
    std::shared_lock<std::shared_mutex> io(adapterIoMutex);
    BuildArpReply(request, adapter.Mac(), reply);
    adapter.Write(reply, sizeof reply);
  }
  uint32_t count = ++g_arpAnswers;
  if (!quiet) {
    const uint8_t* mac = reply + kEthernetHeaderBytes + 8;
    EngineLog(Info, "[ARP] 替 %s 应答给 %s（派生 MAC %02X:%02X:%02X:%02X:%02X:%02X，累计 %u）",
              FormatIpv4(request.targetIp).c_str(), FormatIpv4(request.requesterIp).c_str(), mac[0], mac[1], mac[2],
              mac[3], mac[4], mac[5], count);
  }
}

bool Network::WriteToTun(const uint8_t* packet, size_t m) {
  return WriteToTunWithSubnet(packet, m, overlayNet, overlayMask);
}

bool Network::WriteToTunWithSubnet(const uint8_t* packet, size_t m, uint32_t subnet, uint32_t mask) {
  std::shared_lock<std::shared_mutex> io(adapterIoMutex);
  if (!adapter.IsOpen() || !packet || m < kIpv4MinHeaderBytes) return false;
  if (m > kMaxTunPacketBytes) {
    uint32_t count = ++g_overLong;
    if (ShouldLogOccurrence(count)) {
      EngineLog(Warning, "隧道→TUN 帧超长被拒（%u 字节 > %u，累计 %u）", static_cast<unsigned>(m),
                static_cast<unsigned>(kMaxTunPacketBytes), count);
    }
    return false;
  }
  // One frame buffer per writing thread, reused: the receive path allocates nothing.
  thread_local uint8_t frame[kEthernetHeaderBytes + kMaxTunPacketBytes];
  BuildTunEthernetHeader(packet, adapter.Mac(), subnet, mask, frame);
  std::memcpy(frame + kEthernetHeaderBytes, packet, m);
  return adapter.Write(frame, m + kEthernetHeaderBytes);
}

}  // namespace qm
