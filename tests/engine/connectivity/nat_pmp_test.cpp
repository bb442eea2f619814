// NAT-PMP against the test gateway inside a namespace: the granted mapping, refusals, short and forged answers,
// silence, the gateway from the route table or from the options, and the tick's one-time mapping with its lines.
#include "engine/connectivity/nat_pmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "engine/base/engine_log.h"
#include "tests/support/common/log_capture.h"
#include "tests/support/natpmp/test_natpmp_gateway.h"
#include "tests/support/netns/netns_lab.h"

namespace {

// Runs the NAT-PMP client in one network namespace against a scripted gateway in another, joined
// by a virtual cable. Each test sets how the gateway behaves, requests a mapping from the client
// side, then checks the result together with the datagrams the gateway recorded. The last test
// goes through MapPortNatPmp, which adds the on/off switch, the public endpoint and the log lines.
constexpr uint32_t kGateway = 0x0A5A0001;  // 10.90.0.1
constexpr uint32_t kForger = 0x0A5A0063;   // 10.90.0.99, a second address of the gateway's namespace

using LogCapture = qmtest::LineLogCapture;

class NatPmp : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_NETNS();
    std::string err;
    client_ = lab_.AddNamespace("c", &err);
    ASSERT_FALSE(client_.empty()) << err;
    gatewayNs_ = lab_.AddNamespace("g", &err);
    ASSERT_FALSE(gatewayNs_.empty()) << err;
    ASSERT_TRUE(lab_.Link(client_, "eth0", "10.90.0.2/24", gatewayNs_, "lan0", "10.90.0.1/24", &err)) << err;
    ASSERT_TRUE(lab_.Ip(gatewayNs_, {"addr", "add", "10.90.0.99/24", "dev", "lan0"}).ok());
    // The client takes its gateway from the route table unless the options name one, so most tests
    // depend on this route.
    ASSERT_TRUE(lab_.SetDefaultRoute(client_, "10.90.0.1", &err)) << err;
    // A socket belongs to the namespace in which it was created, so both are opened inside RunIn.
    // They can be used and closed from outside later.
    ASSERT_TRUE(lab_.RunIn(gatewayNs_, [&] {
      ASSERT_TRUE(gateway_.Start(kGateway, qm::kNatPmpPort, {}, &err)) << err;
      forgeFd_ = qmtest::BindUdp(kForger, qm::kNatPmpPort);
    }));
    ASSERT_GE(forgeFd_, 0);
  }
  void TearDown() override {
    gateway_.Stop();
    // TearDown also runs after a skipped or failed SetUp, when the descriptor may still be -1.
    if (forgeFd_ >= 0) close(forgeFd_);
  }

  qm::NatPmpResult MapFromClient(uint16_t port, uint32_t lifetime, const qm::NatPmpOptions& options = {}) {
    qm::NatPmpResult r;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(lab_.RunIn(client_, [&] { r = qm::NatPmpMapUdp(port, lifetime, options); }));
    return r;
  }

  qmtest::NetnsLab lab_;
  std::string client_, gatewayNs_;
  qmtest::TestNatPmpGateway gateway_;
  int forgeFd_ = -1;
};

}  // namespace

TEST_F(NatPmp, GatewayGrantsTheMapping) {
  qm::NatPmpResult r = MapFromClient(19972, 7200);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.method, "NAT-PMP");
  EXPECT_EQ(r.publicIp, 0x0A636301u);
  EXPECT_EQ(r.externalPort, 19972);
  EXPECT_EQ(r.error, "");
  auto requests = gateway_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bytes, (std::vector<uint8_t>{0, 0}));
  // After the two-byte address query comes the mapping request. 0x4E04 is 19972, sent as both the
  // internal and the wanted external port, and 0x1C20 is the lifetime of 7200 seconds.
  EXPECT_EQ(requests[1].bytes, (std::vector<uint8_t>{0, 1, 0, 0, 0x4E, 0x04, 0x4E, 0x04, 0, 0, 0x1C, 0x20}));
  EXPECT_EQ(requests[0].fromIp, 0x0A5A0002u);
}

TEST_F(NatPmp, AnswersThatDoNotCount) {
  struct Case {
    const char* what;
    qmtest::NatPmpGatewayBehaviour behaviour;
    bool ok;
    const char* error;
    size_t requests;
  };
  qmtest::NatPmpGatewayBehaviour refused;
  refused.mappingResult = 2;
  qmtest::NatPmpGatewayBehaviour shortAnswer;
  // One byte short of the 16-byte mapping answer. It counts as no answer at all, so the error is
  // the one for silence, not for refusal.
  shortAnswer.mappingAnswerBytes = 15;
  qmtest::NatPmpGatewayBehaviour noPublic;
  noPublic.publicIp = 0;
  noPublic.externalPort = 40000;
  qmtest::NatPmpGatewayBehaviour publicRefused;
  // Failing to learn the public address does not fail the mapping. The result is ok and still
  // carries an error text, so success must be read from ok.
  publicRefused.publicResult = 3;
  const Case cases[] = {
      {"mapping refused", refused, false, "路由器拒绝（result=2）", 3},
      {"15-byte mapping answer", shortAnswer, false, "路由器无响应（多半不支持 NAT-PMP）", 3},
      {"no public address", noPublic, true, "", 2},
      {"public address refused", publicRefused, true, "路由器拒绝（result=3）", 2},
  };
  for (const auto& c : cases) {
    qmtest::TestNatPmpGateway gw;
    // The fixture's gateway holds the same address and port and has to release them before the one
    // for this row can bind.
    gateway_.Stop();
    std::string err;
    ASSERT_TRUE(lab_.RunIn(gatewayNs_, [&] { ASSERT_TRUE(gw.Start(kGateway, qm::kNatPmpPort, c.behaviour, &err)); }));
    qm::NatPmpResult r = MapFromClient(19972, 7200);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // A granted mapping ends after two requests. When the mapping is refused or its answer is too
    // short, a third one is sent.
    EXPECT_EQ(gw.Requests().size(), c.requests) << c.what;
    if (std::string(c.what) == "no public address") {
      EXPECT_EQ(r.publicIp, 0u);
      EXPECT_EQ(r.externalPort, 40000);
    }
  }
}

TEST_F(NatPmp, SilentGatewayCostsThreeWaits) {
  qmtest::NatPmpGatewayBehaviour silent;
  silent.silent = true;
  gateway_.SetBehaviour(silent);
  auto t0 = std::chrono::steady_clock::now();
  qm::NatPmpResult r = MapFromClient(19972, 7200);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "路由器无响应（多半不支持 NAT-PMP）");
  // Only a lower bound, so a slow machine cannot fail the test.
  EXPECT_GE(ms, 1700);
  EXPECT_EQ(gateway_.Requests().size(), 3u);
}

TEST_F(NatPmp, AnswersFromAnotherAddressAreIgnored) {
  qmtest::NatPmpGatewayBehaviour forged;
  forged.forgeFromFd = forgeFd_;  // valid answers, but sent from 10.90.0.99
  gateway_.SetBehaviour(forged);
  qm::NatPmpResult r = MapFromClient(19972, 7200);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.publicIp, 0u);
  EXPECT_EQ(r.error, "路由器无响应（多半不支持 NAT-PMP）");
  EXPECT_EQ(gateway_.Requests().size(), 3u);  // every request was answered, from the wrong address
}

TEST_F(NatPmp, GatewayFromTheRouteTableOrTheOptions) {
  EXPECT_EQ(MapFromClient(0, 7200).error, "端口为 0");
  ASSERT_TRUE(lab_.Ip(client_, {"route", "del", "default"}).ok());
  // Neither the zero port nor the missing route may lead to a datagram, which the empty request
  // list confirms.
  EXPECT_EQ(MapFromClient(19972, 7200).error, "取不到默认网关");
  EXPECT_TRUE(gateway_.Requests().empty());
  qm::NatPmpOptions options;
  // The gateway is on the client's own /24, so it can still be reached without a default route
  // once its address is given.
  options.gateway = kGateway;
  qm::NatPmpResult r = MapFromClient(19972, 7200, options);
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(NatPmp, TickMappingLogsAndReportsThePublicEndpoint) {
  LogCapture log;
  qm::NatPmpOutcome off, on, bare, failed;
  ASSERT_TRUE(lab_.RunIn(client_, [&] {
    off = qm::MapPortNatPmp(false, 19972, 7200);
    EXPECT_TRUE(gateway_.Requests().empty());  // switched off: not a single datagram
    EXPECT_FALSE(qm::MapPortNatPmp(true, 0, 7200).attempted);
    // The changes to b add up: first another external port, then also no public address, and last
    // a refused mapping.
    qmtest::NatPmpGatewayBehaviour b;
    b.externalPort = 40000;
    gateway_.SetBehaviour(b);
    on = qm::MapPortNatPmp(true, 19972, 7200);
    b.publicIp = 0;
    gateway_.SetBehaviour(b);
    bare = qm::MapPortNatPmp(true, 19972, 7200);
    b.mappingResult = 2;
    gateway_.SetBehaviour(b);
    failed = qm::MapPortNatPmp(true, 19972, 7200);
  }));
  EXPECT_FALSE(off.attempted);
  EXPECT_TRUE(on.mapped);
  // The port is the 40000 that the gateway granted, not the 19972 that was asked for.
  EXPECT_EQ(on.publicEndpoint.ToString(), "10.99.99.1:40000");
  EXPECT_TRUE(bare.mapped);
  EXPECT_FALSE(bare.publicEndpoint.valid);
  // attempted separates a mapping that was tried and failed from one that was switched off.
  EXPECT_TRUE(failed.attempted);
  EXPECT_FALSE(failed.mapped);
  // Three lines for five calls: the switched-off call and the one with port 0 log nothing.
  std::vector<std::string> want = {"NAT-PMP 映射成功：公网 10.99.99.1:40000 → 本机 UDP 19972，租约 7200 秒",
                                   "NAT-PMP 映射成功（外部端口 40000），但没拿到公网 IP",
                                   "NAT-PMP 映射不可用（路由器拒绝（result=2）），继续走打洞/中继"};
  EXPECT_EQ(log.Lines(), want);
}
