// Presets, black test, hashing, tile merging, JPEG coding (TurboJPEG) and area-average scaling.
#include "desk/desk_image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "desk/desk_constants.h"

namespace qm {

DeskQuality DeskQualityPreset(int preset) {
  if (preset == 0) return {960, 45, 140};
  if (preset == 2) return {1920, 82, 70};
  return {1280, 60, 90};
}

const char* DeskQualityName(int preset) {
  if (preset == 0) return "流畅";
  if (preset == 2) return "高清";
  return "标准";
}

void DeskScaledSize(int vw, int vh, int limit, int& width, int& height) {
  width = vw;
  height = vh;
  if (limit < vw && limit > 0) {
    width = limit;
    height = static_cast<int>(static_cast<double>(vh) * limit / vw);
    if (height < 1) height = 1;
  }
}

bool IsFrameBlack(const uint32_t* pixels, int width, int height) {
  if (!pixels || width <= 0 || height <= 0) return true;
  int stepY = height <= 24 ? 1 : height / 24;
  int stepX = width <= 24 ? 1 : width / 24;
  for (int y = 0; y < height; y += stepY) {
    const uint32_t* row = pixels + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; x += stepX) {
      if (row[x] & 0x00FFFFFFu) return false;
    }
  }
  return true;
}

std::vector<uint64_t> HashTileGrid(const uint32_t* pixels, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  const int across = (width + kDeskTileSize - 1) / kDeskTileSize;
  const int down = (height + kDeskTileSize - 1) / kDeskTileSize;
  std::vector<uint64_t> grid(static_cast<size_t>(across) * down, kDeskHashBasis);
  // Row by row over the picture keeps the reads sequential; each tile's hash still sees its own pixels row by row,
  // left to right, as hashing tile by tile would.
  for (int y = 0; y < height; ++y) {
    const uint32_t* row = pixels + static_cast<size_t>(y) * width;
    uint64_t* tiles = grid.data() + static_cast<size_t>(y / kDeskTileSize) * across;
    for (int c = 0; c < across; ++c) {
      int x0 = c * kDeskTileSize;
      int x1 = std::min(x0 + kDeskTileSize, width);
      uint64_t h = tiles[c];
      for (int x = x0; x < x1; ++x) {
        h ^= row[x];
        h *= kDeskHashPrime;
      }
      tiles[c] = h;
    }
  }
  return grid;
}

uint64_t HashFrameSample(const uint32_t* pixels, int width, int height) {
  uint64_t h = kDeskHashBasis;
  if (!pixels || width <= 0 || height <= 0) return h;
  for (int y = 0; y < height; y += kDeskTileSize) {
    const uint32_t* row = pixels + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; x += kDeskTileSize) {
      h ^= row[x];
      h *= kDeskHashPrime;
    }
  }
  return h;
}

uint64_t MixCursorIntoHash(uint64_t hash, int cursorX, int cursorY) {
  uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(cursorX) & 0xFFFFu) << 16) |
               (static_cast<uint32_t>(cursorY) & 0xFFFFu);
  return hash ^ (v * kDeskHashPrime);
}

std::vector<DeskTileRect> MergeChangedTiles(const std::vector<uint64_t>& previous, const std::vector<uint64_t>& current,
                                            int tilesAcross, int tilesDown, int width, int height) {
  std::vector<DeskTileRect> rects;
  if (previous.size() != current.size() || previous.empty()) return rects;
  if (tilesAcross <= 0 || tilesDown <= 0 || static_cast<size_t>(tilesAcross) * tilesDown != current.size()) {
    return rects;
  }
  std::vector<uint8_t> covered(current.size(), 0);
  auto index = [&](int r, int c) { return static_cast<size_t>(r) * tilesAcross + c; };
  auto open = [&](int r, int c) { return !covered[index(r, c)] && previous[index(r, c)] != current[index(r, c)]; };
  for (int r = 0; r < tilesDown; ++r) {
    for (int c = 0; c < tilesAcross; ++c) {
      if (!open(r, c)) continue;
      int c1 = c;
      while (c1 + 1 < tilesAcross && open(r, c1 + 1)) ++c1;
      int r1 = r;
      while (r1 + 1 < tilesDown) {
        bool all = true;
        for (int cc = c; cc <= c1 && all; ++cc) all = open(r1 + 1, cc);
        if (!all) break;
        ++r1;
      }
      for (int rr = r; rr <= r1; ++rr) {
        for (int cc = c; cc <= c1; ++cc) covered[index(rr, cc)] = 1;
      }
      DeskTileRect rect;
      rect.x = kDeskTileSize * c;
      rect.y = kDeskTileSize * r;
      rect.width = std::min(kDeskTileSize * (c1 + 1), width) - rect.x;
      rect.height = std::min(kDeskTileSize * (r1 + 1), height) - rect.y;
      if (rect.width > 0 && rect.height > 0) rects.push_back(rect);
    }
  }
  return rects;
}

DeskJpegCodec::DeskJpegCodec() {}

DeskJpegCodec::~DeskJpegCodec() {
  if (encoder_) tjDestroy(static_cast<tjhandle>(encoder_));
  if (decoder_) tjDestroy(static_cast<tjhandle>(decoder_));
}

bool DeskJpegCodec::DeskEncodeJpeg(const uint32_t* pixels, int width, int stride, int height, int quality,
                                   std::vector<uint8_t>& out) {
  out.clear();
  if (!pixels || width <= 0 || height <= 0 || stride < width) return false;
  if (!encoder_) encoder_ = tjInitCompress();
  if (!encoder_) return false;
  quality = std::clamp(quality, 1, 100);
  unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return false;
  if (scratch_.size() < bound) scratch_.resize(bound);
  unsigned char* buf = scratch_.data();
  unsigned long size = bound;
  if (tjCompress2(static_cast<tjhandle>(encoder_), reinterpret_cast<const unsigned char*>(pixels), width,
                  stride * 4, height, TJPF_BGRX, &buf, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    tjDestroy(static_cast<tjhandle>(encoder_));
    encoder_ = nullptr;
    return false;
  }
  if (size == 0) return false;
  out.assign(buf, buf + size);
  return true;
}

bool DeskJpegCodec::DeskEncodeRect(const DeskPicture& picture, const DeskTileRect& rect, int quality,
                                   std::vector<uint8_t>& out) {
  out.clear();
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() < static_cast<size_t>(picture.width) * picture.height) {
    return false;
  }
  int64_t x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  if (x < 0) { w += x; x = 0; }
  if (y < 0) { h += y; y = 0; }
  if (x + w > picture.width) w = picture.width - x;
  if (y + h > picture.height) h = picture.height - y;
  if (w <= 0 || h <= 0) return false;
  const uint32_t* start = picture.pixels.data() + static_cast<size_t>(y) * picture.width + x;
  return DeskEncodeJpeg(start, static_cast<int>(w), picture.width, static_cast<int>(h), quality, out);
}

// A handle that failed half-way may keep its error state; the next call starts with a fresh one.
void DeskJpegCodec::ResetDecoder() {
  if (decoder_) tjDestroy(static_cast<tjhandle>(decoder_));
  decoder_ = nullptr;
}

bool DeskJpegCodec::DeskDecodeJpeg(uint8_t* canvas, size_t canvasBytes, int canvasWidth, int canvasHeight,
                                   const DeskTileRect& tile, const uint8_t* jpeg, size_t jpegBytes) {
  if (!canvas || canvasWidth <= 0 || canvasHeight <= 0 || !jpeg || jpegBytes == 0) return false;
  if (canvasBytes < static_cast<size_t>(canvasWidth) * canvasHeight * 4) return false;
  if (tile.x < 0 || tile.y < 0 || tile.x >= canvasWidth || tile.y >= canvasHeight) return false;
  if (jpegBytes > kDeskMaxJpegBytes) return false;
  if (!decoder_) decoder_ = tjInitDecompress();
  if (!decoder_) return false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(static_cast<tjhandle>(decoder_), jpeg, static_cast<unsigned long>(jpegBytes), &w, &h,
                          &subsamp, &colorspace) != 0) {
    ResetDecoder();
    return false;
  }
  // A tile never reaches outside its picture, so a claimed size beyond the canvas is refused before the pixel
  // buffer is made.
  if (w < 1 || h < 1 || w > canvasWidth || h > canvasHeight) {
    ResetDecoder();
    return false;
  }
  size_t need = static_cast<size_t>(w) * h * 4;
  if (scratch_.size() < need) scratch_.resize(need);
  if (tjDecompress2(static_cast<tjhandle>(decoder_), jpeg, static_cast<unsigned long>(jpegBytes), scratch_.data(), w,
                    w * 4, h, TJPF_BGRA, TJFLAG_FASTDCT) != 0) {
    ResetDecoder();
    return false;
  }
  int cw = std::min(tile.width, w);
  int ch = std::min(tile.height, h);
  int cols = std::min(canvasWidth - tile.x, cw);
  int rows = std::min(canvasHeight - tile.y, ch);
  if (cols < 1 || rows < 1) return false;
  for (int r = 0; r < rows; ++r) {
    std::memcpy(canvas + (static_cast<size_t>(tile.y + r) * canvasWidth + tile.x) * 4,
                scratch_.data() + static_cast<size_t>(r) * w * 4, static_cast<size_t>(cols) * 4);
  }
  return true;
}

namespace {

// For each output position the source cells it covers and their weights (summing to 4096).
struct Taps {
  std::vector<int> first, count;
  std::vector<int> index;
  std::vector<uint32_t> weight;
};

Taps MakeTaps(int src, int dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  double ratio = static_cast<double>(src) / dst;
  for (int o = 0; o < dst; ++o) {
    double a = o * ratio, b = (o + 1) * ratio;
    int i0 = static_cast<int>(a);
    int i1 = std::min(src - 1, static_cast<int>(b - 1e-9));
    if (i1 < i0) i1 = i0;
    t.first[o] = static_cast<int>(t.index.size());
    uint32_t sum = 0;
    for (int i = i0; i <= i1; ++i) {
      double cover = std::min(b, i + 1.0) - std::max(a, static_cast<double>(i));
      if (ratio <= 1.0) cover = 1.0;  // enlarging: take the nearest cell
      uint32_t w = static_cast<uint32_t>(cover / std::max(ratio, 1.0) * 4096.0 + 0.5);
      t.index.push_back(i);
      t.weight.push_back(w);
      sum += w;
    }
    // Rounding may leave the weights a little off 4096; the largest takes the difference.
    int n = static_cast<int>(t.index.size()) - t.first[o];
    t.count[o] = n;
    if (sum != 4096 && n > 0) {
      int big = t.first[o];
      for (int k = t.first[o]; k < t.first[o] + n; ++k) {
        if (t.weight[k] > t.weight[big]) big = k;
      }
      t.weight[big] = t.weight[big] + 4096 - sum;
    }
  }
  return t;
}

}  // namespace

void DeskScalePicture(const uint32_t* src, int srcWidth, int srcHeight, int srcStride, DeskPicture& out, int width,
                      int height) {
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0), 0);
  if (!src || srcWidth <= 0 || srcHeight <= 0 || width <= 0 || height <= 0) return;
  if (width == srcWidth && height == srcHeight) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(out.pixels.data() + static_cast<size_t>(y) * width, src + static_cast<size_t>(y) * srcStride,
                  static_cast<size_t>(width) * 4);
    }
    return;
  }
  Taps tx = MakeTaps(srcWidth, width);
  Taps ty = MakeTaps(srcHeight, height);
  // Horizontal pass into 12-bit channels (value x 16), then the vertical pass back to 8 bits.
  std::vector<uint16_t> mid(static_cast<size_t>(width) * srcHeight * 3);
  for (int y = 0; y < srcHeight; ++y) {
    const uint32_t* row = src + static_cast<size_t>(y) * srcStride;
    uint16_t* m = mid.data() + static_cast<size_t>(y) * width * 3;
    for (int o = 0; o < width; ++o) {
      // The three channels in 21-bit lanes of one word: 255 x 4096 summed over the taps stays below 2^21.
      uint64_t sum = 0;
      for (int k = tx.first[o], e = k + tx.count[o]; k < e; ++k) {
        uint32_t p = row[tx.index[k]];
        uint64_t lanes = (p & 0xFFu) | static_cast<uint64_t>(p & 0xFF00u) << 13 | static_cast<uint64_t>(p & 0xFF0000u) << 26;
        sum += lanes * tx.weight[k];
      }
      uint32_t b = static_cast<uint32_t>(sum & 0x1FFFFF), g = static_cast<uint32_t>((sum >> 21) & 0x1FFFFF);
      uint32_t r = static_cast<uint32_t>(sum >> 42);
      m[o * 3] = static_cast<uint16_t>((b + 128) >> 8);
      m[o * 3 + 1] = static_cast<uint16_t>((g + 128) >> 8);
      m[o * 3 + 2] = static_cast<uint16_t>((r + 128) >> 8);
    }
  }
  std::vector<uint32_t> acc(static_cast<size_t>(width) * 3);
  for (int o = 0; o < height; ++o) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int k = ty.first[o], e = k + ty.count[o]; k < e; ++k) {
      const uint16_t* m = mid.data() + static_cast<size_t>(ty.index[k]) * width * 3;
      uint32_t w = ty.weight[k];
      for (int i = 0; i < width * 3; ++i) acc[i] += m[i] * w;
    }
    uint32_t* dst = out.pixels.data() + static_cast<size_t>(o) * width;
    for (int x = 0; x < width; ++x) {
      uint32_t b = std::min<uint32_t>((acc[x * 3] + (1u << 15)) >> 16, 255);
      uint32_t g = std::min<uint32_t>((acc[x * 3 + 1] + (1u << 15)) >> 16, 255);
      uint32_t r = std::min<uint32_t>((acc[x * 3 + 2] + (1u << 15)) >> 16, 255);
      dst[x] = b | g << 8 | r << 16;
    }
  }
}

}  // namespace qm
