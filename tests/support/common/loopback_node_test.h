// A GoogleTest fixture base: one node started on an ephemeral port with NAT-PMP off, in a fresh folder, and a
// loopback UDP socket that stands for a member's endpoint. Derived fixtures add their network and member.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/base/endpoint.h"
#include "engine/network/network.h"
#include "engine/node/node.h"
#include "tests/support/common/loopback_udp.h"

namespace qmtest {

class LoopbackNodeTest : public ::testing::Test {
 protected:
  // dirPattern is a mkdtemp pattern ("/tmp/qm-x-XXXXXX"). A failed step is a fatal failure of the caller: check
  // HasFatalFailure() after it.
  void StartNodeAndPeer(const std::string& dirPattern) {
    std::string pattern = dirPattern;
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(node_.Init(dir_, error)) << error;
    node_.natPmpAllowed = false;
    ASSERT_TRUE(node_.Start(0));
    uint16_t peerPort = 0;
    peer_ = BindLoopbackUdp(peerPort);
    ASSERT_GE(peer_, 0);
    peerEndpoint_ = qm::Endpoint::FromIpv4(INADDR_LOOPBACK, peerPort);
  }

  // The network goes before the node it points to.
  void TearDown() override {
    net_.reset();
    node_.Stop();
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  qm::Node node_;
  std::unique_ptr<qm::Network> net_;
  qm::NodeAddress member_;
  int peer_ = -1;
  qm::Endpoint peerEndpoint_;
};

}  // namespace qmtest
