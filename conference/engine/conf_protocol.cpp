// Conference wire format: field writers and readers, payload builders and parsers, text conversions.
#include "conference/engine/conf_protocol.h"

#include <cstdio>
#include <cstring>

#include "conference/engine/conf_constants.h"
#include "platform/clock.h"

namespace qmconf {

// Writes and reads the fields of conference payloads byte by byte, low byte first, so the layout
// does not depend on the machine. Builders append fields to a byte vector; the payload parsers
// check the length before they read, because the Get functions check nothing themselves. One
// strict UTF-8 decoder serves the UTF-16 conversion, the sanitizer and the name cleaner: it only
// reports a bad sequence, and replacing it is left to the callers.
void PutU8(Bytes& out, uint8_t v) { out.push_back(v); }
void PutU16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutU64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would reach
// the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t GetU64(const uint8_t* p) { return uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32); }

Bytes BuildChatPayload(uint8_t senderId, const std::string& name, uint32_t timeSeconds, const std::string& text) {
  // The name's length field has 16 bits, so the name is cut to 65535 bytes. The text needs no
  // length: it runs to the payload's end.
  std::string n = CutUtf8(name, 0xFFFF);
  Bytes out;
  out.reserve(7 + n.size() + text.size());
  PutU8(out, senderId);
  PutU16(out, uint16_t(n.size()));
  out.insert(out.end(), n.begin(), n.end());
  PutU32(out, timeSeconds);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

bool ParseChatPayload(const uint8_t* p, size_t n, ChatFields& out) {
  if (n <= 6) return false;
  // The first test made these two bytes readable. With a 3-byte name the time lies at offset 6 and
  // the text at 10, so a payload of exactly 10 bytes passes the next test but is refused at the
  // end for its empty text, with the other fields already filled.
  size_t k = GetU16(p + 1);
  if (n < 7 + k) return false;
  out.senderId = p[0];
  out.name.assign(reinterpret_cast<const char*>(p + 3), k);
  out.time = GetU32(p + 3 + k);
  out.text.assign(reinterpret_cast<const char*>(p + 7 + k), n - 7 - k);
  return !out.text.empty();
}

Bytes BuildFileBeginPayload(uint8_t senderId, uint32_t fileId, uint64_t size, const std::string& name) {
  std::u16string u = Utf8ToUtf16(name);
  // 32767 units are 65534 bytes, the largest even count the 16-bit length can hold.
  if (u.size() > 0x7FFF) u.resize(0x7FFF);
  Bytes out;
  PutU8(out, senderId);
  PutU32(out, fileId);
  PutU64(out, size);
  PutU16(out, uint16_t(u.size() * 2));
  for (char16_t c : u) PutU16(out, uint16_t(c));
  return out;
}

bool ParseFileBeginPayload(const uint8_t* p, size_t n, FileBeginFields& out) {
  if (n <= 14) return false;
  size_t m = GetU16(p + 13);
  if (n < 15 + m) return false;
  out.senderId = p[0];
  out.fileId = GetU32(p + 1);
  out.size = GetU64(p + 5);
  std::u16string u;
  // Takes whole UTF-16 units only: with an odd m the last byte is ignored.
  for (size_t k = 0; k < m / 2; ++k) u.push_back(char16_t(GetU16(p + 15 + 2 * k)));
  out.name = Utf16ToUtf8(u);
  return true;
}

Bytes BuildFileDataPayload(uint8_t senderId, uint32_t fileId, uint32_t index, const uint8_t* data, size_t n) {
  Bytes out;
  out.reserve(9 + n);
  PutU8(out, senderId);
  PutU32(out, fileId);
  PutU32(out, index);
  if (n) out.insert(out.end(), data, data + n);
  return out;
}

// Relies on names without tabs or line breaks, as CleanDisplayName makes them; otherwise the
// fields would shift for the reader. A 2-byte head and a 13-byte tail leave 511 - 15 = 496 bytes
// for the name.
std::string BuildMemberListText(const std::vector<ConfMemberInfo>& members) {
  std::string text;
  for (const auto& m : members) {
    std::string head = std::to_string(m.id) + "\t";
    std::string tail = "\t" + m.ip + "\n";
    // A name too long for the 512-byte line is cut rather than the line lost or split.
    size_t room = kMemberListLineBytes > head.size() + tail.size() ? kMemberListLineBytes - head.size() - tail.size()
                                                                   : 0;
    text += head + CutUtf8(m.name, room) + tail;
  }
  return text;
}

std::vector<ConfMemberInfo> ParseMemberListText(const uint8_t* p, size_t n) {
  std::vector<ConfMemberInfo> out;
  std::string all(reinterpret_cast<const char*>(p), n);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    size_t t1 = line.find('\t');
    if (line.empty() || t1 == std::string::npos) continue;
    ConfMemberInfo info;
    info.id = std::atoi(line.substr(0, t1).c_str());
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) {
      info.name = line.substr(t1 + 1);
    } else {
      info.name = line.substr(t1 + 1, t2 - t1 - 1);
      info.ip = line.substr(t2 + 1);
    }
    // No host flag travels in the text; id 0 stands for the host, as member ids start at 1.
    info.isHost = info.id == 0;
    out.push_back(std::move(info));
  }
  return out;
}

namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
size_t DecodeUtf8(const std::string& s, size_t i, char32_t& cp) {
  unsigned char c = s[i];
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 AF yields 0x2F, below
  // 0x80, and is refused as overlong, so each code point has one accepted spelling.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(s, i, cp);
    // Only one byte is skipped, so decoding resumes at the very next one and a valid character
    // after a bad byte survives.
    if (!len) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair D83D
      // DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// The text can grow: one bad byte becomes the three bytes of U+FFFD, so a byte limit must be
// applied after this call, not before.
std::string SanitizeUtf8(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = DecodeUtf8(s, i, cp);
    if (!len) {
      AppendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

std::string CutUtf8(const std::string& s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[end] is the first byte dropped; while it is a continuation byte, the cut would split a
  // character. Cutting "a€" (4 bytes) to 3 steps back from 3 to 1 and keeps "a".
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string CleanDisplayName(const std::string& s) {
  std::string valid = SanitizeUtf8(s);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    char32_t cp;
    // len cannot be 0 here because the text was sanitized first; on raw input this loop could stop
    // advancing.
    size_t len = DecodeUtf8(valid, i, cp);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029)
      out.push_back(' ');
    else
      out.append(valid, i, len);
    i += len;
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

uint32_t NowSeconds() { return uint32_t(platform::WallClockMs() / 1000); }
// Wraps to 0 after 2^32 ms, about 49.7 days, so a later value can be smaller than an earlier one.
uint32_t TickCount32() { return uint32_t(platform::MonotonicNs() / 1000000); }
uint64_t MonotonicMs() { return platform::MonotonicNs() / 1000000; }

}  // namespace qmconf
