// Pictures of the desktop channel: quality presets, the black test, the two change detectors, merging of changed
// tiles, JPEG coding of a picture or one rectangle, decoding a tile into a canvas, and scaling.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm {

struct DeskQuality {
  int32_t width = 1280;  // largest capture width
  int32_t jpegQuality = 60;
  int32_t intervalMs = 90;  // least time between two capture attempts
};
// Preset 0 smooth, 1 standard, 2 high definition; any other number is standard.
DeskQuality DeskQualityPreset(int preset);
// The names shown for presets 0..2.
const char* DeskQualityName(int preset);

struct DeskTileRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DeskTileRect&) const = default;
};

// One picture: 32-bit pixels as they lie in memory, blue in the lowest byte and a fourth byte without colour.
struct DeskPicture {
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;
};

inline constexpr uint64_t kDeskHashBasis = 0x14650FB0739D0383ull;
inline constexpr uint64_t kDeskHashPrime = 0x100000001B3ull;

// The size a desktop of vw x vh is captured at under a width limit (a narrower desktop keeps its size).
void DeskScaledSize(int vw, int vh, int limit, int& width, int& height);

bool IsFrameBlack(const uint32_t* pixels, int width, int height);
std::vector<uint64_t> HashTileGrid(const uint32_t* pixels, int width, int height);
uint64_t HashFrameSample(const uint32_t* pixels, int width, int height);
// The version-1 hash with the cursor's screen position mixed in.
uint64_t MixCursorIntoHash(uint64_t hash, int cursorX, int cursorY);
std::vector<DeskTileRect> MergeChangedTiles(const std::vector<uint64_t>& previous, const std::vector<uint64_t>& current,
                                            int tilesAcross, int tilesDown, int width, int height);

// Baseline 4:2:0 JPEG with Huffman tables made per picture. Not thread-safe per object; one per session.
class DeskJpegCodec {
 public:
  DeskJpegCodec();
  ~DeskJpegCodec();
  DeskJpegCodec(const DeskJpegCodec&) = delete;
  DeskJpegCodec& operator=(const DeskJpegCodec&) = delete;

  bool DeskEncodeJpeg(const uint32_t* pixels, int width, int stride, int height, int quality,
                      std::vector<uint8_t>& out);
  // Clips the rectangle to the picture and codes that part; false when nothing is left or coding fails.
  bool DeskEncodeRect(const DeskPicture& picture, const DeskTileRect& rect, int quality, std::vector<uint8_t>& out);
  // Viewer side: decodes a tile into the canvas (width x height x 4 bytes, same pixel layout) at the tile's place,
  // cut to the tile's size and the canvas. The JPEG's claimed size is checked before anything is allocated.
  bool DeskDecodeJpeg(uint8_t* canvas, size_t canvasBytes, int canvasWidth, int canvasHeight,
                      const DeskTileRect& tile, const uint8_t* jpeg, size_t jpegBytes);

 private:
  void ResetDecoder();
  unsigned char* encodeBuffer_ = nullptr;  // malloc'd, as libjpeg's memory destination wants
  unsigned long encodeBufferSize_ = 0;
  void* decoder_ = nullptr;
  std::vector<uint8_t> scratch_;
};

// Area-averaging downscale (halftone-like) of a source picture into width x height; the source stride in pixels.
void DeskScalePicture(const uint32_t* src, int srcWidth, int srcHeight, int srcStride, DeskPicture& out, int width,
                      int height);

// The same scaler, keeping its plan for one geometry, and able to redo one rectangle of a picture it made: the
// rectangle's pixels come out exactly as in the whole picture.
class DeskScaler {
 public:
  DeskScaler();
  ~DeskScaler();
  DeskScaler(const DeskScaler&) = delete;
  DeskScaler& operator=(const DeskScaler&) = delete;

  void Scale(const uint32_t* src, int srcWidth, int srcHeight, int srcStride, DeskPicture& out, int width, int height);
  // `out` already holds a picture of its size; only the rectangle is written.
  void ScaleRect(const uint32_t* src, int srcWidth, int srcHeight, int srcStride, DeskPicture& out,
                 const DeskTileRect& rect);
  // The source columns [x0, x1) and rows [y0, y1) that the rectangle of the width x height picture is made from.
  void SourceSpan(int srcWidth, int srcHeight, int width, int height, const DeskTileRect& rect, int& x0, int& x1,
                  int& y0, int& y1);

 private:
  struct Plan;
  void Prepare(int srcWidth, int srcHeight, int width, int height);
  std::unique_ptr<Plan> plan_;
  std::vector<uint16_t> mid_;
  std::vector<uint32_t> acc_;
};

// Hashes again the tiles marked in `changed` (one flag per tile of HashTileGrid) and keeps the rest of the grid;
// with flags or a grid of another size the whole grid is made afresh.
void RehashTiles(const uint32_t* pixels, int width, int height, const std::vector<uint8_t>& changed,
                 std::vector<uint64_t>& grid);

}  // namespace qm
