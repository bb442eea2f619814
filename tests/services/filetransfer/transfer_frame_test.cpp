// The transfer frame's header: written and read back, and every limit and truncation of the reader.
#include "services/filetransfer/transfer_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A reader over a byte string, as a connection that ends after the last byte.
qm::ExactReader ReaderOver(const std::vector<uint8_t>& bytes, size_t& offset) {
  // The lambda keeps references, so bytes and offset must outlive the reader; afterwards the
  // caller's offset shows how much was consumed.
  return [&bytes, &offset](uint8_t* into, size_t count) {
    if (bytes.size() - offset < count) {
      // A short read uses up what is left and copies nothing, so later non-empty reads fail too.
      offset = bytes.size();
      return false;
    }
    std::memcpy(into, bytes.data() + offset, count);
    offset += count;
    return true;
  };
}

// nameLength is written as given and not checked against name, so a case can claim a length its
// bytes do not have. With 9 and "abc", the name and size need 9 + 8 = 17 bytes but only 3 + 8 = 11
// follow.
std::vector<uint8_t> Frame(const std::string& magic, uint16_t nameLength, const std::string& name, uint64_t size) {
  std::vector<uint8_t> out(magic.begin(), magic.end());
  out.push_back(uint8_t(nameLength));
  out.push_back(uint8_t(nameLength >> 8));
  out.insert(out.end(), name.begin(), name.end());
  // Lowest byte first: 0x41020304 becomes 4, 3, 2, 0x41 and four zeros.
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(size >> (8 * i)));
  return out;
}

TEST(TransferFrame, EncodesLittleEndianFieldsAndReadsThemBack) {
  std::vector<uint8_t> header = qm::EncodeTransferHeader("报告 1.pdf", 0x41020304ull);
  std::string name = "报告 1.pdf";
  // The fixed 14 bytes are 4 of magic, 2 of name length and 8 of size. The name counts in UTF-8
  // bytes, not characters: 6 + 1 + 5 = 12 here, so the header has 26.
  ASSERT_EQ(header.size(), 14 + name.size());
  EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "QMF1");
  EXPECT_EQ(header[4], name.size());
  EXPECT_EQ(header[5], 0);
  EXPECT_EQ(std::string(header.begin() + 6, header.begin() + 6 + name.size()), name);
  const uint8_t size[8] = {4, 3, 2, 0x41, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(header.data() + 6 + name.size(), size, 8), 0);

  size_t offset = 0;
  qm::TransferHeader read;
  EXPECT_EQ(qm::ReadTransferHeader(ReaderOver(header, offset), read), qm::TransferHeaderResult::Ok);
  EXPECT_EQ(read.name, name);
  EXPECT_EQ(read.size, 0x41020304ull);
  // The reader must stop exactly at the header's end, leaving anything after it unread.
  EXPECT_EQ(offset, header.size());
}

TEST(TransferFrame, ReaderChecksEachFieldInOrder) {
  using R = qm::TransferHeaderResult;
  std::string n512(512, 'a');
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    R expected;
    // What read.size must hold afterwards: 0 where reading ended before the size was complete, but
    // the announced value when a size over the limit is refused.
    uint64_t size;
  } cases[] = {
      {"empty connection", {}, R::NotFrame, 0},
      {"three bytes", {'Q', 'M', 'F'}, R::NotFrame, 0},
      {"other magic", Frame("QMF2", 1, "a", 1), R::NotFrame, 0},
      {"lower-case magic", Frame("qmf1", 1, "a", 1), R::NotFrame, 0},
      {"no name length", {'Q', 'M', 'F', '1', 1}, R::BadNameLength, 0},
      {"name length 0", Frame("QMF1", 0, "", 1), R::BadNameLength, 0},
      {"name length 513", Frame("QMF1", 513, std::string(513, 'a'), 1), R::BadNameLength, 0},
      {"name length 65535", Frame("QMF1", 65535, "", 1), R::BadNameLength, 0},
      {"name length 512", Frame("QMF1", 512, n512, 7), R::Ok, 7},
      {"name cut short", Frame("QMF1", 9, "abc", 0), R::Truncated, 0},
      {"size cut short", {'Q', 'M', 'F', '1', 1, 0, 'a', 1, 0, 0}, R::Truncated, 0},
      {"size 0", Frame("QMF1", 1, "a", 0), R::SizeRefused, 0},
      {"size 2 GiB", Frame("QMF1", 1, "a", 2147483648ull), R::Ok, 2147483648ull},
      {"size 2 GiB + 1", Frame("QMF1", 1, "a", 2147483649ull), R::SizeRefused, 2147483649ull},
      {"size 2^64 - 1", Frame("QMF1", 1, "a", ~0ull), R::SizeRefused, ~0ull},
  };
  for (const Case& c : cases) {
    size_t offset = 0;
    qm::TransferHeader read;
    EXPECT_EQ(qm::ReadTransferHeader(ReaderOver(c.bytes, offset), read), c.expected) << c.what;
    EXPECT_EQ(read.size, c.size) << c.what;
  }
}

}  // namespace
