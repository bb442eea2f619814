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

#include "engine/node/engine_log.h"
#include "engine/node/firewall_rules.h"
#include "engine/node/node.h"
#include "services/filetransfer/file_transfer.h"
#include "services/filetransfer/transfer_frame.h"

namespace fs = std::filesystem;

namespace {

class LogCapture {
 public:
  LogCapture() { qm::SetLogSink(&LogCapture::Sink, this); }
  ~LogCapture() { qm::SetLogSink(nullptr, nullptr); }
  bool WaitFor(const std::string& prefix, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& l : lines_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static void Sink(uint32_t, const char* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
    self->cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

std::string ReadToEnd(int s) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  return out;
}

bool SendText(int s, const std::string& bytes) {
  return send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

std::string Header(const std::string& name, uint64_t size) {
  std::vector<uint8_t> h = qm::EncodeTransferHeader(name, size);
  return std::string(h.begin(), h.end());
}

uint16_t FreeTcpPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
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
