// Who reaches a conference host: the code and the wrong-code lock-out.
#include <gtest/gtest.h>

#include <set>

#include "conference/engine/conf_admission.h"
#include "conference/engine/conf_constants.h"

using namespace qmconf;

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
  for (int i = 0; i < 4; ++i) guard.RecordFailure("a");
  guard.Clear("a");
  for (int i = 0; i < 4; ++i) guard.RecordFailure("a");
  EXPECT_FALSE(guard.IsLockedOut("a"));

  for (int i = 0; i < 5; ++i) guard.RecordFailure("locked");
  ASSERT_TRUE(guard.IsLockedOut("locked"));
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
