// The file-share window driven through its controls on the offscreen platform, with recording boxes and shell
// and a recording main window; the received files are real files in a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/fileshare/file_share_wnd.h"
#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/gui/side_window_fakes.h"

namespace fs = std::filesystem;

namespace {

// Fixes the name prefix, so a test needs only "TempDir dir;". The window tests declare it before
// the window, so the window is destroyed before the folder.
struct TempDir : qmtest::TempDir {
  TempDir() : qmtest::TempDir("qm-fileshare") {}
};

// The modification time is given by the caller because the received list sorts by it; times taken
// from the clock could fall together and leave the order open.
void WriteFile(const fs::path& path, size_t size, time_t mtime) {
  // The unnamed stream closes at the end of this statement. It must be closed before the times are
  // set, since a later flush would write the file again and bring its modification time back to
  // now.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Sets or clears the immutable flag; false where the file system or the rights do not allow it.
bool SetImmutable(const fs::path& path, bool on) {
  // Read-only access is enough for both flag calls, and it is the only kind that still works once
  // the file is immutable.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, so the file's other attributes are written back as
    // they were.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// The main window as the share window sees it: a real top-level widget and a send on a worker of its own that
// waits to be let go, then posts its result to the share window's handle.
class RecordingHost : public FileShareHost {
 public:
  // Fixed numbers, because the tests work out the share window's centred position from them.
  RecordingHost() { window.setGeometry(100, 50, 1200, 780); }
  // Workers still waiting must be let go before the join, or the join would never return. Both
  // happen in the body, while the mutex and the condition variable that the workers use still
  // exist.
  ~RecordingHost() override {
    Release();
    for (std::thread& t : workers) t.join();
  }
  QWidget* HostWindow() override { return &window; }
  // Returns at once, as the window must stay usable while a send runs. Key, path, result and reply
  // handle are copied into the worker, because the caller's references may be gone by the time it
  // reads them.
  bool StartFileSend(const QString& key, const QString& path, const FileSendResult& result,
                     WindowHandle reply) override {
    workers.emplace_back([this, key, path, result, reply] {
      auto done = std::make_unique<FileSendResult>(result);
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Recorded before the wait, so a test can see that the send has begun while it is still
        // held back.
        calls.push_back({key, path});
        // The wait gives up the mutex, so Calls() does not block meanwhile. The flag is never
        // reset: after the first Release() later sends run straight through, which the failure
        // case in the send test relies on.
        released.wait(lock, [this] { return release; });
        // The outcome is read after the wait, so what a test sets before letting the worker go is
        // what gets reported.
        done->error = errorText;
        done->ok = succeed;
      }
      // Posted from the worker thread, after the lock is dropped. Ownership of the result moves
      // into the message, and the window handles it later in its own event loop.
      PostAppMessage(reply, WM_APP_FILE_SENT, 0, std::move(done));
    });
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so a worker that has just found the flag false cannot miss the
    // notification before it goes to sleep.
    release = true;
    released.notify_all();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }

  QWidget window;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  bool succeed = true;
  QString errorText;
  std::vector<std::pair<QString, QString>> calls;
  std::vector<std::thread> workers;
};

std::vector<ShareMember> Members(int count) {
  std::vector<ShareMember> list;
  for (int i = 0; i < count; ++i)
    list.push_back({QStringLiteral("%1").arg(0x1000 + i, 10, 16, QLatin1Char('0')),
                    QStringLiteral("成员%1 · 10.147.0.%2").arg(i).arg(10 + i)});
  return list;
}

// Finds a button by its command id, so the tests do not depend on captions or positions; null when
// the window has no such button.
CFlatButton* Button(QWidget& window, int id) {
  for (CFlatButton* button : window.findChildren<CFlatButton*>())
    if (button->CommandId() == id) return button;
  return nullptr;
}

void Click(QWidget& window, int id) {
  CFlatButton* button = Button(window, id);
  // A fatal assertion in a helper leaves only the helper: the test is marked failed but carries on
  // after the call.
  ASSERT_NE(button, nullptr) << id;
  QTest::mouseClick(button, Qt::LeftButton);
}

// Sent directly and handled before the call returns, so the hover state can be checked on the next
// line.
void Move(QWidget& window, QPoint at) {
  QMouseEvent event(QEvent::MouseMove, at, window.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &event);
}

// An angle delta of 120 is one notch, positive away from the user. With pixels left at 0 the event
// looks like a plain mouse wheel; a value there makes it a touchpad's.
void Wheel(QWidget& window, QPoint at, int delta, int pixels = 0) {
  QWheelEvent event(at, window.mapToGlobal(at), QPoint(0, pixels), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(&window, &event);
}

struct Fixture {
  RecordingPrompter prompter;
  RecordingShell shell;
  RecordingHost host;
  // Declared last, so it is destroyed first: the boxes, the shell and the host it points to
  // outlive it. The host then joins its workers, whose replies no longer find the window.
  CFileShareWnd window{&prompter, &shell};
  void Open(const QString& dir, int members) {
    window.setAttribute(Qt::WA_DontShowOnScreen);
    // The attribute has to be set before show(), which would otherwise put the window on the
    // screen.
    host.window.setAttribute(Qt::WA_DontShowOnScreen);
    host.window.show();
    window.CreateShareWindow(&host, dir, Members(members));
  }
};

}  // namespace

// The halves meet around w / 2, rounded down: the left column ends 2 pixels before it and the
// right one starts 2 after. For 501 that is 250, so 248 and 252.
TEST(FileShareLayout, RectanglesForSizesAndMemberCounts) {
  struct Case {
    int w, h, members;
    Rect memberBox, fileBox, chooseFile, sendStatus, send, historyList, receivedList, open, showInFolder, refresh,
        deleteReceived, clearReceived, close;
    int firstColumn;
  };
  // The member box is 26 pixels a row plus 4, with at least one row: 30 high for none, 56 for two,
  // 108 for four. What lies below moves down by the growth, 78 pixels from none to four, while the
  // history list keeps its bottom at 542 and shrinks.
  const Case cases[] = {
      {780, 560, 0, {18, 106, 388, 136}, {18, 150, 280, 182}, {288, 150, 388, 182}, {18, 194, 272, 228},
       {280, 194, 388, 228}, {18, 294, 388, 542}, {392, 140, 762, 460}, {392, 468, 510, 500},
       {518, 468, 636, 500}, {644, 468, 762, 500}, {392, 508, 573, 540}, {581, 508, 762, 540},
       {690, 12, 762, 44}, 152},
      // Four members fill the box's maximum; five keep it.
      {780, 560, 4, {18, 106, 388, 214}, {18, 228, 280, 260}, {288, 228, 388, 260}, {18, 272, 272, 306},
       {280, 272, 388, 306}, {18, 372, 388, 542}, {392, 140, 762, 460}, {392, 468, 510, 500},
       {518, 468, 636, 500}, {644, 468, 762, 500}, {392, 508, 573, 540}, {581, 508, 762, 540},
       {690, 12, 762, 44}, 152},
      {780, 560, 9, {18, 106, 388, 214}, {18, 228, 280, 260}, {288, 228, 388, 260}, {18, 272, 272, 306},
       {280, 272, 388, 306}, {18, 372, 388, 542}, {392, 140, 762, 460}, {392, 468, 510, 500},
       {518, 468, 636, 500}, {644, 468, 762, 500}, {392, 508, 573, 540}, {581, 508, 762, 540},
       {690, 12, 762, 44}, 152},
      // Narrow: the received list's first column keeps its 104 pixels; odd widths split with truncation.
      {501, 400, 2, {18, 106, 248, 162}, {18, 176, 140, 208}, {148, 176, 248, 208}, {18, 220, 132, 254},
       {140, 220, 248, 254}, {18, 320, 248, 382}, {252, 140, 483, 300}, {252, 308, 323, 340},
       {331, 308, 402, 340}, {410, 308, 483, 340}, {252, 348, 363, 380}, {371, 348, 483, 380},
       {411, 12, 483, 44}, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " members " << c.members);
    FileShareLayout l = ComputeFileShareLayout(c.w, c.h, c.members);
    EXPECT_EQ(l.memberBox, c.memberBox);
    // The choose and send buttons stay 100 and 108 pixels wide at both window widths; the field to
    // their left gives way. The file box is 262 wide at 780 and 122 at 501.
    EXPECT_EQ(l.fileBox, c.fileBox);
    EXPECT_EQ(l.chooseFile, c.chooseFile);
    EXPECT_EQ(l.sendStatus, c.sendStatus);
    EXPECT_EQ(l.send, c.send);
    EXPECT_EQ(l.historyList, c.historyList);
    EXPECT_EQ(l.receivedList, c.receivedList);
    // Three equal buttons with gaps of 8, the last taking the remainder. A list 231 wide leaves
    // 215, a third is 71, so the first two are 71 wide and the refresh button 73.
    EXPECT_EQ(l.open, c.open);
    EXPECT_EQ(l.showInFolder, c.showInFolder);
    EXPECT_EQ(l.refresh, c.refresh);
    // The lower row splits in two the same way: 231 less one gap is 223, giving 111 and 112.
    EXPECT_EQ(l.deleteReceived, c.deleteReceived);
    EXPECT_EQ(l.clearReceived, c.clearReceived);
    EXPECT_EQ(l.close, c.close);
    EXPECT_EQ(l.receivedFirstColumn, c.firstColumn);
  }
}

// The middle button of the received row grows to its text only when the text needs it, and stays in the row.
TEST(FileShareLayout, ShowInFolderFitsItsText) {
  struct Case {
    // The text is its width in pixels as drawn, not a character count.
    int w, text;
    Rect open, show, refresh;
  } cases[] = {
      // Text that fits its third changes nothing.
      {780, 0, {392, 468, 510, 500}, {518, 468, 636, 500}, {644, 468, 762, 500}},
      {780, 118, {392, 468, 510, 500}, {518, 468, 636, 500}, {644, 468, 762, 500}},
      // A wider face: the middle button takes its width, its neighbours share the rest.
      {780, 162, {392, 468, 488, 500}, {496, 468, 658, 500}, {666, 468, 762, 500}},
      // Narrow window: the neighbours keep their least width.
      {501, 400, {252, 308, 300, 340}, {308, 308, 427, 340}, {435, 308, 483, 340}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " text " << c.text);
    // The height goes with the width, 560 for 780 and 400 for 501, and there are no members.
    // Neither affects the horizontal split under test.
    const FileShareLayout l = ComputeFileShareLayout(c.w, c.w == 780 ? 560 : 400, 0, c.text);
    EXPECT_EQ(l.open, c.open);
    EXPECT_EQ(l.showInFolder, c.show);
    EXPECT_EQ(l.refresh, c.refresh);
    // The button is as wide as its text unless that would push a neighbour under 48 pixels. At 501
    // the list is 231 wide, so 231 - 16 - 96 = 119 is the most it can get for a text of 400; at
    // 780 a text of 162 leaves 192, or 96 for each neighbour.
    EXPECT_GE(l.showInFolder.Width(), std::min(c.text, l.receivedList.Width() - 16 - 2 * 48));
    EXPECT_LE(l.refresh.right, l.receivedList.right);
  }
}

TEST(FileShareLayout, ScrollClampAndThumb) {
  const Rect box(18, 106, 388, 214);  // four rows visible
  // A box 108 high less its 4 pixels of margin holds 104 / 26 = 4 rows.
  EXPECT_EQ(MemberVisibleRows(box), 4);
  EXPECT_EQ(MemberVisibleRows(Rect(18, 106, 388, 136)), 1);
  struct Case {
    int first, members, expect;
  };
  // The last valid first row is members minus visible rows, never below 0: with six members 5
  // becomes 2, with four members 2 becomes 0, and an empty list gives 0 instead of -4.
  for (const Case& c : {Case{-3, 6, 0}, Case{1, 6, 1}, Case{5, 6, 2}, Case{2, 4, 0}, Case{0, 0, 0}})
    EXPECT_EQ(ClampFirstVisibleMember(c.first, c.members, 4), c.expect) << c.first << "/" << c.members;
  // No thumb when all members fit.
  EXPECT_TRUE(MemberScrollThumb(box, 4, 0).IsEmpty());
  // Track 108..212 (104 high); six members: thumb 4 × 104 ÷ 6 = 69 high.
  EXPECT_EQ(MemberScrollThumb(box, 6, 0), Rect(384, 108, 387, 177));
  // At the last position the thumb ends exactly at the track's end: 212 - 69 = 143.
  EXPECT_EQ(MemberScrollThumb(box, 6, 2), Rect(384, 143, 387, 212));
  // Many members: the thumb keeps 14 pixels.
  EXPECT_EQ(MemberScrollThumb(box, 100, 96), Rect(384, 198, 387, 212));
}

TEST(FileShareWindow, OpensCentredWithEmptyMemberList) {
  TempDir dir;
  Fixture f;
  f.Open(QString::fromStdString(dir.path.string()), 0);
  ASSERT_TRUE(f.window.IsCreated());
  // Centred on the owner: 100 + (1200 - 780) / 2 = 310 and 50 + (780 - 560) / 2 = 160.
  EXPECT_EQ(f.window.geometry(), QRect(310, 160, 780, 560));
  EXPECT_EQ(f.window.windowTitle(), QStringLiteral("文件共享"));
  EXPECT_EQ(f.window.SelectedMember(), -1);
  EXPECT_EQ(f.window.SendStatus(), QStringLiteral("等成员上线后就能发"));
  EXPECT_EQ(f.window.Layout().memberBox.Height(), 30);
  EXPECT_EQ(f.window.ReceivedSummary(), QStringLiteral("还没有收到的文件 · 目录 %1").arg(dir.path.c_str()));
  // A small owner: the window shrinks to fit inside it.
  f.host.window.setGeometry(0, 0, 600, 500);
  // The same window object is opened again; each call takes new members and a new folder and
  // places the window afresh.
  f.window.CreateShareWindow(&f.host, QString(), Members(1));
  // A margin of 20 pixels stays on every side: 600 - 40 = 560 and 500 - 40 = 460.
  EXPECT_EQ(f.window.geometry(), QRect(20, 20, 560, 460));
  // An empty folder argument falls back to the default receive folder.
  EXPECT_EQ(f.window.ReceiveDir(), ReceiveDirPath());
  EXPECT_EQ(f.window.SendStatus(), QString());
  f.window.CreateShareWindow(&f.host, QString::fromStdString(dir.path.string()), Members(1));
  QTest::keyClick(&f.window, Qt::Key_Escape);
  EXPECT_FALSE(f.window.isVisible());
}

TEST(FileShareWindow, MemberHitTestHoverAndWheel) {
  TempDir dir;
  Fixture f;
  f.Open(QString::fromStdString(dir.path.string()), 6);
  const Rect box = f.window.Layout().memberBox;
  // Fatal, because the steps below count on rows that start at y 108 and are 26 pixels high, four
  // of them visible.
  ASSERT_EQ(box, Rect(18, 106, 388, 214));
  EXPECT_EQ(f.window.SelectedMember(), 0);
  struct Step {
    const char* what;
    int wheel;  // 0: a click at y
    int y;
    int selected, first;
  };
  // Each step starts from the state the one before it left, so their order matters. A click
  // selects (y - 108) / 26 plus the first visible row: y 139 gives member 1, while y 110 gives
  // member 2 once the list has scrolled by two. The fourth row ends before y 212.
  const Step steps[] = {
      {"second row", 0, 108 + 26 + 5, 1, 0},
      {"fourth row", 0, 108 + 3 * 26 + 1, 3, 0},
      {"bottom margin holds no row", 0, 212, 3, 0},
      {"one notch towards the user scrolls down", -120, 150, 3, 1},
      {"clamped at members - visible", -600, 150, 3, 2},
      {"first visible row is member 2", 0, 110, 2, 2},
      {"away from the user scrolls up", 120, 150, 2, 1},
      {"top", 480, 150, 2, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.wheel)
      Wheel(f.window, QPoint(100, s.y), s.wheel);
    else
      QTest::mouseClick(&f.window, Qt::LeftButton, Qt::NoModifier, QPoint(100, s.y));
    EXPECT_EQ(f.window.SelectedMember(), s.selected);
    EXPECT_EQ(f.window.FirstVisibleMember(), s.first);
  }
  // The wheel outside the member box leaves the scroll position alone.
  Wheel(f.window, QPoint(600, 300), -120);
  // The list stood at 0, where a scroll down would have shown as 1.
  EXPECT_EQ(f.window.FirstVisibleMember(), 0);
  // A touchpad's parts of a notch add up (a row per notch here); pixel deltas scroll by the 26-pixel row.
  const struct {
    // Parts are kept until they reach 120: -60 twice moves one row, -40 three times the next. In
    // the last two entries the pixels count and the angle is ignored: 20 is less than a row, 40
    // passes 26 and moves one row. Had the angle counted, the first of them would already have
    // moved the list.
    int angle, pixels, first;
  } smooth[] = {{-60, 0, 0}, {-60, 0, 1}, {-40, 0, 1}, {-40, 0, 1}, {-40, 0, 2}, {60, 0, 2}, {60, 0, 1},
                {120, 20, 1}, {120, 20, 0}};
  for (const auto& s : smooth) {
    Wheel(f.window, QPoint(100, 150), s.angle, s.pixels);
    EXPECT_EQ(f.window.FirstVisibleMember(), s.first) << s.angle << " " << s.pixels;
  }

  Move(f.window, QPoint(100, 108 + 2 * 26 + 3));
  EXPECT_EQ(f.window.HoverMember(), 2);
  Move(f.window, QPoint(100, 300));
  EXPECT_EQ(f.window.HoverMember(), -1);
  Move(f.window, QPoint(100, 112));
  EXPECT_EQ(f.window.HoverMember(), 0);
  // No further move event arrives once the pointer is outside the window, so the hover has to be
  // cleared by the leave event.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&f.window, &leave);
  EXPECT_EQ(f.window.HoverMember(), -1);

  // The selected row carries the accent bar; the scroll bar's thumb lies at the track's top.
  QImage picture = f.window.grab().toImage();
  // Member 2 was selected until now; this click moves the selection to the top row, where the
  // pixel below is read.
  QTest::mouseClick(&f.window, Qt::LeftButton, Qt::NoModifier, QPoint(100, 110));
  picture = f.window.grab().toImage();
  // One pixel inside the box's left edge and ten into the first row.
  EXPECT_EQ(FromQColor(picture.pixelColor(19, 108 + 10)), ThemeAccent());
  // With six members at the top the thumb covers x 384 to 387 and y 108 to 177, so y 120 lies on
  // it and y 200 below it, where the card's background shows.
  EXPECT_EQ(FromQColor(picture.pixelColor(385, 120)), ThemeBorder());
  EXPECT_EQ(FromQColor(picture.pixelColor(385, 200)), ThemeCardBg());

  // Fewer members than rows: a click below the last one does nothing.
  f.window.CreateShareWindow(&f.host, QString::fromStdString(dir.path.string()), Members(2));
  EXPECT_EQ(f.window.Layout().memberBox, Rect(18, 106, 388, 162));
  QTest::mouseClick(&f.window, Qt::LeftButton, Qt::NoModifier, QPoint(100, 108 + 26 + 4));
  EXPECT_EQ(f.window.SelectedMember(), 1);
  // y 160 is still inside the box, which ends at 162, but the second row ends there: 108 + 2 × 26
  // = 160.
  QTest::mouseClick(&f.window, Qt::LeftButton, Qt::NoModifier, QPoint(100, 160));
  EXPECT_EQ(f.window.SelectedMember(), 1);
}

TEST(FileShareWindow, ReceivedListSortedWithSummaryAndShell) {
  TempDir dir;
  WriteFile(dir.path / "old.txt", 1000, 1700000000);
  WriteFile(dir.path / ".hidden", 24, 1700000500);
  // The name looks like markup; the list has to show it as plain text.
  WriteFile(dir.path / "<b>new<i>.bin", 2048, 1700001000);
  // A folder is neither listed nor entered, so inner.txt is missing from the names and the total
  // although it is the newest file.
  fs::create_directory(dir.path / "sub");
  WriteFile(dir.path / "sub" / "inner.txt", 5, 1700002000);
  Fixture f;
  const QString root = QString::fromStdString(dir.path.string());
  f.Open(root, 1);
  // Newest first by modification time, hidden files included.
  const std::vector<QString> expected = {QStringLiteral("<b>new<i>.bin"), QStringLiteral(".hidden"),
                                         QStringLiteral("old.txt")};
  EXPECT_EQ(f.window.ReceivedNames(), expected);
  // 1000 + 24 + 2048 bytes.
  EXPECT_EQ(f.window.ReceivedTotalBytes(), 3072);
  QTreeWidget* list = f.window.ReceivedList();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("<b>new<i>.bin"));
  EXPECT_EQ(list->topLevelItem(2)->text(2), FormatFileTime({1700000000, 0}));
  EXPECT_TRUE(f.window.ReceivedSummary().startsWith(QStringLiteral("共 3 个 · 合计 ")));
  EXPECT_TRUE(f.window.ReceivedSummary().endsWith(QStringLiteral(" · ") + root));

  // Nothing selected: open asks for a selection, show-in-folder opens the directory itself.
  Click(f.window, IDC_SHARE_OPEN);
  EXPECT_EQ(f.prompter.LastText(), QStringLiteral("先选中一个文件"));
  Click(f.window, IDC_SHARE_SHOW_IN_FOLDER);
  ASSERT_EQ(f.shell.opened.size(), 1u);
  EXPECT_EQ(f.shell.opened[0], root);

  list->setCurrentItem(list->topLevelItem(2));
  bool found = false;
  EXPECT_EQ(f.window.SelectedReceivedPath(found), root + QStringLiteral("/old.txt"));
  EXPECT_TRUE(found);
  // With a row selected the same button asks the shell to show that file, where before it opened
  // the folder.
  Click(f.window, IDC_SHARE_SHOW_IN_FOLDER);
  ASSERT_EQ(f.shell.shown.size(), 1u);
  EXPECT_EQ(f.shell.shown[0], root + QStringLiteral("/old.txt"));
  Click(f.window, IDC_SHARE_OPEN);
  EXPECT_EQ(f.shell.opened.back(), root + QStringLiteral("/old.txt"));
  // The shell's refusal has to reach the user as a message.
  f.shell.openSucceeds = false;
  Click(f.window, IDC_SHARE_OPEN);
  EXPECT_EQ(f.prompter.LastText(), QStringLiteral("打不开这个文件：可能已被删除，或系统里没有对应的打开方式"));

  // New files show only after a refresh; a directory that cannot be read lists nothing.
  WriteFile(dir.path / "later.txt", 1, 1700003000);
  EXPECT_EQ(f.window.ReceivedNames().size(), 3u);
  Click(f.window, IDC_SHARE_REFRESH);
  EXPECT_EQ(f.window.ReceivedNames().front(), QStringLiteral("later.txt"));
  // Reopening replaces the old list, so no name from the earlier folder may remain.
  f.window.CreateShareWindow(&f.host, root + QStringLiteral("/missing"), Members(1));
  EXPECT_TRUE(f.window.ReceivedNames().empty());
  EXPECT_EQ(f.window.ReceivedSummary(), QStringLiteral("还没有收到的文件 · 目录 %1/missing").arg(root));
}

TEST(FileShareWindow, DeleteAndClearWithOneFileThatCannotGo) {
  TempDir dir;
  WriteFile(dir.path / "a.txt", 10, 1700000000);
  WriteFile(dir.path / "b.txt", 20, 1700000100);
  WriteFile(dir.path / "c.txt", 30, 1700000200);
  WriteFile(dir.path / "d.txt", 40, 1700000300);
  Fixture f;
  const QString root = QString::fromStdString(dir.path.string());
  f.Open(root, 1);
  QTreeWidget* list = f.window.ReceivedList();

  Click(f.window, IDC_SHARE_DELETE);
  EXPECT_EQ(f.prompter.LastText(), QStringLiteral("先选中要删除的文件"));

  // d.txt is newest, so first. No keeps it, Yes deletes it.
  list->setCurrentItem(list->topLevelItem(0));
  f.prompter.answers = {SideBoxResult::No};
  Click(f.window, IDC_SHARE_DELETE);
  EXPECT_EQ(f.prompter.boxes.back().caption, QStringLiteral("删除文件"));
  EXPECT_EQ(f.prompter.LastText(),
            QStringLiteral("删除 %1/d.txt ？\n\n只会从接收目录里删掉这个文件，原发送方不受影响。").arg(root));
  EXPECT_TRUE(fs::exists(dir.path / "d.txt"));
  // The refusal left the row selected, so the second click asks about the same file.
  f.prompter.answers = {SideBoxResult::Yes};
  Click(f.window, IDC_SHARE_DELETE);
  EXPECT_FALSE(fs::exists(dir.path / "d.txt"));
  EXPECT_EQ(f.window.ReceivedNames().size(), 3u);

  // One file the system will not delete: immutable where that can be set, else a name that became a folder.
  const bool immutable = SetImmutable(dir.path / "b.txt", true);
  // Cleared on every way out, or the temporary folder could not be removed.
  struct ClearFlag {
    // The path is a copy of its own. The object is declared after the folder's and is therefore
    // destroyed before it, even when a fatal assertion ends the test early.
    fs::path path;
    bool on;
    ~ClearFlag() {
      if (on) SetImmutable(path, false);
    }
  } clearFlag{dir.path / "b.txt", immutable};
  // The window has not refreshed since, so it still lists b.txt as a file, and deleting that entry
  // now meets a folder.
  if (!immutable) {
    fs::remove(dir.path / "b.txt");
    fs::create_directory(dir.path / "b.txt");
  }
  // With d.txt gone the order is c, b, a.
  list->setCurrentItem(list->topLevelItem(1));  // b.txt
  f.prompter.answers = {SideBoxResult::Yes};
  Click(f.window, IDC_SHARE_DELETE);
  EXPECT_EQ(f.prompter.LastText(), QStringLiteral("删除失败：文件可能正被其它程序打开"));
  EXPECT_TRUE(fs::exists(dir.path / "b.txt"));

  // A file that arrives after the last refresh is not cleared.
  WriteFile(dir.path / "e.txt", 50, 1700000400);
  f.prompter.answers = {SideBoxResult::Yes};
  Click(f.window, IDC_SHARE_CLEAR);
  // Clearing shows the question and then the report of what stayed, so the question is the last
  // box but one; this keeps the index from running below zero.
  ASSERT_GE(f.prompter.boxes.size(), 2u);
  const RecordedBox& question = f.prompter.boxes[f.prompter.boxes.size() - 2];
  EXPECT_EQ(question.caption, QStringLiteral("清空缓存"));
  // Count and size come from the list as last read: a, b and c with 10 + 20 + 30 bytes. e.txt is
  // not in them.
  EXPECT_EQ(question.text, QStringLiteral("清空接收目录里的 3 个文件（共 %1）？\n\n目录 %2\n清空后不可恢复。")
                               .arg(FormatByteSize(60), root));
  EXPECT_EQ(f.prompter.LastText(),
            QStringLiteral("有 1 个文件没能删掉（可能正被占用），可以点「在文件夹中显示」手动处理"));
  EXPECT_FALSE(fs::exists(dir.path / "a.txt"));
  EXPECT_FALSE(fs::exists(dir.path / "c.txt"));
  EXPECT_TRUE(fs::exists(dir.path / "e.txt"));
  // The list is read again after clearing, so e.txt now shows. b.txt follows it only where it is
  // still a file; as a folder it is left out.
  std::vector<QString> left = {QStringLiteral("e.txt")};
  if (immutable) left.push_back(QStringLiteral("b.txt"));
  EXPECT_EQ(f.window.ReceivedNames(), left);

  if (immutable) SetImmutable(dir.path / "b.txt", false);
  // The flag was cleared by hand just above and the file goes next, so the destructor has nothing
  // left to do.
  clearFlag.on = false;
  // Removes either form of b.txt, the file or the folder.
  fs::remove_all(dir.path / "b.txt");
  fs::remove(dir.path / "e.txt");
  Click(f.window, IDC_SHARE_REFRESH);
  Click(f.window, IDC_SHARE_CLEAR);
  EXPECT_EQ(f.prompter.LastText(), QStringLiteral("接收目录已经是空的"));
}

TEST(FileShareWindow, SendFlowThroughTheMainWindow) {
  TempDir dir;
  WriteFile(dir.path / "report.pdf", 300, 1700000000);
  Fixture f;
  f.Open(QString::fromStdString(dir.path.string()), 3);
  struct Refusal {
    const char* what;
    int members;
    QString file;
    const char* text;
  };
  const QString missing = QString::fromStdString((dir.path / "gone.pdf").string());
  const QString folder = QString::fromStdString(dir.path.string());
  // The first case lacks both a member and a file and still gets the text about members, which
  // fixes the order of the two checks. A path to a missing file or to a folder counts as no file.
  for (const Refusal& r : {Refusal{"no members", 0, QString(), "当前网络没有在线成员，等对方上线再发。"},
                           Refusal{"no file", 3, QString(), "先选一个要发送的文件"},
                           Refusal{"file deleted", 3, missing, "先选一个要发送的文件"},
                           Refusal{"a folder", 3, folder, "先选一个要发送的文件"}}) {
    SCOPED_TRACE(r.what);
    f.window.CreateShareWindow(&f.host, folder, Members(r.members));
    if (!r.file.isEmpty()) {
      f.prompter.nextFile = r.file;
      f.window.OnChooseFile();
    }
    Click(f.window, IDC_SHARE_SEND);
    EXPECT_EQ(f.prompter.LastText(), QString::fromUtf8(r.text));
  }
  // None of the refusals may have reached the host.
  EXPECT_EQ(f.host.Calls(), 0u);

  // A click in the file box opens the picker.
  const QString file = QStringLiteral("  %1  ").arg(QString::fromStdString((dir.path / "report.pdf").string()));
  f.prompter.nextFile = file;
  const Rect fileBox = f.window.Layout().fileBox;
  QTest::mouseClick(&f.window, Qt::LeftButton, Qt::NoModifier, QPoint(fileBox.left + 20, fileBox.top + 10));
  // The window keeps the path as the picker gave it, spaces included; they are trimmed only on the
  // way to the host, as the check of the recorded call shows.
  EXPECT_EQ(f.window.ChosenFile(), file);

  QTest::mouseClick(&f.window, Qt::LeftButton, Qt::NoModifier, QPoint(100, 108 + 26 + 5));  // member 1
  Click(f.window, IDC_SHARE_SEND);
  // Holds for as long as the host keeps its worker waiting, so the state during a send can be
  // checked without a race.
  EXPECT_TRUE(f.window.Sending());
  EXPECT_FALSE(Button(f.window, IDC_SHARE_SEND)->isEnabled());
  EXPECT_EQ(f.window.SendStatus(), QStringLiteral("正在发给 成员1 · 10.147.0.11…"));
  // A second send while one runs does nothing.
  f.window.OnSend();
  // The worker may not have run yet, so the count is polled.
  QTRY_COMPARE(f.host.Calls(), 1u);
  // Reopening during the send keeps the status line.
  f.window.CreateShareWindow(&f.host, folder, Members(3));
  EXPECT_EQ(f.window.SendStatus(), QStringLiteral("正在发给 成员1 · 10.147.0.11…"));
  f.host.Release();
  // Polling also runs the event loop, without which the posted result would never reach the
  // window.
  QTRY_VERIFY(!f.window.Sending());
  // Read without the lock: the worker made its entry before it posted the result that has now
  // arrived.
  EXPECT_EQ(f.host.calls[0].first, Members(3)[1].key);
  EXPECT_EQ(f.host.calls[0].second, file.trimmed());
  EXPECT_TRUE(Button(f.window, IDC_SHARE_SEND)->isEnabled());
  EXPECT_EQ(f.window.SendStatus(), QStringLiteral("已发给 成员1"));
  QTreeWidget* history = f.window.HistoryList();
  ASSERT_EQ(history->topLevelItemCount(), 1);
  EXPECT_EQ(history->topLevelItem(0)->text(1), QStringLiteral("成员1"));
  EXPECT_EQ(history->topLevelItem(0)->text(2), QStringLiteral("report.pdf"));
  EXPECT_EQ(history->topLevelItem(0)->text(3), QStringLiteral("已发送"));

  // A failure: its text in the status line and a "失败" row on top.
  f.host.succeed = false;
  f.host.errorText = QStringLiteral("请先加入并选择一个网络");
  // The host has already been released, so this send ends without waiting.
  Click(f.window, IDC_SHARE_SEND);
  QTRY_VERIFY(!f.window.Sending());
  EXPECT_EQ(f.window.SendStatus(), QStringLiteral("发送失败：请先加入并选择一个网络"));
  ASSERT_EQ(history->topLevelItemCount(), 2);
  EXPECT_EQ(history->topLevelItem(0)->text(3), QStringLiteral("失败"));
}

// The share window may go while its send still runs on the host's worker: the result finds no window and is freed.
TEST(FileShareWindow, ASendEndingAfterTheWindowWentFindsNoWindow) {
  TempDir dir;
  WriteFile(dir.path / "x.bin", 3, 1700000000);
  // The parts are declared one by one here, because the window has to go before the host; in the
  // fixture they share one lifetime.
  RecordingPrompter prompter;
  RecordingShell shell;
  RecordingHost host;
  WindowHandle handle = 0;
  {
    CFileShareWnd window(&prompter, &shell);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.CreateShareWindow(&host, QString::fromStdString(dir.path.string()), Members(1));
    // Saved outside the block, so that it can still be checked once the window is gone.
    handle = window.Handle();
    prompter.nextFile = QString::fromStdString((dir.path / "x.bin").string());
    window.OnChooseFile();
    window.OnSend();
    ASSERT_TRUE(window.Sending());
    // Makes sure the worker has begun the send before the window is destroyed.
    QTRY_COMPARE(host.Calls(), 1u);
  }  // gone while the send still waits: the window does not wait for it
  EXPECT_FALSE(IsWindow(handle));
  host.Release();
  // Once the workers have ended, their result has been posted, so nothing can arrive after the
  // final event processing.
  for (std::thread& t : host.workers) t.join();
  // Joined threads must leave the list, as the host's destructor joins whatever is in it and a
  // second join throws.
  host.workers.clear();
  QCoreApplication::processEvents();
}
