// The desktop channel's wire format: hello line and answers, version-1 and version-2 frame headers with the
// viewer's limits, keep-alives and the viewer's input messages. Every integer is little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desk/desk_constants.h"

namespace qm {

inline constexpr const char* kDeskMagicV2 = "QMDC2";
inline constexpr const char* kDeskMagicV1 = "QMDC1";
inline constexpr const char* kDeskAnswerOk = "OK\n";
inline constexpr const char* kDeskAnswerDeny = "DENY\n";

enum class DeskMsgType : uint8_t {
  MouseMove = 1,
  MouseButton = 2,
  Wheel = 3,
  Key = 4,
  Quality = 5,
  FullFrame = 6,
  Text = 7,
};

// Sends until every byte is gone; false as soon as one send fails or returns 0. Never raises SIGPIPE.
bool DeskSendAll(int socket, const void* bytes, size_t length);
// Receives until the buffer is full; false as soon as one receive fails or returns 0.
bool DeskRecvAll(int socket, void* buffer, size_t length);

// One hello line as the server reads it.
struct DeskHello {
  std::string magic;
  std::string code;  // as received, before normalisation
  int version = 0;   // 2, 1, or 0 for an unknown magic
};
// Splits a kept hello text (carriage returns dropped, no line feed) into magic and code.
DeskHello ParseDeskHello(const std::string& line);

// Reads the hello line one byte at a time: carriage returns dropped, a line feed ends it, and it is evaluated once
// 96 characters are kept. Waits at most until `deadlineMs` (monotonic milliseconds). False when a receive fails,
// the peer closes or the deadline passes before a line is complete.
bool ReadDeskHelloLine(int socket, uint64_t deadlineMs, std::string& line);

// Viewer side: sends "<magic> <code>\n" and reads the answer line. Exactly the answer is read (up to its line feed,
// at most 8 bytes), so frame bytes that follow "OK\n" stay in the socket for the frame reader.
bool SendDeskHello(const std::string& code, int socket, const char* magic, bool& replied);

// Frame headers. The all-zero header means "no usable desktop" in both versions.
struct DeskFrameV1Header {
  uint32_t length = 0, width = 0, height = 0;
};
struct DeskFrameV2Header {
  uint32_t width = 0, height = 0, count = 0;
};
struct DeskTileHeader {
  int32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t length = 0;
};
inline constexpr size_t kDeskFrameHeaderBytes = 12;
inline constexpr size_t kDeskTileHeaderBytes = 20;

void PutDeskFrameV1Header(const DeskFrameV1Header& h, uint8_t out[12]);
void PutDeskFrameV2Header(const DeskFrameV2Header& h, uint8_t out[12]);
void PutDeskTileHeader(const DeskTileHeader& h, uint8_t out[20]);
DeskFrameV1Header GetDeskFrameV1Header(const uint8_t in[12]);
DeskFrameV2Header GetDeskFrameV2Header(const uint8_t in[12]);
DeskTileHeader GetDeskTileHeader(const uint8_t in[20]);

// What a received header means for the viewer, after the limits are checked.
enum class DeskHeaderKind { Breach, NoDesktop, Picture, KeepAlive };
DeskHeaderKind CheckDeskFrameV1Header(const DeskFrameV1Header& h);
DeskHeaderKind CheckDeskFrameV2Header(const DeskFrameV2Header& h);
// A tile header is within the limits when its JPEG length is 1..8 MiB; where it lies is the decoder's to clip.
bool CheckDeskTileHeader(const DeskTileHeader& t);

// Input messages as the viewer writes them.
void AppendDeskMouseMove(std::vector<uint8_t>& out, uint16_t x, uint16_t y);
void AppendDeskMouseButton(std::vector<uint8_t>& out, uint8_t button, bool down);
void AppendDeskWheel(std::vector<uint8_t>& out, int16_t delta);
void AppendDeskKey(std::vector<uint8_t>& out, uint16_t virtualKey, bool down);
void AppendDeskQuality(std::vector<uint8_t>& out, uint8_t preset);
void AppendDeskFullFrame(std::vector<uint8_t>& out);
void AppendDeskText(std::vector<uint8_t>& out, const std::u16string& units);
// The pointer inside the shown picture as the 0..65535 fraction of the message: clamped to 0..1, truncated.
uint16_t DeskPointerCoordinate(double position, double extent);

}  // namespace qm
