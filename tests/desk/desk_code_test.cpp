// Desktop code: the file's forms, making, normalising, comparing, the file's safety and the firewall rule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "desk/desk_code.h"
#include "engine/firewall/firewall_rules.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"

namespace {

namespace fs = std::filesystem;

class DeskCodeTest : public ::testing::Test {
 protected:
  qmtest::TempDir dir{"desk-code"};
  fs::path file;
  void SetUp() override {
    setenv("QUELMORA_APPDATA", dir.path.c_str(), 1);
    file = dir.path / "Quelmora" / "deskcode.txt";
  }
  void Write(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

TEST_F(DeskCodeTest, PathIsUnderAppDataAndFolderIsPrivate) {
  EXPECT_EQ(qm::DeskCodePath(), file.string());
  struct stat st {};
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DeskCodeTest, FileFormsThatAreKeptOrReplaced) {
  struct Case {
    std::string content;
    std::string kept;  // empty = a new code replaces it
  } cases[] = {
      {"482915", "482915"},
      {"482915\r\n", "482915"},
      {" 48-29 15 ", "482915"},
      {"\t482-915\n", "482915"},
      {"48291", ""},
      {"4829150", ""},
      {"48a915", ""},
      {"482915" + std::string(57, ' ') + "9", "482915"},  // judged by its first 63 bytes
      {"48291" + std::string(58, ' ') + "5", ""},
      {std::string("482915\0" "777", 10), "482915"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Write(c.content);
    std::string code = qm::LoadDeskCode();
    if (!c.kept.empty()) {
      EXPECT_EQ(code, c.kept) << c.content;
      EXPECT_EQ(qmtest::ReadText(file), c.content) << "a valid file is not rewritten";
    } else {
      ASSERT_EQ(code.size(), 6u) << c.content;
      EXPECT_EQ(qmtest::ReadText(file), code) << c.content;
    }
  }
}

TEST_F(DeskCodeTest, NewCodeIsWrittenPrivatelyAndReplacesALinkWithoutFollowingIt) {
  fs::create_directories(file.parent_path());
  fs::path target = dir.path / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, file);
  std::string code = qm::LoadDeskCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(qmtest::ReadText(file), code);
  EXPECT_EQ(qmtest::ReadText(target), "keep me");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DeskCodeTest, RegenerateTwiceWritesTwiceAndCountsGenerations) {
  uint64_t g0 = qm::DeskCodeGeneration();
  std::string a = qm::RegenerateDeskCode();
  std::string b = qm::RegenerateDeskCode();
  EXPECT_EQ(qm::DeskCodeGeneration(), g0 + 2);
  EXPECT_EQ(qmtest::ReadText(file), b);
  EXPECT_EQ(qm::LoadDeskCode(), b);
  EXPECT_EQ(qm::DeskCodeGeneration(), g0 + 2) << "loading a valid file makes no code";
  (void)a;
}

// A session keeps the generation of the code it was admitted with: the two are read together, so a code replaced
// between them can never leave a session streaming under the old code with the new generation.
TEST_F(DeskCodeTest, CodeAndGenerationAreReadTogether) {
  std::map<uint64_t, std::string> made;
  std::string first = qm::LoadDeskCode();  // may make the first code
  made[qm::DeskCodeGeneration()] = first;
  std::atomic<bool> done{false};
  std::thread maker([&] {
    for (int i = 0; i < 400; ++i) {
      std::string code = qm::RegenerateDeskCode();
      made[qm::DeskCodeGeneration()] = code;  // the only maker, so the generation is this code's
    }
    done = true;
  });
  std::vector<std::pair<uint64_t, std::string>> seen;
  while (!done) {
    uint64_t generation = 0;
    std::string code = qm::LoadDeskCode(generation);
    seen.push_back({generation, code});
  }
  maker.join();
  // A code the old one replaced keeps its generation: the kept-sessions kind moves only the serial.
  uint64_t serial = qm::DeskCodeSerial(), generation = qm::DeskCodeGeneration();
  std::string kept = qm::ReplaceDeskCodeKeepingSessions();
  EXPECT_EQ(qm::DeskCodeGeneration(), generation);
  EXPECT_EQ(qm::DeskCodeSerial(), serial + 1);
  EXPECT_EQ(qm::LoadDeskCode(), kept);
  ASSERT_GT(seen.size(), 10u);
  int mismatched = 0;
  for (const auto& [g, code] : seen) {
    auto it = made.find(g);
    if (it == made.end() || it->second != code) ++mismatched;
  }
  EXPECT_EQ(mismatched, 0) << "of " << seen.size() << " reads";
}

TEST_F(DeskCodeTest, WithoutAppDataTheCodeIsStoredNowhere) {
  setenv("QUELMORA_APPDATA", (dir.path / "file-not-folder").c_str(), 1);
  std::ofstream(dir.path / "file-not-folder") << "x";
  std::string a = qm::LoadDeskCode();
  std::string b = qm::LoadDeskCode();
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(b.size(), 6u);
  EXPECT_NE(a, b) << "nothing was stored, so every load makes another code";
}

TEST(DeskCodeMaking, NeverWeakAndDigitsUniform) {
  qmtest::TempDir dir("desk-code-uniform");
  // The folder override names a plain file: no code can be stored, so each one is made without a disk write
  // (a failed write still hands out the code), and a sample large enough for a strict bound stays quick.
  const fs::path notAFolder = dir.path / "appdata";
  std::ofstream(notAFolder) << "x";
  setenv("QUELMORA_APPDATA", notAFolder.c_str(), 1);
  std::map<char, int> counts;
  const int kCodes = 100000;
  for (int i = 0; i < kCodes; ++i) {
    std::string code = qm::RegenerateDeskCode();
    ASSERT_EQ(code.size(), 6u);
    if (qm::IsWeakDeskCode(code)) ADD_FAILURE() << code;
    for (char c : code) counts[c]++;
  }
  EXPECT_FALSE(fs::exists(dir.path / "appdata" / "Quelmora"));
  // 600000 digits. Uniform digits give chi-square (9 degrees of freedom) above 65 with probability 1.4e-10, so the
  // check does not fail by chance. A byte-modulo bias (0..5 at 26/256, 6..9 at 25/256) adds about 220 to the
  // expected value of 9: it stays below 65 with a probability far under 1e-6.
  double chi = 0;
  const double e = kCodes * 6 / 10.0;
  for (char d = '0'; d <= '9'; ++d) chi += (counts[d] - e) * (counts[d] - e) / e;
  EXPECT_LT(chi, 65.0);
  unsetenv("QUELMORA_APPDATA");
}

TEST(DeskCodeMaking, WeakCodes) {
  int weak = 0;
  for (int n = 0; n < 1000000; ++n) {
    char buf[8];
    snprintf(buf, sizeof(buf), "%06d", n);
    if (qm::IsWeakDeskCode(buf)) ++weak;
  }
  EXPECT_EQ(weak, 20);
  EXPECT_TRUE(qm::IsWeakDeskCode("777777"));
  EXPECT_TRUE(qm::IsWeakDeskCode("234567"));
  EXPECT_TRUE(qm::IsWeakDeskCode("543210"));
  EXPECT_FALSE(qm::IsWeakDeskCode("789012")) << "runs do not wrap";
}

TEST(DeskCodeCompare, NormaliseAndMatch) {
  struct Case {
    const char* received;
    bool matches;
  } cases[] = {
      {"482915", true},  {" 482915 ", true}, {"48 29 15", true}, {"482-915", true}, {"\t4-8 2 9-1 5\r", true},
      {"48291", false},  {"4829150", false}, {"48.2915", false}, {"48a915", false}, {"", false},
      {"482916", false}, {"582915", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::DeskCodeMatches("482915", qm::NormalizeDeskCode(c.received)), c.matches) << c.received;
  }
  EXPECT_EQ(qm::NormalizeDeskCode(" ab-c d "), "ABCD");
  EXPECT_FALSE(qm::DeskCodeMatches("", ""));
}

TEST(DeskFirewall, RuleGoesThroughNftablesOnce) {
  qmtest::TempDir dir("desk-fw");
  fs::path script = dir.path / "nft";
  fs::path log = dir.path / "nft.log";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> " << log.string() << "\ncat >> " << log.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  qm::SetFirewallTarget({script.string(), ""});
  qm::AddDeskFirewallRule(19973);
  qm::AddDeskFirewallRule(19973);
  std::string text = qmtest::ReadText(log);
  EXPECT_NE(text.find("add rule inet quelmora input tcp dport 19973 accept comment \"QuelmoraDesk\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("accept comment"), text.rfind("accept comment")) << "asked once per process";
}

}  // namespace
