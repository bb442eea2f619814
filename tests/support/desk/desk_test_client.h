// A viewer for tests, written from the wire format: connects from a chosen loopback address, says hello and reads
// version-2 or version-1 frames into a canvas, remembering each frame's tiles.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "desk/desk_image.h"
#include "desk/desk_protocol.h"

namespace qmtest {

struct DeskTestFrame {
  qm::DeskHeaderKind kind = qm::DeskHeaderKind::Breach;
  uint32_t width = 0, height = 0;
  std::vector<qm::DeskTileRect> tiles;
  size_t bytes = 0;  // on the wire, header included
};

class DeskTestClient {
 public:
  ~DeskTestClient();
  // Connects to 127.0.0.1:port from `source` (a 127.x address); false when the connection fails.
  bool Connect(int port, const std::string& source = "127.0.0.1", int timeoutMs = 4000);
  // Sends the hello and reads the answer line; true for "OK".
  bool Hello(const std::string& magic, const std::string& code);
  // Raw bytes to the server.
  bool Send(const std::vector<uint8_t>& bytes);
  bool SendText(const std::string& text);
  // Reads one frame of the version in use; false on a breach, a closed connection or a time-out.
  bool ReadFrame(DeskTestFrame& frame, int timeoutMs = 5000);
  // True when the server closed the connection (or reset it) within the time, having sent nothing more.
  bool ClosedWithoutBytes(int timeoutMs);
  // Reads whatever arrives within the time (until the server closes).
  std::string ReadAll(int timeoutMs);
  void Close();

  int version = 2;
  std::vector<uint8_t> canvas;  // BGRA of the current picture
  uint32_t canvasWidth = 0, canvasHeight = 0;
  int fd = -1;

 private:
  bool RecvExact(void* buf, size_t n, int timeoutMs);
  qm::DeskJpegCodec codec_;
};

// Peak signal-to-noise ratio over the colour channels of two pictures of one size (BGRX/BGRA bytes).
double DeskPsnr(const uint8_t* a, const uint8_t* b, size_t pixels);

}  // namespace qmtest
