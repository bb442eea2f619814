// The switches table: substring tests on a lower-cased copy, values to the end of the text, the exclusive first
// three, and the desktop test's three parts.
#include "console/app/start_switches.h"

#include <gtest/gtest.h>
#include <utility>

namespace {

// One row is filled by position: the command text, then the value each parsed field must have.
// Many neighbouring fields are bool, so a field added or moved here shifts the values in the rows
// without a compile error; change struct and rows together.
struct SwitchCase {
  const char* args;
  bool install, start, await;
  uint32_t pid;
  bool shot;
  const char* shotBase;
  bool desk, deskComplete;
  const char* peer;
  const char* code;
  const char* base;
  bool portable, elevated, minimized;
};

// Rank among the first three switches is fixed and does not follow their order in the text:
// "--START-SERVICE --Install-Service --await=12" sets install alone and leaves the pid at 0. The
// other switches combine freely, so "--await=4242 --minimized" sets both. As matching is by
// substring, "--my-minimal-profile" counts as minimized through its "-min".
TEST(StartSwitchesTest, Table) {
  const SwitchCase cases[] = {
      {"", false, false, false, 0, false, "", false, false, "", "", "", false, false, false},
      {"--install-service", true, false, false, 0, false, "", false, false, "", "", "", false, false, false},
      {"--START-SERVICE --Install-Service --await=12", true, false, false, 0, false, "", false, false, "", "", "",
       false, false, false},
      {"--start-service --await=12", false, true, false, 0, false, "", false, false, "", "", "", false, false,
       false},
      // The number ends at the first character that is not a digit.
      {"--await=4242 --minimized", false, false, true, 4242, false, "", false, false, "", "", "", false, false,
       true},
      {"--await=", false, false, true, 0, false, "", false, false, "", "", "", false, false, false},
      {"--await=x12", false, false, true, 0, false, "", false, false, "", "", "", false, false, false},
      {"--await=99999999999", false, false, true, 0xFFFFFFFFu, false, "", false, false, "", "", "", false, false,
       false},
      {"/MIN", false, false, false, 0, false, "", false, false, "", "", "", false, false, true},
      {"--my-minimal-profile", false, false, false, 0, false, "", false, false, "", "", "", false, false, true},
      {"--portable --ELEVATED", false, false, false, 0, false, "", false, false, "", "", "", true, true, false},
      // A value keeps its case and runs to the end of the text, trimmed.
      {"--shot=  /tmp/Shots/Main Page  ", false, false, false, 0, true, "/tmp/Shots/Main Page", false, false, "",
       "", "", false, false, false},
      {"--SHOT=", false, false, false, 0, true, "", false, false, "", "", "", false, false, false},
      {"--desk= 10.1.2.3 , 123456 , /tmp/Desk,with,commas", false, false, false, 0, false, "", true, true,
       "10.1.2.3", "123456", "/tmp/Desk,with,commas", false, false, false},
      {"--desk=10.1.2.3,123456", false, false, false, 0, false, "", true, false, "10.1.2.3", "123456", "", false,
       false, false},
      {"--desk=10.1.2.3", false, false, false, 0, false, "", true, false, "10.1.2.3", "", "", false, false, false},
      {"--desk=10.1.2.3,,base", false, false, false, 0, false, "", true, false, "10.1.2.3", "", "base", false, false,
       false},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.args);
    const StartSwitches s = ParseStartSwitches(QString::fromUtf8(c.args));
    // The text is kept exactly as given, capitals and outer blanks included, although the switches
    // are found without regard to case.
    EXPECT_EQ(s.arguments, QString::fromUtf8(c.args));
    EXPECT_EQ(s.installService, c.install);
    EXPECT_EQ(s.startService, c.start);
    EXPECT_EQ(s.await, c.await);
    // A pid of 0 covers both a missing switch and one without leading digits, as in "--await=x12";
    // the await flag tells them apart. A number too big for 32 bits stops at 0xFFFFFFFF instead of
    // wrapping round to some other pid.
    EXPECT_EQ(s.awaitPid, c.pid);
    EXPECT_EQ(s.shot, c.shot);
    EXPECT_EQ(s.shotBase, QString::fromUtf8(c.shotBase));
    EXPECT_EQ(s.desk, c.desk);
    EXPECT_EQ(s.DeskComplete(), c.deskComplete);
    EXPECT_EQ(s.deskPeer, QString::fromUtf8(c.peer));
    EXPECT_EQ(s.deskCode, QString::fromUtf8(c.code));
    EXPECT_EQ(s.deskBase, QString::fromUtf8(c.base));
    // The bare presence of either switch makes a test mode, even "--shot=" without a base or an
    // incomplete "--desk=".
    EXPECT_EQ(s.TestMode(), c.shot || c.desk);
    EXPECT_EQ(s.portable, c.portable);
    EXPECT_EQ(s.elevated, c.elevated);
    EXPECT_EQ(s.minimized, c.minimized);
  }
}

// The desktop code never reaches a log: the field the parser takes as the code is blanked, everything else kept.
TEST(StartSwitchesTest, ArgumentsForLogHideTheDeskCode) {
  // Each pair is the command text and its logged form. Blanks around the code and the capitals of
  // the switch survive the masking, and an empty code gets no asterisks, so the log still shows
  // that it was missing.
  const std::pair<const char*, const char*> cases[] = {
      {"--portable", "--portable"},
      {"--desk=10.1.2.3,123456,/tmp/base", "--desk=10.1.2.3,******,/tmp/base"},
      {"--DESK= 10.1.2.3 , 654321 , /tmp/Desk,with,commas", "--DESK= 10.1.2.3 , ****** , /tmp/Desk,with,commas"},
      {"--minimized --desk=10.1.2.3,123456", "--minimized --desk=10.1.2.3,******"},
      {"--desk=10.1.2.3", "--desk=10.1.2.3"},
      {"--desk=10.1.2.3,,base", "--desk=10.1.2.3,,base"},
  };
  for (const auto& [args, logged] : cases) {
    SCOPED_TRACE(args);
    // These rows go in as one text and come back without quotes even where they hold blanks;
    // quoting is checked through ParseStartArguments below.
    EXPECT_EQ(ParseStartSwitches(QString::fromUtf8(args)).ArgumentsForLog(), QString::fromUtf8(logged));
  }
}

// Each argument of the start line stands alone: quoted when it holds more than plain characters, with what could
// end the line, start another or hide text written as escapes. The desktop code is masked across arguments.
TEST(StartSwitchesTest, ArgumentsForLogQuoteEachArgument) {
  const struct {
    QStringList arguments;
    const char* logged;
  } cases[] = {
      {{"--portable", "--minimized"}, "--portable --minimized"},
      {{"--shot=/tmp/a b"}, "\"--shot=/tmp/a b\""},
      {{"--portable;", "id>/tmp/x"}, "\"--portable;\" \"id>/tmp/x\""},
      {{"a\r\n[2026-01-01 00:00:00] forged", "t\tab"}, "\"a\\r\\n[2026-01-01 00:00:00] forged\" \"t\\tab\""},
      {{QString::fromUtf8("x\x1b[2Jy\x7f")}, "\"x\\x1b[2Jy\\x7f\""},
      {{QString::fromUtf8("\xe2\x80\xae" "gnp.exe"), QString::fromUtf8("a\xe2\x80\xa8" "b")},
       "\"\\u202egnp.exe\" \"a\\u2028b\""},
      {{QString::fromUtf8("--desk=\xe6\xa1\x8c\xe9\x9d\xa2")}, "\"--desk=\xe6\xa1\x8c\xe9\x9d\xa2\""},
      {{"say \"hi\" \\"}, "\"say \\\"hi\\\" \\\\\""},
      {{""}, "\"\""},
      {{"--desk=10.1.2.3,", "123456", ",/tmp/b"}, "--desk=10.1.2.3, ****** ,/tmp/b"},
      {{"--desk=10.1.2.3,12 34,/tmp/b c"}, "\"--desk=10.1.2.3,******,/tmp/b c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(ParseStartArguments(c.arguments).ArgumentsForLog(), QString::fromUtf8(c.logged));
  }
  // Writable arrays stand in for main's argv, since a string literal does not convert to char*.
  // The closing nullptr is not counted in the 3.
  char a0[] = "quelmora", a1[] = "--shot=/tmp/a b", a2[] = "--portable";
  char* argv[] = {a0, a1, a2, nullptr};
  // The program name is dropped and "--shot=/tmp/a b" stays one element despite its blank.
  EXPECT_EQ(ArgumentList(3, argv), (QStringList{"--shot=/tmp/a b", "--portable"}));
  // Joining loses the borders between arguments, which is why the log is built from the list and
  // not from this text.
  EXPECT_EQ(ParseStartArguments(ArgumentList(3, argv)).arguments, QStringLiteral("--shot=/tmp/a b --portable"));
}

TEST(StartSwitchesTest, ArgumentTextJoinsWithBlanks) {
  char a0[] = "quelmora", a1[] = "--shot=/tmp/a b", a2[] = "--portable";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(ArgumentText(3, argv), QStringLiteral("--shot=/tmp/a b --portable"));
  // With the program name alone the text is empty; QString() compares equal to any empty string,
  // null or not.
  EXPECT_EQ(ArgumentText(1, argv), QString());
}

}  // namespace
