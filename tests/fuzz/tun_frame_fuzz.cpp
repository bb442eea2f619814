// Frames from the adapter and punch requests from a member, on any bytes: the TUN path's filters, member routing,
// held packets and ARP handling, and the punch reader with its endpoint bound. Nothing may crash, leak or grow.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/network/network.h"
#include "engine/node/node.h"
#include "engine/session/session_constants.h"

namespace {

// Builds one World on the first input and keeps it for the whole process, so session state carries
// over between inputs. Each input's first byte picks the session state and the path: with its top
// bit set the rest goes to OnPunchRequest, otherwise to OnTunFrame. The queue limits are checked
// after either.
struct World {
  qm::Node node;
  std::unique_ptr<qm::Network> network;
  qm::NodeAddress member;

  World() {
    char pattern[] = "/tmp/qm-tun-fuzz-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string error;
    if (!node.Init(dir, error)) abort();
    qm::NetworkConfig config;
    config.id = "0123456789abcdef";
    config.ip = "10.147.20.1";
    network = std::make_unique<qm::Network>(&node, config);
    network->Start();
    std::lock_guard<std::mutex> lock(network->mutex);
    network->overlayNet = 0x0A931400u;
    network->overlayMask = 0xFFFFFF00u;
    member.bytes[0] = 0x42;
    member.bytes[4] = 0x09;
    qm::PeerSession& s = network->GetOrCreateSession(member);
    s.ip = "10.147.20.9";
    s.listed = true;
    s.online = true;
    // Loopback, so anything sent to this candidate stays on the machine.
    s.candidates = {qm::Endpoint::FromIpv4(0x7F000001u, 9)};
    uint8_t key[32];
    std::memset(key, 0x33, sizeof key);
    std::memcpy(s.sendKey, key, sizeof key);
    s.sendCipher.Set(key);
    s.overlayIp = 0x0A931409u;
    network->ipToAddress[0x0A931409u] = member;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  {
    std::lock_guard<std::mutex> lock(world.network->mutex);
    qm::PeerSession* s = world.network->FindSession(world.member);
    // Gives 0 to 2: mode 0x81 is 129, so state 0 on the punch path. Held packets build up only
    // across consecutive inputs in state 1.
    s->state = mode % 3;
    if (s->state != 1) {
      s->queue.Clear();
      s->queuedBytes = 0;
    }
    if (mode & 0x80) {
      qm::ParsedPacket punch;
      punch.header.type = qm::PacketType::Punch;
      punch.header.source = world.member;
      punch.payload = data + 1;
      punch.payloadLength = size - 1;
      world.network->OnPunchRequest(punch, *s, 1000);
      if (s->candidates.size() > qm::kMaxCandidates) abort();
      if (s->queue.Count() > 64) abort();
      return 0;
    }
  }
  // The block above has released the mutex by now, whereas OnPunchRequest runs with it held.
  world.network->OnTunFrame(data + 1, size - 1);
  std::lock_guard<std::mutex> lock(world.network->mutex);
  qm::PeerSession* s = world.network->FindSession(world.member);
  if (s->queue.Count() > 64 || s->queue.TotalBytes() > 65536) abort();
  return 0;
}
