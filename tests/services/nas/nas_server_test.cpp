// The NAS server against real peers on loopback: curl (routes, exact headers, ranges, admission), wget resuming
// a download, and raw sockets for aborted, stalled and over-long requests and for restarts under a download.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_log.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "services/nas/nas_server.h"
#include "tests/services/nas/nas_peer.h"

using nastest::Curl;
using nastest::HttpReply;
using nastest::WriteFile;

namespace {

const std::vector<std::string> kFixedHeaders = {"Server",         "Date",         "Content-Type", "Content-Length",
                                                "Cache-Control", "Connection"};

class NasServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_ / "site";
    outside_ = tree_ / "outside";
  }
  void TearDown() override {
    qm::StopNas();
    qm::SetNasAllowedIps({});
  }
  uint16_t Start(const std::string& name = "Site") { return nastest::StartTestNas(root_, name); }

  nastest::TempTree tree_;
  std::string root_;
  std::string outside_;
};

void ExpectFixedHead(const HttpReply& r, const std::string& contentType) {
  EXPECT_EQ(r.HeaderNames(), kFixedHeaders) << r.statusLine;
  EXPECT_EQ(r.Header("Server"), "Quelmora-NAS");
  EXPECT_EQ(r.Header("Content-Type"), contentType);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.Header("Connection"), "close");
}

TEST_F(NasServerTest, RoutesAnswerWithTheFixedHeadersInOrder) {
  uint16_t port = Start("A&B");
  struct Row {
    const char* target;
    const char* statusLine;
    const char* contentType;
    const char* body;  // null: the page
  };
  const Row rows[] = {
      {"/", "HTTP/1.1 200 OK", "text/html; charset=utf-8", nullptr},
      {"/index.html", "HTTP/1.1 200 OK", "text/html; charset=utf-8", nullptr},
      {"/?path=a%2Fb+c", "HTTP/1.1 200 OK", "text/html; charset=utf-8", nullptr},
      {"/Index.html", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", "没有这个地址"},
      {"/nothing/here", "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", "没有这个地址"},
      {"/favicon.ico", "HTTP/1.1 204 No Content", "text/plain", ""},
  };
  for (const Row& row : rows) {
    HttpReply r = Curl(port, row.target);
    EXPECT_EQ(r.statusLine, row.statusLine) << row.target;
    ExpectFixedHead(r, row.contentType);
    if (row.body) {
      EXPECT_EQ(r.body, row.body) << row.target;
    } else {
      EXPECT_NE(r.body.find("<title>A&amp;B · Quelmora NAS</title>"), std::string::npos) << row.target;
      EXPECT_NE(r.body.find("办公型 · 文件放进根目录就能共享"), std::string::npos);
    }
  }
  // The Date header is today's date in the fixed form.
  HttpReply r = Curl(port, "/favicon.ico");
  EXPECT_EQ(r.Header("Date").size(), std::string("Sun, 06 Nov 1994 08:49:37 GMT").size());
  EXPECT_EQ(r.Header("Date").substr(r.Header("Date").size() - 4), " GMT");
}

TEST_F(NasServerTest, MethodsOtherThanGetAreRefused) {
  uint16_t port = Start();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-X", "POST", "--data-binary", "x=1"}, {"-I"}, {"-X", "DELETE"}, {"-X", "PUT", "-d", "y"}}) {
    HttpReply r = Curl(port, "/", args);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 405 Method Not Allowed") << args[0];
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(std::string("只支持 GET").size()));
    if (args[0] != "-I") {
      EXPECT_EQ(r.body, "只支持 GET");
      ExpectFixedHead(r, "text/plain; charset=utf-8");
    }
  }
  // The method is case-sensitive.
  HttpReply lower = nastest::ParseReply(nastest::RawExchange(port, "get / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(lower.statusLine, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(lower.body, "只支持 GET");
}

TEST_F(NasServerTest, ByteRangesWithCurl) {
  const std::string data = nastest::Pattern(1000);
  WriteFile(root_ + "/clip.bin", data);
  uint16_t port = Start();
  struct Row {
    std::vector<std::string> args;
    bool partial;
    int64_t start;
    int64_t end;
  };
  const Row rows[] = {
      {{}, false, 0, 999},
      {{"--range", "100-199"}, true, 100, 199},
      {{"--range", "0-"}, true, 0, 999},
      {{"--range", "-100"}, true, 900, 999},
      {{"--range", "-5000"}, true, 0, 999},
      {{"--range", "900-1000"}, false, 0, 999},
      {{"--range", "200-100"}, false, 0, 999},
      {{"-H", "RANGE: bytes=0-9"}, true, 0, 9},
      {{"-H", "Range:bytes=0-9"}, false, 0, 999},
  };
  for (const Row& row : rows) {
    std::string label = row.args.empty() ? "none" : row.args[1];
    HttpReply r = Curl(port, "/raw?path=clip.bin", row.args);
    int64_t length = row.end - row.start + 1;
    EXPECT_EQ(r.statusLine, row.partial ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK") << label;
    std::vector<std::string> names = {"Server", "Date", "Content-Type", "Accept-Ranges", "Content-Length"};
    if (row.partial) names.push_back("Content-Range");
    names.push_back("Connection");
    EXPECT_EQ(r.HeaderNames(), names) << label;
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(length)) << label;
    if (row.partial) {
      EXPECT_EQ(r.Header("Content-Range"),
                "bytes " + std::to_string(row.start) + "-" + std::to_string(row.end) + "/1000")
          << label;
    }
    EXPECT_EQ(r.body, data.substr(static_cast<size_t>(row.start), static_cast<size_t>(length))) << label;
  }
}

TEST_F(NasServerTest, AttachmentNamesAndEmptyFilesCountAsHits) {
  WriteFile(root_ + "/docs/报告 1.pdf", "%PDF-1.4 test");
  WriteFile(root_ + "/empty.txt", "");
  uint16_t port = Start();
  HttpReply r = Curl(port, "/dl?path=docs%2F%E6%8A%A5%E5%91%8A%201.pdf");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Accept-Ranges",
                                                       "Content-Length", "Content-Disposition", "Connection"}));
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
  EXPECT_EQ(r.body, "%PDF-1.4 test");

  int64_t hits = qm::MakeNasStatusJson().Get("hits").AsInt64();
  HttpReply empty = Curl(port, "/raw?path=empty.txt", {"--range", "0-9"});
  EXPECT_EQ(empty.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(empty.Header("Content-Length"), "0");
  EXPECT_EQ(empty.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(qm::MakeNasStatusJson().Get("hits").AsInt64(), hits + 1);

  // Missing files and folders are not hits.
  HttpReply missing = Curl(port, "/raw?path=none.txt");
  EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.body, "文件不存在");
  ExpectFixedHead(missing, "text/plain; charset=utf-8");
  HttpReply folder = Curl(port, "/dl?path=docs");
  EXPECT_EQ(folder.statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(folder.body, "文件不存在");
  EXPECT_EQ(qm::MakeNasStatusJson().Get("hits").AsInt64(), hits + 1);
}

TEST_F(NasServerTest, ListingDocumentsAndTheirFailures) {
  WriteFile(root_ + "/alpha.MP4", "vvvv", 1700000000);
  WriteFile(root_ + "/.env", "k=v", 1700000001);
  WriteFile(root_ + "/.cache/x", "hidden dot-folder");
  WriteFile(root_ + "/music/live/song.flac", "ff", 1600000000);
  WriteFile(root_ + "/<em>x<em>.txt", "markup", 1700000002);
  struct timespec t[2] = {{1690000000, 0}, {1690000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/music").c_str(), t, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/music/live").c_str(), t, 0), 0);
  uint16_t port = Start();

  HttpReply top = Curl(port, "/net?path=");
  EXPECT_EQ(top.statusLine, "HTTP/1.1 200 OK");
  ExpectFixedHead(top, "application/json; charset=utf-8");
  EXPECT_EQ(top.body,
            "{\"items\":[{\"d\":true,\"k\":\"dir\",\"n\":\"music\",\"s\":0,\"t\":1690000000},"
            "{\"d\":false,\"k\":\"file\",\"n\":\".env\",\"s\":3,\"t\":1700000001},"
            "{\"d\":false,\"k\":\"text\",\"n\":\"<em>x<em>.txt\",\"s\":6,\"t\":1700000002},"
            "{\"d\":false,\"k\":\"video\",\"n\":\"alpha.MP4\",\"s\":4,\"t\":1700000000}],"
            "\"ok\":true,\"path\":\"\"}");

  HttpReply live = Curl(port, "/net?path=%2Fmusic%2F%2Flive%2F");
  EXPECT_EQ(live.body,
            "{\"items\":[{\"d\":false,\"k\":\"audio\",\"n\":\"song.flac\",\"s\":2,\"t\":1600000000}],"
            "\"ok\":true,\"path\":\"music/live\"}");

  struct Row {
    const char* query;
    const char* statusLine;
    const char* body;
  };
  const Row rows[] = {
      {"none", "HTTP/1.1 404 Not Found", "{\"ok\":false,\"error\":\"目录不存在\"}"},
      {"alpha.MP4", "HTTP/1.1 404 Not Found", "{\"ok\":false,\"error\":\"不是目录\"}"},
      {"..%2Fwindows", "HTTP/1.1 403 Forbidden", "{\"ok\":false,\"error\":\"路径不合法\"}"},
      {"c:/x", "HTTP/1.1 404 Not Found", "{\"ok\":false,\"error\":\"目录不存在\"}"},
      {"a%2F..%2Fb", "HTTP/1.1 403 Forbidden", "{\"ok\":false,\"error\":\"路径不合法\"}"},
      {"a..b.txt", "HTTP/1.1 403 Forbidden", "{\"ok\":false,\"error\":\"路径不合法\"}"},
  };
  for (const Row& row : rows) {
    HttpReply r = Curl(port, std::string("/net?path=") + row.query);
    EXPECT_EQ(r.statusLine, row.statusLine) << row.query;
    EXPECT_EQ(r.body, row.body) << row.query;
    ExpectFixedHead(r, "application/json");
  }
}

// Every row names something outside the root, or something the text check refuses; none may ever deliver the
// secret, on any of the three routes.
TEST_F(NasServerTest, TraversalTableFailsClosed) {
  const std::string secret = "TOP-SECRET-OUTSIDE-THE-ROOT";
  WriteFile(outside_ + "/secret.txt", secret);
  WriteFile(root_ + "/inner.txt", "inside");
  WriteFile(root_ + "/sub/keep.txt", "kept");
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/link_out_dir").c_str()), 0);
  ASSERT_EQ(symlink("../outside/secret.txt", (root_ + "/link_out_file").c_str()), 0);
  ASSERT_EQ(symlink("../../outside", (root_ + "/sub/link_up").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/inner.txt").c_str(), (root_ + "/link_absolute").c_str()), 0);
  ASSERT_EQ(symlink("../inner.txt", (root_ + "/sub/link_inside").c_str()), 0);
  ASSERT_EQ(symlink("sub", (root_ + "/link_sub").c_str()), 0);
  uint16_t port = Start();

  struct Row {
    std::string query;
    int status;
  };
  const Row rows[] = {
      {"../outside/secret.txt", 403},
      {"..%2Foutside%2Fsecret.txt", 403},
      {"%2E%2E%2Foutside%2Fsecret.txt", 403},
      {"%252e%252e%252foutside%252fsecret.txt", 404},  // decoded once: a literal name that does not exist
      {"..%5Coutside%5Csecret.txt", 403},
      {"sub%5C..%5C..%5Coutside%5Csecret.txt", 403},
      {"link_out_dir%2Fsecret.txt", 403},
      {"link_out_dir", 403},
      {"link_out_file", 403},
      {"sub%2Flink_up%2Fsecret.txt", 403},
      {"link_absolute", 403},                         // absolute links are refused even when they point inside
      {"%2F" + outside_.substr(1) + "%2Fsecret.txt", 404},  // a leading "/" is dropped: looked up under the root
      {"inner.txt%00.jpg", 403},
      {"inner.txt%0A", 403},
      {"link_out_file%0D%0A", 403},
      {"c:%2Fsecret.txt", 404},
      {"sub%2F.%2F..%2F..%2Foutside", 403},
  };
  for (const Row& row : rows) {
    for (const char* route : {"/raw", "/dl", "/net"}) {
      HttpReply r = Curl(port, std::string(route) + "?path=" + row.query, {"--path-as-is"});
      EXPECT_EQ(r.status, row.status) << route << " " << row.query;
      EXPECT_EQ(r.body.find(secret), std::string::npos) << route << " " << row.query;
      EXPECT_TRUE(r.body.find("路径不合法") != std::string::npos || r.body.find("不存在") != std::string::npos)
          << route << " " << row.query << ": " << r.body;
    }
  }
  // A colon is an ordinary byte of a name: listed, and served back under the name the listing gave.
  WriteFile(root_ + "/sub/a:b.txt", "colon");
  HttpReply sub = Curl(port, "/net?path=sub");
  EXPECT_NE(sub.body.find("\"n\":\"a:b.txt\""), std::string::npos) << sub.body;
  EXPECT_EQ(Curl(port, "/raw?path=sub%2Fa%3Ab.txt").body, "colon");
  // Links that stay beneath the root work.
  EXPECT_EQ(Curl(port, "/raw?path=sub%2Flink_inside").body, "inside");
  HttpReply viaLink = Curl(port, "/net?path=link_sub");
  EXPECT_EQ(viaLink.status, 200);
  EXPECT_NE(viaLink.body.find("\"n\":\"keep.txt\""), std::string::npos);
  // Links that leave the root are not listed.
  HttpReply top = Curl(port, "/net?path=");
  EXPECT_EQ(top.body.find("link_out"), std::string::npos) << top.body;
  EXPECT_EQ(top.body.find("link_absolute"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("\"n\":\"link_sub\""), std::string::npos) << top.body;
}

TEST_F(NasServerTest, AdmissionByClientAddressAndTheLocalStop) {
  uint16_t port = Start();
  const std::string refusal = "这台 NAS 只对Quelmora网络内的成员开放";
  HttpReply member = Curl(port, "/", {"--interface", "127.0.0.2"});
  EXPECT_EQ(member.statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(member.body, refusal);
  ExpectFixedHead(member, "text/plain; charset=utf-8");
  // A refused client with a body still gets the whole refusal, not a reset connection.
  WriteFile(tree_ / "upload.bin", std::string(200000, 'u'));
  HttpReply upload = Curl(port, "/", {"--interface", "127.0.0.2", "--data-binary", "@" + (tree_ / "upload.bin")});
  EXPECT_EQ(upload.statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(upload.body, refusal);
  EXPECT_EQ(Curl(port, "/").status, 200);  // the machine itself with an empty list

  qm::SetNasAllowedIps({"127.0.0.3", "127.0.0.2"});
  EXPECT_EQ(Curl(port, "/", {"--interface", "127.0.0.2"}).status, 200);
  EXPECT_EQ(Curl(port, "/", {"--interface", "127.0.0.4"}).status, 403);

  HttpReply memberStop = Curl(port, "/ctl/stop", {"--interface", "127.0.0.2"});
  EXPECT_EQ(memberStop.statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(memberStop.body, "只有运行 NAS 的本机才能停止服务");
  EXPECT_FALSE(nastest::WaitUntilStopped(1500));
  EXPECT_EQ(Curl(port, "/", {"--interface", "127.0.0.2"}).status, 200);

  HttpReply localStop = Curl(port, "/ctl/stop", {"-H", "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(localStop.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(localStop.body, "NAS 已停止。需要再开，点主界面的「NAS 服务」就行。");
  ExpectFixedHead(localStop, "text/plain; charset=utf-8");
  EXPECT_TRUE(nastest::WaitUntilStopped(5000));
  EXPECT_LT(nastest::Connect(port), 0);

  // A start after the stop joins the ended loop and listens on the same port again.
  qm::NasConfig config;
  config.root = root_;
  config.port = port;
  config.bindAddress = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(qm::StartNas(config, error)) << error;
  EXPECT_EQ(Curl(port, "/favicon.ico").status, 204);
}

// A page served under a name that is not this machine's (a DNS name rebound to loopback) reads nothing, and a
// page of another site cannot stop the server through the machine's own browser.
TEST_F(NasServerTest, ForeignHostNamesAndCrossSiteStopsAreRefused) {
  WriteFile(root_ + "/inner.txt", "inside");
  uint16_t port = Start();
  const std::string p = ":" + std::to_string(port);
  char own[256] = {};
  ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
  struct HostRow {
    std::string host;  // empty: no Host header at all
    bool http10;       // the request says HTTP/1.0, which may leave out the Host
    int status;
  };
  const HostRow hosts[] = {
      {"127.0.0.1" + p, false, 200},
      {"127.0.0.1", false, 200},
      {"[::1]" + p, false, 200},
      {"localhost" + p, false, 200},
      {"LocalHost.", false, 200},
      {std::string(own) + p, false, 200},
      {std::string(own) + ".", false, 200},
      {"", false, 400},
      {"", true, 200},
      {"127.0.0.1" + p, true, 200},
      {"evil.example" + p, false, 403},
      {"evil.example" + p, true, 403},
      {"127.0.0.1.evil.example" + p, false, 403},
      {"localhost.evil.example", false, 403},
      {"127.0.0.1:80x", false, 403},
      {"[::1", false, 403},
      {"x", false, 403},
  };
  for (const HostRow& row : hosts) {
    for (const char* target : {"/", "/net?path=", "/raw?path=inner.txt", "/ctl/stop"}) {
      // A stop that passes the Host check is refused for want of a same-origin sign, and the site keeps running.
      const bool stop = std::string(target) == "/ctl/stop";
      std::vector<std::string> args = {"-H", row.host.empty() ? std::string("Host:") : "Host: " + row.host};
      if (row.http10) args.push_back("--http1.0");
      HttpReply r = Curl(port, target, args);
      const int expected = stop && row.status == 200 ? 403 : row.status;
      EXPECT_EQ(r.status, expected) << row.host << " " << target << (row.http10 ? " HTTP/1.0" : "");
      if (row.status == 403) {
        EXPECT_EQ(r.body, "请用 IP 地址或本机名访问这台 NAS") << row.host;
      }
      if (row.status == 400) {
        EXPECT_EQ(r.body, "请求缺少 Host 头") << target;
      }
      if (expected != 200) ExpectFixedHead(r, "text/plain; charset=utf-8");
      ASSERT_TRUE(qm::IsNasRunning()) << row.host << " " << target;
    }
  }
  // An empty Host value names nothing.
  EXPECT_EQ(Curl(port, "/", {"-H", "Host;"}).status, 403);

  // A stop needs a sign that the site's own page sent it: Sec-Fetch-Site "same-origin" (what the page's stop link
  // sends) or an Origin equal to the site, and no header that says otherwise. "SELF" stands for the site's origin.
  struct StopRow {
    std::vector<std::string> headers;
    bool stops;
  };
  const StopRow stops[] = {
      {{}, false},  // an image tag or a link in a browser without fetch metadata
      {{"Sec-Fetch-Site: none"}, false},
      {{"Sec-Fetch-Site: cross-site"}, false},
      {{"Sec-Fetch-Site: same-site"}, false},
      {{"Sec-Fetch-Site: cross-site", "Origin: SELF"}, false},
      {{"Sec-Fetch-Site: same-origin", "Origin: http://evil.example"}, false},
      {{"Origin: null"}, false},
      {{"Origin: http://127.0.0.1:1"}, false},
      {{"Origin: https://127.0.0.1" + p}, false},
      {{"Sec-Fetch-Site: same-origin"}, true},
      {{"Origin: SELF"}, true},
      {{"Sec-Fetch-Site: same-origin", "Origin: SELF"}, true},
  };
  for (const StopRow& row : stops) {
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args;
    std::string shown;
    for (std::string h : row.headers) {
      if (size_t at = h.find("SELF"); at != std::string::npos) h.replace(at, 4, self);
      args.push_back("-H");
      args.push_back(h);
      shown += h + "; ";
    }
    HttpReply r = Curl(port, "/ctl/stop", args);
    if (row.stops) {
      EXPECT_EQ(r.status, 200) << shown;
      EXPECT_TRUE(nastest::WaitUntilStopped(5000)) << shown;
      port = Start();
    } else {
      EXPECT_EQ(r.status, 403) << shown;
      EXPECT_EQ(r.body, "停止请求来自别的网站，已拒绝") << shown;
      EXPECT_TRUE(qm::IsNasRunning()) << shown;
    }
  }
}

// "Local" means one of the machine's interface addresses: a client bound to the machine's own non-loopback
// address (the connection still runs over loopback) is the machine itself, 127.0.0.2 is not.
TEST_F(NasServerTest, TheMachinesOwnInterfaceAddressesAreLocal) {
  std::string own;
  struct ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    own = text;
    break;
  }
  freeifaddrs(list);
  EXPECT_TRUE(qm::IsLocalAddress("127.0.0.1"));
  EXPECT_FALSE(qm::IsLocalAddress("127.0.0.2"));
  EXPECT_FALSE(qm::IsLocalAddress(""));
  EXPECT_FALSE(qm::IsLocalAddress("localhost"));
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  EXPECT_TRUE(qm::IsLocalAddress(own));
  EXPECT_TRUE(qm::IsAllowedClient(own));

  uint16_t port = Start();
  EXPECT_EQ(Curl(port, "/", {"--interface", own}).status, 200);
  HttpReply stop = Curl(port, "/ctl/stop", {"--interface", own, "-H", "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(stop.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(nastest::WaitUntilStopped(5000));
}

struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void Sink(uint32_t, const char* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(text);
  }
};

TEST_F(NasServerTest, StartStopRestartAndTheirErrors) {
  LogCapture log;
  qm::SetLogSink(&LogCapture::Sink, &log);
  std::string error;
  qm::NasConfig config;
  config.bindAddress = "127.0.0.1";
  config.port = 0;
  EXPECT_FALSE(qm::StartNas(config, error));
  EXPECT_EQ(error, "NAS 根目录为空");
  config.root = tree_ / "no/such/parent";
  EXPECT_FALSE(qm::StartNas(config, error));
  EXPECT_EQ(error, "NAS 根目录不存在：" + config.root);
  EXPECT_FALSE(qm::IsNasRunning());

  config.root = root_;  // created by the start (one level)
  config.name = "First";
  config.templateLabel = "娱乐型";
  config.networkId = "8056c2e21c000001";
  ASSERT_TRUE(qm::StartNas(config, error)) << error;
  uint16_t first = nastest::CurrentNasPort();
  config.port = first;
  config.name = "Second";
  config.templateLabel = "办公型";
  ASSERT_TRUE(qm::StartNas(config, error));  // same root and port: kept as it is
  qm::JsonValue status = qm::MakeNasStatusJson();
  EXPECT_TRUE(status.GetBool("running"));
  EXPECT_EQ(status.GetString("name"), "First");
  EXPECT_EQ(status.GetString("template"), "娱乐型");
  EXPECT_EQ(status.GetString("networkId"), "8056c2e21c000001");
  EXPECT_EQ(status.GetString("root"), root_);
  EXPECT_GT(status.Get("diskTotal").AsInt64(), 0);
  EXPECT_TRUE(status.Has("diskFree"));
  EXPECT_NE(Curl(first, "/").body.find("<b>First</b>"), std::string::npos);

  config.port = 0;  // another port: the first listener goes, the new one serves the new settings
  ASSERT_TRUE(qm::StartNas(config, error));
  uint16_t second = nastest::CurrentNasPort();
  EXPECT_NE(second, first);
  EXPECT_LT(nastest::Connect(first), 0);
  EXPECT_NE(Curl(second, "/").body.find("<b>Second</b>"), std::string::npos);

  // A port held by another listener: the start fails with the port in its text and leaves the server stopped.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  config.port = ntohs(addr.sin_port);
  EXPECT_FALSE(qm::StartNas(config, error));
  EXPECT_EQ(error, "NAS 端口 " + std::to_string(config.port) + " 被占用或监听失败");
  EXPECT_FALSE(qm::IsNasRunning());
  EXPECT_LT(nastest::Connect(second), 0);
  close(holder);

  config.port = 0;
  ASSERT_TRUE(qm::StartNas(config, error));
  qm::StopNas();
  EXPECT_FALSE(qm::IsNasRunning());
  EXPECT_FALSE(qm::MakeNasStatusJson().GetBool("running"));
  qm::StopNas();  // nothing to stop
  qm::SetLogSink(nullptr, nullptr);

  std::lock_guard<std::mutex> lock(log.mutex);
  const std::vector<std::string> want = {
      "NAS：已启动，根目录 " + root_ + "，端口 " + std::to_string(first) + "，模板 娱乐型",
      "NAS：已启动，根目录 " + root_ + "，端口 " + std::to_string(second) + "，模板 办公型",
      "NAS：已启动，根目录 " + root_ + "，端口 " + std::to_string(nastest::CurrentNasPort()) + "，模板 办公型",
      "NAS：已停止",
  };
  EXPECT_EQ(log.lines, want);
}

TEST_F(NasServerTest, AbortedStalledAndOverlongRequestsLeaveTheServerServing) {
  WriteFile(root_ + "/big.bin", nastest::Pattern(48 << 20));
  uint16_t port = Start();
  // Downloads that the client resets half-way: the server's sends fail (no SIGPIPE ends this process).
  for (int i = 0; i < 3; ++i) {
    int fd = nastest::Connect(port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /dl?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[65536];
    ASSERT_GT(recv(fd, buf, sizeof buf, MSG_WAITALL), 0);
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  }
  // A client that connects and says nothing holds only its own thread.
  int idle = nastest::Connect(port);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(Curl(port, "/favicon.ico").status, 204);
  // A head that never ends in a blank line is handled once 16384 bytes have arrived.
  std::string longHead = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(17000, 'a');
  HttpReply overlong = nastest::ParseReply(nastest::RawExchange(port, longHead));
  EXPECT_EQ(overlong.statusLine, "HTTP/1.1 204 No Content");
  // A head cut short by the client's half-close is handled as it stands.
  int cut = nastest::Connect(port);
  ASSERT_GE(cut, 0);
  std::string partial = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1";
  send(cut, partial.data(), partial.size(), MSG_NOSIGNAL);
  shutdown(cut, SHUT_WR);
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = recv(cut, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(cut);
  EXPECT_EQ(nastest::ParseReply(raw).statusLine, "HTTP/1.1 404 Not Found");
  close(idle);
  EXPECT_EQ(Curl(port, "/raw?path=big.bin", {"--range", "-16"}).body, nastest::Pattern(48 << 20).substr((48 << 20) - 16));
}

TEST_F(NasServerTest, WgetResumesAPartialDownload) {
  std::string wget = platform::ProgramPath("wget");
  if (wget.empty()) GTEST_SKIP() << "wget is not installed (scripts/setup installs it)";
  const std::string data = nastest::Pattern(3 << 20, 11);
  WriteFile(root_ + "/movie.mp4", data);
  uint16_t port = Start();
  const std::string local = tree_ / "movie.mp4";
  WriteFile(local, data.substr(0, 1234567));
  platform::ProcessRequest req;
  req.program = wget;
  req.args = {"-c", "-S", "--tries=1", "--timeout=20", "-O", local,
              "http://127.0.0.1:" + std::to_string(port) + "/dl?path=movie.mp4"};
  req.captureOutput = true;
  req.timeoutMs = 40000;
  platform::ProcessResult result;
  ASSERT_TRUE(platform::RunProcess(req, &result)) << result.error;
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("HTTP/1.1 206 Partial Content"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Content-Range: bytes 1234567-3145727/3145728"), std::string::npos) << result.output;
  EXPECT_TRUE(nastest::ReadFile(local) == data);
}

// A restart replaces root, name and port while a download of the old run is still being served: the old
// connection goes on with the old run's file, new connections get the new run.
TEST_F(NasServerTest, RestartLeavesRunningDownloadsOnTheirOwnSite) {
  const std::string rootB = tree_ / "siteB";
  const std::string dataA = nastest::Pattern(8 << 20, 1);
  const std::string dataB = nastest::Pattern(8 << 20, 2);
  WriteFile(root_ + "/a.bin", dataA);
  WriteFile(rootB + "/a.bin", dataB);
  uint16_t portA = Start("Alpha");
  int fd = nastest::Connect(portA);
  ASSERT_GE(fd, 0);
  std::string req = "GET /raw?path=a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[65536];
  while (raw.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    raw.append(buf, static_cast<size_t>(n));
  }

  // A second connection of the old run whose request only arrives after the restart.
  int lateStop = nastest::Connect(portA);
  ASSERT_GE(lateStop, 0);
  std::string stopStart = "GET /ctl/st";
  ASSERT_EQ(send(lateStop, stopStart.data(), stopStart.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stopStart.size()));
  // The old run's loop must have taken it over before the restart closes that listener.
  ASSERT_TRUE(nastest::WaitFor([&] { return nastest::AcceptQueueLength(portA) == 0; }, 10000));

  uint16_t portB = nastest::StartTestNas(rootB, "Beta");
  // Several downloads of the new run at once while the old one is still open.
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(3);
  for (size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] { bodies[i] = Curl(portB, "/raw?path=a.bin").body; });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& b : bodies) EXPECT_TRUE(b == dataB);
  EXPECT_NE(Curl(portB, "/").body.find("<b>Beta</b>"), std::string::npos);

  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  HttpReply old = nastest::ParseReply(raw);
  EXPECT_EQ(old.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(old.body == dataA);
  EXPECT_LT(nastest::Connect(portA), 0);
  EXPECT_GE(qm::MakeNasStatusJson().Get("sentBytes").AsInt64(), static_cast<int64_t>(4 * dataA.size()));

  // The old run's connection answers the stop, and it stops only the old run: the new one keeps serving.
  std::string stopEnd = "op HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  ASSERT_EQ(send(lateStop, stopEnd.data(), stopEnd.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stopEnd.size()));
  std::string stopRaw;
  while ((n = recv(lateStop, buf, sizeof buf, 0)) > 0) stopRaw.append(buf, static_cast<size_t>(n));
  close(lateStop);
  EXPECT_EQ(nastest::ParseReply(stopRaw).body, "NAS 已停止。需要再开，点主界面的「NAS 服务」就行。");
  EXPECT_FALSE(nastest::WaitUntilStopped(1500));
  EXPECT_EQ(Curl(portB, "/favicon.ico").status, 204);
}

}  // namespace
