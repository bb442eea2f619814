// Parser and writer of JsonValue: accepted and refused texts, the depth limit, escapes, numbers, key order.
#include "engine/json/json_value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

using qm::JsonKind;
using qm::JsonValue;
using qm::ParseJson;

namespace {

// Nest(2, "1") gives [[1]]. Depth counts from 0 at the outermost value, so inner sits at the given
// depth.
std::string Nest(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// A refused text is recorded as a failure but does not end the test; the result is then whatever v
// holds.
std::string RoundTrip(const std::string& text) {
  JsonValue v;
  EXPECT_TRUE(ParseJson(text, v)) << text;
  return v.Dump();
}

}  // namespace

TEST(JsonParse, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Numbers go through strtod, which is why forms outside the JSON grammar such as 007, .5, 0x1A
  // and inf pass. Any kind of value may stand at the top, but only white space may follow it, and
  // a byte order mark is skipped without counting as content.
  const Case cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"\xEF\xBB\xBF", false},
      {"\xEF\xBB\xBF{}", true},
      {"42", true},
      {"\"x\"", true},
      {"true", true},
      {"null", true},
      {"007", true},
      {"+1", true},
      {".5", true},
      {"0x1A", true},
      {"inf", true},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{ }", true},
      {"[ ]", true},
      {"1 2", false},
      {"1 \r\n ", true},
      {"truex", false},
      {"\f1", true},  // strtod skips its own white space, form feed included
      {"[\f]", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"\"unterminated", false},
      {"[1 2]", false},
      {"\"a\\", false},
      {"-", false},
  };
  for (const Case& c : cases) {
    JsonValue v;
    EXPECT_EQ(ParseJson(c.text, v), c.ok) << "text: " << c.text;
  }
}

TEST(JsonParse, DepthLimitCountsValues) {
  JsonValue v;
  EXPECT_TRUE(ParseJson(Nest(65, ""), v));   // innermost empty array at depth 64
  EXPECT_TRUE(ParseJson(Nest(64, "1"), v));  // number at depth 64
  EXPECT_FALSE(ParseJson(Nest(65, "1"), v));
  EXPECT_FALSE(ParseJson(Nest(66, ""), v));
  // An object takes up a level like an array: the object is at depth 0, the 63 arrays at 1 to 63
  // and the number at 64, the last depth allowed. One more array pushes the number to 65.
  EXPECT_TRUE(ParseJson("{\"a\":" + Nest(63, "1") + "}", v));
  EXPECT_FALSE(ParseJson("{\"a\":" + Nest(64, "1") + "}", v));
  EXPECT_FALSE(ParseJson(Nest(100000, ""), v));  // deep input fails without exhausting the stack
}

TEST(JsonParse, StringEscapes) {
  struct Case {
    std::string text;
    // A std::string keeps an expected zero byte, where a char pointer would end before it.
    std::string bytes;
  };
  const Case cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u0041")", "A"},
      {R"("\u4e2d")", "\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},  // halves stay apart, six bytes
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\x")", "x"},
      {R"("\"\/\\\b\f\n\r\t")", "\"/\\\b\f\n\r\t"},
      {"\"\\u12\"", "12"},  // fewer than four bytes after \u in the whole text: "\u" dropped
      {"\"\\uzz12\"", std::string(1, '\0')},  // four bytes consumed whatever they were
      {"\"\x01\xFF\"", "\x01\xFF"},
  };
  for (const Case& c : cases) {
    JsonValue v;
    ASSERT_TRUE(ParseJson(c.text, v)) << c.text;
    EXPECT_EQ(v.kind, JsonKind::String);
    EXPECT_EQ(v.text, c.bytes) << c.text;
  }
}

TEST(JsonParse, DuplicateKeysAndOrder) {
  JsonValue v;
  ASSERT_TRUE(ParseJson(R"({"b":1,"a":2,"a":3})", v));
  // The later "a" overwrites the earlier one, so three pairs in the text leave two members.
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_EQ(v.Dump(), R"({"a":3,"b":1})");
  // Unsigned byte order, shorter key first on a common prefix.
  JsonValue o;
  // 0xC3 is above every ASCII letter only as an unsigned byte; compared as signed char it would be
  // negative and sort first.
  o.SetNumber("\xC3\xA9", 1);
  o.SetNumber("ab", 2);
  o.SetNumber("a", 3);
  o.SetNumber("B", 4);
  EXPECT_EQ(o.Dump(), "{\"B\":4,\"a\":3,\"ab\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole numbers that fit in int64 are written as integers, everything else with six decimals.
  // That puts -2^63 on the integer side and 2^63, one past the largest int64, on the other; -0.0
  // loses its sign.
  const Case cases[] = {
      {3, "3"},
      {2.5, "2.500000"},
      {1e18, "1000000000000000000"},
      {1e20, "100000000000000000000.000000"},
      {-0.0, "0"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9223372036854775808.000000"},
      {1e40, std::string("10000000000000000303786028427003666890752.000000").substr(0, 39)},
      {-1.25, "-1.250000"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonValue(c.value).Dump(), c.text) << c.value;
  // The C library decides whether a NaN is printed with a sign, so both spellings pass.
  std::string nan = JsonValue(std::nan("")).Dump();
  EXPECT_TRUE(nan == "nan" || nan == "-nan") << nan;
}

TEST(JsonWrite, EscapesAndRoundTrips) {
  // The literal is split because \x takes every hex digit that follows: "\x01b" would be the
  // single byte 0x1B.
  EXPECT_EQ(JsonValue(std::string("a\x01" "b")).Dump(), "\"a\\u0001b\"");
  EXPECT_EQ(qm::JsonEscape("\b\f/\x7F\t\n\r\"\\"), "\\u0008\\u000c/\x7F\\t\\n\\r\\\"\\\\");
  EXPECT_EQ(JsonValue("中文").Dump(), "\"中文\"");
  EXPECT_EQ(RoundTrip(R"( { "z" : [ 1 , 2.0 , "\b\/" ] , "a" : { } , "m" : null } )"),
            R"({"a":{},"m":null,"z":[1,2,"\u0008/"]})");
  EXPECT_EQ(RoundTrip("[true,false,-3,0.1]"), "[true,false,-3,0.100000]");
}

// A missing member, an index past the end or a value of the wrong kind yields the caller's default
// or a null value, so chained reads need no checks in between.
TEST(JsonValueAccess, ReadersNeverFail) {
  JsonValue v;
  ASSERT_TRUE(ParseJson(R"({"arr":[1,"two",{"x":7}],"s":"text","n":12.9,"neg":-12.9,"big":1e30,"b":true})", v));
  EXPECT_EQ(v.Get("arr").At(2).GetInt("x"), 7);
  EXPECT_EQ(v.Get("arr").At(9).GetInt("x", -4), -4);
  EXPECT_EQ(v.Get("arr").Get("x").kind, JsonKind::Null);  // Get on an Array
  EXPECT_EQ(v.At(0).kind, JsonKind::Null);                // At on an Object
  EXPECT_EQ(v.GetInt("s", 5), 5);                         // GetInt on a String member
  EXPECT_EQ(v.Get("s").Size(), 0u);
  // Fractions are cut off towards zero: 12.9 gives 12 and -12.9 gives -12, where rounding down
  // would give -13.
  EXPECT_EQ(v.GetInt("n"), 12);
  EXPECT_EQ(v.GetInt("neg"), -12);
  // A number outside the target range gives the smallest integer, even when it is large and
  // positive.
  EXPECT_EQ(v.GetInt("big"), INT32_MIN);
  EXPECT_EQ(v.Get("big").AsInt64(), INT64_MIN);
  EXPECT_EQ(v.Get("n").AsInt64(), 12);
  EXPECT_TRUE(v.GetBool("b"));
  EXPECT_FALSE(v.GetBool("s"));
  EXPECT_EQ(v.GetString("n", "dflt"), "dflt");
  EXPECT_EQ(v.GetString("s"), "text");
  EXPECT_TRUE(v.Has("arr"));
  // Has looks for member names only, so an array's first element is not found as "0".
  EXPECT_FALSE(v.Get("arr").Has("0"));
  // NaN is still a number, so the default of 3 is not used.
  EXPECT_EQ(JsonValue(std::nan("")).AsInt(3), INT32_MIN);
}

TEST(JsonValueAccess, WritersCopiesAndMoves) {
  JsonValue arr = JsonValue::MakeArray();
  arr.Push(JsonValue(1));
  arr.SetString("k", "v");  // an Array becomes an Object; its items are no longer written
  EXPECT_EQ(arr.Dump(), R"({"k":"v"})");

  JsonValue o;
  // The cast picks the overload for a char pointer; null is stored as an empty string.
  o.SetString("s", static_cast<const char*>(nullptr));
  // Widened before the shift, because 1 << 40 does not fit in an int.
  o.SetNumber("big", static_cast<int64_t>(1) << 40);
  o.SetBool("t", true);
  EXPECT_EQ(o.Dump(), R"({"big":1099511627776,"s":"","t":true})");

  // Copies are independent: changing the member in copy must leave o as it was.
  JsonValue copy = o;
  copy.SetBool("t", false);
  EXPECT_TRUE(o.GetBool("t"));

  JsonValue moved = std::move(copy);
  EXPECT_EQ(copy.Size(), 0u);
  EXPECT_EQ(copy.kind, JsonKind::Object);  // kind stays, contents are taken over
  EXPECT_FALSE(moved.GetBool("t"));

  // Assigning a child to its parent keeps the child's contents.
  JsonValue tree;
  ASSERT_TRUE(ParseJson(R"({"inner":{"x":[1,2]}})", tree));
  tree = tree.Get("inner");
  EXPECT_EQ(tree.Dump(), R"({"x":[1,2]})");
  // The value being moved is owned by the members of the object it is assigned to, so releasing
  // those first would destroy it.
  tree = std::move(tree.members["x"]);
  EXPECT_EQ(tree.Dump(), "[1,2]");
  // Setting a member from the object itself.
  JsonValue self;
  self.SetNumber("a", 1);
  // The argument is the object being changed. Its state before the insertion is what gets stored,
  // so the nested copy has "a" but no "copy" of its own.
  self.Set("copy", self);
  EXPECT_EQ(self.Dump(), R"({"a":1,"copy":{"a":1}})");
}

TEST(JsonLocale, NumbersIgnoreDecimalComma) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // A later setlocale call may overwrite the string behind the returned pointer, so the name is
  // copied now.
  std::string saved = old ? old : "C";
  // This locale writes 2.5 as 2,5, and strtod and printf follow it: used as they are, they would
  // stop reading at the dot and print 2,500000. A failed call leaves the locale unchanged, so
  // skipping here needs no restore.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed (scripts/setup makes it)";
  JsonValue v;
  EXPECT_TRUE(ParseJson("[2.5,1e3]", v));
  EXPECT_EQ(v.At(0).number, 2.5);
  EXPECT_EQ(v.Dump(), "[2.500000,1000]");
  // A comma-aware strtod would take the whole text as one number; here it must be 2 followed by
  // stray text.
  EXPECT_FALSE(ParseJson("2,5", v));
  // The locale belongs to the whole process. The checks above are non-fatal so that this line is
  // reached after a failure too.
  std::setlocale(LC_ALL, saved.c_str());
}
