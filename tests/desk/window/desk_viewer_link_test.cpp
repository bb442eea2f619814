// The viewer's connection against the real desktop server on loopback (synthetic screen) and against scripted
// peers: both versions, the fallback only for an older server, refusals, pictures, breaches and the latest-frame slot.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "desk/desk_code.h"
#include "desk/desk_image.h"
#include "desk/desk_server.h"
#include "desk/desk_viewer_link.h"
#include "tests/desk/window/desk_peer_double.h"
#include "tests/support/common/free_port.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/desk_test_client.h"
#include "tests/support/desk/desk_loopback_server.h"
#include "tests/support/desk/desk_silent_listener.h"
#include "tests/support/desk/desk_test_doubles.h"

namespace {

// What the receive thread told the "window".
struct Notices {
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<std::string> closed;
  std::atomic<int> updates{0};
  std::atomic<bool> windowGone{false};

  qm::DeskViewerNotices Make() {
    qm::DeskViewerNotices n;
    n.windowExists = [this] { return !windowGone.load(); };
    n.updateReady = [this] {
      updates++;
      return !windowGone.load();
    };
    n.status = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back(s);
      return true;
    };
    n.closed = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex);
      closed.push_back(s);
      return true;
    };
    return n;
  }
  std::vector<std::string> Closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
};

class DeskViewerLinkTest : public ::testing::Test {
 protected:
  qmtest::TempDir dir{"desk-viewer"};
  std::shared_ptr<qmtest::DeskScene> scene = std::make_shared<qmtest::DeskScene>();
  std::shared_ptr<qmtest::InjectionLog> log = std::make_shared<qmtest::InjectionLog>();
  std::unique_ptr<qm::DeskServer> server;
  std::string code;
  int port = 0;

  void SetUp() override {
    setenv("QUELMORA_APPDATA", dir.path.c_str(), 1);
    code = qm::LoadDeskCode();
    ASSERT_EQ(code.size(), 6u);
    scene->Fill(1280, 720, 0x00204060u);
    scene->FillRect(100, 100, 300, 200, 0x00E0C020u);
  }
  void TearDown() override {
    if (server) {
      server->Stop();
      EXPECT_TRUE(server->WaitForSessions(5000));
    }
  }
  void StartServer(int denyDelayMs = 20) {
    qm::DeskServerSettings s = qmtest::LoopbackDeskSettings(scene, log);
    s.denyDelayMs = denyDelayMs;
    server = std::make_unique<qm::DeskServer>(std::move(s));
    server->Start();
    ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->BoundPort() != 0; }));
    port = server->BoundPort();
  }
  // Waits for a picture and takes it.
  static bool NextPicture(qm::DeskViewerLink& link, qm::DeskUpdate& u, int timeoutMs = 5000) {
    return qmtest::WaitFor(timeoutMs, [&] { return link.TakeUpdate(u) && !u.noDesktop; });
  }
  double PsnrAgainstScene(const qm::DeskFrame& f) {
    std::lock_guard<std::mutex> lock(scene->mutex);
    if (f.width != scene->screen.width || f.height != scene->screen.height) return 0;
    return qmtest::DeskPsnr(reinterpret_cast<const uint8_t*>(f.pixels.data()),
                            reinterpret_cast<const uint8_t*>(scene->screen.pixels.data()), f.pixels.size());
  }
};

qm::DeskViewerSettings On(int port) {
  qm::DeskViewerSettings s;
  s.port = port;
  return s;
}

// Against doubles that refuse at once: a loaded test machine must not make an immediate refusal look late. Still
// below the server's delay for a wrong code.
qm::DeskViewerSettings OnDouble(int port) {
  qm::DeskViewerSettings s = On(port);
  s.codeRefusalMarginMs = 1100;
  return s;
}

TEST_F(DeskViewerLinkTest, VersionTwoPicturesMatchTheServedScreen) {
  StartServer();
  Notices n;  // outlives the link and its thread
  qm::DeskViewerLink link(On(port));
  std::string error;
  ASSERT_TRUE(link.Connect("127.0.0.1", code, error)) << error;
  EXPECT_TRUE(link.Version2());
  link.Start(n.Make());
  qm::DeskUpdate u;
  ASSERT_TRUE(NextPicture(link, u));
  EXPECT_GT(PsnrAgainstScene(u.frame), 30.0);
  // A change arrives as tiles drawn into the kept picture.
  scene->FillRect(600, 400, 64, 64, 0x00FFFFFFu);
  ASSERT_TRUE(qmtest::WaitFor(5000, [&] {
    qm::DeskUpdate v;
    if (link.TakeUpdate(v)) u = std::move(v);
    return u.frame.width == 1280 && (u.frame.pixels[410 * 1280 + 610] & 0xFFFFFF) > 0xE0E0E0;
  }));
  EXPECT_GT(PsnrAgainstScene(u.frame), 30.0);
  EXPECT_EQ(n.Statuses(), std::vector<std::string>{qm::kDeskTextConnected});  // only for the first picture
  link.Disconnect();
  EXPECT_TRUE(n.Closed().empty());  // a disconnect of our own tells nobody
}

TEST_F(DeskViewerLinkTest, OlderServerGetsTheFallbackHello) {
  StartServer();
  std::atomic<bool> stop{false};
  // An older server: it knows only the first version and answers an unknown magic at once.
  qmtest::DeskPeerDouble older([&](int fd, const std::string& hello) {
    if (hello.rfind("QMDC1 ", 0) != 0) {
      qm::DeskSendAll(fd, "DENY\n", 5);
      return;
    }
    int up = qmtest::DeskConnectWithHello(port, qm::kDeskMagicV1, hello.substr(6));
    if (up < 0) {
      qm::DeskSendAll(fd, "DENY\n", 5);
      return;
    }
    qm::DeskSendAll(fd, "OK\n", 3);
    qmtest::RelayDeskBytes(fd, up, stop);
    close(up);
  });
  Notices n;  // outlives the link and its thread
  qm::DeskViewerLink link(OnDouble(older.port));
  std::string error;
  ASSERT_TRUE(link.Connect("127.0.0.1", code, error)) << error;
  EXPECT_FALSE(link.Version2());
  link.Start(n.Make());
  qm::DeskUpdate u;
  ASSERT_TRUE(NextPicture(link, u));
  EXPECT_GT(PsnrAgainstScene(u.frame), 30.0);
  EXPECT_EQ(older.Hellos(), (std::vector<std::string>{"QMDC2 " + code, "QMDC1 " + code}));
  link.Disconnect();
  stop = true;
}

TEST_F(DeskViewerLinkTest, WrongCodeIsFinalAndCountsOnce) {
  StartServer(qm::kDeskDenyDelayMs);
  qm::DeskViewerLink link(On(port));
  std::string error;
  std::string wrong = code == "135792" ? "135793" : "135792";
  EXPECT_FALSE(link.Connect("127.0.0.1", wrong, error));
  EXPECT_EQ(error, qm::kDeskTextWrongCode);
  qm::DeskAuthRecord record;
  ASSERT_TRUE(server->AuthRecord("127.0.0.1", record));
  EXPECT_EQ(record.failures, 1);
  EXPECT_FALSE(link.HasSocket());
}

TEST_F(DeskViewerLinkTest, ConnectErrors) {
  // A port nobody listens on.
  const int freePort = qmtest::FreeTcpPort();

  qmtest::DeskPeerDouble older([](int fd, const std::string&) { qm::DeskSendAll(fd, "DENY\n", 5); });
  struct Case {
    std::string peer;
    int port;
    std::string error;
  } cases[] = {
      {"desk.example", freePort, "对端地址无效：desk.example"},
      {"127.0.0.1", freePort,
       "连不上 127.0.0.1 的桌面通道（对端需运行Quelmora桌面端，并已放行 TCP " + std::to_string(freePort) + "）"},
      // Refused at once twice: an older server that refuses the code too.
      {"127.0.0.1", older.port, qm::kDeskTextWrongCode},
  };
  for (const Case& c : cases) {
    qm::DeskViewerLink link(OnDouble(c.port));
    std::string error;
    EXPECT_FALSE(link.Connect(c.peer, "123456", error)) << c.peer;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(older.Hellos().size(), 2u);
}

// Connecting on the link's own worker: the caller gets its thread back at once, `done` comes once the outcome is
// there, and a Disconnect ends a connect that is still waiting for its SYN's answer within moments, not 21 s.
TEST_F(DeskViewerLinkTest, ConnectOnAWorkerAndCancelIt) {
  StartServer();
  qmtest::DeskSilentListener silent;
  ASSERT_TRUE(silent.Ready());
  const struct {
    const char* name;
    int port;
    bool cancel;
  } cases[] = {{"a member that answers", port, false}, {"a member that never answers, cancelled", silent.port, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notices n;
    qm::DeskViewerLink link(On(c.port));  // the default connect time of 21 s
    std::atomic<int> done{0};
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(link.BeginConnect("127.0.0.1", code, [&] { ++done; }, error));
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    EXPECT_LT(since(), 200);
    if (!c.cancel) {
      ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return done.load() == 1; }));
      ASSERT_TRUE(link.FinishConnect(error)) << error;
      EXPECT_TRUE(link.Version2());
      link.Start(n.Make());
      qm::DeskUpdate u;
      EXPECT_TRUE(NextPicture(link, u));
      link.Disconnect();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(done.load(), 0) << "still waiting for the SYN's answer";
    const auto t1 = std::chrono::steady_clock::now();
    link.Disconnect();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count(),
              500);
    EXPECT_EQ(done.load(), 1);
    EXPECT_FALSE(link.HasSocket());
    EXPECT_FALSE(link.FinishConnect(error));
  }
  std::string error;
  qm::DeskViewerLink link(On(port));
  EXPECT_FALSE(link.BeginConnect("member.example", code, nullptr, error));
  EXPECT_EQ(error, "对端地址无效：member.example");
}

// A SYN that goes unanswered (a member's tunnel still coming up; here a listener whose queue is full) is tried
// again for the connect's own time, not cut by the shorter hello time-out; past it the connect text comes. A slow
// connect does not make the server's delayed wrong-code answer look like an older server's prompt refusal.
TEST(DeskViewerLinkConnect, UnansweredSynIsRetriedForTheConnectTime) {
  enum class Answer { Ok, None, LateDeny };
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {{"queue drained after 1.2 s, accepted", Answer::Ok},
               {"queue stays full", Answer::None},
               {"queue drained after 1.2 s, wrong code answered 1200 ms late", Answer::LateDeny}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection fills the queue: the kernel drops the SYNs after it.
    qmtest::DeskSilentListener silent;
    ASSERT_TRUE(silent.Ready());
    const int listener = silent.listener;
    const int port = silent.port;
    std::atomic<int> hellos{0};
    std::atomic<bool> done{false};
    std::thread server([&] {
      if (c.answer == Answer::None) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      close(accept(listener, nullptr, nullptr));  // the filler
      while (!done) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listener, nullptr, nullptr);
        std::string hello;
        if (qm::ReadDeskHelloLine(fd, platform::MonotonicNs() / 1000000u + 5000, hello)) {
          ++hellos;
          if (c.answer == Answer::Ok) {
            qm::DeskSendAll(fd, "OK\n", 3);
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(qm::kDeskDenyDelayMs));
            qm::DeskSendAll(fd, "DENY\n", 5);
          }
        }
        close(fd);
      }
    });
    qm::DeskViewerSettings s = On(port);
    s.handshakeTimeoutMs = c.answer == Answer::LateDeny ? 4000 : 500;
    s.connectTimeoutMs = c.answer == Answer::None ? 1500 : 8000;
    qm::DeskViewerLink link(s);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = link.Connect("127.0.0.1", "123456", error);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    done = true;
    server.join();
    link.Disconnect();
    switch (c.answer) {
      case Answer::Ok:
        EXPECT_TRUE(ok) << error;
        EXPECT_GE(ms.count(), 1200);  // well past the hello time-out
        break;
      case Answer::None:
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "连不上 127.0.0.1 的桌面通道（对端需运行Quelmora桌面端，并已放行 TCP " + std::to_string(port) + "）");
        EXPECT_GE(ms.count(), 1400);
        EXPECT_LT(ms.count(), 4000);
        break;
      case Answer::LateDeny:
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, qm::kDeskTextWrongCode);
        EXPECT_EQ(hellos.load(), 1);  // no second hello, no second failure at the server
        break;
    }
  }
}

// Frame bytes after "OK": what the viewer makes of them.
struct Script {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  std::string closed;  // expected close notice, empty: stays open
  int pictures;        // pictures expected
  bool noDesktop;
};

std::vector<uint8_t> V2Header(uint32_t w, uint32_t h, uint32_t n) {
  std::vector<uint8_t> b(12);
  qm::PutDeskFrameV2Header({w, h, n}, b.data());
  return b;
}
std::vector<uint8_t> Tile(int x, int y, int w, int h, const std::vector<uint8_t>& jpeg, uint32_t claimed = 0) {
  std::vector<uint8_t> b(20);
  qm::PutDeskTileHeader({x, y, w, h, claimed ? claimed : static_cast<uint32_t>(jpeg.size())}, b.data());
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}
std::vector<uint8_t> Jpeg(int w, int h, uint32_t colour) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, colour);
  qm::DeskJpegCodec c;
  std::vector<uint8_t> out;
  c.DeskEncodeJpeg(px.data(), w, w, h, 80, out);  // stride in pixels
  return out;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DeskViewerLinkScripts, FramesFromAPeer) {
  const std::string gone = qm::kDeskTextPeerGone;
  std::vector<Script> scripts = {
      {"full frame", [] { return Cat({V2Header(64, 32, 1), Tile(0, 0, 64, 32, Jpeg(64, 32, 0x0000FF00))}); }, "", 1,
       false},
      {"keep-alive changes nothing", [] { return V2Header(64, 32, 0); }, "", 0, false},
      {"all-zero header", [] { return V2Header(0, 0, 0); }, "", 0, true},
      {"zero width with a height", [] { return V2Header(0, 5, 0); }, gone, 0, false},
      {"zero height", [] { return V2Header(5, 0, 1); }, gone, 0, false},
      {"too wide", [] { return V2Header(8193, 10, 1); }, gone, 0, false},
      {"too many tiles", [] { return V2Header(10, 10, 4097); }, gone, 0, false},
      {"tile length 0", [] { return Cat({V2Header(64, 32, 1), Tile(0, 0, 64, 32, {}, 0)}); }, gone, 0, false},
      {"tile length above 8 MiB", [] { return Cat({V2Header(64, 32, 1), Tile(0, 0, 64, 32, {1}, 8388609)}); }, gone,
       0, false},
      // A tile whose picture is larger than the frame it belongs to is never written; the rest stays.
      {"tile larger than the frame",
       [] {
         return Cat({V2Header(64, 32, 2), Tile(0, 0, 64, 32, Jpeg(64, 32, 0x000000FF)),
                     Tile(0, 0, 64, 32, Jpeg(640, 320, 0x00FF0000))});
       },
       "", 1, false},
      {"tile outside the frame",
       [] { return Cat({V2Header(64, 32, 1), Tile(100, 0, 16, 16, Jpeg(16, 16, 0x00FF0000))}); }, "", 1, false},
      {"garbage tile", [] { return Cat({V2Header(64, 32, 1), Tile(0, 0, 64, 32, {1, 2, 3, 4})}); }, "", 1, false},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> received;
    std::mutex rm;
    qmtest::DeskPeerDouble peer([&](int fd, const std::string&) {
      qm::DeskSendAll(fd, "OK\n", 3);
      std::vector<uint8_t> b = s.bytes();
      qm::DeskSendAll(fd, b.data(), b.size());
      // Keep the line open a while and collect what the viewer sends.
      uint64_t end = platform::MonotonicNs() / 1000000u + 2000;
      while (platform::MonotonicNs() / 1000000u < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(rm);
        received.insert(received.end(), buf, buf + n);
      }
    });
    Notices n;  // outlives the link and its thread
    qm::DeskViewerLink link(On(peer.port));
    std::string error;
    ASSERT_TRUE(link.Connect("127.0.0.1", "123456", error)) << error;
    // The preset right after the hello, before the receive thread can ask for a full frame of its own.
    link.SendQuality(1);
    link.Start(n.Make());
    qm::DeskUpdate u, picture;
    int pictures = 0;
    bool noDesktop = false;
    auto take = [&] {
      while (link.TakeUpdate(u)) {
        if (u.noDesktop) {
          noDesktop = true;
        } else {
          ++pictures;
          picture = u;
        }
      }
    };
    // What is due arrives however loaded the machine; then a while more for anything that must not come.
    qmtest::WaitFor(5000, [&] {
      take();
      return pictures >= s.pictures && (noDesktop || !s.noDesktop);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    take();
    EXPECT_EQ(pictures, s.pictures);
    EXPECT_EQ(noDesktop, s.noDesktop);
    if (s.pictures) {
      EXPECT_EQ(picture.frame.width, 64);
      EXPECT_EQ(picture.frame.pixels.size(), 64u * 32u);
    }
    if (!s.closed.empty()) {
      EXPECT_TRUE(qmtest::WaitFor(2000, [&] { return !n.Closed().empty(); }));
      EXPECT_EQ(n.Closed(), std::vector<std::string>{s.closed});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (s.closed.empty()) {
      EXPECT_TRUE(n.Closed().empty());
    }
    link.Disconnect();
    if (!s.closed.empty()) continue;
    std::lock_guard<std::mutex> lock(rm);
    // The current preset goes out first; a tile that could not be drawn asks for a full frame.
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0], 5);
    EXPECT_EQ(received[1], 1);
    bool asked = std::string(s.name) == "garbage tile" || std::string(s.name) == "tile larger than the frame" ||
                 std::string(s.name) == "tile outside the frame";
    EXPECT_EQ(received.size() == 3 && received[2] == 6, asked);
  }
}

TEST(DeskViewerLinkScripts, VersionOnePicturesAreCheckedAgainstTheirHeader) {
  auto header = [](uint32_t len, uint32_t w, uint32_t h) {
    std::vector<uint8_t> b(12);
    qm::PutDeskFrameV1Header({len, w, h}, b.data());
    return b;
  };
  std::vector<uint8_t> good = Jpeg(40, 20, 0x00336699);
  std::vector<uint8_t> big = Jpeg(400, 200, 0x00336699);
  qmtest::DeskPeerDouble peer([&](int fd, const std::string& hello) {
    if (hello.rfind("QMDC1", 0) != 0) {
      qm::DeskSendAll(fd, "DENY\n", 5);
      return;
    }
    qm::DeskSendAll(fd, "OK\n", 3);
    // A picture larger than its header claims is skipped; the matching one is shown at its own size.
    std::vector<uint8_t> b = Cat({header(static_cast<uint32_t>(big.size()), 40, 20), big,
                                  header(static_cast<uint32_t>(good.size()), 40, 20), good, header(0, 0, 0),
                                  header(0, 3, 3)});
    qm::DeskSendAll(fd, b.data(), b.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  Notices n;  // outlives the link and its thread
  qm::DeskViewerLink link(OnDouble(peer.port));
  std::string error;
  ASSERT_TRUE(link.Connect("127.0.0.1", "123456", error)) << error;
  ASSERT_FALSE(link.Version2());
  link.Start(n.Make());
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return !n.Closed().empty(); }));
  EXPECT_EQ(n.Closed(), std::vector<std::string>{qm::kDeskTextPeerGone});  // length 0 with a size is a breach
  EXPECT_EQ(n.Statuses(), std::vector<std::string>{qm::kDeskTextConnected});
  qm::DeskUpdate last;
  ASSERT_TRUE(link.TakeUpdate(last));
  EXPECT_TRUE(last.noDesktop);  // the newest update wins: the no-desktop notice after the picture
  link.Disconnect();
}

TEST(DeskViewerLinkScripts, SilencePastTheReceiveTimeoutClosesWithItsText) {
  qmtest::DeskPeerDouble peer([](int fd, const std::string&) {
    qm::DeskSendAll(fd, "OK\n", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  });
  qm::DeskViewerSettings s = On(peer.port);
  s.receiveTimeoutMs = 300;
  Notices n;  // outlives the link and its thread
  qm::DeskViewerLink link(s);
  std::string error;
  ASSERT_TRUE(link.Connect("127.0.0.1", "123456", error)) << error;
  link.Start(n.Make());
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return !n.Closed().empty(); }));
  EXPECT_EQ(n.Closed(), std::vector<std::string>{qm::kDeskTextSilent});
  link.Disconnect();
}

TEST_F(DeskViewerLinkTest, ASlowWindowKeepsOnlyTheLatestPicture) {
  StartServer();
  Notices n;  // outlives the link and its thread
  qm::DeskViewerLink link(On(port));
  std::string error;
  ASSERT_TRUE(link.Connect("127.0.0.1", code, error)) << error;
  link.Start(n.Make());
  // The window takes nothing while the screen keeps changing.
  for (int i = 0; i < 12; ++i) {
    scene->FillRect(0, 0, 64, 64, 0x00010101u * (i * 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return link.SkippedFrames() >= 3; }));
  EXPECT_EQ(n.updates.load(), 1);  // told once until it is taken
  qm::DeskUpdate u;
  ASSERT_TRUE(link.TakeUpdate(u));
  EXPECT_FALSE(link.TakeUpdate(u));
  scene->FillRect(0, 0, 64, 64, 0x00FFFFFFu);
  EXPECT_TRUE(qmtest::WaitFor(3000, [&] { return n.updates.load() == 2; }));
  link.Disconnect();
}

}  // namespace
