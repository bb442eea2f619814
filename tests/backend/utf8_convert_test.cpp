// The text conversions at the console's borders and the minimal escaper of hand-built requests.
#include <gtest/gtest.h>

#include "backend/service_backend.h"
#include "backend/utf8_convert.h"

// Conversions between UTF-8 strings and QString are checked in both directions from one table,
// then with malformed input, and the JSON escaper is checked against exact output.
TEST(Utf8ConvertTest, RoundTripsAndEdges) {
  struct Case {
    std::string utf8;
    QString text;
  };
  // The explicit length 3 in the last row keeps the NUL byte, so both directions must go by length
  // and not stop at a terminator.
  const Case cases[] = {
      {"", QString()},
      {"Quelmora", QStringLiteral("Quelmora")},
      {"加入失败", QString(QChar(0x52A0)) + QChar(0x5165) + QChar(0x5931) + QChar(0x8D25)},
      {"\xF0\x9F\x98\x80", QString::fromUcs4(U"\U0001F600")},
      {std::string("a\0b", 3), QString(QChar('a')) + QChar(0) + QChar('b')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToCString(c.utf8), c.text);
    EXPECT_EQ(CStringToUtf8String(c.text), c.utf8);
  }
  EXPECT_TRUE(Utf8ToCString(std::string()).isEmpty());
  EXPECT_TRUE(CStringToUtf8String(QString()).empty());
  // Bytes that are not UTF-8 and a lone surrogate become the replacement character.
  EXPECT_EQ(Utf8ToCString("a\xFF" "b"), QString(QChar('a')) + QChar(0xFFFD) + QChar('b'));
  EXPECT_EQ(CStringToUtf8String(QString(QChar(0xD800))), "\xEF\xBF\xBD");
  // D800 is followed by another high surrogate, so it stands alone: 3 replacement bytes, the
  // intact pair's 4, then 3 for the trailing DC00.
  EXPECT_EQ(CStringToUtf8String(QString(QChar(0xD800)) + QString::fromUcs4(U"\U0001F600") + QChar(0xDC00)),
            "\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(JsonEscapeMinimalTest, EscapesOnlyBackslashAndQuote) {
  // In the fourth row two characters become four; escaping quotes first and backslashes afterwards
  // would double the added backslash too.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"(C:\Temp\done.flag)", R"(C:\\Temp\\done.flag)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(\")", R"(\\\")"},
      {"tab\tnew\nline/é", "tab\tnew\nline/é"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonEscapeMinimal(in), out) << in;
}
