// The conference wire format: frame types, little-endian fields, the chat payload, the member list and the
// text conversions at the wire's borders (names in UTF-16LE).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmconf {

enum class ConfMsgType : uint8_t {
  Video = 1,
  Audio = 2,
  Picture = 3,
  FileBegin = 4,
  FileData = 5,
  MemberList = 6,
  End = 7,
  Chat = 8,
};

using Bytes = std::vector<uint8_t>;

void PutU8(Bytes& out, uint8_t v);
void PutU16(Bytes& out, uint16_t v);
void PutU32(Bytes& out, uint32_t v);
void PutU64(Bytes& out, uint64_t v);
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

// One participant of a member list (also the host's own snapshot).
struct ConfMemberInfo {
  int32_t id = 0;
  std::string name;
  std::string ip;
  bool isHost = false;
};

// The Chat payload: u8 sender, u16 name length, name, u32 time, text. Texts are UTF-8 already.
Bytes BuildChatPayload(uint8_t senderId, const std::string& name, uint32_t timeSeconds, const std::string& text);

struct ChatFields {
  uint8_t senderId = 0;
  std::string name;
  uint32_t time = 0;
  std::string text;
};
// False when the payload is below the minimum (more than 6 bytes and at least 7 + k) or the text is empty.
bool ParseChatPayload(const uint8_t* p, size_t n, ChatFields& out);

struct FileBeginFields {
  uint8_t senderId = 0;
  uint32_t fileId = 0;
  uint64_t size = 0;
  std::string name;  // UTF-8, converted from the UTF-16LE of the wire
};
// FileBegin: u8 sender, u32 file id, u64 size, u16 m, m bytes of UTF-16LE name.
Bytes BuildFileBeginPayload(uint8_t senderId, uint32_t fileId, uint64_t size, const std::string& name);
// False when the payload is 14 bytes or less or shorter than 15 + m.
bool ParseFileBeginPayload(const uint8_t* p, size_t n, FileBeginFields& out);
// FileData: u8 sender, u32 file id, u32 chunk index, bytes.
Bytes BuildFileDataPayload(uint8_t senderId, uint32_t fileId, uint32_t index, const uint8_t* data, size_t n);

// The MemberList text: "%d\t%s\t%s\n" per participant, every line cut to fit 512 bytes.
std::string BuildMemberListText(const std::vector<ConfMemberInfo>& members);
// Lines without a tab are skipped; the name ends at the second tab or the line's end.
std::vector<ConfMemberInfo> ParseMemberListText(const uint8_t* p, size_t n);

// UTF-8 <-> UTF-16LE bytes; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);
// A valid UTF-8 text of the input with invalid sequences replaced by U+FFFD.
std::string SanitizeUtf8(const std::string& s);
// Cuts s to at most maxBytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t maxBytes);
// A display name fit for the tab-separated member list: tabs, line breaks and other control characters become
// spaces; invalid UTF-8 is replaced; white space at both ends is stripped.
std::string CleanDisplayName(const std::string& s);

// Seconds since 1970-01-01 UTC.
uint32_t NowSeconds();
// The 32-bit millisecond tick count (monotonic) that names a file transfer.
uint32_t TickCount32();
// Monotonic milliseconds.
uint64_t MonotonicMs();

}  // namespace qmconf
