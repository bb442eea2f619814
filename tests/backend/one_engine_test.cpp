// A program that links the backend (as the console does) holds one engine: state set through the C interface is
// seen by the linked engine and services, and state set there is used by the C interface's node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/firewall/firewall_rules.h"
#include "quelmora.h"
#include "tests/support/common/free_port.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct HostLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void Callback(int, const char* text, void* user) {
    auto* self = static_cast<HostLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


TEST(OneEngine, TheCInterfaceAndTheLinkedEngineShareLogSinkAndFirewall) {
  qmtest::TempDir dir("one-engine");
  setenv("QUELMORA_APPDATA", (dir.path / "appdata").c_str(), 1);
  setenv("QUELMORA_PROGRAMDATA", (dir.path / "programdata").c_str(), 1);
  // Whatever goes wrong, no rule reaches the machine's own firewall.
  setenv("QUELMORA_PROGRAM_NFT", "/bin/false", 1);

  // A sink given to the C interface receives what the linked engine logs.
  HostLines viaInterface;
  qm_set_log(&HostLines::Callback, &viaInterface);
  qm::EngineLog(qm::Info, "one sink for line %d", 7);
  EXPECT_TRUE(viaInterface.Has("one sink for line 7"));

  // A sink and a firewall runner set on the linked engine serve the C interface's node.
  HostLines viaEngine;
  qm::SetHostLogCallback(&HostLines::Callback, &viaEngine);
  const fs::path nft = dir.path / "nft";
  const fs::path nftLog = dir.path / "nft.log";
  std::ofstream(nft) << "#!/bin/sh\necho \"$*\" >> " << nftLog.string() << "\ncat >> " << nftLog.string() << "\n";
  fs::permissions(nft, fs::perms::owner_all);
  qm::SetFirewallTarget({nft.string(), ""});

  fs::create_directories(dir.path / "appdata" / "Quelmora");
  NodeHandle* node = qm_node_create((dir.path / "appdata" / "Quelmora").c_str());
  ASSERT_NE(node, nullptr);
  const int port = qmtest::FreeTcpPort();
  ASSERT_GT(port, 0);
  const fs::path received = dir.path / "received";
  EXPECT_EQ(qm_node_file_server(node, "8056c2e21c000001", received.c_str(), port, 1), 0) << qm_node_last_error(node);
  EXPECT_NE(ReadText(nftLog).find("Quelmora P2P TCP " + std::to_string(port) + " In"), std::string::npos)
      << ReadText(nftLog);
  EXPECT_TRUE(viaEngine.Has("端口 " + std::to_string(port)));
  EXPECT_FALSE(viaInterface.Has("端口 " + std::to_string(port))) << "the sink was replaced, not doubled";

  qm_node_file_server(node, "", nullptr, 0, 0);
  qm_node_destroy(node);
  qm_set_log(nullptr, nullptr);
  qm::SetFirewallTarget({});
  unsetenv("QUELMORA_PROGRAM_NFT");
  unsetenv("QUELMORA_PROGRAMDATA");
  unsetenv("QUELMORA_APPDATA");
}

}  // namespace
