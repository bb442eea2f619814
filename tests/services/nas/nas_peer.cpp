// Test fixtures of the NAS server: temporary trees, the server on an ephemeral port, curl and raw clients.
#include "tests/services/nas/nas_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "services/nas/nas_server.h"

namespace nastest {

// Gives the NAS tests throwaway folders, a loopback server and two kinds of client. A test fills a
// TempTree through WriteFile, starts the server over it with StartTestNas and hands the returned
// port to Curl or RawExchange. Curl and ParseReply both go through ParseHead, so answers from
// either client can be compared in the same HttpReply form. The server is process-wide state
// behind the qm functions, so CurrentNasPort and WaitUntilStopped ask about the current run, not
// about a given port.
TempTree::TempTree() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/nas-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating null.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  if (!made) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
}

TempTree::~TempTree() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// The ASSERT macros return only from this function, so the caller runs on after a failed write. An
// mtime of 0 leaves the time as the write set it.
void WriteFile(const std::string& path, const std::string& data, int64_t mtime) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing first flushes the buffer, so the check below sees late write errors and no later write
  // can disturb the time set afterwards.
  out.close();
  ASSERT_TRUE(out.good()) << path;
  if (mtime != 0) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

// A file that cannot be opened reads as empty instead of failing the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32, and the odd multiplier gives different seeds different
  // starting values.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat quickly; the lowest
    // byte would cycle every 256 steps.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

uint16_t CurrentNasPort() { return static_cast<uint16_t>(qm::MakeNasStatusJson().GetInt("port")); }

uint16_t StartTestNas(const std::string& root, const std::string& name, const std::string& tpl) {
  qm::NasConfig config;
  config.root = root;
  config.name = name;
  config.templateLabel = tpl;
  // Port 0 lets the system pick a free port, which is why the real number is read back from the
  // status after the start.
  config.port = 0;
  config.bindAddress = "127.0.0.1";
  std::string error;
  bool ok = qm::StartNas(config, error);
  EXPECT_TRUE(ok) << error;
  return ok ? CurrentNasPort() : 0;
}

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (h.first == name) return h.second;
  }
  return std::string();
}

std::vector<std::string> HttpReply::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

namespace {

void ParseHead(const std::string& head, HttpReply* reply) {
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // A last line without CRLF runs to the end of the text; pos then passes the size and the loop
    // ends.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (first) {
      reply->statusLine = line;
      // In "HTTP/1.1 200" the code starts at offset 9 and ends at length 12. A shorter line leaves
      // status at 0.
      if (line.size() >= 12) reply->status = std::atoi(line.c_str() + 9);
      first = false;
      continue;
    }
    size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      // A line without colon and blank is kept whole as a name, so it shows up in HeaderNames.
      reply->headers.emplace_back(line, "");
    } else {
      reply->headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
}

}  // namespace

HttpReply ParseReply(const std::string& raw) {
  HttpReply reply;
  size_t split = raw.find("\r\n\r\n");
  // The head keeps the CRLF of its last line (split + 2), while the body starts after all four
  // separator bytes (split + 4).
  ParseHead(raw.substr(0, split == std::string::npos ? raw.size() : split + 2), &reply);
  if (split != std::string::npos) reply.body = raw.substr(split + 4);
  reply.ran = true;
  return reply;
}

HttpReply Curl(uint16_t port, const std::string& target, const std::vector<std::string>& extra) {
  HttpReply reply;
  TempTree out;
  std::string headFile = out / "head";
  std::string bodyFile = out / "body";
  platform::ProcessRequest req;
  req.program = platform::ProgramPath("curl");
  req.args = {"-s", "-S", "--max-time", "30", "-D", headFile, "-o", bodyFile};
  for (const std::string& e : extra) req.args.push_back(e);
  req.args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  // Longer than curl's own 30 seconds, so a slow transfer ends with curl's exit code and message.
  req.timeoutMs = 40000;
  req.captureOutput = true;
  platform::ProcessResult result;
  reply.ran = platform::RunProcess(req, &result);
  reply.exitCode = result.exitCode;
  EXPECT_TRUE(reply.ran) << result.error;
  // Without --fail, curl exits with 0 on 4xx answers too, so this catches transport errors and
  // leaves the status to the test.
  EXPECT_EQ(result.exitCode, 0) << "curl " << target << ": " << result.output;
  ParseHead(ReadFile(headFile), &reply);
  reply.body = ReadFile(bodyFile);
  return reply;
}

int Connect(uint16_t port, const std::string& bindAddress) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
  struct sockaddr_in remote = {};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // The local port stays 0: bind fixes only the source address, which lets a test appear as
  // another client such as 127.0.0.2.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(uint16_t port, const std::string& text, const std::string& bindAddress, int timeoutMs) {
  int fd = Connect(port, bindAddress);
  if (fd < 0) return std::string();
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    // A failed send ends only the sending; an answer the server has already given is still read
    // below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  // One deadline covers the whole reading phase, so a server that trickles bytes cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return raw;
}

bool WaitUntilStopped(int timeoutMs) {
  // When a test expects false here, it waits the full timeout before it can go on.
  return WaitFor([] { return !qm::IsNasRunning(); }, timeoutMs);
}

int AcceptQueueLength(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."; a listener's rx_queue is its accept queue.
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    if (!(fields >> sl >> local >> remote >> state >> queues)) continue;
    size_t colon = local.find(':');
    // State 0A is a listening socket; accepted connections share the local port but have other
    // states.
    if (state != "0A" || colon == std::string::npos) continue;
    // Ports are in hexadecimal: 8080 appears as 1F90.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    size_t q = queues.find(':');
    return q == std::string::npos ? -1 : static_cast<int>(std::strtoul(queues.c_str() + q + 1, nullptr, 16));
  }
  return -1;
}

}  // namespace nastest
