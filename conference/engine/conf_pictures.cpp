// Conference pictures over TurboJPEG (JPEG), libpng (PNG) and QtGui's image reader (other formats).
#include "conference/engine/conf_pictures.h"

#include <png.h>
#include <turbojpeg.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <cmath>
#include <cstring>
#include <fstream>

#include "conference/engine/conf_constants.h"

namespace qmconf {

// Turns received bytes, pixel rows and files into bitmaps and bitmaps into JPEGs. Received bytes
// are told apart by their leading bytes and must pass the size test here before the pixel buffer
// is reserved. In the other direction a file is decoded first, then it or a screenshot is shrunk
// and encoded, while camera rows go straight to the JPEG encoder. No state is kept between calls.
// The pixel limit can bite before the side limit: 8192 x 2048 just passes, 8192 x 2049 is refused.
bool PictureSizeAllowed(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

namespace {

// Shared by the camera and bitmap encoders. The output is emptied first, so it holds a JPEG only
// when the result is true; pitch is the distance between rows in bytes, padding included.
bool EncodeJpeg(const uint8_t* pixels, int width, int height, int pitch, int pixelFormat, int quality,
                std::vector<uint8_t>& out) {
  out.clear();
  if (!pixels || width < 1 || height < 1) return false;
  tjhandle h = tjInitCompress();
  if (!h) return false;
  // A null pointer makes TurboJPEG allocate the output itself, so the buffer must go back through
  // tjFree, also after a failed call.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // 4:2:0 baseline, what the peers' decoders expect.
  int rc = tjCompress2(h, pixels, width, pitch, height, pixelFormat, &jpeg, &size, TJSAMP_420, quality, 0);
  if (rc == 0 && jpeg && size > 0) out.assign(jpeg, jpeg + size);
  if (jpeg) tjFree(jpeg);
  tjDestroy(h);
  return rc == 0 && !out.empty();
}

ConfBitmapPtr DecodeJpeg(const uint8_t* bytes, size_t length, int& width, int& height) {
  tjhandle h = tjInitDecompress();
  if (!h) return nullptr;
  int w = 0, hh = 0, subsamp = 0, colorspace = 0;
  ConfBitmapPtr result;
  if (tjDecompressHeader3(h, bytes, (unsigned long)length, &w, &hh, &subsamp, &colorspace) == 0) {
    width = w;
    height = hh;
    if (PictureSizeAllowed(w, hh)) {
      auto bmp = std::make_unique<ConfBitmap>();
      bmp->width = w;
      bmp->height = hh;
      bmp->pixels.resize(size_t(w) * size_t(hh) * 4);
      // A warning still counts as success: TurboJPEG reports damaged data such as a cut-off file
      // this way after filling in what it could decode.
      if (tjDecompress2(h, bytes, (unsigned long)length, bmp->pixels.data(), w, w * 4, hh, TJPF_BGRA, 0) == 0 ||
          tjGetErrorCode(h) == TJERR_WARNING) {
        for (size_t i = 3; i < bmp->pixels.size(); i += 4) bmp->pixels[i] = 255;
        result = std::move(bmp);
      }
    }
  }
  tjDestroy(h);
  return result;
}

ConfBitmapPtr DecodePng(const uint8_t* bytes, size_t length, int& width, int& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, length)) return nullptr;
  width = int(image.width);
  height = int(image.height);
  // The begin call has allocated read state, and a refused picture never reaches the finish call
  // that would release it; hence the explicit free.
  if (!PictureSizeAllowed(image.width, image.height)) {
    png_image_free(&image);
    return nullptr;
  }
  // Set between begin and finish, this makes libpng convert palette, grey and 16-bit images to
  // 8-bit B, G, R, A, which the buffer size and row stride below assume. Transparency is kept,
  // unlike on the JPEG path.
  image.format = PNG_FORMAT_BGRA;
  auto bmp = std::make_unique<ConfBitmap>();
  bmp->width = width;
  bmp->height = height;
  bmp->pixels.resize(size_t(width) * size_t(height) * 4);
  if (!png_image_finish_read(&image, nullptr, bmp->pixels.data(), width * 4, nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  return bmp;
}

ConfBitmapPtr FromQImage(const QImage& source) {
  QImage img = source.convertToFormat(QImage::Format_ARGB32);
  if (img.isNull()) return nullptr;
  auto bmp = std::make_unique<ConfBitmap>();
  bmp->width = img.width();
  bmp->height = img.height();
  bmp->pixels.resize(size_t(bmp->width) * size_t(bmp->height) * 4);
  // Format_ARGB32 is stored B, G, R, A on a little-endian machine.
  for (int y = 0; y < bmp->height; ++y)
    std::memcpy(bmp->pixels.data() + size_t(y) * bmp->width * 4, img.constScanLine(y), size_t(bmp->width) * 4);
  return bmp;
}

ConfBitmapPtr DecodeOther(const uint8_t* bytes, size_t length, int& width, int& height) {
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(length));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QSize size = reader.size();
  if (!size.isValid()) return nullptr;
  width = size.width();
  height = size.height();
  if (!PictureSizeAllowed(width, height)) return nullptr;
  QImage img;
  if (!reader.read(&img) || img.isNull()) return nullptr;
  // The reader's size came before the decode, so the decoded image is measured again before its
  // pixels are copied.
  if (!PictureSizeAllowed(img.width(), img.height())) return nullptr;
  return FromQImage(img);
}

// Shrinks but never enlarges. With maxSide 900, a picture of 1800 x 1200 gets the factor min(0.5,
// 0.75) = 0.5 and becomes 900 x 600.
bool ScaleAndEncode(const ConfBitmap& bmp, int maxSide, std::vector<uint8_t>& out, int& width, int& height) {
  if (bmp.width < 1 || bmp.height < 1) return false;
  double factor = 1.0;
  if (bmp.width > maxSide || bmp.height > maxSide)
    factor = std::min(double(maxSide) / bmp.width, double(maxSide) / bmp.height);
  // Truncation could make a thin side 0: 8000 x 4 at 900 has the factor 0.1125, so the height 0.45
  // becomes 0 and is raised to 1.
  int nw = std::max(1, int(bmp.width * factor));
  int nh = std::max(1, int(bmp.height * factor));
  if (nw == bmp.width && nh == bmp.height) {
    if (!EncodeBitmapToJpeg(bmp, out)) return false;
  } else {
    // This QImage borrows the bitmap's pixels, so bmp must stay alive and unchanged until scaled()
    // has made its own picture. The aspect ratio is ignored there because nw and nh already keep
    // it.
    QImage src(bmp.pixels.data(), bmp.width, bmp.height, bmp.width * 4, QImage::Format_ARGB32);
    QImage scaled = src.scaled(nw, nh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32);
    if (scaled.isNull()) return false;
    if (!EncodeJpeg(scaled.constBits(), nw, nh, int(scaled.bytesPerLine()), TJPF_BGRA, kPictureJpegQuality, out))
      return false;
  }
  // Written only on success, and with the size of the JPEG, not of the source.
  width = nw;
  height = nh;
  return true;
}

}  // namespace

bool EncodeBgrToJpeg(const uint8_t* rows, int width, int height, int stride, std::vector<uint8_t>& out) {
  return EncodeJpeg(rows, width, height, stride, TJPF_BGR, kCameraJpegQuality, out);
}

bool EncodeBitmapToJpeg(const ConfBitmap& bitmap, std::vector<uint8_t>& out) {
  if (bitmap.pixels.size() < size_t(bitmap.width) * size_t(bitmap.height) * 4) return false;
  return EncodeJpeg(bitmap.pixels.data(), bitmap.width, bitmap.height, bitmap.width * 4, TJPF_BGRA,
                    kPictureJpegQuality, out);
}

bool ScalePictureFile(const std::string& path, std::vector<uint8_t>& out, int& width, int& height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // A picture file larger than any frame could carry is refused before it is read.
  if (size <= 0 || size > std::streamoff(kMaxFrameBytes) * 8) return false;
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  int w = 0, h = 0;
  ConfBitmapPtr bmp = DecodeImageToDib(bytes.data(), bytes.size(), w, h);
  if (!bmp) return false;
  return ScaleAndEncode(*bmp, kFilePictureMaxSide, out, width, height);
}

bool ScalePictureBitmap(const ConfBitmap& bitmap, std::vector<uint8_t>& out, int& width, int& height) {
  return ScaleAndEncode(bitmap, kScreenshotMaxSide, out, width, height);
}

// The content decides the decoder, not a file name. Four bytes are the minimum because the PNG
// test reads bytes[3]; a JPEG that fails to decode is not offered to the other readers.
ConfBitmapPtr DecodeImageToDib(const uint8_t* bytes, size_t length, int& width, int& height) {
  if (!bytes || length < 4) return nullptr;
  if (bytes[0] == 0xFF && bytes[1] == 0xD8) return DecodeJpeg(bytes, length, width, height);
  if (bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
    return DecodePng(bytes, length, width, height);
  return DecodeOther(bytes, length, width, height);
}

ConfBitmapPtr CopyBitmapToDib(const ConfBitmap* bitmap) {
  if (!bitmap || bitmap->width < 1) return nullptr;
  return std::make_unique<ConfBitmap>(*bitmap);
}

ConfBitmapPtr BitmapFromBgrRows(const uint8_t* rows, int width, int height, int stride) {
  if (!rows || width < 1 || height < 1) return nullptr;
  auto bmp = std::make_unique<ConfBitmap>();
  bmp->width = width;
  bmp->height = height;
  bmp->pixels.resize(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; ++y) {
    // Source rows may be padded, target rows are not: at width 5 and stride 16, row 2 starts at
    // byte 32 here and at byte 40 in the bitmap.
    const uint8_t* src = rows + size_t(y) * size_t(stride);
    uint8_t* dst = bmp->pixels.data() + size_t(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      dst[4 * x] = src[3 * x];
      dst[4 * x + 1] = src[3 * x + 1];
      dst[4 * x + 2] = src[3 * x + 2];
      dst[4 * x + 3] = 255;
    }
  }
  return bmp;
}

}  // namespace qmconf
