// Conference pictures: JPEG round trips, scaling before sending, and decoders that refuse sizes first.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "conference/engine/conf_pictures.h"
#include "conference/engine/conf_protocol.h"
#include "tests/support/common/temp_dir.h"

using namespace qmconf;

namespace {

QImage Solid(int w, int h, QRgb colour) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(colour);
  return img;
}

// Most significant byte first, as PNG stores its numbers: 5000 is 0x1388 and becomes 00 00 13 88.
void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// A PNG signature and IHDR chunk (valid CRC) claiming the given size, then an empty IDAT.
std::vector<uint8_t> PngHeader(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
  PutBe32(chunk, w);
  PutBe32(chunk, h);
  // The rest of IHDR: 8 bits per channel, colour type 6 (RGB with alpha), then the standard
  // compression and filter methods and no interlacing.
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  // The length counts only the data, 4 + 4 + 5 = 13 bytes, while the CRC also covers the chunk
  // type. That is why type and data are gathered in `chunk` before being copied out.
  PutBe32(out, 13);
  out.insert(out.end(), chunk.begin(), chunk.end());
  PutBe32(out, uint32_t(crc32(0, chunk.data(), uInt(chunk.size()))));
  // An empty IDAT: the header is read, no pixel data ever.
  std::vector<uint8_t> idat = {'I', 'D', 'A', 'T'};
  PutBe32(out, 0);
  out.insert(out.end(), idat.begin(), idat.end());
  PutBe32(out, uint32_t(crc32(0, idat.data(), uInt(idat.size()))));
  return out;
}

// A real JPEG whose frame header is patched to claim another size.
std::vector<uint8_t> JpegClaiming(uint16_t w, uint16_t h) {
  std::vector<uint8_t> rows(16 * 16 * 3, 128), jpeg;
  EXPECT_TRUE(EncodeBgrToJpeg(rows.data(), 16, 16, 48, jpeg));
  // Looks for the baseline frame header, FF C0. Two length bytes and one precision byte follow the
  // marker, so the height sits at offset 5 and the width at 7, height first. For 60000 (0xEA60)
  // the bytes are EA 60. The bound i + 8 keeps the patch inside the buffer.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = uint8_t(h >> 8);
      jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8);
      jpeg[i + 8] = uint8_t(w);
      break;
    }
  }
  return jpeg;
}

}  // namespace

TEST(ConfPictures, CameraRowsRoundTripThroughJpeg) {
  // The stride is 64 * 3 + 8 = 200 bytes. An encoder that took rows to be 192 bytes apart would
  // pull the black padding into the picture and shift each later row further.
  int w = 64, h = 48, stride = w * 3 + 8;  // padded rows
  std::vector<uint8_t> rows(size_t(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rows[size_t(y) * stride + x * 3];
      p[0] = 200;  // blue
      p[1] = 40;
      p[2] = 10;
    }
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(EncodeBgrToJpeg(rows.data(), w, h, stride, jpeg));
  EXPECT_EQ(jpeg[0], 0xFF);
  int dw = 0, dh = 0;
  ConfBitmapPtr bmp = DecodeImageToDib(jpeg.data(), jpeg.size(), dw, dh);
  ASSERT_TRUE(bmp);
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  // Decoded pixels take 4 bytes in the order blue, green, red, alpha, without row padding: x 30, y
  // 20 is at (20 * 64 + 30) * 4 = 5240.
  const uint8_t* px = &bmp->pixels[(size_t(20) * w + 30) * 4];
  EXPECT_NEAR(px[0], 200, 12);
  EXPECT_NEAR(px[1], 40, 12);
  EXPECT_NEAR(px[2], 10, 12);
  EXPECT_EQ(px[3], 255);
  EXPECT_FALSE(EncodeBgrToJpeg(nullptr, w, h, stride, jpeg));
  EXPECT_FALSE(EncodeBgrToJpeg(rows.data(), 0, h, stride, jpeg));
}

TEST(ConfPictures, ScalingBeforeSending) {
  qmtest::TempDir dir("conf-pictures");
  // The longer side is brought down to 900 and the other follows in proportion: 1800x600 is halved
  // to 900x300, and 900x900 is left as it is. For 3000x1 the height would be 0.3, so it is held at
  // 1; a side of 0 could not be encoded.
  struct Case {
    int w, h, ew, eh;
  } files[] = {{1800, 600, 900, 300}, {600, 1800, 300, 900}, {900, 900, 900, 900}, {3000, 1, 900, 1}};
  for (auto& c : files) {
    std::string path = (dir.path / "p.png").string();
    ASSERT_TRUE(Solid(c.w, c.h, qRgb(10, 120, 230)).save(QString::fromStdString(path), "PNG"));
    std::vector<uint8_t> jpeg;
    int w = 0, h = 0;
    ASSERT_TRUE(ScalePictureFile(path, jpeg, w, h)) << c.w << "x" << c.h;
    EXPECT_EQ(w, c.ew);
    EXPECT_EQ(h, c.eh);
    int dw = 0, dh = 0;
    // Decoding again checks the size of the JPEG itself, not just the numbers ScalePictureFile
    // reports.
    ASSERT_TRUE(DecodeImageToDib(jpeg.data(), jpeg.size(), dw, dh));
    EXPECT_EQ(dw, c.ew);
    EXPECT_EQ(dh, c.eh);
  }
  // A bitmap from memory has a wider limit than a file, 1200: the height becomes 700 * 1200 / 1300
  // = 646.15, cut to 646.
  ConfBitmap shot;
  shot.width = 1300;
  shot.height = 700;
  shot.pixels.assign(size_t(1300) * 700 * 4, 90);
  std::vector<uint8_t> jpeg;
  int w = 0, h = 0;
  ASSERT_TRUE(ScalePictureBitmap(shot, jpeg, w, h));
  EXPECT_EQ(w, 1200);
  EXPECT_EQ(h, 646);
  EXPECT_FALSE(ScalePictureFile((dir.path / "missing.png").string(), jpeg, w, h));
}

TEST(ConfPictures, OtherFormatsDecodeThroughQtGui) {
  QImage img = Solid(40, 30, qRgb(255, 0, 0));
  QByteArray bmpBytes;
  {
    // The inner scope closes the buffer before its bytes are used.
    QBuffer buf(&bmpBytes);
    buf.open(QIODevice::WriteOnly);
    ASSERT_TRUE(img.save(&buf, "BMP"));
  }
  int w = 0, h = 0;
  ConfBitmapPtr bmp =
      DecodeImageToDib(reinterpret_cast<const uint8_t*>(bmpBytes.constData()), size_t(bmpBytes.size()), w, h);
  ASSERT_TRUE(bmp);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  // BMP loses nothing, so the values are exact, and pure red shows that red is the third byte here
  // too.
  EXPECT_EQ(bmp->pixels[2], 255);  // red byte of the first pixel
  EXPECT_EQ(bmp->pixels[0], 0);
}

TEST(ConfPictures, SizesAreRefusedBeforeDecoding) {
  struct Case {
    std::vector<uint8_t> bytes;
    int w, h;
  } cases[] = {
      {PngHeader(9000, 10), 9000, 10},
      {PngHeader(5000, 5000), 5000, 5000},  // each side allowed, the area not
      {JpegClaiming(60000, 60000), 60000, 60000},
  };
  for (auto& c : cases) {
    // Starting from 0 proves that the reported size was read from the header.
    int w = 0, h = 0;
    EXPECT_FALSE(DecodeImageToDib(c.bytes.data(), c.bytes.size(), w, h));
    EXPECT_EQ(w, c.w);  // the size read from the header is still reported
    EXPECT_EQ(h, c.h);
  }
  // A BMP header claiming 100000 x 100000.
  std::vector<uint8_t> bmp(54, 0);
  // A 14-byte file header and a 40-byte info header, 54 bytes in all, so pixel data would start at
  // 54. Numbers are little-endian: width at 18, height at 22, one plane at 26, 24 bits per pixel
  // at 28.
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[10] = 54;
  bmp[14] = 40;
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = uint8_t(v >> (8 * i));
  };
  put32(18, 100000);
  put32(22, 100000);
  bmp[26] = 1;
  bmp[28] = 24;
  int w = 0, h = 0;
  EXPECT_FALSE(DecodeImageToDib(bmp.data(), bmp.size(), w, h));

  const char junk[] = "no picture at all";
  EXPECT_FALSE(DecodeImageToDib(reinterpret_cast<const uint8_t*>(junk), sizeof junk, w, h));
  EXPECT_FALSE(DecodeImageToDib(nullptr, 0, w, h));
  // Both limits at their edges: 8192 is the longest side, and 8192 * 2048 = 16,777,216 pixels
  // still pass, while the 25,000,000 of 5000x5000 above do not.
  EXPECT_TRUE(PictureSizeAllowed(8192, 2048));
  EXPECT_FALSE(PictureSizeAllowed(8193, 1));
  EXPECT_FALSE(PictureSizeAllowed(0, 5));
}
