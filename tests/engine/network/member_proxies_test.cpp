// Member proxies on real networks and sockets: the capability announcement, the choice of an agent, the request
// with its checks and slots, the answer, sending through an agent and forwarding as one under its rate limit.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/network/relay_fixture.h"
#include "tests/support/relay/test_relay_server.h"

namespace qmtest {
namespace {

using qm::Endpoint;
using qm::Network;
using qm::NodeAddress;
using qm::PacketType;
using qm::PeerSession;

// The tests play the other members themselves: a UdpPeer socket stands at the endpoint of a
// session that Member() enters in the network's table, so a test calls a handler directly and then
// reads what reached the socket. A session's state is 0 when idle, 1 while handshaking and 2 once
// established. Most tests hold net_->mutex to their end, because the handlers they call work on
// the session table and expect the caller to have locked it; ForwardAsAgent is the exception.
class MemberProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    // Empties the capture before the network is added, so that Count() and Has() see only lines
    // logged from here on.
    LogCapture::Clear();
    net_ = node_.AddNetwork(LabConfig(), false);
  }
  void TearDown() override { LogCapture::Remove(); }

  // Builds the datagram a member sends to ask this node to act as agent: the payload is just the
  // five address bytes of the wanted target. Each call refills buffer_, so use one result before
  // asking for the next.
  qm::ParsedPacket Request(const NodeAddress& from, const NodeAddress& target) {
    buffer_.clear();
    qm::BuildPacket(buffer_, PacketType::ProxyRequest, 7, from, node_.node.identity.address, 0, target.bytes, 5, 0);
    return Parse(buffer_);
  }
  // The answer that `peer` received: the target and the accepted byte.
  static bool Answer(UdpPeer& peer, NodeAddress& target, int& accepted) {
    std::vector<uint8_t> d;
    if (!peer.ReceiveType(PacketType::ProxyAccept, d, 500)) return false;
    const qm::ParsedPacket p = Parse(d);
    // Five address bytes plus one answer byte. On any other length, as on a timeout, the out
    // parameters keep their old values, so callers must check the return value before they read
    // them.
    if (p.payloadLength != 6) return false;
    std::memcpy(target.bytes, p.payload, 5);
    accepted = p.payload[5];
    return true;
  }

  // Declared before net_, so it is destroyed after it: the network reference is dropped while the
  // node still exists.
  StartedNode node_;
  std::shared_ptr<Network> net_;
  std::vector<uint8_t> buffer_;
};

TEST_F(MemberProxiesTest, AgentChoicePrefersTheLanThenTheLowestRoundTrip) {
  std::lock_guard<std::mutex> lock(net_->mutex);
  net_->lanTables.Fill({{0xC0A80100u, 0xFFFFFF00u}}, {});
  const Endpoint lan = Endpoint::FromIpv4(0xC0A80117u, 19972);     // 192.168.1.23
  const Endpoint remote = Endpoint::FromIpv4(0x08080808u, 19972);  // 8.8.8.8
  // The defaults describe a usable agent: capable, direct and established. A row spells out a
  // later field only to break one of these conditions.
  struct Agent {
    uint8_t address;
    int32_t rtt;
    bool onLan;
    bool capable = true;
    bool relayed = false;
    int32_t state = 2;
  };
  // Each row isolates one rule of the choice. A LAN agent at 80 ms beats a remote one at 10 ms,
  // because the LAN is compared before the round trip. A round trip of -1 counts as 999, so 998
  // still wins. In the tie, agent 3 is entered before agent 2 and 2 is chosen, so the address
  // decides and not the order of entry.
  struct Case {
    const char* name;
    std::vector<Agent> agents;
    std::vector<uint8_t> tried;
    std::vector<std::string> forceRelay;
    int chosen;  // address byte, 0 = none
  } cases[] = {
      {"LAN agent beats a faster remote one", {{1, 80, true}, {2, 10, false}}, {}, {}, 1},
      {"unknown round trip scores 999", {{1, -1, false}, {2, 998, false}}, {}, {}, 2},
      {"equal scores: earlier address", {{3, 50, false}, {2, 50, false}}, {}, {}, 2},
      {"tried agents are skipped", {{1, 10, true}, {2, 90, false}}, {1}, {}, 2},
      {"only established, direct, capable members",
       {{1, 5, true, false}, {2, 5, true, true, true}, {3, 5, true, true, false, 1}},
       {},
       {},
       0},
      {"a force-relay member is no agent", {{1, 5, true}, {2, 50, false}}, {}, {"1000000001"}, 2},
  };
  const NodeAddress target = Address(99);
  for (const Case& c : cases) {
    // Every row starts from an empty table; a session left over from the row before could win the
    // choice. References into the old table are dead after this.
    net_->sessions.clear();
    net_->config.forceRelay = c.forceRelay;
    PeerSession& t = Member(*net_, target, 1, {});
    // Must be in place before the choice: an agent in this list is passed over even if it would
    // win, as LAN agent 1 at 10 ms is here in favour of remote agent 2 at 90 ms.
    for (uint8_t tried : c.tried) t.triedAgents.push_back(Address(tried));
    for (const Agent& g : c.agents) {
      PeerSession& s = Member(*net_, Address(g.address), g.state, {g.onLan ? lan : remote});
      s.rttMs = g.rtt;
      s.peerProxyCapable = g.capable;
      s.relayed = g.relayed;
    }
    const NodeAddress got = net_->ChooseProxyAgent(*net_->FindSession(target));
    // A chosen value of 0 stands for the default NodeAddress, which ChooseProxyAgent returns when
    // nobody qualifies.
    EXPECT_EQ(got, c.chosen ? Address(static_cast<uint8_t>(c.chosen)) : NodeAddress()) << c.name;
  }
}

TEST_F(MemberProxiesTest, CapabilityAnnouncementAndItsReception) {
  UdpPeer b;
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& s = Member(*net_, Address(2), 2, {b.endpoint()});
  struct Case {
    bool enabled;
    int32_t kbps;
    // One byte for on or off, then the rate in kbps with the low byte first: 2000 is 0x07D0 and
    // travels as D0 07. With proxying off the rate is sent as 0 whatever is configured, and 70000
    // is held at 65535 instead of wrapping round to 4464.
    std::vector<uint8_t> payload;
  } cases[] = {
      {true, 2000, {1, 0xD0, 0x07}},
      {false, 2000, {0, 0, 0}},
      {true, 70000, {1, 0xFF, 0xFF}},  // the largest rate the 16 bits hold
  };
  for (const Case& c : cases) {
    net_->config.proxyEnabled = c.enabled;
    net_->config.proxyRateKbps = c.kbps;
    net_->SendProxyCapability(s);
    std::vector<uint8_t> d;
    ASSERT_TRUE(b.ReceiveType(PacketType::ProxyCapability, d));
    const qm::ParsedPacket p = Parse(d);
    EXPECT_EQ(p.header.destination, s.address);
    EXPECT_EQ(p.header.counter, 0u);
    EXPECT_EQ(std::vector<uint8_t>(p.payload, p.payload + p.payloadLength), c.payload);
  }

  // Reception: logged on a change only; short payloads are ignored.
  std::vector<uint8_t> d;
  const uint8_t offer[3] = {1, 0x40, 0x01};  // 320 kbps
  qm::BuildPacket(d, PacketType::ProxyCapability, 7, s.address, node_.node.identity.address, 0, offer, 3, 0);
  net_->OnProxyCapability(s, Parse(d), 1234);
  // The repeat carries the same offer: it moves capabilityRxMs from 1234 to 1300 but adds no
  // second log line, which is why the count below is 1.
  net_->OnProxyCapability(s, Parse(d), 1300);
  EXPECT_TRUE(s.peerProxyCapable);
  EXPECT_EQ(s.peerProxyKbps, 320);
  EXPECT_EQ(s.capabilityRxMs, 1300u);
  EXPECT_EQ(LogCapture::Count("对端 " + qm::FormatNodeAddress(s.address) + " 代理能力：可代理（320 kbps）"), 1);
  // The same offer cut to two bytes, so the high byte of the rate is absent. Its arrival time of
  // 1400 must not show up in capabilityRxMs, which proves the datagram was dropped as a whole.
  qm::BuildPacket(d, PacketType::ProxyCapability, 7, s.address, node_.node.identity.address, 0, offer, 2, 0);
  net_->OnProxyCapability(s, Parse(d), 1400);
  EXPECT_EQ(s.capabilityRxMs, 1300u);
}

TEST_F(MemberProxiesTest, AForceRelayMemberGetsNoPlainDatagramDirectly) {
  UdpPeer b, fakeRelay;
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& s = Member(*net_, Address(2), 2, {b.endpoint()});
  // The list holds addresses as text, so the entry has to be formatted the same way as the
  // session's address.
  net_->config.forceRelay = {qm::FormatNodeAddress(s.address)};
  net_->relay = Relay("127.0.0.1", fakeRelay.port());
  net_->SendProxyCapability(s);
  net_->SendProxyAccept(s.address, Address(3), true);
  std::vector<uint8_t> d;
  // Both sends above are covered by this one wait. The relay socket can then be read with a
  // shorter wait, since anything sent to it has had the first 200 ms to arrive.
  EXPECT_FALSE(b.Receive(d, 200));
  EXPECT_FALSE(fakeRelay.Receive(d, 50)) << "not relayed yet: nothing at all";
  // Once relayed, its plain datagrams take the relayed path.
  s.relayed = true;
  net_->SendProxyCapability(s);
  ASSERT_TRUE(fakeRelay.Receive(d));
  EXPECT_EQ(Parse(d).header.type, PacketType::Envelope);
  EXPECT_FALSE(b.Receive(d, 100));
}

TEST_F(MemberProxiesTest, RequestsAreCheckedBeforeASlotIsTakenAndSlotsComeBack) {
  UdpPeer r1, r2, r3, r4, t;
  std::lock_guard<std::mutex> lock(net_->mutex);
  // The counts below are built on two slots: two requesters fit and the third is refused. With
  // another default the test would fail in confusing places, so it stops here.
  ASSERT_EQ(net_->proxyPeerLimit, 2);
  // These references are kept while further members are added and are used long afterwards. That
  // works only as long as the session table does not move its elements on insertion.
  PeerSession& target = Member(*net_, Address(50), 2, {t.endpoint()});
  PeerSession& a1 = Member(*net_, Address(1), 2, {r1.endpoint()});
  PeerSession& a2 = Member(*net_, Address(2), 2, {r2.endpoint()});
  PeerSession& a3 = Member(*net_, Address(3), 2, {r3.endpoint()});
  PeerSession& unlisted = Member(*net_, Address(4), 2, {r4.endpoint()});
  // Everything else about this member is in order, its session is established and the target can
  // be reached, so the missing listing is the only ground for refusal.
  unlisted.listed = false;
  NodeAddress answeredFor;
  int accepted = -1;

  // A refusal is answered too, with 0 in the last byte, so the requester can move on without
  // waiting for its own timeout.
  net_->OnProxyRequest(unlisted, Request(unlisted.address, target.address), r4.endpoint(), 1000);
  EXPECT_TRUE(Answer(r4, answeredFor, accepted));
  EXPECT_EQ(accepted, 0) << "an unlisted member is refused";
  EXPECT_EQ(net_->proxyPeersAccepted, 0) << "and takes no slot";

  for (PeerSession* r : {&a1, &a2}) {
    UdpPeer& peer = r == &a1 ? r1 : r2;
    net_->OnProxyRequest(*r, Request(r->address, target.address), peer.endpoint(), 1000);
    ASSERT_TRUE(Answer(peer, answeredFor, accepted));
    EXPECT_EQ(answeredFor, target.address);
    EXPECT_EQ(accepted, 1);
  }
  EXPECT_TRUE(LogCapture::Has("接受 " + qm::FormatNodeAddress(a2.address) + " 的代理请求 → " +
                              qm::FormatNodeAddress(target.address) + "（并发 2/2）"));
  net_->OnProxyRequest(a3, Request(a3.address, target.address), r3.endpoint(), 1000);
  ASSERT_TRUE(Answer(r3, answeredFor, accepted));
  EXPECT_EQ(accepted, 0) << "a third requester is over the limit";
  // A slot belongs to a requester and not to a request. Asking again while both slots are taken
  // gets a yes, because a1 already holds one, and the count stays at 2.
  net_->OnProxyRequest(a1, Request(a1.address, target.address), r1.endpoint(), 1000);
  ASSERT_TRUE(Answer(r1, answeredFor, accepted));
  EXPECT_EQ(accepted, 1) << "a served requester is accepted again";
  EXPECT_EQ(net_->proxyPeersAccepted, 2);
  // The two refusals so far are the unlisted member and a3; the repeated request of a1 adds none.
  EXPECT_EQ(net_->relayRefused, 2u);

  // The session of a served requester ends: its slot is free for the next one.
  a2.ResetToIdle();
  net_->OnProxyRequest(a3, Request(a3.address, target.address), r3.endpoint(), 1000);
  ASSERT_TRUE(Answer(r3, answeredFor, accepted));
  EXPECT_EQ(accepted, 1);
  // The served set and the counter must change together: a2 leaves, a3 enters, and the number of
  // slots in use is 2 as before.
  EXPECT_EQ(net_->proxyServed.count(a2.address), 0u);
  EXPECT_EQ(net_->proxyPeersAccepted, 2);
}

TEST_F(MemberProxiesTest, RequestsForTargetsThatCannotBeServedAreRefused) {
  UdpPeer r, t;
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& requester = Member(*net_, Address(1), 2, {r.endpoint()});
  PeerSession& target = Member(*net_, Address(50), 2, {t.endpoint()});
  struct Case {
    const char* name;
    // Run right before the request, after the loop has restored the good state. It changes the one
    // thing that makes the target unservable; the rows with an empty function rely on the asked
    // address alone.
    std::function<void()> arrange;
    NodeAddress asked;
  } cases[] = {
      {"proxying off", [&] { net_->config.proxyEnabled = false; }, target.address},
      {"unknown target", [] {}, Address(77)},
      {"this node", [] {}, node_.node.identity.address},
      {"target reached only through a relay", [&] { target.relayed = true; }, target.address},
      {"target still handshaking", [&] { target.state = 1; }, target.address},
      {"force-relay target", [&] { net_->config.forceRelay = {qm::FormatNodeAddress(target.address)}; },
       target.address},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    // Undoes what the previous row arranged. Without this a row could be refused for an earlier
    // row's reason and pass without testing its own.
    net_->config.proxyEnabled = true;
    net_->config.forceRelay.clear();
    target.relayed = false;
    target.state = 2;
    c.arrange();
    net_->OnProxyRequest(requester, Request(requester.address, c.asked), r.endpoint(), 1000);
    NodeAddress answeredFor;
    int accepted = -1;
    ASSERT_TRUE(Answer(r, answeredFor, accepted)) << c.name;
    EXPECT_EQ(accepted, 0) << c.name;
    // Each refusal counts exactly once, and the counter keeps running across the rows.
    EXPECT_EQ(net_->relayRefused, ++refused) << c.name;
  }
  // None of the refused requests may leave an entry behind, since that would let the requester
  // forward through this node later.
  EXPECT_TRUE(net_->proxyServed.empty());
}

// An idle target gets a no, because the agent has no link to it yet, but the request also starts
// that link: the session goes from 0 to 1, is marked wanted and sends its handshake. A later
// request can then find the target established.
TEST_F(MemberProxiesTest, AnIdleTargetIsLinkedBeforeTheRefusal) {
  UdpPeer r, t;
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& requester = Member(*net_, Address(1), 2, {r.endpoint()});
  PeerSession& target = Member(*net_, Address(50), 0, {t.endpoint()});
  net_->OnProxyRequest(requester, Request(requester.address, target.address), r.endpoint(), 1000);
  NodeAddress answeredFor;
  int accepted = -1;
  ASSERT_TRUE(Answer(r, answeredFor, accepted));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(target.state, 1);
  EXPECT_TRUE(target.wanted);
  std::vector<uint8_t> d;
  EXPECT_TRUE(t.ReceiveType(PacketType::HandshakeInit, d)) << "the agent starts its own link to the target";
  EXPECT_TRUE(LogCapture::Has("按需建链 " + target.ip + "（代理转发）"));
}

TEST_F(MemberProxiesTest, AnAcceptSwitchesTheTargetToTheAgentOnlyFromThePendingAgent) {
  UdpPeer agentSocket, other;
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& agent = Member(*net_, Address(5), 2, {agentSocket.endpoint()});
  PeerSession& stranger = Member(*net_, Address(6), 2, {other.endpoint()});
  // Has no candidates, so its handshake has no direct way out and can only leave through the agent
  // once the switch is made.
  PeerSession& target = Member(*net_, Address(50), 1, {});
  target.pendingAgent = agent.address;
  // Builds an answer about the target as the given member would send it; 1 accepts and 0 refuses.
  // It refills buffer_, so each result is consumed before the next one is made.
  auto accept = [&](const PeerSession& from, uint8_t answer) {
    uint8_t payload[6];
    std::memcpy(payload, target.address.bytes, 5);
    payload[5] = answer;
    buffer_.clear();
    qm::BuildPacket(buffer_, PacketType::ProxyAccept, 7, from.address, node_.node.identity.address, 0, payload, 6, 0);
    return Parse(buffer_);
  };
  // The stranger is an established member and its answer is well formed. It fails only because the
  // target is waiting for another agent, and the wait has to survive it; otherwise any member
  // could pull traffic to itself.
  net_->OnProxyAccept(stranger, accept(stranger, 1), 2000);
  EXPECT_FALSE(target.relayed) << "an answer from another member is ignored";
  EXPECT_EQ(target.pendingAgent, agent.address);

  net_->OnProxyAccept(agent, accept(agent, 1), 2000);
  EXPECT_TRUE(target.relayed);
  EXPECT_EQ(target.agent, agent.address);
  EXPECT_EQ(target.relayedSinceMs, 2000u);
  EXPECT_EQ(target.pendingAgent, NodeAddress());
  // Traffic sent through an agent is limited at the source as well, so the switch has to set up
  // the target's own bucket; the log line below shows its rate and burst.
  EXPECT_TRUE(target.relayBucket.configured);
  EXPECT_TRUE(LogCapture::Has("改走对端代理 " + qm::FormatNodeAddress(agent.address) + " → " +
                              qm::FormatNodeAddress(target.address) + "（源端限速 1200 kbps，突发 2000 ms）"));
  // The handshake now travels through the agent, as an envelope that asks it to forward.
  std::vector<uint8_t> d;
  ASSERT_TRUE(agentSocket.ReceiveType(PacketType::Envelope, d));
  const qm::ParsedPacket envelope = Parse(d);
  // The counter field carries the request to forward. ForwardAsAgent sends its envelopes with 0
  // there, so the receiving end is not asked to pass them on again.
  EXPECT_EQ(envelope.header.counter, 1u);
  EXPECT_EQ(envelope.header.flags, 2);
  // The envelope goes to the agent's socket but names the final target, which is how the agent
  // learns whom to forward to.
  EXPECT_EQ(envelope.header.destination, target.address);
  qm::ParsedPacket inner;
  ASSERT_TRUE(qm::ParsePacket(envelope.payload, envelope.payloadLength, inner));
  EXPECT_EQ(inner.header.type, PacketType::HandshakeInit);

  // A refusal clears the pending agent so that the next decision moves on.
  PeerSession& second = Member(*net_, Address(51), 1, {});
  second.pendingAgent = agent.address;
  uint8_t payload[6];
  std::memcpy(payload, second.address.bytes, 5);
  payload[5] = 0;
  qm::BuildPacket(buffer_, PacketType::ProxyAccept, 7, agent.address, node_.node.identity.address, 0, payload, 6, 0);
  net_->OnProxyAccept(agent, Parse(buffer_), 2100);
  EXPECT_EQ(second.pendingAgent, NodeAddress());
  EXPECT_FALSE(second.relayed);
}

TEST_F(MemberProxiesTest, DecisionAsksTheBestAgentBeforeTheRelayServer) {
  UdpPeer agentSocket;
  std::lock_guard<std::mutex> lock(net_->mutex);
  // The relay must have an address to be a possible next step, but its port must not be the
  // agent's socket, or relay traffic would land there. Port 2 is the way out should the socket
  // have been given port 1.
  net_->relay = Relay("127.0.0.1", agentSocket.port() == 1 ? 2 : 1);
  PeerSession& agent = Member(*net_, Address(5), 2, {agentSocket.endpoint()});
  agent.peerProxyCapable = true;
  agent.rttMs = 20;
  PeerSession& target = Member(*net_, Address(50), 1, {Endpoint::FromIpv4(0x7F000001, 1)});
  target.linkStartMs = 1000000;
  // The decision falls 3000 ms after linkStartMs. The agent is asked first and given until 1003000
  // + 2500 = 1005500 to answer.
  net_->DecideRelay(target, 1003000);
  EXPECT_EQ(target.pendingAgent, agent.address);
  EXPECT_EQ(target.pendingAgentUntilMs, 1005500u);
  // The agent is entered as tried when it is asked and not when it answers, so silence is enough
  // to exclude it from the next choice.
  ASSERT_EQ(target.triedAgents.size(), 1u);
  std::vector<uint8_t> d;
  ASSERT_TRUE(agentSocket.ReceiveType(PacketType::ProxyRequest, d));
  const qm::ParsedPacket p = Parse(d);
  EXPECT_EQ(std::vector<uint8_t>(p.payload, p.payload + p.payloadLength),
            std::vector<uint8_t>(target.address.bytes, target.address.bytes + 5));
  EXPECT_TRUE(LogCapture::Has("询问 " + qm::FormatNodeAddress(agent.address) + " 能否代理到 " +
                              qm::FormatNodeAddress(target.address)));
  // No answer within 2500 ms: the agent was tried, so the relay server is next.
  net_->DecideRelay(target, 1005500);
  EXPECT_TRUE(target.relayed);
  // Relayed with a default agent address means the path runs over the relay server.
  EXPECT_EQ(target.agent, NodeAddress());
}

TEST_F(MemberProxiesTest, ForwardingOnlyForServedRequestersUnderTheAgentsRate) {
  UdpPeer r, stranger, t;
  // ForwardAsAgent is called with the mutex released, so the lock has to be dropped before each
  // call and taken again to change sessions or the bucket.
  std::unique_lock<std::mutex> lock(net_->mutex);
  PeerSession& requester = Member(*net_, Address(1), 2, {r.endpoint()});
  PeerSession& target = Member(*net_, Address(50), 2, {t.endpoint()});
  Member(*net_, Address(2), 2, {stranger.endpoint()});
  // Puts the requester in the state an accepted request leaves behind. Set and counter are filled
  // together, because the end of this test expects giving the slot back to bring the counter to 0.
  net_->proxyServed.insert(requester.address);
  net_->proxyPeersAccepted = 1;
  lock.unlock();

  std::vector<uint8_t> innerBytes;
  // Filler in place of real ciphertext: the agent passes the payload on without opening it.
  const std::vector<uint8_t> sealed(100, 0xAB);
  qm::BuildPacket(innerBytes, PacketType::Data, 7, requester.address, target.address, 42, sealed.data(),
                  sealed.size(), 1);
  const qm::ParsedPacket inner = Parse(innerBytes);
  // Names member 2 as its source but is later handed over as if it came from the requester's
  // socket. Being served covers only the requester's own datagrams, so this one must be refused.
  std::vector<uint8_t> fromOther;
  qm::BuildPacket(fromOther, PacketType::Data, 7, Address(2), target.address, 42, sealed.data(), sealed.size(), 1);
  const qm::ParsedPacket otherInner = Parse(fromOther);

  // The target itself is not in proxyServed. Its datagram may pass because it is addressed to a
  // requester that is.
  std::vector<uint8_t> replyBytes;
  qm::BuildPacket(replyBytes, PacketType::Data, 7, target.address, requester.address, 43, sealed.data(),
                  sealed.size(), 1);
  const qm::ParsedPacket reply = Parse(replyBytes);
  // Sent from member 2's own socket, so source and endpoint agree; what it lacks is an accepted
  // request.
  std::vector<uint8_t> strangerToTarget;
  qm::BuildPacket(strangerToTarget, PacketType::Data, 7, Address(2), target.address, 44, sealed.data(),
                  sealed.size(), 1);
  const qm::ParsedPacket strangerInner = Parse(strangerToTarget);

  struct Case {
    const char* name;
    const qm::ParsedPacket* inner;
    NodeAddress to;
    uint32_t flag;
    // The sender is recognised by the endpoint the datagram came from and not by what the inner
    // header claims. An endpoint that belongs to no session is refused, even with a served
    // requester named inside.
    Endpoint from;
    UdpPeer* at;  // where the forwarded envelope arrives; null = refused
  } cases[] = {
      {"served requester", &inner, target.address, 1, r.endpoint(), &t},
      {"the target's reply to a served requester", &reply, requester.address, 1, t.endpoint(), &r},
      {"no forwarding asked", &inner, target.address, 0, r.endpoint(), nullptr},
      {"member that was never accepted", &strangerInner, target.address, 1, stranger.endpoint(), nullptr},
      {"someone else's datagram from the requester", &otherInner, target.address, 1, r.endpoint(), nullptr},
      {"unknown endpoint", &inner, target.address, 1, Endpoint::FromIpv4(0x7F000001, 9), nullptr},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    net_->ForwardAsAgent(*c.inner, c.to, c.flag, c.from);
    std::vector<uint8_t> d;
    if (c.at) {
      ASSERT_TRUE(c.at->ReceiveType(PacketType::Envelope, d)) << c.name;
      const qm::ParsedPacket e = Parse(d);
      EXPECT_EQ(e.header.source, node_.node.identity.address);
      EXPECT_EQ(e.header.destination, c.to);
      EXPECT_EQ(e.header.counter, 0u);
      EXPECT_EQ(e.header.flags, 2);
      // Two rows are forwarded and they carry different datagrams, so the pointer tells which
      // bytes to expect.
      EXPECT_EQ(std::vector<uint8_t>(e.payload, e.payload + e.payloadLength), c.inner == &inner ? innerBytes : replyBytes)
          << "the inner datagram travels unchanged";
    } else {
      EXPECT_FALSE(t.ReceiveType(PacketType::Envelope, d, 100)) << c.name;
      // The wait on the first socket has already given a wrongly sent envelope time to arrive, so
      // this one is only looked at.
      EXPECT_FALSE(r.ReceiveType(PacketType::Envelope, d, 0)) << c.name;
      ++refused;
    }
    EXPECT_EQ(net_->relayRefused, refused) << c.name;
  }
  // The byte counter includes the 24 bytes each envelope adds around the inner datagram; refused
  // datagrams add nothing.
  EXPECT_EQ(net_->relayForwarded, innerBytes.size() + 24 + replyBytes.size() + 24);

  // Targets the agent reaches only through a relay are refused.
  lock.lock();
  target.relayed = true;
  lock.unlock();
  net_->ForwardAsAgent(inner, target.address, 1, r.endpoint());
  EXPECT_EQ(net_->relayRefused, refused + 1);
  lock.lock();
  target.relayed = false;
  // The agent's limiter: 2000 kbps with a 1000 ms burst lets 250000 bytes through at once.
  const double burst = net_->proxyBucket.burstBytes;
  // 2000 kbps for 1000 ms is 2,000,000 bits, and divided by 8 that is 250,000 bytes.
  EXPECT_DOUBLE_EQ(burst, 250000);
  // A full bucket whose clock lies ahead: nothing refills while the loop runs, so exactly the burst passes.
  net_->proxyBucket.tokens = burst;
  net_->proxyBucket.lastMs = qm::SteadyMs() + 600000;
  lock.unlock();
  const uint64_t forwardedBefore = net_->relayForwarded;
  // Must offer more than the burst holds, so that the limiter has something to refuse.
  for (int i = 0; i < 2000; ++i) net_->ForwardAsAgent(inner, target.address, 1, r.endpoint());
  lock.lock();
  const uint64_t passed = net_->relayForwarded - forwardedBefore;
  const uint64_t envelopeBytes = innerBytes.size() + 24;
  // The integer division rounds down to whole envelopes, as the bucket lets none through in part.
  // With an inner datagram of 124 bytes, for example, an envelope takes 148, so 1689 of them pass,
  // 249,972 bytes, and the remaining 28 tokens are too few for another.
  EXPECT_EQ(passed, static_cast<uint64_t>(burst) / envelopeBytes * envelopeBytes);
  EXPECT_GT(net_->proxyBucket.refusedPackets, 0u);
  // The session of the requester ends: its envelopes are refused and its slot given back.
  requester.state = 0;
  lock.unlock();
  const uint64_t refusedBefore = net_->relayRefused;
  net_->ForwardAsAgent(inner, target.address, 1, r.endpoint());
  EXPECT_EQ(net_->relayRefused, refusedBefore + 1);
  // Nothing else ran between the end of the session and this check, so the refused forward itself
  // noticed the idle requester and released its slot.
  EXPECT_EQ(net_->proxyPeersAccepted, 0);
  t.Drain();
}

// The agent's session is checked at every send and not just when the switch is made: the target
// stays marked as relayed throughout, yet sending fails as soon as the agent is not established or
// has no address to send to.
TEST_F(MemberProxiesTest, SendingThroughAnAgentNeedsItsEstablishedSession) {
  UdpPeer agentSocket;
  std::lock_guard<std::mutex> lock(net_->mutex);
  PeerSession& agent = Member(*net_, Address(5), 2, {agentSocket.endpoint()});
  PeerSession& target = Member(*net_, Address(50), 2, {});
  target.relayed = true;
  target.agent = agent.address;
  // These bytes are no valid packet. They still go out, so the datagram is wrapped as it stands
  // and not parsed first.
  const std::vector<uint8_t> datagram(60, 0x11);
  EXPECT_TRUE(net_->SendViaAgent(datagram, target));
  std::vector<uint8_t> d;
  ASSERT_TRUE(agentSocket.Receive(d));
  const qm::ParsedPacket e = Parse(d);
  EXPECT_EQ(e.header.type, PacketType::Envelope);
  EXPECT_EQ(e.header.counter, 1u);
  EXPECT_EQ(std::vector<uint8_t>(e.payload, e.payload + e.payloadLength), datagram);
  agent.state = 1;
  EXPECT_FALSE(net_->SendViaAgent(datagram, target));
  // Restored so that the empty candidate list is the only cause of the second failure.
  agent.state = 2;
  agent.candidates.clear();
  EXPECT_FALSE(net_->SendViaAgent(datagram, target));
}

}  // namespace
}  // namespace qmtest
