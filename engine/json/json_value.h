// The one JSON value type of the system, its parser and its compact writer.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm {

enum class JsonKind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// Keys compare as unsigned bytes, the shorter first on a common prefix; std::string's compare does exactly this
// through char_traits<char>, whose compare is memcmp-based (unsigned).
struct JsonKeyLess {
  bool operator()(const std::string& a, const std::string& b) const { return a.compare(b) < 0; }
};

// Not a tagged union: every member exists at once and only those matching `kind` are meaningful.
class JsonValue {
 public:
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue, JsonKeyLess> members;

  JsonValue() = default;
  JsonValue(bool b);
  JsonValue(int64_t n);
  JsonValue(int n);
  JsonValue(double n);
  JsonValue(const char* s);
  JsonValue(std::string s);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue MakeObject();
  static JsonValue MakeArray();

  bool IsObject() const { return kind == JsonKind::Object; }
  bool IsArray() const { return kind == JsonKind::Array; }
  bool AsBool(bool def = false) const;
  int32_t AsInt(int32_t def = 0) const;
  int64_t AsInt64(int64_t def = 0) const;
  std::string AsString() const;
  size_t Size() const;
  const JsonValue& At(uint64_t index) const;
  bool Has(const std::string& key) const;
  const JsonValue& Get(const std::string& key) const;
  std::string GetString(const std::string& key, const std::string& def = std::string()) const;
  bool GetBool(const std::string& key) const;
  int32_t GetInt(const std::string& key, int32_t def = 0) const;

  void Set(const std::string& key, const JsonValue& value);
  void SetString(const std::string& key, const std::string& value);
  void SetString(const std::string& key, const char* value);
  void SetNumber(const std::string& key, int32_t value);
  void SetNumber(const std::string& key, int64_t value);
  void SetBool(const std::string& key, bool value);
  void Push(const JsonValue& value);

  void Serialize(std::string& out) const;
  std::string Dump() const;
};

bool ParseJson(const std::string& text, JsonValue& out);
std::string JsonEscape(const std::string& text);

}  // namespace qm
