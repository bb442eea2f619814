// Per-capture costs on a 1080p picture: tile hashing, merging, area scaling and JPEG coding at each preset.
#include <benchmark/benchmark.h>

#include <cmath>

#include "desk/desk_image.h"

namespace {

// Builds the same picture every time: colour gradients with a light striped panel. Rows follow
// each other without padding, one 32-bit value per pixel with blue in the lowest byte.
qm::DeskPicture Desktop(int w, int h) {
  qm::DeskPicture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Blue swings by at most 60 around 128, so it stays within 68 to 188 and needs no clamping.
      uint32_t r = x * 255 / w, g = y * 255 / h, b = 128 + static_cast<int>(60 * std::sin(x / 90.0) * std::cos(y / 70.0));
      // Stripes of 16 rows: y = 160 gives 250, y = 176 gives 236.
      if (x > 200 && x < 900 && y > 150 && y < 700) r = g = b = ((y / 16) % 2) ? 236 : 250;
      p.pixels[static_cast<size_t>(y) * w + x] = b | g << 8 | r << 16;
    }
  }
  return p;
}

void BM_HashTileGrid1080p(benchmark::State& state) {
  qm::DeskPicture p = Desktop(1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(qm::HashTileGrid(p.pixels.data(), 1920, 1080));
}
BENCHMARK(BM_HashTileGrid1080p)->Unit(benchmark::kMillisecond);

void BM_MergeChangedTiles1080p(benchmark::State& state) {
  qm::DeskPicture p = Desktop(1920, 1080);
  std::vector<uint64_t> a = qm::HashTileGrid(p.pixels.data(), 1920, 1080);
  // Flips the lowest blue bit in rows 300 to 623 over the full width: 324 of 1080 rows, 30 % of
  // the picture.
  for (int y = 300; y < 624; ++y)
    for (int x = 0; x < 1920; ++x) p.pixels[static_cast<size_t>(y) * 1920 + x] ^= 1;
  std::vector<uint64_t> b = qm::HashTileGrid(p.pixels.data(), 1920, 1080);
  // The grid fits 32-pixel tiles: 1920 / 32 = 60 columns, and 1080 / 32 rounded up = 34 rows.
  for (auto _ : state) benchmark::DoNotOptimize(qm::MergeChangedTiles(a, b, 60, 34, 1920, 1080));
}
BENCHMARK(BM_MergeChangedTiles1080p)->Unit(benchmark::kMicrosecond);

void BM_Scale1080p(benchmark::State& state) {
  qm::DeskPicture p = Desktop(1920, 1080);
  qm::DeskPicture out;
  int w = static_cast<int>(state.range(0));
  for (auto _ : state) qm::DeskScalePicture(p.pixels.data(), 1920, 1080, 1920, out, w, 1080 * w / 1920);
}
BENCHMARK(BM_Scale1080p)->Arg(960)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_EncodeFullFrame(benchmark::State& state) {
  qm::DeskQuality q = qm::DeskQualityPreset(static_cast<int>(state.range(0)));
  qm::DeskPicture src = Desktop(1920, 1080), p;
  // Scaled before the loop, so only JPEG coding is timed.
  qm::DeskScalePicture(src.pixels.data(), 1920, 1080, 1920, p, q.width, 1080 * q.width / 1920);
  qm::DeskJpegCodec codec;
  std::vector<uint8_t> jpeg;
  for (auto _ : state) codec.DeskEncodeJpeg(p.pixels.data(), p.width, p.width, p.height, q.jpegQuality, jpeg);
  state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_EncodeFullFrame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
