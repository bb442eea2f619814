// Viewer bytes at the desktop server (input messages split over receives, hello lines) and server bytes at a
// viewer (frame headers and tile JPEGs): nothing may crash, read out of bounds or grow without limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desk/desk_image.h"
#include "desk/desk_input.h"
#include "desk/desk_protocol.h"

namespace {

struct CountingInjector : qm::DeskInputInjector {
  size_t calls = 0;
  void MouseMove(uint16_t, uint16_t) override { ++calls; }
  void MouseButton(int, bool) override { ++calls; }
  void Wheel(int16_t) override { ++calls; }
  void Key(uint16_t, bool, bool) override { ++calls; }
  void TextUnit(char16_t) override { ++calls; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  data++;
  size--;
  if (mode == 0) {
    // Input in receives of 1..64 bytes, as a session takes them.
    CountingInjector injector;
    qm::DeskQuality quality = qm::DeskQualityPreset(1);
    bool full = false;
    qm::DeskHeldInput held;
    std::vector<uint8_t> pending;
    size_t pos = 0;
    while (pos < size) {
      size_t chunk = 1 + data[pos] % 64;
      chunk = std::min(chunk, size - pos);
      pending.insert(pending.end(), data + pos, data + pos + chunk);
      pos += chunk;
      if (qm::ApplyDeskInput(pending, quality, full, injector, held) != qm::DeskInputResult::Ok) break;
      if (pending.size() > qm::kDeskInputMaxPending) __builtin_trap();
    }
    qm::ReleaseDeskHeldInput(injector, held);
    if (!held.keys.empty() || !held.buttons.empty()) __builtin_trap();
  } else if (mode == 1) {
    // A tile as a viewer receives it: header, then JPEG bytes, decoded into a small canvas.
    if (size < qm::kDeskTileHeaderBytes) return 0;
    qm::DeskTileHeader t = qm::GetDeskTileHeader(data);
    std::vector<uint8_t> canvas(256 * 256 * 4);
    qm::DeskJpegCodec codec;
    codec.DeskDecodeJpeg(canvas.data(), canvas.size(), 256, 256, {t.x, t.y, t.width, t.height},
                         data + qm::kDeskTileHeaderBytes, size - qm::kDeskTileHeaderBytes);
    qm::CheckDeskTileHeader(t);
  } else {
    std::string line(reinterpret_cast<const char*>(data), std::min<size_t>(size, qm::kDeskHelloMaxChars));
    qm::ParseDeskHello(line);
    if (size >= 12) {
      qm::CheckDeskFrameV1Header(qm::GetDeskFrameV1Header(data));
      qm::CheckDeskFrameV2Header(qm::GetDeskFrameV2Header(data));
    }
  }
  return 0;
}
