// The replay window: one ordered table of counters, then the resynchronisation after a restart, its band around
// the restarted peer's signed timestamp and its bound in time.
#include "engine/session/replay_window.h"

#include "engine/session/peer_session.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

struct Step {
  uint32_t counter;
  bool accepted;
};

TEST(ReplayWindowTest, OrderedCounters) {
  // Window of 1024: a counter 1023 behind the highest is judged by its bit, one 1024 behind is stale.
  const std::vector<Step> steps = {
      {5, true},     {7, true},     {6, true},    {6, false},   {5, false},   {1, true},    {1, false},
      {8, true},     {1030, true},  {7, false},    {8, false},   {6, false},   {1031, true}, {7, false},
      {9, true},     {1031, false}, {3000, true}, {1977, true}, {1976, false}, {2999, true}, {3000, false},
      {5000, true},  {3977, true},  {3977, false}, {3976, false}, {6100, true}, {6099, true}, {5077, true},
      {5076, false}, {6100, false},
  };
  ReplayWindow w;
  uint64_t now = 1000000;
  for (size_t i = 0; i < steps.size(); ++i) {
    now += 5000;  // far apart: no streak ever builds up
    EXPECT_EQ(w.Accept(steps[i].counter, now, true), steps[i].accepted) << "step " << i << " counter "
                                                                        << steps[i].counter;
  }
}

// Wall-clock milliseconds whose low 31 bits are `low` (an arbitrary number of whole 2^31 periods above).
uint64_t WallWithLow31(uint32_t low) { return (uint64_t{862} << 31) + low; }

TEST(ReplayWindowTest, RestartResynchronisesOnTheFourthCloseCandidate) {
  ReplayWindow w;
  uint64_t now = 1000000;
  ASSERT_TRUE(w.Accept(90000000, now, true));
  w.NoteRestartHandshake(WallWithLow31(50000000));
  EXPECT_FALSE(w.Accept(50000100, now += 1000, true));
  EXPECT_FALSE(w.Accept(50000101, now += 3000, true));
  EXPECT_FALSE(w.Accept(50000102, now += 3001, true));  // the pause starts the count again at 1
  EXPECT_FALSE(w.Accept(50000103, now += 10, true));
  EXPECT_FALSE(w.Accept(50000104, now += 10, true));
  EXPECT_TRUE(w.Accept(50000105, now += 10, true));
  EXPECT_TRUE(w.resynced);
  EXPECT_EQ(w.highest, 50000105u);
  EXPECT_EQ(w.restartResyncs, 1u);
  EXPECT_TRUE(w.Accept(50000106, now += 10, true));
  EXPECT_FALSE(w.Accept(50000105, now += 10, true));
  EXPECT_FALSE(w.Accept(90000000, now += 10, true)) << "the stream before the restart is over";
}

// Which counters far below the window a resynchronisation takes, after a handshake of a new record signed at a time
// whose low 31 bits are `signed31`: those a restarted peer sends (from its wall clock's low 31 bits at its key
// installation, around the time it signed), never one the window accepted before or one outside the band.
TEST(ReplayWindowTest, OnlyCountersNearTheHandshakesTimestampResynchronise) {
  constexpr uint32_t kTop = 0x7FFFFFFFu;
  struct Row {
    const char* what;
    uint32_t firstOld, lastOld;  // the stream the window took before, every counter from first to last
    uint32_t signed31;           // low 31 bits of the new record's signed timestamp
    uint32_t restartAt;          // the counter of the first packet after it
    bool resumes;
  };
  const Row rows[] = {
      {"restart behind the window", 900000000, 900004000, 400000000, 400000010, true},
      {"restart just at the signed time", 900000000, 900004000, 400000000, 400000000, true},
      {"keys installed a little before the answer was signed", 900000000, 900004000, 400000000, 399999500, true},
      {"more than the slack before it", 900000000, 900004000, 400000000, 399998000, false},
      {"far above it (a capture of older traffic)", 900000000, 900004000, 400000000, 400000000 + (1u << 17), false},
      {"31-bit wrap: old counters just below 2^31, new ones just above 0", kTop - 50000, kTop - 46000, 2000, 2100,
       true},
      {"31-bit wrap inside the slack", kTop - 50000, kTop - 46000, 300, 200, true},
      {"the window's own capture in the band", 400000000, 400004000, 400001500, 400002000, false},
      {"restart just below an old stream that ran at the wall clock", 400000000, 400004000, 400000000, 399999900,
       true},
      {"a counter beyond 31 bits", 0x80100000u, 0x80104000u, 0x7FFFFFF0u, 0x80000005u, false},
  };
  for (const Row& row : rows) {
    ReplayWindow w;
    uint64_t now = 1000000;
    for (uint32_t c = row.firstOld; c <= row.lastOld; c += 1) ASSERT_TRUE(w.Accept(c, now, false)) << row.what;
    w.NoteRestartHandshake(WallWithLow31(row.signed31));
    bool resumed = false;
    for (uint32_t k = 0; k < 6 && !resumed; ++k) resumed = w.Accept(row.restartAt + k, now += 10, true);
    EXPECT_EQ(resumed, row.resumes) << row.what;
    if (!resumed) {
      EXPECT_EQ(w.highest, row.lastOld) << row.what;
      continue;
    }
    EXPECT_EQ(w.highest, row.restartAt + 3) << row.what << ": the fourth packet resynchronises";
    // The old stream, replayed after the resynchronisation, stays out; the restarted one goes on.
    for (uint32_t c = row.firstOld; c <= row.lastOld; c += 97) EXPECT_FALSE(w.Accept(c, now += 1, true)) << row.what;
    EXPECT_FALSE(w.Accept(row.lastOld, now += 1, true)) << row.what;
    EXPECT_TRUE(w.Accept(row.restartAt + 4, now += 1, true)) << row.what;
  }
}

TEST(ReplayWindowTest, ResynchronisationNeedsPermission) {
  // Without a recent verified handshake, replayed captures far below never reopen the window.
  ReplayWindow w;
  uint64_t now = 1000000;
  ASSERT_TRUE(w.Accept(5000, now, false));
  for (uint32_t c = 100; c < 120; ++c) EXPECT_FALSE(w.Accept(c, now += 10, false)) << c;
  EXPECT_EQ(w.highest, 5000u);
  for (uint32_t c = 4990; c < 5000; ++c) ASSERT_TRUE(w.Accept(c, now += 10, false));
  for (uint32_t c = 4990; c < 5000; ++c) EXPECT_FALSE(w.Accept(c, now += 10, false)) << c;
  EXPECT_EQ(w.restartResyncs, 0u);
}

TEST(ReplayWindowTest, DuplicatesNeverResynchronise) {
  // Rising duplicates inside the window are the window's own counters again: indistinguishable from a capture, so
  // they are refused however many come, also right after a handshake of a new record.
  ReplayWindow w;
  uint64_t now = 1000000;
  for (uint32_t c = 10; c <= 30; ++c) ASSERT_TRUE(w.Accept(c, now += 1, true));
  w.NoteRestartHandshake(WallWithLow31(11));
  for (int round = 0; round < 3; ++round) {
    for (uint32_t c = 11; c <= 30; ++c) EXPECT_FALSE(w.Accept(c, now += 100, true)) << c;
  }
  EXPECT_EQ(w.highest, 30u);
  EXPECT_EQ(w.restartResyncs, 0u);
  EXPECT_TRUE(w.Accept(31, now += 100, true)) << "above the highest";
}

TEST(ReplayWindowTest, ResynchronisationIsAllowedFifteenSecondsAfterAHandshakeOfANewRecord) {
  PeerSession s;
  s.lastVerifiedHandshakeMs = 1000;
  EXPECT_FALSE(s.ReplayResyncAllowed(5000)) << "a verified handshake alone opens nothing";
  s.restartHandshakeMs = 1000;
  EXPECT_TRUE(s.ReplayResyncAllowed(1000));
  EXPECT_TRUE(s.ReplayResyncAllowed(16000));
  EXPECT_FALSE(s.ReplayResyncAllowed(16001));
}

TEST(ReplayWindowTest, ClearForgetsTheWindow) {
  ReplayWindow w;
  ASSERT_TRUE(w.Accept(77, 1, true));
  w.Clear();
  EXPECT_EQ(w.highest, 0u);
  EXPECT_TRUE(w.Accept(77, 2, true));
  // New keys: a retired stream and a floor of the old ones no longer apply.
  w.NoteRestartHandshake(WallWithLow31(5));
  w.retiredLow = 70;
  w.retiredHigh = 90;
  w.Clear();
  EXPECT_FALSE(w.resyncFloorSet);
  EXPECT_TRUE(w.Accept(80, 3, true));
  EXPECT_TRUE(w.Accept(85, 4, true));
}

}  // namespace
}  // namespace qm
