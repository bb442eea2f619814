// JsonValue: accessors, the in-place parser and the compact writer, all independent of the process locale.
#include "engine/json/json_value.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace qm {
namespace {

// The C locale, made once: number text must not follow a desktop locale with a decimal comma.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Get and At return references, so a miss needs an object that outlives the call. This static Null
// lives until the process ends, and since its kind matches no typed accessor, a chain such as
// Get("a").AsInt(7) gives 7 when "a" is absent.
const JsonValue& NullForAt() {
  static const JsonValue value;
  return value;
}

const JsonValue& NullForGet() {
  static const JsonValue value;
  return value;
}

// snprintf under the C locale: uselocale switches only this thread, and is put back at once.
int FormatC(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int FormatC(char* buf, size_t size, const char* fmt, ...) {
  // uselocale hands back the thread's former locale, which has to be restored before returning, or
  // later formatting on this thread would stay in the C locale.
  locale_t old = uselocale(CLocale());
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  uselocale(old);
  return n;
}

// Recursive descent over a private copy of the text. `pos_` is the one cursor and the parse
// methods advance it; `ok_` starts true and, once false, is never set back, so a failure deep in
// the tree reaches Run without being passed through return values. One instance parses one text.
class JsonParser {
 public:
  explicit JsonParser(std::string text) : text_(std::move(text)) {}

  // Success needs the whole text used up. For "1 2" the cursor stops at 2 while the size is 3, so
  // the result is false although a value was read. `out` may hold a partial tree after a failure.
  bool Run(JsonValue& out) {
    ParseValue(out, 0);
    SkipWhitespace();
    return ok_ && pos_ == text_.size();
  }

 private:
  void SkipWhitespace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // ParseValue calls this for the closing bracket and ignores the result, because a mismatch is
  // already recorded in `ok_`.
  bool Expect(char c) {
    SkipWhitespace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    ok_ = false;
    return false;
  }

  // `pos_` never passes the end of the text, so the subtraction cannot wrap. Only a prefix is
  // compared: "truex" matches "true", and the leftover "x" then fails at the enclosing bracket or
  // at Run's end check.
  bool Remains(const char* literal) const {
    size_t n = std::strlen(literal);
    return text_.size() - pos_ >= n && text_.compare(pos_, n, literal) == 0;
  }

  void ParseValue(JsonValue& out, int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 65 nested
    // arrays still parse if the innermost is empty, while an element inside that one would have
    // depth 65 and fails.
    if (depth > 64) {
      ok_ = false;
      return;
    }
    SkipWhitespace();
    if (pos_ >= text_.size()) {
      ok_ = false;
      return;
    }
    char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      out = JsonValue::MakeObject();
      SkipWhitespace();
      // The empty object is settled before the loop, so inside the loop a key is mandatory. That
      // is why {"a":1,} fails: after the comma ParseString finds '}' instead of a quote.
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return;
      }
      for (;;) {
        std::string key;
        if (!ParseString(key)) return;
        SkipWhitespace();
        if (pos_ >= text_.size() || text_[pos_] != ':') {
          ok_ = false;
          return;
        }
        ++pos_;
        JsonValue value;
        ParseValue(value, depth + 1);
        if (!ok_) return;
        // A repeated key overwrites the earlier value: {"a":1,"a":2} ends with 2. The member is
        // stored only after its value has parsed.
        out.members[key] = std::move(value);
        SkipWhitespace();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        break;
      }
      Expect('}');
    } else if (c == '[') {
      ++pos_;
      out = JsonValue::MakeArray();
      SkipWhitespace();
      // As with objects, only a bracket right after the opening one makes an empty array; in [1,]
      // the loop asks for another value and fails on ']'.
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return;
      }
      for (;;) {
        JsonValue value;
        ParseValue(value, depth + 1);
        if (!ok_) return;
        out.items.push_back(std::move(value));
        SkipWhitespace();
        if (pos_ < text_.size() && text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        break;
      }
      Expect(']');
    } else if (c == '"') {
      std::string s;
      // On failure `out` keeps its former content and `ok_` is already false.
      if (ParseString(s)) out = JsonValue(std::move(s));
    } else if (Remains("true")) {
      pos_ += 4;
      out = JsonValue(true);
    } else if (Remains("false")) {
      pos_ += 5;
      out = JsonValue(false);
    } else if (Remains("null")) {
      pos_ += 4;
      out = JsonValue();
    } else {
      // The text is one std::string, so it is NUL-terminated and strtod cannot read past its end.
      const char* start = text_.c_str() + pos_;
      char* end = nullptr;
      double d = strtod_l(start, &end, CLocale());
      // This is the last branch, so any byte that starts no other value ends up here; when strtod
      // takes nothing, it was not a number.
      if (end == start) {
        ok_ = false;
        return;
      }
      pos_ += static_cast<size_t>(end - start);
      out = JsonValue(d);
    }
  }

  // Three bytes are enough because the caller masks the value to 16 bits. 0xE9 gives C3 A9, and
  // 0x20AC gives E2 82 AC: 2 from the top four bits, 02 from the middle six and 2C from the low
  // six.
  static void AppendUtf8(std::string& s, unsigned long cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads a quoted string, for keys as well as values, and appends to `out`, so callers pass an
  // empty one. Bytes other than a quote or backslash are copied as they are, which lets UTF-8
  // through. Reaching the end without a closing quote is a failure.
  bool ParseString(std::string& out) {
    SkipWhitespace();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      ok_ = false;
      return false;
    }
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // An escape is consumed as a pair, so the quote in \" does not end the string. A backslash
      // that is the very last byte has no partner; it is copied as it is and the string then fails
      // as unterminated.
      if (c == '\\' && pos_ + 1 < text_.size()) {
        char e = text_[pos_ + 1];
        if (e == 'u') {
          // The check above guarantees at least two bytes from `pos_`, so this unsigned
          // subtraction cannot wrap.
          if (text_.size() - (pos_ + 2) >= 4) {
            char hex[5];
            std::memcpy(hex, text_.data() + pos_ + 2, 4);
            hex[4] = '\0';
            unsigned long cp = std::strtoul(hex, nullptr, 16);
            // strtoul accepts a sign and white space before the digits; the value still fits 16 bits only when
            // it came from four hex digits, so clamp anything else to what four bytes can name.
            cp &= 0xFFFF;
            AppendUtf8(out, cp);
            pos_ += 6;
          } else {
            pos_ += 2;  // "\u" is dropped; the bytes after it read as ordinary bytes
          }
          continue;
        }
        switch (e) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: out += e; break;  // \" \/ \\ and any other byte stand for themselves
        }
        pos_ += 2;
        continue;
      }
      out += c;
      ++pos_;
    }
    ok_ = false;
    return false;
  }

  std::string text_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Whole numbers are written without a decimal point and the others with six decimals: 3.0 becomes
// 3, 2.5 becomes 2.500000.
void SerializeNumber(double d, std::string& out) {
  char buf[40];
  // Truncation to int64 is only defined inside its range; outside (and for NaN) the six-decimal form applies.
  bool integral = false;
  long long ll = 0;
  // The bounds differ on purpose: -2^63 fits into int64, while 2^63 is exact as a double but one
  // too large for it.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    ll = static_cast<long long>(d);
    integral = static_cast<double>(ll) == d;
  }
  if (integral) {
    FormatC(buf, sizeof buf, "%lld", ll);
  } else {
    FormatC(buf, sizeof buf, "%.6f", d);
  }
  out += buf;
}

}  // namespace

JsonValue::JsonValue(bool b) : kind(JsonKind::Bool), boolean(b) {}
// Numbers are held as double, so integers beyond 2^53 may be rounded: 9007199254740993 is kept as
// 9007199254740992.
JsonValue::JsonValue(int64_t n) : kind(JsonKind::Number), number(static_cast<double>(n)) {}
JsonValue::JsonValue(int n) : kind(JsonKind::Number), number(static_cast<double>(n)) {}
JsonValue::JsonValue(double n) : kind(JsonKind::Number), number(n) {}
// Without this overload a string literal would convert to bool and become true. A null pointer
// gives an empty String, not Null.
JsonValue::JsonValue(const char* s) : kind(JsonKind::String), text(s ? s : "") {}
JsonValue::JsonValue(std::string s) : kind(JsonKind::String), text(std::move(s)) {}

JsonValue::JsonValue(const JsonValue& other)
    : kind(other.kind),
      boolean(other.boolean),
      number(other.number),
      text(other.text),
      items(other.items),
      members(other.members) {}

// noexcept lets a growing vector move its elements instead of deep-copying each subtree. The
// source keeps its kind but is emptied explicitly, because a moved-from string has unspecified
// content.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind(other.kind),
      boolean(other.boolean),
      number(other.number),
      text(std::move(other.text)),
      items(std::move(other.items)),
      members(std::move(other.members)) {
  other.text.clear();
  other.items.clear();
  other.members.clear();
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this == &other) return *this;
  // Copy first: `other` may live inside this value's own tree.
  JsonValue copy(other);
  *this = std::move(copy);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  kind = other.kind;
  boolean = other.boolean;
  number = other.number;
  // Take over through temporaries: `other` may be a child of this value.
  std::string t = std::move(other.text);
  std::vector<JsonValue> i = std::move(other.items);
  std::map<std::string, JsonValue, JsonKeyLess> m = std::move(other.members);
  other.text.clear();
  other.items.clear();
  other.members.clear();
  // `other` must not be touched from here on: in v = std::move(v.items[0]) replacing `items`
  // destroys the old children, `other` among them.
  text = std::move(t);
  items = std::move(i);
  members = std::move(m);
  return *this;
}

JsonValue::~JsonValue() = default;

JsonValue JsonValue::MakeObject() {
  JsonValue v;
  v.kind = JsonKind::Object;
  return v;
}

JsonValue JsonValue::MakeArray() {
  JsonValue v;
  v.kind = JsonKind::Array;
  return v;
}

bool JsonValue::AsBool(bool def) const { return kind == JsonKind::Bool ? boolean : def; }

// Fractions are cut towards zero, so 2.9 gives 2. `def` is for other kinds only; a number out of
// range gives INT32_MIN, and so does NaN, because the negated test catches a comparison that is
// false.
int32_t JsonValue::AsInt(int32_t def) const {
  if (kind != JsonKind::Number) return def;
  if (!(number > -2147483649.0 && number < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(number);
}

int64_t JsonValue::AsInt64(int64_t def) const {
  if (kind != JsonKind::Number) return def;
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(number);
}

std::string JsonValue::AsString() const { return kind == JsonKind::String ? text : std::string(); }

size_t JsonValue::Size() const {
  if (kind == JsonKind::Array) return items.size();
  if (kind == JsonKind::Object) return members.size();
  return 0;
}

const JsonValue& JsonValue::At(uint64_t index) const {
  if (kind == JsonKind::Array && index < items.size()) return items[index];
  return NullForAt();
}

// Tells a stored null from a missing key, which Get answers alike.
bool JsonValue::Has(const std::string& key) const {
  return kind == JsonKind::Object && members.find(key) != members.end();
}

const JsonValue& JsonValue::Get(const std::string& key) const {
  if (kind == JsonKind::Object) {
    auto it = members.find(key);
    if (it != members.end()) return it->second;
  }
  return NullForGet();
}

// There is no conversion between kinds: a member holding the number 5 yields `def`, not "5".
std::string JsonValue::GetString(const std::string& key, const std::string& def) const {
  const JsonValue& v = Get(key);
  return v.kind == JsonKind::String ? v.text : def;
}

bool JsonValue::GetBool(const std::string& key) const {
  const JsonValue& v = Get(key);
  return v.kind == JsonKind::Bool ? v.boolean : false;
}

int32_t JsonValue::GetInt(const std::string& key, int32_t def) const { return Get(key).AsInt(def); }

void JsonValue::Set(const std::string& key, const JsonValue& value) {
  JsonValue copy(value);  // the value may be a member of this object
  // Turns any value into an object, so a fresh Null needs no MakeObject first. Former items or
  // text stay in memory but are ignored while the kind is Object.
  kind = JsonKind::Object;
  members[key] = std::move(copy);
}

void JsonValue::SetString(const std::string& key, const std::string& value) { Set(key, JsonValue(value)); }
void JsonValue::SetString(const std::string& key, const char* value) { Set(key, JsonValue(value)); }
void JsonValue::SetNumber(const std::string& key, int32_t value) { Set(key, JsonValue(value)); }
void JsonValue::SetNumber(const std::string& key, int64_t value) { Set(key, JsonValue(value)); }
void JsonValue::SetBool(const std::string& key, bool value) { Set(key, JsonValue(value)); }

void JsonValue::Push(const JsonValue& value) {
  // Copied before the kind changes and before `items` can reallocate, so an element of this array,
  // or the value itself, may be pushed.
  JsonValue copy(value);
  kind = JsonKind::Array;
  items.push_back(std::move(copy));
}

// Appends to `out`, so the whole tree is written into one buffer by recursion. Members come out in
// key order, not in insertion order.
void JsonValue::Serialize(std::string& out) const {
  switch (kind) {
    case JsonKind::Null:
      out += "null";
      break;
    case JsonKind::Bool:
      out += boolean ? "true" : "false";
      break;
    case JsonKind::Number:
      SerializeNumber(number, out);
      break;
    case JsonKind::String:
      out += '"';
      out += JsonEscape(text);
      out += '"';
      break;
    case JsonKind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : items) {
        if (!first) out += ',';
        first = false;
        item.Serialize(out);
      }
      out += ']';
      break;
    }
    case JsonKind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += JsonEscape(key);
        out += "\":";
        value.Serialize(out);
      }
      out += '}';
      break;
    }
  }
}

std::string JsonValue::Dump() const {
  std::string out;
  out.reserve(256);
  Serialize(out);
  return out;
}

bool ParseJson(const std::string& text, JsonValue& out) {
  std::string body;
  // The parser does not count a UTF-8 byte order mark as white space, so it is cut off first. A
  // text of nothing but the mark leaves an empty body and fails.
  if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF) {
    body = text.substr(3);
  } else {
    body = text;
  }
  JsonParser parser(std::move(body));
  JsonValue value;
  bool ok = parser.Run(value);
  // `out` is replaced on failure too, with whatever had been parsed by then, so callers have to
  // check the result.
  out = std::move(value);
  return ok;
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below; as unsigned they are copied through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace qm
