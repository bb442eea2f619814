// Pictures: capture sizes, the black test, hashing, merging of changed tiles, JPEG coding and decoding, scaling.
#include <gtest/gtest.h>

#include <cmath>

#include "desk/desk_image.h"
#include "tests/support/desk/desk_test_client.h"

namespace {

// Fills a test picture whose pixels are 0x00RRGGBB: red rises from left to right, green from top
// to bottom, and blue follows x + y and wraps at 256. Neighbouring pixels therefore differ, so a
// shifted or swapped picture would not compare equal. The fourth byte stays 0, which the decoder
// test further down relies on.
qm::DeskPicture Gradient(int w, int h) {
  qm::DeskPicture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The divisor w - 1 makes the last column reach exactly 255 (999 * 255 / 999 for a width of
      // 1000); the max keeps a picture one pixel wide or high from dividing by zero.
      uint32_t r = x * 255 / std::max(1, w - 1), g = y * 255 / std::max(1, h - 1), b = (x + y) % 256;
      p.pixels[static_cast<size_t>(y) * w + x] = b | g << 8 | r << 16;
    }
  }
  return p;
}

// The last two cases pin the fallback: a preset number outside 0 to 2, above or below, gives the
// values and the name of preset 1.
TEST(DeskQuality, Presets) {
  struct Case {
    int preset, width, quality, interval;
    const char* name;
  } cases[] = {{0, 960, 45, 140, "流畅"}, {1, 1280, 60, 90, "标准"}, {2, 1920, 82, 70, "高清"},
               {7, 1280, 60, 90, "标准"}, {-1, 1280, 60, 90, "标准"}};
  for (const Case& c : cases) {
    qm::DeskQuality q = qm::DeskQualityPreset(c.preset);
    EXPECT_EQ(q.width, c.width);
    EXPECT_EQ(q.jpegQuality, c.quality);
    EXPECT_EQ(q.intervalMs, c.interval);
    EXPECT_STREQ(qm::DeskQualityName(c.preset), c.name);
  }
}

// The height follows the width's ratio: 3840 x 1080 limited to 960 gives 1080 * 960 / 3840 = 270.
// A screen narrower than the limit keeps its size, so 1280 x 720 is not enlarged to 1920. For 5000
// x 1 the ratio would round the height down to 0, and it is held at 1.
TEST(DeskCaptureSize, ScaledToTheWidthLimit) {
  struct Case {
    int vw, vh, limit, w, h;
  } cases[] = {{3840, 1080, 960, 960, 270}, {3840, 1080, 1920, 1920, 540}, {1280, 720, 1920, 1280, 720},
               {1920, 1080, 1280, 1280, 720}, {5000, 1, 960, 960, 1}};
  for (const Case& c : cases) {
    int w = 0, h = 0;
    qm::DeskScaledSize(c.vw, c.vh, c.limit, w, h);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

TEST(DeskBlack, SampledColourBytesOnly) {
  std::vector<uint32_t> px(100 * 50, 0xFF000000u);
  EXPECT_TRUE(qm::IsFrameBlack(px.data(), 100, 50)) << "the fourth byte is ignored";
  // One step of blue in a visited pixel is enough to make the frame count as not black; there is
  // no tolerance for nearly black pixels.
  px[0] = 0x00000001u;
  EXPECT_FALSE(qm::IsFrameBlack(px.data(), 100, 50));
  px[0] = 0;
  px[1] = 0x00FF0000u;  // column 1 is not visited with a step of 4
  EXPECT_TRUE(qm::IsFrameBlack(px.data(), 100, 50));
  px[4] = 0x00FF0000u;
  EXPECT_FALSE(qm::IsFrameBlack(px.data(), 100, 50));
}

TEST(DeskHash, TileGridShapeAndLocality) {
  qm::DeskPicture p = Gradient(1000, 600);
  std::vector<uint64_t> grid = qm::HashTileGrid(p.pixels.data(), 1000, 600);
  // Tiles are 32 pixels square and partial ones count: 1000 / 32 rounds up to 32 across and 600 /
  // 32 to 19 down. The last tile starts at 31 * 32 = 992 and 18 * 32 = 576, which leaves the 8 x
  // 24 pixels hashed below.
  ASSERT_EQ(grid.size(), 32u * 19u);
  // One tile by hand: the last one, 8 x 24 pixels.
  uint64_t h = qm::kDeskHashBasis;
  for (int y = 576; y < 600; ++y) {
    for (int x = 992; x < 1000; ++x) {
      h ^= p.pixels[static_cast<size_t>(y) * 1000 + x];
      h *= qm::kDeskHashPrime;
    }
  }
  EXPECT_EQ(grid.back(), h);
  p.pixels[static_cast<size_t>(40) * 1000 + 70] ^= 1;  // tile row 1, column 2
  std::vector<uint64_t> changed = qm::HashTileGrid(p.pixels.data(), 1000, 600);
  // Pixel (70, 40) lies in column 70 / 32 = 2 and row 40 / 32 = 1, so index 34 must differ and
  // every other tile must keep its hash.
  for (size_t i = 0; i < grid.size(); ++i) EXPECT_EQ(grid[i] != changed[i], i == 1 * 32 + 2) << i;
}

TEST(DeskHash, FrameSampleSeesEvery32ndPixelAndTheCursor) {
  qm::DeskPicture p = Gradient(200, 100);
  uint64_t h = qm::HashFrameSample(p.pixels.data(), 200, 100);
  p.pixels[1] ^= 0xFF;  // not sampled
  EXPECT_EQ(qm::HashFrameSample(p.pixels.data(), 200, 100), h);
  // Index 32 * 200 + 64 is the pixel at x 64, y 32, where both coordinates are multiples of 32.
  p.pixels[32 * 200 + 64] ^= 0xFF;  // sampled
  EXPECT_NE(qm::HashFrameSample(p.pixels.data(), 200, 100), h);
  // With no rows nothing is mixed in, so the result is the bare starting value.
  EXPECT_EQ(qm::HashFrameSample(p.pixels.data(), 200, 0), qm::kDeskHashBasis);
  EXPECT_NE(qm::MixCursorIntoHash(h, 10, 20), qm::MixCursorIntoHash(h, 11, 20));
  EXPECT_EQ(qm::MixCursorIntoHash(h, 10, 20),
            h ^ (((static_cast<uint64_t>(10) << 16) | 20) * qm::kDeskHashPrime));
}

// Grids from a pattern of changed tiles ('#' changed, '.' same), rows of equal length.
std::vector<qm::DeskTileRect> MergePattern(const std::vector<std::string>& rows, int width, int height) {
  int across = static_cast<int>(rows[0].size()), down = static_cast<int>(rows.size());
  // Only inequality between the two grids matters, so equal tiles hold 1 in both and a changed
  // tile holds 2 in the current one.
  std::vector<uint64_t> prev(static_cast<size_t>(across) * down, 1), cur = prev;
  for (int r = 0; r < down; ++r) {
    for (int c = 0; c < across; ++c) {
      if (rows[r][c] == '#') cur[static_cast<size_t>(r) * across + c] = 2;
    }
  }
  return qm::MergeChangedTiles(prev, cur, across, down, width, height);
}

// The expected lists also fix the order and the way of growing: a rectangle takes the run of
// changed tiles in its first row, then extends down while all of its columns are changed. In ".#."
// over ".##" the middle column becomes one 32 x 64 rectangle, and the tile left over at its right
// gets its own.
TEST(DeskMerge, PatternsBecomeRectangles) {
  using R = qm::DeskTileRect;
  struct Case {
    std::vector<std::string> rows;
    int width, height;
    std::vector<R> rects;
  } cases[] = {
      {{"###", "###"}, 96, 64, {{0, 0, 96, 64}}},
      {{"#..", ".#."}, 96, 64, {{0, 0, 32, 32}, {32, 32, 32, 32}}},
      {{"###", "##."}, 96, 64, {{0, 0, 96, 32}, {0, 32, 64, 32}}},
      {{"##", "##"}, 40, 50, {{0, 0, 40, 50}}},  // edge tiles cut at the picture's edge
      {{"...", "..."}, 96, 64, {}},
      {{".#.", ".##"}, 96, 64, {{32, 0, 32, 64}, {64, 32, 32, 32}}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergePattern(c.rows, c.width, c.height), c.rects) << c.rows[0];
  EXPECT_TRUE(qm::MergeChangedTiles({}, {}, 0, 0, 10, 10).empty());
  // Grids of 2 and 3 tiles cannot be compared, and the answer is an empty list, the same as for no
  // change.
  EXPECT_TRUE(qm::MergeChangedTiles({1, 2}, {1, 2, 3}, 3, 1, 96, 32).empty());
}

TEST(DeskJpeg, RoundTripAndRectangleClipping) {
  qm::DeskPicture p = Gradient(1000, 600);
  qm::DeskJpegCodec codec;
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(codec.DeskEncodeJpeg(p.pixels.data(), 1000, 1000, 600, 82, jpeg));
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  std::vector<uint8_t> canvas(1000 * 600 * 4);
  ASSERT_TRUE(codec.DeskDecodeJpeg(canvas.data(), canvas.size(), 1000, 600, {0, 0, 1000, 600}, jpeg.data(), jpeg.size()));
  EXPECT_GT(qmtest::DeskPsnr(reinterpret_cast<const uint8_t*>(p.pixels.data()), canvas.data(), 1000 * 600), 30.0);

  // A rectangle reaching past the edge is clipped to the picture.
  ASSERT_TRUE(codec.DeskEncodeRect(p, {992, 576, 64, 64}, 60, jpeg));
  // From 992 and 576 only 1000 - 992 = 8 columns and 600 - 576 = 24 rows remain. The decoder
  // refuses a JPEG larger than its canvas, so decoding into exactly 8 x 24 shows that the encoder
  // did clip.
  std::vector<uint8_t> tile(8 * 24 * 4);
  qm::DeskJpegCodec dec;
  ASSERT_TRUE(dec.DeskDecodeJpeg(tile.data(), tile.size(), 8, 24, {0, 0, 8, 24}, jpeg.data(), jpeg.size()));
  // A negative origin is cut as well: 48 pixels starting at -16 leave 32 inside the picture.
  ASSERT_TRUE(codec.DeskEncodeRect(p, {-16, -16, 48, 48}, 60, jpeg));
  std::vector<uint8_t> corner(32 * 32 * 4);
  EXPECT_TRUE(dec.DeskDecodeJpeg(corner.data(), corner.size(), 32, 32, {0, 0, 32, 32}, jpeg.data(), jpeg.size()));
  // A rectangle that starts at the right edge, or has no width, has nothing to encode and reports
  // failure instead of an empty JPEG.
  EXPECT_FALSE(codec.DeskEncodeRect(p, {1000, 0, 10, 10}, 60, jpeg));
  EXPECT_FALSE(codec.DeskEncodeRect(p, {0, 0, 0, 10}, 60, jpeg));
}

TEST(DeskJpeg, DecoderRefusesBeforeAllocating) {
  qm::DeskPicture p = Gradient(64, 64);
  qm::DeskJpegCodec codec;
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(codec.DeskEncodeJpeg(p.pixels.data(), 64, 64, 64, 60, jpeg));
  std::vector<uint8_t> canvas(32 * 32 * 4);
  // The JPEG claims more than the canvas could ever hold.
  EXPECT_FALSE(codec.DeskDecodeJpeg(canvas.data(), canvas.size(), 32, 32, {0, 0, 32, 32}, jpeg.data(), jpeg.size()));
  std::vector<uint8_t> big(128 * 128 * 4);
  // A tile may run past the canvas, as 100 + 64 does in 128, but its origin must lie inside: -1
  // and 128 are both refused.
  struct Case {
    qm::DeskTileRect tile;
    bool ok;
  } cases[] = {{{0, 0, 64, 64}, true}, {{100, 100, 64, 64}, true}, {{-1, 0, 64, 64}, false},
               {{128, 0, 64, 64}, false}, {{0, 128, 64, 64}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(codec.DeskDecodeJpeg(big.data(), big.size(), 128, 128, c.tile, jpeg.data(), jpeg.size()), c.ok)
        << c.tile.x << "," << c.tile.y;
  }
  // The buffer size is checked against the canvas size: 128 x 128 pixels need 65536 bytes, and
  // only 100 are declared.
  EXPECT_FALSE(codec.DeskDecodeJpeg(big.data(), 100, 128, 128, {0, 0, 64, 64}, jpeg.data(), jpeg.size()));
  std::vector<uint8_t> garbage = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x7F, 0xFF, 0x7F, 0xFF};
  EXPECT_FALSE(codec.DeskDecodeJpeg(big.data(), big.size(), 128, 128, {0, 0, 64, 64}, garbage.data(), garbage.size()));
  // Only the tile's own size is copied, so a bigger JPEG cannot paint outside its rectangle.
  std::fill(big.begin(), big.end(), 0);
  ASSERT_TRUE(codec.DeskDecodeJpeg(big.data(), big.size(), 128, 128, {0, 0, 16, 16}, jpeg.data(), jpeg.size()));
  // The fourth byte tells painted from untouched pixels, because a decoded colour may itself be 0.
  // Pixel (15, 15) is the tile's last one and (16, 16) the first beyond its corner. The clearing
  // above is needed since the earlier 64 x 64 decode already painted both.
  EXPECT_NE(big[(15 * 128 + 15) * 4 + 3], 0);
  EXPECT_EQ(big[(16 * 128 + 16) * 4 + 3], 0);
}

TEST(DeskScale, AreaAverageKeepsFlatColoursAndAveragesStripes) {
  std::vector<uint32_t> src(300 * 200, 0x00336699u);
  qm::DeskPicture out;
  // A ratio of 1.5 makes source pixels straddle output pixels, so the partial weights must add up
  // exactly or the flat colour would drift.
  qm::DeskScalePicture(src.data(), 300, 200, 300, out, 200, 133);
  ASSERT_EQ(out.pixels.size(), 200u * 133u);
  for (uint32_t px : out.pixels) ASSERT_EQ(px, 0x00336699u);
  // Alternating black and white columns halved give mid grey.
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) src[y * 300 + x] = (x % 2) ? 0x00FFFFFFu : 0;
  }
  qm::DeskScalePicture(src.data(), 300, 200, 300, out, 150, 100);
  for (uint32_t px : out.pixels) {
    // Each output pixel covers one black and one white column, and 255 / 2 = 127.5 may round
    // either way.
    ASSERT_NEAR(static_cast<int>(px & 0xFF), 128, 1);
  }
}

// A rectangle scaled again comes out exactly as in the whole picture, at every ratio the presets use.
TEST(DeskScale, ARectangleScaledAgainMatchesTheWholePicture) {
  const int sw = 1920, sh = 1080;
  std::vector<uint32_t> src(static_cast<size_t>(sw) * sh);
  uint32_t seed = 12345;
  // A fixed seed gives the same noise on each run, and the shift leaves 24 bits, so the fourth
  // byte is 0. In noise, a sample taken one pixel off shows up, which a smooth picture could hide.
  for (uint32_t& p : src) p = (seed = seed * 1103515245u + 12345u) >> 8;
  for (int width : {960, 1280, 1920, 1000}) {
    int w = 0, h = 0;
    qm::DeskScaledSize(sw, sh, width, w, h);
    qm::DeskPicture whole;
    qm::DeskScalePicture(src.data(), sw, sh, sw, whole, w, h);
    qm::DeskScaler scaler;
    qm::DeskPicture part;
    // The full pass has to come first: it gives the part picture its size, and ScaleRect is passed
    // no target size of its own.
    scaler.Scale(src.data(), sw, sh, sw, part, w, h);
    EXPECT_EQ(part.pixels, whole.pixels);
    std::fill(part.pixels.begin(), part.pixels.end(), 0);
    // The third rectangle overruns the right and bottom edges and the last one starts outside,
    // with only 15 x 15 of its 20 x 20 pixels in the picture.
    const qm::DeskTileRect rects[] = {{0, 0, w, h}, {32, 64, 96, 32}, {w - 17, h - 9, 40, 40}, {-5, -5, 20, 20}};
    for (const qm::DeskTileRect& r : rects) {
      std::fill(part.pixels.begin(), part.pixels.end(), 0);
      scaler.ScaleRect(src.data(), sw, sh, sw, part, r);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const bool inside = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          // Pixels outside the rectangle must still be 0, so writing too much fails just as a
          // wrong value does.
          const uint32_t want = inside ? whole.pixels[static_cast<size_t>(y) * w + x] : 0;
          if (part.pixels[static_cast<size_t>(y) * w + x] != want) {
            ADD_FAILURE() << width << ": " << x << "," << y;
            // Stops at the first difference; a full mismatch at 1920 x 1080 would otherwise report
            // about two million failures.
            return;
          }
        }
      }
    }
  }
}

// Hashing only the marked tiles gives the grid of hashing them all.
TEST(DeskHash, RehashingTheMarkedTilesGivesTheWholeGrid) {
  const int w = 1000, h = 600;
  std::vector<uint32_t> a(static_cast<size_t>(w) * h, 0x00102030u), b = a;
  for (int y = 300; y < 340; ++y) {
    for (int x = 980; x < 1000; ++x) b[static_cast<size_t>(y) * w + x] = 0x00FFFFFFu;
  }
  std::vector<uint64_t> grid = qm::HashTileGrid(a.data(), w, h);
  const int across = (w + 31) / 32, down = (h + 31) / 32;
  std::vector<uint8_t> changed(static_cast<size_t>(across) * down, 0);
  // The marks must cover every tile the white block touches, since unmarked tiles keep their old
  // hash: rows 300 / 32 = 9 to 339 / 32 = 10 and columns 980 / 32 = 30 to 31, four tiles in all.
  for (int r = 300 / 32; r <= 339 / 32; ++r) {
    for (int c = 980 / 32; c < across; ++c) changed[static_cast<size_t>(r) * across + c] = 1;
  }
  qm::RehashTiles(b.data(), w, h, changed, grid);
  EXPECT_EQ(grid, qm::HashTileGrid(b.data(), w, h));
  std::vector<uint64_t> wrongSize(3, 0);
  qm::RehashTiles(b.data(), w, h, changed, wrongSize);
  EXPECT_EQ(wrongSize, qm::HashTileGrid(b.data(), w, h)) << "a grid of another size is made afresh";
}

}  // namespace
