// The desktop server on loopback with a synthetic screen and a test viewer: frames of both versions, hellos,
// the lock-out, the session limits, admission, and input reaching a recording injector.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "desk/desk_code.h"
#include "desk/desk_members.h"
#include "desk/desk_server.h"
#include "platform/clock.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/desk_test_client.h"
#include "tests/support/desk/desk_loopback_server.h"
#include "tests/support/desk/desk_test_doubles.h"

namespace {

using qm::DeskHeaderKind;
using qm::DeskTileRect;
using qmtest::DeskTestClient;
using qmtest::DeskTestFrame;

uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }

class DeskServerTest : public ::testing::Test {
 protected:
  qmtest::TempDir dir{"desk-server"};
  std::shared_ptr<qmtest::DeskScene> scene = std::make_shared<qmtest::DeskScene>();
  std::shared_ptr<qmtest::InjectionLog> log = std::make_shared<qmtest::InjectionLog>();
  std::unique_ptr<qm::DeskServer> server;
  std::string code;
  int port = 0;

  void SetUp() override {
    setenv("QUELMORA_APPDATA", dir.path.c_str(), 1);
    code = qm::LoadDeskCode();
    ASSERT_EQ(code.size(), 6u);
    // 1280 wide: the standard preset captures it unscaled, so tiles map onto the scene's own pixels.
    scene->Fill(1280, 720, 0x00204060u);
  }
  void TearDown() override {
    if (server) {
      server->Stop();
      EXPECT_TRUE(server->WaitForSessions(5000));
    }
  }
  qm::DeskServerSettings Settings() {
    qm::DeskServerSettings s = qmtest::LoopbackDeskSettings(scene, log);
    s.denyDelayMs = 20;
    return s;
  }
  void StartServer(qm::DeskServerSettings s) {
    server = std::make_unique<qm::DeskServer>(std::move(s));
    server->Start();
    ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->BoundPort() != 0; }));
    port = server->BoundPort();
  }
  void StartServer() { StartServer(Settings()); }
  // A viewer that said hello and was accepted.
  std::unique_ptr<DeskTestClient> Viewer(const char* magic = qm::kDeskMagicV2, const std::string& from = "127.0.0.1") {
    auto c = std::make_unique<DeskTestClient>();
    EXPECT_TRUE(c->Connect(port, from));
    EXPECT_TRUE(c->Hello(magic, code));
    return c;
  }
  // Reads frames until one with pictures arrives; keep-alives are counted.
  bool NextPicture(DeskTestClient& c, DeskTestFrame& f, int* keepAlives = nullptr, int timeoutMs = 5000) {
    uint64_t end = NowMs() + timeoutMs;
    while (NowMs() < end) {
      if (!c.ReadFrame(f, static_cast<int>(end - NowMs()))) return false;
      if (f.kind == DeskHeaderKind::KeepAlive) {
        if (keepAlives) ++*keepAlives;
        continue;
      }
      return true;
    }
    return false;
  }
  double CanvasPsnr(const DeskTestClient& c) {
    std::lock_guard<std::mutex> lock(scene->mutex);
    if (c.canvasWidth != static_cast<uint32_t>(scene->screen.width)) return 0;
    return qmtest::DeskPsnr(reinterpret_cast<const uint8_t*>(scene->screen.pixels.data()), c.canvas.data(),
                            scene->screen.pixels.size());
  }
};

TEST_F(DeskServerTest, StaticScreenGivesOneFullFrameThenKeepAlives) {
  StartServer();
  auto v = Viewer();
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  ASSERT_EQ(f.kind, DeskHeaderKind::Picture);
  EXPECT_EQ(f.width, 1280u);
  EXPECT_EQ(f.height, 720u);
  EXPECT_EQ(f.tiles, (std::vector<DeskTileRect>{{0, 0, 1280, 720}}));
  uint64_t first = NowMs();  // after the viewer decoded it, so the gap seen here can be a little short of 3 s
  ASSERT_TRUE(v->ReadFrame(f, 6000));
  EXPECT_EQ(f.kind, DeskHeaderKind::KeepAlive);
  EXPECT_EQ(f.width, 1280u);
  EXPECT_EQ(f.bytes, 12u);
  uint64_t gap = NowMs() - first;
  EXPECT_GT(CanvasPsnr(*v), 40.0);
  EXPECT_GE(gap, 2500u);
  EXPECT_LE(gap, 3600u);
}

TEST_F(DeskServerTest, MovingSquareSendsExactlyTheChangedTiles) {
  scene->FillRect(100, 100, 40, 40, 0x00FFFFFFu);
  StartServer();
  auto v = Viewer();
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  ASSERT_EQ(f.tiles.size(), 1u);
  scene->Update([](qm::DeskPicture& p) {
    for (int y = 100; y < 140; ++y)
      for (int x = 100; x < 140; ++x) p.pixels[y * p.width + x] = 0x00204060u;
    for (int y = 200; y < 240; ++y)
      for (int x = 300; x < 340; ++x) p.pixels[y * p.width + x] = 0x00FFFFFFu;
  });
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.tiles, (std::vector<DeskTileRect>{{96, 96, 64, 64}, {288, 192, 64, 64}}));
  EXPECT_LT(f.bytes, 20000u);
  EXPECT_GT(CanvasPsnr(*v), 40.0) << "the viewer's picture follows the screen";
}

TEST_F(DeskServerTest, LargeOrScatteredChangesArriveAsOneFullFrame) {
  StartServer();
  auto v = Viewer();
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  // More than 60 % of the area.
  scene->Update([](qm::DeskPicture& p) {
    for (size_t i = 0; i < p.pixels.size() * 2 / 3; ++i) p.pixels[i] = 0x00A0A0A0u;
  });
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.tiles, (std::vector<DeskTileRect>{{0, 0, 1280, 720}}));
  // 25 single tiles apart from one another: more rectangles than allowed, small area.
  scene->Update([](qm::DeskPicture& p) {
    for (int i = 0; i < 25; ++i) p.pixels[(64 * (i / 10) + 5) * p.width + 64 * (i % 10) + 5] ^= 0x00FFFFFFu;
  });
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.tiles, (std::vector<DeskTileRect>{{0, 0, 1280, 720}}));
  // 24 are still sent one by one.
  scene->Update([](qm::DeskPicture& p) {
    for (int i = 0; i < 24; ++i) p.pixels[(64 * (i / 10) + 5) * p.width + 64 * (i % 10) + 5] ^= 0x00FFFFFFu;
  });
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.tiles.size(), 24u);
  EXPECT_GT(CanvasPsnr(*v), 40.0);
}

TEST_F(DeskServerTest, FullFrameOnRequestAndOnAScreenSizeChange) {
  StartServer();
  auto v = Viewer();
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  std::vector<uint8_t> msg;
  qm::AppendDeskFullFrame(msg);
  ASSERT_TRUE(v->Send(msg));
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.tiles, (std::vector<DeskTileRect>{{0, 0, 1280, 720}}));
  // The smooth preset scales the same screen to 960 wide: a new size is a full frame.
  msg.clear();
  qm::AppendDeskQuality(msg, 0);
  ASSERT_TRUE(v->Send(msg));
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.width, 960u);
  EXPECT_EQ(f.height, 540u);
  EXPECT_EQ(f.tiles, (std::vector<DeskTileRect>{{0, 0, 960, 540}}));
}

TEST_F(DeskServerTest, BlackScreenSendsZeroHeadersThenAWholePicture) {
  StartServer();
  auto v = Viewer();
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  scene->Update([&](qm::DeskPicture&) { scene->black = true; });
  uint64_t blackAt = NowMs();
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.kind, DeskHeaderKind::NoDesktop);
  EXPECT_GE(NowMs() - blackAt, 200u) << "three black captures first";
  uint64_t firstZero = NowMs();
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.kind, DeskHeaderKind::NoDesktop);
  uint64_t gap = NowMs() - firstZero;
  EXPECT_GE(gap, 950u);
  EXPECT_LE(gap, 1600u);
  scene->Update([&](qm::DeskPicture&) { scene->black = false; });
  ASSERT_TRUE(NextPicture(*v, f));
  EXPECT_EQ(f.kind, DeskHeaderKind::Picture);
  EXPECT_EQ(f.tiles, (std::vector<DeskTileRect>{{0, 0, 1280, 720}})) << "the same screen comes back whole";
}

TEST_F(DeskServerTest, VersionOneSendsWholePicturesAndRepeatsThem) {
  StartServer();
  auto v = Viewer(qm::kDeskMagicV1);
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  ASSERT_EQ(f.kind, DeskHeaderKind::Picture);
  EXPECT_EQ(f.width, 1280u);
  EXPECT_GT(CanvasPsnr(*v), 40.0);
  size_t size = f.bytes;
  ASSERT_TRUE(v->ReadFrame(f));
  EXPECT_EQ(f.bytes, size) << "the same picture again";
  uint64_t t0 = NowMs();  // between two repeats, so the first picture's coding time plays no part
  ASSERT_TRUE(v->ReadFrame(f));
  EXPECT_EQ(f.bytes, size);
  uint64_t gap = NowMs() - t0;
  EXPECT_GE(gap, 950u);
  EXPECT_LE(gap, 1500u);
  // A moved cursor changes the sampled hash even on a still screen: a new picture comes before the repeat.
  scene->Update([&](qm::DeskPicture&) {
    scene->cursorShowing = true;
    scene->cursorX = 500;
  });
  t0 = NowMs();
  ASSERT_TRUE(v->ReadFrame(f));
  EXPECT_LT(NowMs() - t0, 700u);
  // The black screen: the zero header, then the first usable capture is sent even though its hash is unchanged.
  scene->Update([&](qm::DeskPicture&) { scene->black = true; });
  do {
    ASSERT_TRUE(v->ReadFrame(f));
  } while (f.kind != DeskHeaderKind::NoDesktop);
  scene->Update([&](qm::DeskPicture&) { scene->black = false; });
  do {
    ASSERT_TRUE(v->ReadFrame(f));
  } while (f.kind == DeskHeaderKind::NoDesktop);
  EXPECT_EQ(f.kind, DeskHeaderKind::Picture);
}

TEST_F(DeskServerTest, HelloLines) {
  StartServer();
  struct Case {
    std::string hello;
    std::string answer;
    int failures;  // recorded for 127.0.0.1 afterwards
  } cases[] = {
      {"QMDC3 " + code + "\n", "DENY\n", 0},
      {"qmdc2 " + code + "\n", "DENY\n", 0},
      {"QMDC2" + code + "\n", "DENY\n", 0},
      {"QMDC2\n", "DENY\n", 1},
      {"QMDC2 000000\n", "DENY\n", 2},
      {"QMDC2 " + code.substr(0, 3) + " " + code.substr(3) + "\r\n", "OK\n", 0},
      {"QMDC1 " + code.substr(0, 2) + "-" + code.substr(2) + "\n", "OK\n", 0},
  };
  for (const Case& c : cases) {
    DeskTestClient v;
    ASSERT_TRUE(v.Connect(port));
    ASSERT_TRUE(v.SendText(c.hello));
    std::string got = v.ReadAll(c.answer == "OK\n" ? 300 : 3000);
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.hello;
    if (c.answer != "OK\n") {
      EXPECT_EQ(got.size(), c.answer.size()) << "closed after the refusal";
    }
    qm::DeskAuthRecord rec;
    int failures = server->AuthRecord("127.0.0.1", rec) ? rec.failures : 0;
    EXPECT_EQ(failures, c.failures) << c.hello;
  }
}

TEST_F(DeskServerTest, HelloOf96CharactersLeavesTheRestAsInput) {
  StartServer();
  DeskTestClient v;
  ASSERT_TRUE(v.Connect(port));
  std::string hello = "QMDC2 " + code;
  hello += std::string(96 - hello.size(), ' ');
  std::vector<uint8_t> key;
  qm::AppendDeskKey(key, 0x41, true);
  ASSERT_TRUE(v.SendText(hello + std::string(key.begin(), key.end())));
  std::string got = v.ReadAll(300);
  EXPECT_EQ(got.substr(0, 3), "OK\n");
  ASSERT_TRUE(qmtest::WaitFor(2000, [&] { return log->Size() > 0; }));
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"key 65 1"}));
}

TEST_F(DeskServerTest, WrongCodeAnswerComesLate) {
  qm::DeskServerSettings s = Settings();
  s.denyDelayMs = qm::kDeskDenyDelayMs;
  StartServer(s);
  DeskTestClient v;
  ASSERT_TRUE(v.Connect(port));
  uint64_t t0 = NowMs();
  ASSERT_TRUE(v.SendText("QMDC2 111111\n"));
  EXPECT_EQ(v.ReadAll(4000), "DENY\n");
  EXPECT_GE(NowMs() - t0, 1190u);
}

TEST_F(DeskServerTest, FifthWrongCodeLocksTheAddressAndOthersGoOn) {
  StartServer();
  // A hello that never comes held one of the eight slots as long as a wrong code did: it counts as one, whether
  // the peer closes at once or waits for the deadline.
  const struct Case {
    const char* what;
    const char* from;
    const char* other;
  } cases[] = {
      {"wrong codes", "127.0.0.2", "127.0.0.3"},
      {"hellos that never come", "127.0.0.4", "127.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 5; ++i) {
      DeskTestClient v;
      ASSERT_TRUE(v.Connect(port, c.from));
      if (c.from == cases[0].from) {
        EXPECT_FALSE(v.Hello(qm::kDeskMagicV2, "000000"));
      } else if (i == 0) {
        EXPECT_TRUE(v.ClosedWithoutBytes(qm::kDeskHelloDeadlineMs + 2000));
      } else {
        ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 1; }));
        v.Close();
      }
      ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 0; }));
    }
    ASSERT_TRUE(server->IsLockedOut(c.from));
    DeskTestClient locked;
    ASSERT_TRUE(locked.Connect(port, c.from));
    ASSERT_TRUE(locked.SendText("QMDC2 " + code + "\n"));
    EXPECT_TRUE(locked.ClosedWithoutBytes(3000)) << "even the right code is not tried during the lock";
    auto other = Viewer(qm::kDeskMagicV2, c.other);
    DeskTestFrame f;
    EXPECT_TRUE(other->ReadFrame(f));
    other->Close();
    ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 0; }));
  }
}

TEST_F(DeskServerTest, NinthViewerAndThirdFromOneAddressAreClosed) {
  StartServer();
  std::vector<std::unique_ptr<DeskTestClient>> viewers;
  for (int i = 0; i < 8; ++i) viewers.push_back(Viewer(qm::kDeskMagicV2, "127.0.0." + std::to_string(10 + i / 2)));
  ASSERT_TRUE(qmtest::WaitFor(2000, [&] { return server->SessionCount() == 8; }));
  DeskTestClient ninth;
  ASSERT_TRUE(ninth.Connect(port, "127.0.0.20"));
  EXPECT_TRUE(ninth.ClosedWithoutBytes(3000));
  viewers[0]->Close();
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 7; }));
  // 127.0.0.11 holds two sessions: a third from it is closed although a slot is free.
  DeskTestClient third;
  ASSERT_TRUE(third.Connect(port, "127.0.0.11"));
  EXPECT_TRUE(third.ClosedWithoutBytes(3000));
  auto next = Viewer(qm::kDeskMagicV2, "127.0.0.20");
  DeskTestFrame f;
  EXPECT_TRUE(next->ReadFrame(f));
}

TEST_F(DeskServerTest, OnlyMembersOfJoinedNetworksReachTheHello) {
  // As the console reads it from the status document: members of an admitted network count, those of a network
  // still waiting for approval and the node's own address do not.
  qm::JsonValue status;
  ASSERT_TRUE(qm::ParseJson(R"({"networks":[
      {"status":"authorized","ip":"127.0.0.4","members":[{"ip":"127.0.0.5"},{"ip":"bad"},{"ip":"127.0.0.4"}]},
      {"status":"pending","ip":"127.0.0.9","members":[{"ip":"127.0.0.7"}]}]})",
                            status));
  auto members = std::make_shared<qm::DeskMemberAddresses>();
  members->UpdateFromStatus(status);
  EXPECT_EQ(members->Size(), 1u);
  qm::DeskServerSettings s = Settings();
  s.allowLoopback = false;
  s.isMember = qm::DeskMemberAddresses::Checker(members);
  StartServer(s);
  for (const char* stranger : {"127.0.0.6", "127.0.0.7", "127.0.0.4"}) {
    DeskTestClient v;
    ASSERT_TRUE(v.Connect(port, stranger));
    ASSERT_TRUE(v.SendText("QMDC2 " + code + "\n"));
    EXPECT_TRUE(v.ClosedWithoutBytes(3000)) << stranger;
  }
  auto member = Viewer(qm::kDeskMagicV2, "127.0.0.5");
  DeskTestFrame f;
  EXPECT_TRUE(member->ReadFrame(f));
  // A member that left the network is refused from the next connection on.
  members->UpdateFromStatus(qm::JsonValue());
  DeskTestClient gone;
  ASSERT_TRUE(gone.Connect(port, "127.0.0.5"));
  EXPECT_TRUE(gone.ClosedWithoutBytes(3000));
}

TEST_F(DeskServerTest, TricklingHelloIsCutAtTheDeadline) {
  StartServer();
  DeskTestClient v;
  ASSERT_TRUE(v.Connect(port));
  uint64_t t0 = NowMs();
  bool closed = false;
  for (char c : std::string("QMDC2 12345")) {
    if (!v.SendText(std::string(1, c))) break;
    if (v.ClosedWithoutBytes(600)) {
      closed = true;
      break;
    }
  }
  if (!closed) closed = v.ClosedWithoutBytes(3000);
  EXPECT_TRUE(closed);
  uint64_t took = NowMs() - t0;
  EXPECT_GE(took, 4900u);
  EXPECT_LE(took, 6000u);
}

TEST_F(DeskServerTest, NewCodeEndsStreamingSessions) {
  StartServer();
  auto v = Viewer();
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  std::string fresh = qm::RegenerateDeskCode();
  EXPECT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 0; }));
  DeskTestClient old;
  ASSERT_TRUE(old.Connect(port));
  EXPECT_FALSE(old.Hello(qm::kDeskMagicV2, code));
  code = fresh;
  auto again = Viewer();
  EXPECT_TRUE(again->ReadFrame(f));
}

TEST_F(DeskServerTest, InputReachesTheInjectorAndHeldKeysAreReleasedAtTheEnd) {
  StartServer();
  auto v = Viewer();
  std::vector<uint8_t> msg;
  qm::AppendDeskMouseMove(msg, 100, 200);
  qm::AppendDeskMouseButton(msg, 1, true);
  qm::AppendDeskKey(msg, 0xA0, true);
  qm::AppendDeskKey(msg, 0xA0, true);
  qm::AppendDeskText(msg, u"hi");
  ASSERT_TRUE(v->Send(msg));
  ASSERT_TRUE(qmtest::WaitFor(2000, [&] { return log->Size() >= 5; }));
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"move 100 200", "button 1 1", "key 160 1", "text 104", "text 105"}));
  v->Close();
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 0; }));
  EXPECT_EQ(log->Take(), (std::vector<std::string>{"key 160 0", "button 1 0"}));
}

TEST_F(DeskServerTest, OutOfStepInputEndsTheSession) {
  StartServer();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"type 9", {9, 1, 2, 3}},
      {"type 0", {0}},
      {"text longer than the pending limit", {7, 0xFF, 0xFF, 'a', 0}},
  };
  for (const Case& c : cases) {
    auto v = Viewer();
    DeskTestFrame f;
    ASSERT_TRUE(v->ReadFrame(f));
    ASSERT_TRUE(v->Send(c.bytes));
    EXPECT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 0; })) << c.name;
  }
  EXPECT_EQ(log->Size(), 0u);
}

TEST_F(DeskServerTest, StopEndsSessionsAndTheListener) {
  StartServer();
  auto v = Viewer();
  DeskTestFrame f;
  ASSERT_TRUE(v->ReadFrame(f));
  server->Stop();
  EXPECT_TRUE(server->WaitForSessions(3000));
  DeskTestClient late;
  EXPECT_FALSE(late.Connect(port));
  server->Start();
  ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->BoundPort() != 0; }));
}

// Hostile members guessing over real sockets, with a clock of the test's own: each attack is rounds of wrong codes
// from fresh addresses (several at once, as many as the server serves together). Whatever the attack, no 60 s hold
// more wrong codes compared than the budget over all addresses; a viewer that showed the right code before still
// gets in while the door is shut for the others, and the third lock under one code makes a new code, said once.
TEST_F(DeskServerTest, GuessingFromManyAddressesStaysInTheBudgetAndKnownViewersGetIn) {
  struct Round {
    uint64_t atMs;
    int addresses;  // fresh ones
    int triesEach;  // one after the other from each address
  };
  const struct Case {
    const char* name;
    std::vector<Round> rounds;
    int denied;          // wrong codes answered
    int newCodes;        // codes the server made itself
    bool lockedAtEnd;    // a stranger with the right code is still turned away at the end
  } cases[] = {
      {"four members, five wrong codes each", {{0, 4, 5}}, 20, 0, true},
      {"forty addresses at once", {{0, 40, 1}}, 20, 0, true},
      {"around the edge of a minute", {{0, 1, 1}, {59000, 18, 1}, {61000, 19, 1}}, 21, 0, true},
      {"six addresses every ten seconds for five minutes",
       [] {
         std::vector<Round> r;
         for (uint64_t t = 0; t < 300000; t += 10000) r.push_back({t, 6, 1});
         return r;
       }(),
       78, 1, false},
  };
  int caseNo = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++caseNo;
    std::atomic<uint64_t> clock{1000000};
    std::atomic<int> replaced{0};
    qm::DeskServerSettings s = Settings();
    s.clock = [&clock] { return clock.load(); };
    s.onCodeReplaced = [&replaced] { ++replaced; };
    if (server) {
      server->Stop();
      ASSERT_TRUE(server->WaitForSessions(5000));
    }
    code = qm::RegenerateDeskCode();
    StartServer(s);
    const std::string known = "127.9." + std::to_string(caseNo) + ".1";
    const std::string stranger = "127.9." + std::to_string(caseNo) + ".2";
    // The known viewer watched before the attack and still does; one more of its viewings comes during it.
    auto watching = Viewer(qm::kDeskMagicV2, known);
    DeskTestFrame f;
    ASSERT_TRUE(watching->ReadFrame(f));
    const uint64_t start = clock.load();

    std::vector<uint64_t> deniedAt;
    int fresh = 0;
    for (const Round& round : c.rounds) {
      clock = start + round.atMs;
      std::vector<std::string> addresses;
      for (int i = 0; i < round.addresses; ++i, ++fresh) {
        addresses.push_back("127." + std::to_string(10 + caseNo) + "." + std::to_string(fresh / 250) + "." +
                            std::to_string(fresh % 250 + 1));
      }
      for (int t = 0; t < round.triesEach; ++t) {
        // Six at a time: with the watching viewer that stays under the eight sessions served together.
        for (size_t b = 0; b < addresses.size(); b += 6) {
          std::vector<std::unique_ptr<DeskTestClient>> batch;
          for (size_t i = b; i < std::min(addresses.size(), b + 6); ++i) {
            auto v = std::make_unique<DeskTestClient>();
            ASSERT_TRUE(v->Connect(port, addresses[i]));
            ASSERT_TRUE(v->SendText("QMDC2 " + std::string(code == "000001" ? "000002" : "000001") + "\n"));
            batch.push_back(std::move(v));
          }
          for (auto& v : batch) {
            std::string answer = v->ReadAll(3000);
            if (answer == "DENY\n") {
              deniedAt.push_back(clock.load());
            } else {
              EXPECT_EQ(answer, "") << "refused ones are closed without a byte";
            }
          }
          ASSERT_TRUE(qmtest::WaitFor(3000, [&] { return server->SessionCount() == 1; }));
        }
      }
    }
    size_t worst = 0;
    for (size_t i = 0; i < deniedAt.size(); ++i) {
      size_t inWindow = 0;
      for (size_t j = i; j < deniedAt.size() && deniedAt[j] - deniedAt[i] < qm::kDeskGlobalWindowMs; ++j) ++inWindow;
      worst = std::max(worst, inWindow);
    }
    EXPECT_LE(worst, static_cast<size_t>(qm::kDeskGlobalFailureLimit)) << "wrong codes compared within 60 s";
    EXPECT_EQ(static_cast<int>(deniedAt.size()), c.denied);
    EXPECT_EQ(replaced.load(), c.newCodes);
    if (c.newCodes > 0) {
      std::string now = qm::LoadDeskCode();
      EXPECT_NE(now, code);
      code = now;
    }
    // The viewing that started before the attack goes on, a new code made for the guessing or not.
    ASSERT_TRUE(watching->ReadFrame(f, 6000));
    EXPECT_EQ(server->SessionCount(), 1);
    // The known viewer gets in, during a lock with the answer as late as a refusal's.
    auto again = Viewer(qm::kDeskMagicV2, known);
    ASSERT_TRUE(again->ReadFrame(f));
    again->Close();
    DeskTestClient other;
    ASSERT_TRUE(other.Connect(port, stranger));
    ASSERT_TRUE(other.SendText("QMDC2 " + code + "\n"));
    if (c.lockedAtEnd) {
      EXPECT_TRUE(other.ClosedWithoutBytes(3000)) << "an address never seen with the right code waits for the lock";
      clock = clock.load() + qm::kDeskGlobalLockMs;
      auto later = Viewer(qm::kDeskMagicV2, stranger);
      EXPECT_TRUE(later->ReadFrame(f)) << "and gets in once it is over";
    } else {
      EXPECT_EQ(other.ReadAll(500).substr(0, 3), "OK\n");
    }
  }
}

TEST_F(DeskServerTest, AKnownViewerThatGuessesWrongIsKnownNoMore) {
  std::atomic<uint64_t> clock{1000000};
  qm::DeskServerSettings s = Settings();
  s.clock = [&clock] { return clock.load(); };
  StartServer(s);
  Viewer(qm::kDeskMagicV2, "127.0.0.40")->Close();
  EXPECT_TRUE(server->IsKnownViewer("127.0.0.40"));
  DeskTestClient wrong;
  ASSERT_TRUE(wrong.Connect(port, "127.0.0.40"));
  ASSERT_TRUE(wrong.SendText("QMDC2 " + std::string(code == "000001" ? "000002" : "000001") + "\n"));
  EXPECT_EQ(wrong.ReadAll(3000), "DENY\n");
  EXPECT_FALSE(server->IsKnownViewer("127.0.0.40"));
  for (int i = 0; i < qm::kDeskGlobalFailureLimit; ++i) server->RecordAuthFailure("10.4.0." + std::to_string(i));
  EXPECT_TRUE(server->IsLockedOut("127.0.0.40"));
}

// The wrong-code table with a clock of the test's own.
class DeskLockoutTest : public ::testing::Test {
 protected:
  uint64_t now = 1000;
  qm::DeskServer server{[this] {
    qm::DeskServerSettings s;
    s.clock = [this] { return now; };
    s.addFirewallRule = false;
    return s;
  }()};
  static constexpr uint64_t kMinute = 60000;
};

TEST_F(DeskLockoutTest, FiveWithinTenMinutesOfEachOtherLock) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(server.IsLockedOut("127.0.0.2")) << i;
    server.RecordAuthFailure("127.0.0.2");
    now += 9 * kMinute;
  }
  now -= 9 * kMinute;  // the moment of the fifth
  EXPECT_TRUE(server.IsLockedOut("127.0.0.2"));
  now += 10 * kMinute - 1;
  EXPECT_TRUE(server.IsLockedOut("127.0.0.2"));
  now += 1;
  EXPECT_FALSE(server.IsLockedOut("127.0.0.2"));
  server.RecordAuthFailure("127.0.0.2");
  qm::DeskAuthRecord rec;
  ASSERT_TRUE(server.AuthRecord("127.0.0.2", rec));
  EXPECT_EQ(rec.failures, 1) << "after the lock the count starts again";
}

TEST_F(DeskLockoutTest, AGapOfMoreThanTenMinutesCountsAgain) {
  for (int i = 0; i < 4; ++i) server.RecordAuthFailure("127.0.0.2");
  now += 10 * kMinute + 1;
  server.RecordAuthFailure("127.0.0.2");
  EXPECT_FALSE(server.IsLockedOut("127.0.0.2"));
  qm::DeskAuthRecord rec;
  ASSERT_TRUE(server.AuthRecord("127.0.0.2", rec));
  EXPECT_EQ(rec.failures, 1);
}

TEST_F(DeskLockoutTest, ARightCodeClearsTheCount) {
  for (int i = 0; i < 4; ++i) server.RecordAuthFailure("127.0.0.2");
  server.ClearAuthFailures("127.0.0.2");
  for (int i = 0; i < 4; ++i) server.RecordAuthFailure("127.0.0.2");
  EXPECT_FALSE(server.IsLockedOut("127.0.0.2"));
}

TEST_F(DeskLockoutTest, AFullTableKeepsRunningLocks) {
  for (int i = 0; i < 5; ++i) server.RecordAuthFailure("10.0.0.1");
  ASSERT_TRUE(server.IsLockedOut("10.0.0.1"));
  for (int i = 0; i < 600; ++i) {
    now += 900;  // all inside the lock's ten minutes
    server.RecordAuthFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_EQ(server.AuthRecordCount(), qm::kDeskMaxAuthRecords);
  qm::DeskAuthRecord rec;
  ASSERT_TRUE(server.AuthRecord("10.0.0.1", rec)) << "flooding the table does not wipe a lock";
  EXPECT_GT(rec.lockedUntilMs, now);
  EXPECT_FALSE(server.AuthRecord("10.1.0.0", rec)) << "the oldest unlocked record went";
  EXPECT_TRUE(server.AuthRecord("10.1.2.87", rec));
}

TEST_F(DeskLockoutTest, ManyAddressesTogetherCloseTheDoorForAWhile) {
  EXPECT_EQ(server.JudgeHello("10.8.0.1", true).outcome, qm::DeskHelloOutcome::Accepted);
  for (int i = 0; i < qm::kDeskGlobalFailureLimit - 1; ++i) server.RecordAuthFailure("10.2.0." + std::to_string(i));
  EXPECT_FALSE(server.IsLockedOut("10.9.9.9"));
  server.RecordAuthFailure("10.2.1.0");
  EXPECT_TRUE(server.IsLockedOut("10.9.9.9"));
  // Not for an address that showed the right code: it is let in, its answer as late as a refusal.
  EXPECT_FALSE(server.IsLockedOut("10.8.0.1"));
  qm::DeskHelloVerdict known = server.JudgeHello("10.8.0.1", true);
  EXPECT_EQ(known.outcome, qm::DeskHelloOutcome::Accepted);
  EXPECT_TRUE(known.delayed);
  EXPECT_EQ(server.JudgeHello("10.9.9.9", true).outcome, qm::DeskHelloOutcome::Refused)
      << "a hello already on its way when the door shut is not compared";
  now += qm::kDeskGlobalLockMs;
  EXPECT_FALSE(server.IsLockedOut("10.9.9.9"));
  // Spread over more than the window, the same number does not.
  for (int i = 0; i < qm::kDeskGlobalFailureLimit; ++i) {
    now += qm::kDeskGlobalWindowMs / 10;
    server.RecordAuthFailure("10.3.0." + std::to_string(i));
  }
  EXPECT_FALSE(server.IsLockedOut("10.9.9.9"));
  // The window slides: wrong codes of the last minute count wherever it began.
  now += qm::kDeskGlobalWindowMs;
  server.RecordAuthFailure("10.5.0.0");
  now += qm::kDeskGlobalWindowMs - 1000;
  for (int i = 1; i < qm::kDeskGlobalFailureLimit - 1; ++i) server.RecordAuthFailure("10.5.0." + std::to_string(i));
  now += 2000;
  EXPECT_FALSE(server.IsLockedOut("10.9.9.9"));
  server.RecordAuthFailure("10.5.1.0");
  EXPECT_FALSE(server.IsLockedOut("10.9.9.9")) << "the first of them is more than a minute old";
  server.RecordAuthFailure("10.5.1.1");
  EXPECT_TRUE(server.IsLockedOut("10.9.9.9"));
}

}  // namespace
