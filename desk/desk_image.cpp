// Presets, black test, hashing, tile merging, JPEG coding (libjpeg, decoding with TurboJPEG) and area-average
// scaling.
#include "desk/desk_image.h"

#include <setjmp.h>

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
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
  std::free(encodeBuffer_);
  if (decoder_) tjDestroy(static_cast<tjhandle>(decoder_));
}

namespace {

// libjpeg reports errors through a jump back to the call; no object with a destructor lives between the two.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf back;
};

void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->back, 1); }
void JpegSilent(j_common_ptr, int) {}

// The standard luminance table (ITU T.81, K.1), row by row.
constexpr unsigned kStandardLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// One step for every AC coefficient of every component, the standard luminance table's average step at this
// quality (its usual scaling), and half of it for DC. Spread evenly, the same average costs fewer bytes for the same
// error on screen content than the eye-weighted tables, which spend little on the sharp edges of text and lines; the
// finer DC keeps flat areas and gradients free of steps between blocks.
void FlatQuantTable(int quality, unsigned table[64]) {
  int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  unsigned sum = 0;
  for (unsigned v : kStandardLuma) sum += std::clamp<unsigned>((v * scale + 50) / 100, 1, 255);
  unsigned step = std::clamp<unsigned>((sum + 32) / 64, 1, 255);
  for (int i = 0; i < 64; ++i) table[i] = step;
  table[0] = std::max(1u, (step + 1) / 2);
}

// Baseline 4:2:0 with Huffman tables made for this picture (two passes over its coefficients): any JPEG decoder reads
// it, and the tables save from a few per cent to a quarter of the bytes of the standard ones, by picture.
// The accurate DCT buys more quality per byte than the fast one. The buffer is malloc'd; libjpeg may replace it with
// a bigger one of its own.
bool CompressBaseline(const uint32_t* pixels, int width, int stride, int height, int quality, unsigned char** buf,
                      unsigned long* size) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegSilent;
  if (setjmp(err.back)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);  // YCbCr, luma 2x2 and chroma 1x1: 4:2:0
  unsigned table[64];
  FlatQuantTable(quality, table);
  jpeg_add_quant_table(&cinfo, 0, table, 100, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].quant_tbl_no = 0;  // one table goes out
  cinfo.optimize_coding = TRUE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint32_t* line = pixels + static_cast<size_t>(cinfo.next_scanline) * stride;
    JSAMPROW row = const_cast<JSAMPROW>(reinterpret_cast<const JSAMPLE*>(line));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool DeskJpegCodec::DeskEncodeJpeg(const uint32_t* pixels, int width, int stride, int height, int quality,
                                   std::vector<uint8_t>& out) {
  out.clear();
  if (!pixels || width <= 0 || height <= 0 || stride < width) return false;
  quality = std::clamp(quality, 1, 100);
  unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return false;
  if (!encodeBuffer_ || encodeBufferSize_ < bound) {
    std::free(encodeBuffer_);
    encodeBuffer_ = static_cast<unsigned char*>(std::malloc(bound));
    encodeBufferSize_ = encodeBuffer_ ? bound : 0;
    if (!encodeBuffer_) return false;
  }
  unsigned char* buf = encodeBuffer_;
  unsigned long size = encodeBufferSize_;
  bool ok = CompressBaseline(pixels, width, stride, height, quality, &buf, &size);
  if (ok && size > 0) out.assign(buf, buf + size);
  if (buf != encodeBuffer_) std::free(buf);
  return ok && !out.empty();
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
  DeskScaler scaler;
  scaler.Scale(src, srcWidth, srcHeight, srcStride, out, width, height);
}

struct DeskScaler::Plan {
  int srcWidth = 0, srcHeight = 0, width = 0, height = 0;
  Taps x, y;
};

DeskScaler::DeskScaler() = default;
DeskScaler::~DeskScaler() = default;

void DeskScaler::Scale(const uint32_t* src, int srcWidth, int srcHeight, int srcStride, DeskPicture& out, int width,
                       int height) {
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0), 0);
  ScaleRect(src, srcWidth, srcHeight, srcStride, out, {0, 0, width, height});
}

void DeskScaler::SourceSpan(int srcWidth, int srcHeight, int width, int height, const DeskTileRect& rect, int& x0,
                            int& x1, int& y0, int& y1) {
  Prepare(srcWidth, srcHeight, width, height);
  const Plan& p = *plan_;
  auto span = [](const Taps& t, int from, int to, int& a, int& b) {
    a = t.index[t.first[from]];
    b = t.index[t.first[to - 1] + t.count[to - 1] - 1] + 1;
  };
  span(p.x, rect.x, rect.x + rect.width, x0, x1);
  span(p.y, rect.y, rect.y + rect.height, y0, y1);
}

void DeskScaler::Prepare(int srcWidth, int srcHeight, int width, int height) {
  if (plan_ && plan_->srcWidth == srcWidth && plan_->srcHeight == srcHeight && plan_->width == width &&
      plan_->height == height) {
    return;
  }
  plan_ = std::make_unique<Plan>();
  plan_->srcWidth = srcWidth;
  plan_->srcHeight = srcHeight;
  plan_->width = width;
  plan_->height = height;
  plan_->x = MakeTaps(srcWidth, width);
  plan_->y = MakeTaps(srcHeight, height);
}

// Every output pixel is computed from its own taps alone, so a rectangle comes out exactly as it would in the whole
// picture.
void DeskScaler::ScaleRect(const uint32_t* src, int srcWidth, int srcHeight, int srcStride, DeskPicture& out,
                           const DeskTileRect& rect) {
  const int width = out.width, height = out.height;
  if (!src || srcWidth <= 0 || srcHeight <= 0 || width <= 0 || height <= 0) return;
  if (out.pixels.size() < static_cast<size_t>(width) * height) return;
  const int rx = std::max(0, rect.x), ry = std::max(0, rect.y);
  const int rw = std::min(width, rect.x + rect.width) - rx, rh = std::min(height, rect.y + rect.height) - ry;
  if (rw <= 0 || rh <= 0) return;
  if (width == srcWidth && height == srcHeight) {
    for (int y = ry; y < ry + rh; ++y) {
      std::memcpy(out.pixels.data() + static_cast<size_t>(y) * width + rx,
                  src + static_cast<size_t>(y) * srcStride + rx, static_cast<size_t>(rw) * 4);
    }
    return;
  }
  Prepare(srcWidth, srcHeight, width, height);
  const Taps& tx = plan_->x;
  const Taps& ty = plan_->y;
  // The source rows the rectangle's output rows draw on.
  const int sy0 = ty.index[ty.first[ry]];
  const int sy1 = ty.index[ty.first[ry + rh - 1] + ty.count[ry + rh - 1] - 1] + 1;
  // Horizontal pass into 12-bit channels (value x 16), then the vertical pass back to 8 bits.
  mid_.resize(static_cast<size_t>(rw) * (sy1 - sy0) * 3);
  for (int y = sy0; y < sy1; ++y) {
    const uint32_t* row = src + static_cast<size_t>(y) * srcStride;
    uint16_t* m = mid_.data() + static_cast<size_t>(y - sy0) * rw * 3;
    for (int i = 0; i < rw; ++i) {
      const int o = rx + i;
      // The three channels in 21-bit lanes of one word: 255 x 4096 summed over the taps stays below 2^21.
      uint64_t sum = 0;
      for (int k = tx.first[o], e = k + tx.count[o]; k < e; ++k) {
        uint32_t p = row[tx.index[k]];
        uint64_t lanes = (p & 0xFFu) | static_cast<uint64_t>(p & 0xFF00u) << 13 | static_cast<uint64_t>(p & 0xFF0000u) << 26;
        sum += lanes * tx.weight[k];
      }
      uint32_t b = static_cast<uint32_t>(sum & 0x1FFFFF), g = static_cast<uint32_t>((sum >> 21) & 0x1FFFFF);
      uint32_t r = static_cast<uint32_t>(sum >> 42);
      m[i * 3] = static_cast<uint16_t>((b + 128) >> 8);
      m[i * 3 + 1] = static_cast<uint16_t>((g + 128) >> 8);
      m[i * 3 + 2] = static_cast<uint16_t>((r + 128) >> 8);
    }
  }
  acc_.resize(static_cast<size_t>(rw) * 3);
  for (int o = ry; o < ry + rh; ++o) {
    std::fill(acc_.begin(), acc_.end(), 0);
    for (int k = ty.first[o], e = k + ty.count[o]; k < e; ++k) {
      const uint16_t* m = mid_.data() + static_cast<size_t>(ty.index[k] - sy0) * rw * 3;
      uint32_t w = ty.weight[k];
      for (int i = 0; i < rw * 3; ++i) acc_[i] += m[i] * w;
    }
    uint32_t* dst = out.pixels.data() + static_cast<size_t>(o) * width + rx;
    for (int x = 0; x < rw; ++x) {
      uint32_t b = std::min<uint32_t>((acc_[x * 3] + (1u << 15)) >> 16, 255);
      uint32_t g = std::min<uint32_t>((acc_[x * 3 + 1] + (1u << 15)) >> 16, 255);
      uint32_t r = std::min<uint32_t>((acc_[x * 3 + 2] + (1u << 15)) >> 16, 255);
      dst[x] = b | g << 8 | r << 16;
    }
  }
}

void RehashTiles(const uint32_t* pixels, int width, int height, const std::vector<uint8_t>& changed,
                 std::vector<uint64_t>& grid) {
  const int across = (width + kDeskTileSize - 1) / kDeskTileSize;
  const int down = (height + kDeskTileSize - 1) / kDeskTileSize;
  if (width <= 0 || height <= 0 || changed.size() != static_cast<size_t>(across) * down || grid.size() != changed.size()) {
    grid = HashTileGrid(pixels, width, height);
    return;
  }
  for (int r = 0; r < down; ++r) {
    for (int c = 0; c < across; ++c) {
      if (!changed[static_cast<size_t>(r) * across + c]) continue;
      const int x0 = c * kDeskTileSize, x1 = std::min(x0 + kDeskTileSize, width);
      const int y0 = r * kDeskTileSize, y1 = std::min(y0 + kDeskTileSize, height);
      uint64_t h = kDeskHashBasis;
      for (int y = y0; y < y1; ++y) {
        const uint32_t* row = pixels + static_cast<size_t>(y) * width;
        for (int x = x0; x < x1; ++x) {
          h ^= row[x];
          h *= kDeskHashPrime;
        }
      }
      grid[static_cast<size_t>(r) * across + c] = h;
    }
  }
}

}  // namespace qm
