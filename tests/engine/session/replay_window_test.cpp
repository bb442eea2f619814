// The replay window: one ordered table of counters, then the two resynchronisation rules and their bound.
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

TEST(ReplayWindowTest, RestartResynchronisesOnTheFourthCloseCandidate) {
  ReplayWindow w;
  uint64_t now = 1000000;
  ASSERT_TRUE(w.Accept(5000, now, true));
  EXPECT_FALSE(w.Accept(100, now += 1000, true));
  EXPECT_FALSE(w.Accept(101, now += 3000, true));
  EXPECT_FALSE(w.Accept(102, now += 3001, true));  // the pause starts the count again at 1
  EXPECT_FALSE(w.Accept(103, now += 10, true));
  EXPECT_FALSE(w.Accept(104, now += 10, true));
  EXPECT_TRUE(w.Accept(105, now += 10, true));
  EXPECT_EQ(w.highest, 105u);
  EXPECT_EQ(w.restartResyncs, 1u);
  EXPECT_TRUE(w.Accept(106, now += 10, true));
  EXPECT_FALSE(w.Accept(105, now += 10, true));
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
  EXPECT_EQ(w.duplicateResyncs, 0u);
  EXPECT_EQ(w.restartResyncs, 0u);
}

TEST(ReplayWindowTest, RisingDuplicatesResynchroniseOnTheEighth) {
  ReplayWindow w;
  uint64_t now = 1000000;
  for (uint32_t c = 10; c <= 30; ++c) ASSERT_TRUE(w.Accept(c, now += 1, true));
  // The same counter over and over keeps the streak at zero.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(w.Accept(15, now += 100, true));
  for (uint32_t c = 11; c <= 17; ++c) EXPECT_FALSE(w.Accept(c, now += 100, true)) << c;
  EXPECT_TRUE(w.Accept(18, now += 100, true));
  EXPECT_EQ(w.highest, 18u);
  EXPECT_EQ(w.duplicateResyncs, 1u);
  EXPECT_TRUE(w.Accept(19, now += 100, true)) << "above the new highest";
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
}

}  // namespace
}  // namespace qm
