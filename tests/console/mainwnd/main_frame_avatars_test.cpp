// Member avatars: the key rule, a JPEG stored as PNG and shown at once as a round row icon, the look-up order,
// clearing every stored name, a picture that only claims a huge size, and a file that is no picture.
#include <QDir>
#include <QFile>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "console/mainwnd/avatar_store.h"
#include "console/mainwnd/main_frame.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/gui/side_window_fakes.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

// The tests rely on this order: the phone aa00000001 is row 0 and the computer aa00000002 is row
// 1, on two different platforms.
const char* kDoc = R"({"displayName":"工作站","networks":[
  {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"10.147.20.5","members":[
    {"name":"手机","address":"aa00000001","ip":"10.147.20.6","platform":"android","online":true},
    {"name":"台式机","address":"aa00000002","ip":"10.147.20.7","platform":"linux","online":true}]}]})";

// PNG's CRC-32, worked out bit by bit without a table: the register starts with all bits set and
// is inverted at the end.
uint32_t Crc32(const unsigned char* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // 0u - (c & 1u) is either 0 or all ones, so the polynomial is mixed in only when the bit
    // shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Most significant byte first, as PNG wants its numbers: 60000 is 0xEA60 and goes out as 00 00 EA
// 60.
void Be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// A PNG signature and header that announce width × height, and nothing after them.
std::string PngClaiming(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string chunk = "IHDR";
  Be32(chunk, width);
  Be32(chunk, height);
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  // The length field counts the data alone, 4 + 4 + 5 = 13 bytes, while the CRC below also covers
  // the four letters of the chunk type.
  Be32(png, 13);
  png += chunk;
  Be32(png, Crc32(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()));
  return png;
}

}  // namespace

// A key is exactly ten lower-case hex digits. The refused cases break one part of that at a time:
// upper case, nine or eleven characters, a letter past f, a space, path characters, nothing at
// all.
TEST(AvatarKeyTest, OnlyNodeAddressesAreKeys) {
  struct Case {
    const char* key;
    bool ok;
  };
  const Case cases[] = {{"aa00000001", true}, {"0123456789", true},  {"abcdef0123", true},
                        {"AA00000001", false}, {"aa0000001", false}, {"aa000000011", false},
                        {"../../etc/", false}, {"aa0000000g", false}, {"", false}, {"aa00 00001", false}};
  for (const Case& c : cases) EXPECT_EQ(IsAvatarKey(QString::fromUtf8(c.key)), c.ok) << c.key;
  // Nothing is written or found under a key that is no address.
  const QString dir = QDir::tempPath();
  // This key has ten characters too, so a length check alone would let it through and the path
  // would leave the folder.
  EXPECT_FALSE(StoreAvatar(dir, QStringLiteral("../x/aaaaa"), QStringLiteral("/etc/hostname")));
  EXPECT_TRUE(FindAvatarIn(dir, QStringLiteral("../x/aaaaa")).isEmpty());
}

class MainFrameAvatarTest : public MainFrameFixture {
 protected:
  // The service's answers are scripted before Create, because the member list is already filled
  // from them when Create returns. The reference stays good until frame_ is replaced or reset.
  CMainFrame& MakeAvatarFrame() {
    ServiceAnswersHello();
    fake_.Script("status", ServiceAction::Reply(StatusReply(kDoc)));
    MainFrameOptions options = LoopbackOptions();
    options.prompter = &prompter_;
    frame_ = std::make_unique<CMainFrame>(options);
    EXPECT_EQ(frame_->Create(), 0);
    return *frame_;
  }
  // Goes from the row to its image index and from there to the picture; an index out of range
  // gives a null image, so callers check isNull first. The result is a value that keeps its pixels
  // when the list changes later, which lets tests compare before and after.
  QImage RowIcon(CMainFrame& f, int row) {
    const int index = f.m_memberList.GetItemImage(row);
    if (index < 0 || index >= f.m_avatarImages.Count()) return QImage();
    return f.m_avatarImages.images[static_cast<size_t>(index)];
  }
  QString Avatars() const { return QString::fromStdString((dir_.path / "programdata" / "Quelmora" / "avatars").string()); }
  bool Exists(const char* name) const { return QFile::exists(Avatars() + "/" + name); }

  RecordingPrompter prompter_;
};

TEST_F(MainFrameAvatarTest, AJpegIsStoredAsPngAndShownRoundAtOnce) {
  std::filesystem::create_directories(dir_.path / "programdata");
  CMainFrame& f = MakeAvatarFrame();
  ASSERT_EQ(f.m_memberList.GetItemCount(), 2);
  const QImage before = RowIcon(f, 0);
  ASSERT_FALSE(before.isNull());
  EXPECT_EQ(f.m_avatarDir, Avatars());

  QImage red(64, 64, QImage::Format_RGB32);
  red.fill(QColor(220, 20, 20));
  const QString jpeg = QString::fromStdString((dir_.path / "pic.jpg").string());
  ASSERT_TRUE(red.save(jpeg, "JPG"));
  // Nothing is reloaded or polled after this call, so the stored file and the new row icon must
  // both be in place when it returns.
  f.SetMemberAvatar(U("aa00000001"), jpeg);
  EXPECT_TRUE(prompter_.boxes.empty());
  ASSERT_TRUE(Exists("aa00000001.png"));
  QImage stored(Avatars() + "/aa00000001.png");
  EXPECT_EQ(stored.size(), QSize(64, 64));  // at its own size
  EXPECT_EQ(f.FindAvatarFile(U("aa00000001")), Avatars() + "/aa00000001.png");

  const QImage icon = RowIcon(f, 0);
  ASSERT_FALSE(icon.isNull());
  const int s = icon.width();
  const QColor centre = icon.pixelColor(s / 2, s / 2);
  // JPEG is lossy, so the red is checked against bounds and not for the exact 220, 20, 20.
  EXPECT_GT(centre.red(), 180);
  EXPECT_LT(centre.green(), 60);
  EXPECT_EQ(centre.alpha(), 255);
  EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);  // round: the corners are clear
  EXPECT_EQ(icon.pixelColor(s - 1, s - 1).alpha(), 0);
  // The other member is untouched.
  EXPECT_TRUE(f.FindAvatarFile(U("aa00000002")).isEmpty());
}

TEST_F(MainFrameAvatarTest, PngComesFirstAndClearingRemovesEveryName) {
  std::filesystem::create_directories(dir_.path / "programdata");
  CMainFrame& f = MakeAvatarFrame();
  for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp"}) {
    QImage blue(8, 8, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    // QImage::save makes no folders, so the avatar folder must exist by now. With a null format
    // the encoder follows from the file suffix.
    ASSERT_TRUE(blue.save(Avatars() + "/aa00000002" + ext, ext == std::string(".jpeg") ? "JPG" : nullptr));
  }
  EXPECT_EQ(f.FindAvatarFile(U("aa00000002")), Avatars() + "/aa00000002.png");
  QFile::remove(Avatars() + "/aa00000002.png");
  // With the .png gone the .jpg is next, although the .jpeg and .bmp lie there as well.
  EXPECT_EQ(f.FindAvatarFile(U("aa00000002")), Avatars() + "/aa00000002.jpg");
  // The .png is already missing here, and that must not keep the other three from being removed.
  f.ClearMemberAvatar(U("aa00000002"));
  for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp"}) EXPECT_FALSE(Exists((std::string("aa00000002") + ext).c_str()));
  EXPECT_TRUE(f.FindAvatarFile(U("aa00000002")).isEmpty());
  // The row shows the platform icon again: the disc colour at the centre's edge, not blue.
  const QImage icon = RowIcon(f, 1);
  ASSERT_FALSE(icon.isNull());
  EXPECT_NE(icon.pixelColor(icon.width() / 2, 2), QColor(Qt::blue));
}

TEST_F(MainFrameAvatarTest, PicturesThatCannotBeConvertedAreCopiedOrRefused) {
  std::filesystem::create_directories(dir_.path / "programdata");
  CMainFrame& f = MakeAvatarFrame();
  struct Case {
    const char* name;
    std::string bytes;
    const char* file;
    const char* stored;  // the name kept, or "" when refused with the box
  };
  // The stored suffix is in lower case even when the source has .BMP. In the last case the dot
  // belongs to the folder dir.png, so the file itself has no extension and is refused.
  const Case cases[] = {
      {"claims 60000 x 60000", PngClaiming(60000, 60000), "huge.png", "aa00000001.png"},
      {"broken bitmap", "BM garbage", "broken.BMP", "aa00000001.bmp"},
      {"not a picture extension", "MZ\x90\x00", "tool.exe", ""},
      {"a dot in a folder name", "x", "dir.png/picture", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter_.boxes.clear();
    // A picture kept from the case before would still be found, and its .png would win over this
    // case's .bmp.
    f.ClearMemberAvatar(U("aa00000001"));
    const auto path = dir_.path / "in" / c.file;
    // Taking the parent of the full path also creates the folder dir.png that the last case needs.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // SetMemberAvatar reads them.
    std::ofstream(path, std::ios::binary) << c.bytes;
    f.SetMemberAvatar(U("aa00000001"), QString::fromStdString(path.string()));
    if (*c.stored) {
      EXPECT_TRUE(prompter_.boxes.empty());
      ASSERT_TRUE(Exists(c.stored));
      std::ifstream in((Avatars() + "/" + c.stored).toStdString(), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);  // as it stands
      EXPECT_FALSE(RowIcon(f, 0).isNull());  // the platform icon: the claimed size is never decoded
    } else {
      ASSERT_EQ(prompter_.boxes.size(), 1u);
      EXPECT_EQ(prompter_.boxes[0].text, U("这个图片读不进来（支持 png / jpg / bmp），换一张试试"));
      EXPECT_EQ(prompter_.boxes[0].caption, U("设置头像"));
      EXPECT_TRUE(f.FindAvatarFile(U("aa00000001")).isEmpty());
    }
  }
}

// The platform is at hand when a picture is cleared: a phone's row gets its phone icon back, not the computer's.
TEST_F(MainFrameAvatarTest, AClearedPhoneRowShowsThePhoneIconAgain) {
  std::filesystem::create_directories(dir_.path / "programdata");
  CMainFrame& f = MakeAvatarFrame();
  ASSERT_EQ(f.m_memberList.GetItemCount(), 2);
  const QImage phone = RowIcon(f, 0);
  const QImage computer = RowIcon(f, 1);
  ASSERT_FALSE(phone.isNull());
  // Were the two icons alike, the comparisons at the end could not tell a right icon from a wrong
  // one.
  ASSERT_NE(phone, computer);
  QImage red(16, 16, QImage::Format_RGB32);
  red.fill(QColor(220, 20, 20));
  const QString png = QString::fromStdString((dir_.path / "pic.png").string());
  ASSERT_TRUE(red.save(png));
  // Both rows go through set and clear, so one fixed fallback icon for every row would fail on one
  // of them.
  for (const char* key : {"aa00000001", "aa00000002"}) {
    f.SetMemberAvatar(U(key), png);
    f.ClearMemberAvatar(U(key));
  }
  EXPECT_EQ(RowIcon(f, 0), phone);
  EXPECT_EQ(RowIcon(f, 1), computer);
}
