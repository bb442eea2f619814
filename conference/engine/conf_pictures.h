// Conference pictures: JPEG encoding at the two qualities, scaling before sending, decoding to a 32-bit
// top-down bitmap. Every decoder reads the size from the header and refuses it before allocating.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qmconf {

// A top-down 32-bit picture, bytes B, G, R, A per pixel, rows width * 4 bytes apart.
struct ConfBitmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};
using ConfBitmapPtr = std::unique_ptr<ConfBitmap>;

// True when a picture of this size may be decoded (both sides 1..8192, at most 16 Mi pixels).
bool PictureSizeAllowed(int64_t width, int64_t height);

// 24-bit B, G, R rows a stride apart, top row first, to a JPEG of quality 70.
bool EncodeBgrToJpeg(const uint8_t* rows, int width, int height, int stride, std::vector<uint8_t>& out);
// A bitmap to a JPEG of quality 82.
bool EncodeBitmapToJpeg(const ConfBitmap& bitmap, std::vector<uint8_t>& out);
// A picture file scaled so that neither side exceeds 900, as a JPEG of quality 82.
bool ScalePictureFile(const std::string& path, std::vector<uint8_t>& out, int& width, int& height);
// A bitmap (a screenshot) scaled so that neither side exceeds 1200, as a JPEG of quality 82.
bool ScalePictureBitmap(const ConfBitmap& bitmap, std::vector<uint8_t>& out, int& width, int& height);
// JPEG, PNG, or another format QtGui reads (BMP, GIF). Null when the bytes are no picture or the size is refused;
// width and height keep the size read from the header even then.
ConfBitmapPtr DecodeImageToDib(const uint8_t* bytes, size_t length, int& width, int& height);
ConfBitmapPtr CopyBitmapToDib(const ConfBitmap* bitmap);
// 24-bit B, G, R rows widened to a 32-bit bitmap with alpha 255.
ConfBitmapPtr BitmapFromBgrRows(const uint8_t* rows, int width, int height, int stride);

}  // namespace qmconf
