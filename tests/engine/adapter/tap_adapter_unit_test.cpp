// Adapter manager without a device: strict address text, masks, the command runner and a closed adapter.
#include <gtest/gtest.h>

#include "engine/adapter/tap_adapter.h"
#include "platform/program_paths.h"

TEST(TapAdapterText, StrictIpv4Parsing) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"10.147.20.7", true, 0x0A931407u},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"256.1.1.1", false, 0},
      {"10.1.2", false, 0},
      {"10.1.2.3.4", false, 0},
      {"10.1.2.3 ", false, 0},
      {" 10.1.2.3", false, 0},
      {"10.1.2.3/24", false, 0},
      {"10.1.2.3;reboot", false, 0},
      {"-n 1.2.3.4", false, 0},
      {"10..2.3", false, 0},
      {"1000.1.1.1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 0x12345678;
    EXPECT_EQ(qm::ParseIpv4Strict(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(TapAdapterText, PrefixMasks) {
  // A prefix of n keeps the top n bits, so 24 clears the low 8 and gives FFFFFF00.
  EXPECT_EQ(qm::PrefixToMask(1), 0x80000000u);
  EXPECT_EQ(qm::PrefixToMask(24), 0xFFFFFF00u);
  EXPECT_EQ(qm::PrefixToMask(31), 0xFFFFFFFEu);
  EXPECT_EQ(qm::PrefixToMask(32), 0xFFFFFFFFu);
  // Zero is also the answer for lengths outside 0..32, so the mask alone cannot tell a caller that
  // the prefix was invalid.
  EXPECT_EQ(qm::PrefixToMask(0), 0u);
  EXPECT_EQ(qm::PrefixToMask(33), 0u);
  EXPECT_EQ(qm::PrefixToMask(-8), 0u);
}

TEST(TapAdapterCommands, ExitCodes) {
  EXPECT_EQ(qm::RunHiddenExitCode(platform::ProgramPath("sh"), {"-c", "exit 3"}), 3);
  EXPECT_EQ(qm::RunHiddenExitCode(platform::ProgramPath("true"), {}), 0);
  // -1 lies outside the exit statuses 0..255, so a failed start cannot be confused with a
  // program's own result.
  EXPECT_EQ(qm::RunHiddenExitCode("/nonexistent/program", {}), -1);
  EXPECT_EQ(qm::RunHiddenExitCode("relative", {}), -1);
}

TEST(TapAdapterClosed, EveryOperationRefuses) {
  qm::TapAdapter tap;
  EXPECT_FALSE(tap.IsOpen());
  std::string err;
  // The arguments here and below are well formed, so the refusal comes from the closed state.
  EXPECT_FALSE(tap.SetAddress("10.147.20.7", 24, &err));
  EXPECT_EQ(err, "网卡未就绪");
  err.clear();
  EXPECT_FALSE(tap.AddRoute("10.200.0.0", 16, &err));
  EXPECT_EQ(err, "网卡未就绪");
  uint8_t buf[2048] = {};
  // An open adapter returns 0 when no frame arrives; -1 sets the closed case apart.
  EXPECT_EQ(tap.Read(buf, sizeof buf), -1);
  EXPECT_FALSE(tap.Write(buf, 60));
  // The exception: flushing succeeds even without a device.
  EXPECT_TRUE(tap.FlushDestinationCache());
  qm::TapAdapter moved(std::move(tap));
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(moved.Fd(), -1);
}
