// The receive entry of a node on any datagram from any source: parsing, envelopes, every packet type, and (in
// the second mode) sealed packets that really open under the session's key with any counter and plaintext, so the
// replay window, the data checks, probes and idle closes run on arbitrary input. Nothing may crash, leak or grow.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/packet_sealing.h"
#include "engine/network/network.h"
#include "engine/node/node.h"

namespace {

struct World {
  qm::Node node;
  std::shared_ptr<qm::Network> network;
  qm::NodeAddress member;
  uint8_t memberSendKey[32] = {};
  std::string dir;

  World() {
    char pattern[] = "/tmp/qm-dispatch-fuzz-XXXXXX";
    dir = mkdtemp(pattern);
    std::string error;
    if (!node.Init(dir, error)) abort();
    qm::NetworkConfig config;
    config.id = "0123456789abcdef";
    config.ip = "10.147.20.1";
    network = std::make_shared<qm::Network>(&node, config);
    network->Start();
    node.networks[config.id] = network;
    // One listed member with keys, as after its handshake, and one listed member without a link.
    std::vector<uint8_t> priv, pub;
    qm::GenerateEcdsaKeyPair(priv, pub);
    qm::AddressFromPublicKey(pub, member);
    qm::JsonValue members = qm::JsonValue::MakeArray();
    qm::JsonValue m = qm::JsonValue::MakeObject();
    m.SetString("address", qm::FormatNodeAddress(member));
    m.SetString("ip", "10.147.20.9");
    m.SetBool("online", true);
    qm::JsonValue eps = qm::JsonValue::MakeArray();
    eps.Push(qm::JsonValue("127.0.0.1:9"));
    m.Set("endpoints", eps);
    members.Push(m);
    qm::JsonValue other = m;
    other.SetString("address", "aaaaaaaaaa");
    other.SetString("ip", "10.147.20.10");
    members.Push(other);
    qm::JsonValue net = qm::JsonValue::MakeObject();
    net.SetString("subnet", "10.147.20.0/24");
    network->ApplyControllerState(net, members);
    uint8_t secret[32];
    qm::EcdhAgree(priv, node.identity.publicKey, secret);
    uint8_t memberReceiveKey[32];
    qm::DeriveSessionKeys(secret, qm::NodeAddressLess(member, node.identity.address), memberSendKey,
                          memberReceiveKey);
    std::lock_guard<std::mutex> lock(network->mutex);
    qm::PeerSession* s = network->FindSession(member);
    uint8_t keyA[32], keyB[32];
    qm::EcdhAgree(node.identity.privateKey, pub, secret);
    qm::DeriveSessionKeys(secret, qm::NodeAddressLess(node.identity.address, member), keyA, keyB);
    s->sendCipher.Set(keyA);
    s->receiveCipher.Set(keyB);
    s->peerPublicKey = pub;
  }
};

World& TheWorld() {
  static World* world = new World();  // lives for the whole run
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (size < 8) return 0;
  const uint8_t mode = data[0];
  // The source: IPv4, IPv6 or an address family that is neither.
  sockaddr_storage from{};
  socklen_t fromLength = 0;
  if ((mode & 3) == 0) {
    auto* a = reinterpret_cast<sockaddr_in*>(&from);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, data + 1, 4);
    std::memcpy(&a->sin_port, data + 5, 2);
    fromLength = sizeof(sockaddr_in);
  } else if ((mode & 3) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&from);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, data + 1, 4);
    std::memcpy(&a->sin6_port, data + 5, 2);
    fromLength = sizeof(sockaddr_in6);
  } else {
    from.ss_family = AF_UNIX;
    fromLength = sizeof(sockaddr_storage);
  }
  {
    std::lock_guard<std::mutex> lock(w.network->mutex);
    if (qm::PeerSession* s = w.network->FindSession(w.member)) {
      s->state = 2;
      s->silentUntilMs = 0;
    }
  }
  const uint8_t* body = data + 7;
  const size_t bodySize = size - 7;
  std::vector<uint8_t> datagram;
  if (mode & 4) {
    // A sealed packet that opens: type, counter and plaintext from the input.
    if (bodySize < 5) return 0;
    static const qm::PacketType kSealed[] = {qm::PacketType::Data, qm::PacketType::Probe,
                                             qm::PacketType::ProbeReply, qm::PacketType::IdleClose};
    uint32_t counter;
    std::memcpy(&counter, body + 1, 4);
    qm::SealPacket(datagram, kSealed[body[0] & 3], 1, w.member, w.node.identity.address, counter, w.memberSendKey,
                   body + 5, bodySize - 5);
  } else {
    datagram.assign(body, body + bodySize);
  }
  w.node.HandleDatagram(datagram.data(), datagram.size(), reinterpret_cast<sockaddr*>(&from), fromLength);
  {
    std::lock_guard<std::mutex> lock(w.network->mutex);
    if (w.network->sessions.size() > 2) abort();  // records only for listed members
    for (const auto& [address, s] : w.network->sessions) {
      if (s->candidates.size() > 16 || s->endpointSeenMs.size() > 16) abort();
    }
    if (w.network->unlistedLogMs.size() > 257) abort();
  }
  return 0;
}
