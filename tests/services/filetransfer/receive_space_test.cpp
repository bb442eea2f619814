// The receiver on a small volume of its own (a 150 MiB tmpfs, root): a file that would leave less than 100 MiB
// free is refused with both figures, and a write that fails part-way because the volume filled up meanwhile is an
// interruption: the partial file goes and no "OK" is sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/firewall/firewall_rules.h"
#include "engine/node/node.h"
#include "services/filetransfer/file_transfer.h"
#include "services/filetransfer/transfer_frame.h"
#include "tests/services/filetransfer/transfer_test_support.h"

namespace fs = std::filesystem;

namespace {

using LogCapture = qmtest::TransferLogCapture;
using qmtest::FreeTcpPort;
using qmtest::Header;
using qmtest::ReadToEnd;

int Connect(uint16_t port) { return qmtest::ConnectFrom("127.0.0.1", port); }

bool SendText(int s, const std::string& bytes) {
  return send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

class ReceiveSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small volume needs root";
    std::string pattern = (fs::temp_directory_path() / "qm-space-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    volume_ = root_ / "volume";
    fs::create_directories(volume_);
    if (mount("tmpfs", volume_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=150m,mode=0700") != 0)
      GTEST_SKIP() << "tmpfs cannot be mounted here";
    mounted_ = true;
    qm::SetFirewallTarget({"/bin/true", ""});
    std::string error;
    ASSERT_TRUE(node_.Init((root_ / "node").string(), error)) << error;
    port_ = FreeTcpPort();
    ASSERT_TRUE(qm::StartFileServer(&node_, "0123456789abcdef", (volume_ / "received").string(), port_, error))
        << error;
  }
  void TearDown() override {
    qm::StopFileServer();
    if (mounted_) umount2(volume_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path root_, volume_;
  bool mounted_ = false;
  qm::Node node_;
  uint16_t port_ = 0;
  LogCapture log_;
};

TEST_F(ReceiveSpaceTest, AFileThatWouldLeaveTooLittleRoomIsRefused) {
  int s = Connect(port_);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(SendText(s, Header("sixty.bin", 60ull << 20)));
  EXPECT_EQ(ReadToEnd(s), "");
  close(s);
  EXPECT_TRUE(log_.WaitFor("互传：接收目录剩余空间不足（150 MB / 需要 60 MB），拒绝接收")) << log_.All();
  EXPECT_FALSE(fs::exists(volume_ / "received" / "sixty.bin"));

  // 40 MiB leaves more than 100 MiB: accepted.
  s = Connect(port_);
  ASSERT_GE(s, 0);
  std::string data(40u << 20, 'd');
  ASSERT_TRUE(SendText(s, Header("forty.bin", data.size()) + data));
  EXPECT_EQ(ReadToEnd(s), "OK");
  close(s);
  EXPECT_EQ(fs::file_size(volume_ / "received" / "forty.bin"), data.size());
}

TEST_F(ReceiveSpaceTest, AWriteThatFailsPartWayIsAnInterruption) {
  const std::string lastRxBefore = qm::MakeShareStateJson().GetString("lastRx");
  int s = Connect(port_);
  ASSERT_GE(s, 0);
  const size_t size = 40u << 20;
  ASSERT_TRUE(SendText(s, Header("cut.bin", size) + std::string(1u << 20, 'c')));
  ASSERT_TRUE(log_.WaitFor("互传：开始接收 cut.bin"));
  // Another writer fills the volume while the transfer waits for its next bytes.
  {
    int filler = open((volume_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    std::string block(1u << 20, 'f');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
  }
  SendText(s, std::string(size - (1u << 20), 'c'));
  shutdown(s, SHUT_WR);
  EXPECT_EQ(ReadToEnd(s), "");
  close(s);
  EXPECT_TRUE(log_.WaitFor("互传：cut.bin 传输中断（")) << log_.All();
  EXPECT_FALSE(fs::exists(volume_ / "received" / "cut.bin"));
  EXPECT_EQ(qm::MakeShareStateJson().GetString("lastRx"), lastRxBefore);
}

}  // namespace
