// The owner check of the service socket: a request (which carries the access token) goes only to a server run by
// root or by the client's own user. Servers and clients run as real processes under other users, so this needs
// root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "backend/backend_constants.h"
#include "backend/service_backend.h"
#include "platform/known_folders.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

void DropTo(uid_t uid) {
  if (uid == 0) return;
  if (setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
}

// Reads until `n` bytes came, the peer closed or 2 s passed; returns how many came.
size_t ReadSome(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A one-connection service in a child process running as `uid`. It tells the parent through `report` how many
// request bytes it received, and answers a complete hello.
pid_t ForkServer(const std::string& path, uid_t uid, int report) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    char c = 0;
    ssize_t r = read(ready[0], &c, 1);
    close(ready[0]);
    return r == 1 && c == 'R' ? pid : -1;
  }
  close(ready[0]);
  DropTo(uid);
  umask(0);  // any user may connect; only the owner check decides
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(91);
  if (write(ready[1], "R", 1) != 1) _exit(92);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) _exit(93);
  int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) _exit(94);
  char buf[256];
  size_t got = ReadSome(conn, buf, 4);
  if (got == 4) {
    uint32_t n = static_cast<unsigned char>(buf[0]) | (static_cast<unsigned char>(buf[1]) << 8);
    if (n < sizeof buf) got += ReadSome(conn, buf, n);
    const char reply[] = "\x22\x00\x00\x00{\"address\":\"00000000aa\",\"ok\":true}";
    if (write(conn, reply, sizeof reply - 1) < 0) _exit(95);
  }
  uint32_t count = static_cast<uint32_t>(got);
  if (write(report, &count, sizeof count) != sizeof count) _exit(96);
  close(conn);
  _exit(0);
}

// Asks hello as `uid` (in a child unless it is root, the test's own user); true when it was answered.
bool HelloAs(uid_t uid) {
  if (uid == 0) {
    ServiceBackend b;
    return b.Hello();
  }
  pid_t pid = fork();
  if (pid == 0) {
    DropTo(uid);
    ServiceBackend b;
    _exit(b.Hello() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(ServicePipePeerTest, OnlyRootOrTheOwnUserReceivesRequests) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run servers and clients as other users";
  std::string tmpl = (platform::TempDir() / "qm-peer-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_EQ(chmod(tmpl.c_str(), 0777), 0);
  const std::string path = tmpl + "/service.sock";
  setenv(backend::kServicePipePathVariable, path.c_str(), 1);

  struct Case {
    uid_t server;
    uid_t client;
    bool answered;
  };
  const Case cases[] = {
      {0, 0, true},
      {0, kNobody, true},            // the system's own service
      {kNobody, kNobody, true},      // a service of the user's own
      {kNobody, 0, false},           // another user listening where the service should be
      {kOtherUser, kNobody, false},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t server = ForkServer(path, c.server, report[1]);
    ASSERT_GT(server, 0);
    close(report[1]);
    EXPECT_EQ(HelloAs(c.client), c.answered) << "server " << c.server << " client " << c.client;
    uint32_t received = 0;
    EXPECT_EQ(read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    close(report[0]);
    int status = 0;
    EXPECT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (c.answered) {
      EXPECT_EQ(received, 4u + 15u) << "the whole hello request";
    } else {
      EXPECT_EQ(received, 0u) << "not one byte reaches a stranger";
    }
  }
  unsetenv(backend::kServicePipePathVariable);
  std::filesystem::remove_all(tmpl);
}

TEST(ServicePipePeerTest, ARefusedOwnerIsAFailedOpenThatLeavesPipeLost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  std::string tmpl = (platform::TempDir() / "qm-peer-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_EQ(chmod(tmpl.c_str(), 0777), 0);
  const std::string path = tmpl + "/service.sock";
  setenv(backend::kServicePipePathVariable, path.c_str(), 1);

  ServiceBackend b;
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t server = ForkServer(path, 0, report[1]);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(b.SelectMode());
  ASSERT_TRUE(b.IsServiceMode());
  ASSERT_FALSE(b.IsPipeLost());
  waitpid(server, nullptr, 0);

  unlink(path.c_str());
  server = ForkServer(path, kNobody, report[1]);
  ASSERT_GT(server, 0);
  QString err;
  EXPECT_FALSE(b.SendFile(QStringLiteral("8056c2e21c000001"), QStringLiteral("0a1b2c3d4e"), QStringLiteral("/a"), err));
  EXPECT_EQ(err, QString::fromUtf8("后台服务无响应"));
  EXPECT_FALSE(b.IsPipeLost());
  waitpid(server, nullptr, 0);
  close(report[0]);
  close(report[1]);
  unsetenv(backend::kServicePipePathVariable);
  std::filesystem::remove_all(tmpl);
}
