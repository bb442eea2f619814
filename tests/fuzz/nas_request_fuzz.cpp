// The NAS request handling on any bytes: the query decoding, the path check, the range rule, and a whole request
// answered over a real loopback connection for a site whose folder holds a link out of the root. Nothing outside
// the root may ever be delivered, every answer starts with a status line, and a checked path never escapes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/nas/nas_files.h"
#include "services/nas/nas_http.h"
#include "services/nas/nas_page.h"
#include "services/nas/nas_server.h"

namespace {

const char kSecret[] = "FUZZ-SECRET-OUTSIDE";

struct Fixture {
  std::string base;
  qm::NasSite site;
  int listenFd = -1;
  uint16_t port = 0;
};

void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

Fixture& Setup() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    char tmpl[] = "/tmp/nas-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    fx->base = tmpl;
    std::filesystem::create_directories(fx->base + "/root/sub");
    std::filesystem::create_directories(fx->base + "/outside");
    Put(fx->base + "/outside/secret.txt", kSecret);
    Put(fx->base + "/root/a.txt", "inside a");
    Put(fx->base + "/root/sub/b.mp4", std::string(3000, 'b'));
    if (symlink("../outside", (fx->base + "/root/out").c_str()) != 0) abort();
    if (symlink("../outside/secret.txt", (fx->base + "/root/sub/s.txt").c_str()) != 0) abort();
    fx->site.root = fx->base + "/root";
    fx->site.name = "fuzz";
    fx->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (bind(fx->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
    if (listen(fx->listenFd, 16) != 0) abort();
    socklen_t len = sizeof addr;
    getsockname(fx->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    fx->port = ntohs(addr.sin_port);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Setup().base, ec);
    });
    return fx;
  }();
  return *f;
}

void CheckRules(const std::string& text) {
  std::string decoded = qm::UrlDecode(text);
  if (decoded.size() > text.size()) abort();
  std::string value = qm::QueryParam("x=1&path=" + text, "path");
  if (value != decoded && text.find('&') == std::string::npos) abort();

  std::string full;
  std::string relative;
  if (qm::ResolveUnderRoot("/srv/root", decoded, &full, &relative)) {
    if (relative.find("..") != std::string::npos) abort();
    if (!relative.empty() && (relative.front() == '/' || relative.back() == '/')) abort();
    if (relative.find("//") != std::string::npos || relative.find('\\') != std::string::npos) abort();
    for (unsigned char c : relative) {
      if (c < 0x20 || c == 0x7F) abort();
    }
    if (full.compare(0, 9, "/srv/root") != 0) abort();
  }

  for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{1} << 40}) {
    qm::NasByteRange r = qm::ParseRangeHeader("range: " + text + "\r\n", size);
    if (r.partial && (size == 0 || r.start < 0 || r.start > r.end || r.end >= size)) abort();
    if (!r.partial && (r.start != 0 || r.end != (size > 0 ? size - 1 : 0))) abort();
  }

  // An accepted Host never carries a path, a user part or blanks (it names an address or this machine).
  if (qm::IsAcceptedHost(text) && text.find_first_of("/@ \t\r\n?#") != std::string::npos) abort();
  qm::IsSameSiteStop("get /ctl/stop http/1.1\r\n" + text + "\r\n\r\n");

  std::string escaped = qm::HtmlEscape(text);
  if (escaped.find('<') != std::string::npos || escaped.find('"') != std::string::npos) abort();
  std::string encoded = qm::UrlEncode(text);
  if (qm::UrlDecode(encoded) != text) abort();
}

void CheckRequest(const std::string& request) {
  Fixture& fx = Setup();
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fx.port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // libFuzzer's time-out alarm interrupts system calls: a connect that was interrupted completes on its own.
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) abort();
    struct pollfd p = {client, POLLOUT, 0};
    while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(client, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) abort();
  }
  int server;
  while ((server = accept4(fx.listenFd, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (server < 0) abort();
  // Inputs are small (well below the socket buffers), so the whole request goes out before it is handled.
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(client, SHUT_WR);
  bool stop = false;
  qm::HandleNasRequest(server, fx.site, &stop);
  shutdown(server, SHUT_WR);
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = recv(client, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(server);
  // A reset instead of a regular close: no TIME_WAIT entry per input, so the loopback ports never run out.
  struct linger hard = {1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(client);
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0) abort();
  if (reply.find(kSecret) != std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  CheckRules(text);
  CheckRequest(text);
  // The same bytes as the path parameter of each file route.
  for (const char* route : {"GET /raw?path=", "GET /net?path=", "GET /dl?path="}) {
    std::string line = text.substr(0, text.find_first_of(" \r\n"));
    CheckRequest(std::string(route) + line + " HTTP/1.1\r\nRange: bytes=" + text.substr(0, 24) + "\r\n\r\n");
  }
  return 0;
}
