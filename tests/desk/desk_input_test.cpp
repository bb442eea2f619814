// Input byte streams into a recording injector: every message type, partial messages, bad types, oversized text,
// held keys and buttons.
#include <gtest/gtest.h>

#include "desk/desk_input.h"
#include "desk/desk_protocol.h"
#include "tests/support/desk/desk_test_doubles.h"

namespace {

using Events = std::vector<std::string>;

// Holds what one connection keeps between receives: pending carries an unfinished message to the
// next Feed, and held remembers pressed keys and buttons. The log is declared before the injector
// because the injector's initializer uses it.
struct InputRun {
  std::shared_ptr<qmtest::InjectionLog> log = std::make_shared<qmtest::InjectionLog>();
  qmtest::RecordingInjector injector{log};
  qm::DeskQuality quality = qm::DeskQualityPreset(1);
  bool full = false;
  qm::DeskHeldInput held;
  std::vector<uint8_t> pending;

  qm::DeskInputResult Feed(const std::vector<uint8_t>& bytes) {
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    return qm::ApplyDeskInput(pending, quality, full, injector, held);
  }
};

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(DeskInput, StreamsBecomeInjections) {
  using R = qm::DeskInputResult;
  // Two-byte values are little-endian, so wheel bytes 0x88 0xFF are 0xFF88, or -120 when signed.
  // The two text heads sit on either side of the limit: 0x0FFE units need 3 + 2 * 4094 = 8191
  // bytes and wait for their body, while 0x0FFF units need 8193 and are refused on the head alone.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    R result;
    Events events;
    // Bytes still in pending after the call. Both error results leave 0 here, even when valid
    // messages followed the bad type.
    size_t left;
  } cases[] = {
      {"move", Bytes({1, 0xFF, 0xFF, 0x00, 0x80}), R::Ok, {"move 65535 32768"}, 0},
      {"buttons", Bytes({2, 1, 1, 2, 1, 0, 2, 3, 9}), R::Ok, {"button 1 1", "button 1 0", "button 3 1"}, 0},
      {"button 4 ignored, later ones apply", Bytes({2, 4, 1, 2, 2, 1}), R::Ok, {"button 2 1"}, 0},
      {"wheel", Bytes({3, 0x88, 0xFF, 3, 120, 0}), R::Ok, {"wheel -120", "wheel 120"}, 0},
      {"keys and the extended flag", Bytes({4, 163, 0, 1, 4, 162, 0, 1, 4, 37, 0, 1, 4, 65, 0, 1}), R::Ok,
       {"key 163 1 ext", "key 162 1", "key 37 1 ext", "key 65 1"}, 0},
      {"text skips zero units", Bytes({7, 3, 0, 'h', 0, 0, 0, 0x2d, 0x4e}), R::Ok, {"text 104", "text 20013"}, 0},
      {"empty text is three bytes", Bytes({7, 0, 0, 1, 1, 0, 2, 0}), R::Ok, {"move 1 2"}, 0},
      {"partial move kept", Bytes({1, 5, 0, 6}), R::Ok, {}, 4},
      {"partial text head kept", Bytes({7, 2}), R::Ok, {}, 2},
      {"partial text body kept", Bytes({7, 2, 0, 'a', 0}), R::Ok, {}, 5},
      {"type 0 ends it", Bytes({1, 1, 0, 1, 0, 0, 4, 65, 0, 1}), R::InvalidType, {"move 1 1"}, 0},
      {"type 9 ends it", Bytes({9, 4, 65, 0, 1}), R::InvalidType, {}, 0},
      {"text that can never fit", Bytes({7, 0xFF, 0x0F}), R::OversizedText, {}, 0},
      {"largest text head accepted", Bytes({7, 0xFE, 0x0F}), R::Ok, {}, 3},
  };
  for (const Case& c : cases) {
    // A fresh run for each case, since leftover bytes or held keys would change the next result.
    InputRun run;
    EXPECT_EQ(run.Feed(c.bytes), c.result) << c.name;
    EXPECT_EQ(run.log->Take(), c.events) << c.name;
    EXPECT_EQ(run.pending.size(), c.left) << c.name;
  }
}

TEST(DeskInput, QualityAndFullFrameInjectNothing) {
  InputRun run;
  // Two messages in one buffer: 5 with preset 0, then 6, which carries no payload and sets the
  // full flag.
  EXPECT_EQ(run.Feed(Bytes({5, 0, 6})), qm::DeskInputResult::Ok);
  EXPECT_EQ(run.quality.width, 960);
  EXPECT_TRUE(run.full);
  run.Feed(Bytes({5, 7}));
  EXPECT_EQ(run.quality.width, 1280) << "other values count as standard";
  run.Feed(Bytes({5, 2}));
  EXPECT_EQ(run.quality.intervalMs, 70);
  EXPECT_EQ(run.log->Size(), 0u);
}

TEST(DeskInput, MessageSplitOverReceivesCompletes) {
  InputRun run;
  std::vector<uint8_t> all;
  qm::AppendDeskKey(all, 0x41, true);
  qm::AppendDeskText(all, u"ok");
  qm::AppendDeskMouseMove(all, 7, 8);
  // One byte for each Feed, so every message is cut at every possible place and must neither
  // inject early nor lose its start.
  for (uint8_t b : all) run.Feed({b});
  EXPECT_EQ(run.log->Take(), (Events{"key 65 1", "text 111", "text 107", "move 7 8"}));
  EXPECT_TRUE(run.pending.empty());
}

TEST(DeskInput, PressesOnlyOnChangeAndHeldInputIsReleased) {
  InputRun run;
  // Repeated presses of key 65 and button 1 are injected once. Key 66 is pressed and released, so
  // it is no longer held and the release below leaves it out.
  run.Feed(Bytes({4, 65, 0, 1, 4, 65, 0, 1, 4, 65, 0, 1, 2, 1, 1, 2, 1, 1, 4, 66, 0, 1, 4, 66, 0, 0}));
  EXPECT_EQ(run.log->Take(), (Events{"key 65 1", "button 1 1", "key 66 1", "key 66 0"}));
  qm::ReleaseDeskHeldInput(run.injector, run.held);
  EXPECT_EQ(run.log->Take(), (Events{"key 65 0", "button 1 0"}));
  // The first release emptied the held state, so a second one injects nothing.
  qm::ReleaseDeskHeldInput(run.injector, run.held);
  EXPECT_EQ(run.log->Size(), 0u);
  // After a release the next press goes through again; a release of something not held still goes out.
  run.Feed(Bytes({4, 65, 0, 1, 4, 65, 0, 0, 4, 65, 0, 1, 2, 3, 0}));
  EXPECT_EQ(run.log->Take(), (Events{"key 65 1", "key 65 0", "key 65 1", "button 3 0"}));
}

}  // namespace
