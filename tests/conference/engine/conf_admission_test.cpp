// Who reaches a conference host: the code and the wrong-code lock-out.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "conference/engine/conf_admission.h"
#include "conference/engine/conf_constants.h"

using namespace qmconf;

// Exercises conference code generation and the guard that decides whether a caller's hello is let
// in. The guard reads time through a callback, so the tests move a local variable instead of
// waiting. Failures lead to timed locks per address, while hellos also pass limits on those in
// flight and on guesses. An admitted hello is paired with EndHello to free its slot, and RightCode
// comes between the two when the code was correct.
TEST(ConfAdmission, CodesAreDigitsFromTheRandomSource) {
  std::set<std::string> seen;
  std::set<char> digits[4];
  for (int i = 0; i < 2000; ++i) {
    std::string code = MakeConferenceCode();
    ASSERT_EQ(code.size(), 4u);
    for (int k = 0; k < 4; ++k) {
      ASSERT_TRUE(code[k] >= '0' && code[k] <= '9');
      digits[k].insert(code[k]);
    }
    seen.insert(code);
  }
  for (auto& d : digits) EXPECT_EQ(d.size(), 10u);
  // 2000 draws from 10000 possible codes give about 1800 distinct ones, so 1500 leaves room for
  // chance but catches a source that soon repeats.
  EXPECT_GT(seen.size(), 1500u);
}

TEST(ConfAdmission, LockOutTable) {
  const uint64_t kMin = 60000;
  struct Case {
    const char* what;
    std::vector<uint64_t> failuresAt;  // minutes
    uint64_t checkAt;                  // minutes
    bool locked;
  } cases[] = {
      {"fifth within the window locks", {0, 9, 18, 27, 36}, 37, true},
      {"lock lasts ten minutes", {0, 9, 18, 27, 36}, 46, false},
      {"four are not enough", {0, 1, 2, 3}, 4, false},
      {"a gap over ten minutes counts again from one", {0, 1, 2, 3, 14, 15, 16}, 17, false},
      {"after the gap five lock again", {0, 11, 12, 13, 14, 15}, 16, true},
  };
  for (auto& c : cases) {
    uint64_t now = 1;
    ConfAuthGuard guard([&] { return now; });
    for (uint64_t m : c.failuresAt) {
      now = 1 + m * kMin;
      guard.RecordFailure("10.0.0.5");
    }
    now = 1 + c.checkAt * kMin;
    EXPECT_EQ(guard.IsLockedOut("10.0.0.5"), c.locked) << c.what;
    EXPECT_FALSE(guard.IsLockedOut("10.0.0.6")) << c.what;
  }
}

TEST(ConfAdmission, RightCodeClearsAndLocksSurviveAFloodOfAddresses) {
  uint64_t now = 1000;
  ConfAuthGuard guard([&] { return now; });
  // Without Clear these four and the next four would add up to eight and lock the address.
  for (int i = 0; i < 4; ++i) guard.RecordFailure("a");
  guard.Clear("a");
  for (int i = 0; i < 4; ++i) guard.RecordFailure("a");
  EXPECT_FALSE(guard.IsLockedOut("a"));

  for (int i = 0; i < 5; ++i) guard.RecordFailure("locked");
  ASSERT_TRUE(guard.IsLockedOut("locked"));
  // The flood moves the clock by only 2 seconds in all, so the lock is still running and its
  // record must outlast the trimming.
  for (int i = 0; i < 2000; ++i) {
    ++now;
    guard.RecordFailure("flood-" + std::to_string(i));
  }
  EXPECT_LE(guard.RecordCount(), kAuthRecordsMax);
  EXPECT_TRUE(guard.IsLockedOut("locked"));

  // A table full of running locks keeps them all; a new address is simply not remembered.
  ConfAuthGuard full([&] { return now; });
  for (size_t i = 0; i < kAuthRecordsMax; ++i)
    for (int k = 0; k < 5; ++k) full.RecordFailure("L" + std::to_string(i));
  for (int k = 0; k < 5; ++k) full.RecordFailure("newcomer");
  EXPECT_EQ(full.RecordCount(), kAuthRecordsMax);
  EXPECT_TRUE(full.IsLockedOut("L0"));
  EXPECT_FALSE(full.IsLockedOut("newcomer"));
}

TEST(ConfAdmission, HelloGateTable) {
  using V = HelloVerdict;
  struct Case {
    const char* what;
    // The second argument is the same variable the guard's clock reads, so a case that changes it
    // moves the guard's time.
    std::function<void(ConfAuthGuard&, uint64_t&)> run;
  };
  const Case cases[] = {
      {"two in flight per address, the third refused, a slot freed lets one in",
       [](ConfAuthGuard& g, uint64_t&) {
         uint64_t t;
         EXPECT_EQ(g.BeginHello("a", t), V::Admit);
         EXPECT_EQ(g.BeginHello("a", t), V::Admit);
         EXPECT_EQ(g.BeginHello("a", t), V::Busy);
         EXPECT_EQ(g.BeginHello("b", t), V::Admit);
         g.EndHello("a");
         EXPECT_EQ(g.BeginHello("a", t), V::Admit);
         // Two of "a" and one of "b"; the refused hello took no slot.
         EXPECT_EQ(g.InFlight(), 3u);
       }},
      {"counted when let in: the fifth locks before its code is read",
       [](ConfAuthGuard& g, uint64_t&) {
         uint64_t t;
         // EndHello without RightCode frees the slot but leaves the guess counted as a failure.
         for (int i = 0; i < kWrongCodesToLock; ++i) {
           EXPECT_EQ(g.BeginHello("a", t), V::Admit) << i;
           g.EndHello("a");
         }
         EXPECT_TRUE(g.IsLockedOut("a"));
         EXPECT_EQ(g.BeginHello("a", t), V::LockedOut);
       }},
      {"the right code takes the count back and frees the budget",
       [](ConfAuthGuard& g, uint64_t&) {
         uint64_t t;
         // Ten rounds are twice what would lock the address, so each RightCode must undo the count
         // that its own BeginHello made.
         for (int i = 0; i < 10; ++i) {
           ASSERT_EQ(g.BeginHello("a", t), V::Admit);
           g.RightCode("a", t);
           g.EndHello("a");
         }
         EXPECT_FALSE(g.IsLockedOut("a"));
         EXPECT_EQ(g.GuessesInWindow(), 0u);
       }},
      {"the budget over all addresses, then only known addresses; the window slides",
       [](ConfAuthGuard& g, uint64_t& now) {
         uint64_t t;
         ASSERT_EQ(g.BeginHello("known", t), V::Admit);
         g.RightCode("known", t);
         g.EndHello("known");
         // Each guess uses a new address, so no address lock interferes, and they lie one second
         // apart so that they leave the window one by one.
         for (size_t i = 0; i < kGuessBudget; ++i) {
           std::string a = "guess-" + std::to_string(i);
           ASSERT_EQ(g.BeginHello(a, t), V::Admit) << i;
           g.EndHello(a);
           now += 1000;
         }
         EXPECT_EQ(g.BeginHello("new", t), V::BudgetSpent);
         EXPECT_EQ(g.BeginHello("known", t), V::Admit);
         g.EndHello("known");
         // This puts the clock 1 ms past a full window after the first guess, while the second is
         // still inside. One place is free: "new" takes it and "new2" finds none. The hello of
         // "known" just above must not have used budget, or "new" would be refused too.
         now += kGuessWindowMs - 1000 * kGuessBudget + 1;  // the first guess leaves the window
         EXPECT_EQ(g.BeginHello("new", t), V::Admit);
         g.EndHello("new");
         EXPECT_EQ(g.BeginHello("new2", t), V::BudgetSpent);
       }},
      {"the cap over all addresses holds known addresses too",
       [](ConfAuthGuard& g, uint64_t&) {
         uint64_t t;
         for (size_t i = 0; i < kHellosInFlightMax; ++i) {
           std::string a = "k" + std::to_string(i);
           ASSERT_EQ(g.BeginHello(a, t), V::Admit);
           g.RightCode(a, t);  // known from now on, and still in flight
         }
         // "k0" has just one hello in flight, below its own limit of two, so Busy can come only
         // from the total.
         EXPECT_EQ(g.BeginHello("k0", t), V::Busy);
         g.EndHello("k0");
         EXPECT_EQ(g.BeginHello("k0", t), V::Admit);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t now = 1000;
    // A fresh guard and clock for each case keep counts from carrying over; a failed ASSERT leaves
    // only its own lambda, so later cases still run.
    ConfAuthGuard guard([&] { return now; });
    c.run(guard, now);
  }
}
