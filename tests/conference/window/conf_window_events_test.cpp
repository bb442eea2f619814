// The conference window's engine events, row limit, scrolling, pictures and files sent through the commands, and
// the screenshot on a real X server.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QWheelEvent>

#include "conference/window/conf_images.h"
#include "conference/window/snip_overlay.h"
#include "tests/conference/window/conf_window_support.h"
#include "tests/support/desk/xvfb.h"
#include "tests/support/gui/image_probe.h"
#include "ui/theme.h"

// Last: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>

using namespace qmtest;
using qmconf::ConfEvent;
using qmconf::ConfEventKind;

namespace {

// Feeds one host window with engine events, rows, commands, and wheel and mouse input, then reads
// the outcome back from its chat rows, scroll position, picture hits and rendered image. The
// fixture starts the window on loopback with a main-window double and a prompter, so the dialogs
// and file pickers are answered from the test. Events are handed straight to the window, except
// where a second window joins and real files travel between the two. Scroll range and picture hits
// are read only after a render. The last test works against a virtual X server and has to put the
// process's DISPLAY back afterwards.
std::unique_ptr<ConfEvent> Event(ConfEventKind kind, std::string name, std::string text = "") {
  auto e = std::make_unique<ConfEvent>();
  e->kind = kind;
  e->name = std::move(name);
  e->text = std::move(text);
  return e;
}

// The window receives raw pointers to the prompter and the frame, so it is declared last: members
// are destroyed in reverse order, which takes the window down before what it points to and before
// the temporary directory.
class HostWindow : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so the tests can rely on a started
  // conference. The options are built without a port, which leaves the choice of a free one to the
  // system.
  void SetUp() override {
    frame = std::make_unique<FakeMainFrame>(QStringLiteral("aaaaaaaaaa"), dir.filePath("recv"));
    w = std::make_unique<CConfWnd>(&prompter, LoopbackWindowOptions());
    ASSERT_TRUE(w->StartAsHost(frame.get(), QStringLiteral("1357"), QStringLiteral("Hana")));
  }
  QTemporaryDir dir;
  FakePrompter prompter;
  std::unique_ptr<FakeMainFrame> frame;
  std::unique_ptr<CConfWnd> w;
};

TEST_F(HostWindow, EngineEventsMakeAndCompleteRows) {
  // Starting a conference already writes rows, so the tests compare with a count taken here
  // instead of with zero.
  const size_t start = w->ChatRows().size();
  // A null event must be ignored without adding a row.
  w->OnEngineEvent(nullptr);
  EXPECT_EQ(w->ChatRows().size(), start);

  w->OnEngineEvent(Event(ConfEventKind::MemberJoined, "Zed"));
  EXPECT_EQ(w->ChatRows().back().text, QStringLiteral("Zed 进入了会议"));
  w->OnEngineEvent(Event(ConfEventKind::MemberLeft, "Zed"));
  EXPECT_EQ(w->ChatRows().back().text, QStringLiteral("Zed 离开了会议"));

  // A file in progress gets its row at the first report and completes on arrival.
  auto progress = Event(ConfEventKind::FileProgress, "", "a.bin");
  progress->percent = 30;
  w->OnEngineEvent(std::move(progress));
  ASSERT_EQ(w->ChatRows().back().kind, kChatFile);
  EXPECT_FALSE(w->ChatRows().back().done);
  // The event has no sender name, so the row falls back to a general label for a conference
  // member.
  EXPECT_EQ(w->ChatRows().back().sender, QStringLiteral("会议成员"));
  // The count is kept because the next report for the same file name must update this row in
  // place: 30 becomes 60 and the number of rows stays the same.
  const size_t rows = w->ChatRows().size();
  progress = Event(ConfEventKind::FileProgress, "", "a.bin");
  progress->percent = 60;
  w->OnEngineEvent(std::move(progress));
  EXPECT_EQ(w->ChatRows().size(), rows);
  EXPECT_EQ(w->ChatRows().back().percent, 60);

  const QString path = dir.filePath("a.bin");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The received event carries only a path, so the 1234 expected below has to come from the file
  // on disk. The file is closed before the event so that its buffered bytes are written by then.
  f.write(QByteArray(1234, 'x'));
  f.close();
  auto received = Event(ConfEventKind::FileReceived, "", "a.bin");
  received->path = path.toStdString();
  w->OnEngineEvent(std::move(received));
  EXPECT_EQ(w->ChatRows().size(), rows);
  EXPECT_TRUE(w->ChatRows().back().done);
  EXPECT_EQ(w->ChatRows().back().fileSize, 1234);
  EXPECT_EQ(w->ChatRows().back().path, path);

  // Without a matching unfinished row a complete row is appended; an unreadable file keeps the size 0.
  received = Event(ConfEventKind::FileReceived, "", "b.bin");
  received->path = dir.filePath("missing").toStdString();
  w->OnEngineEvent(std::move(received));
  EXPECT_EQ(w->ChatRows().size(), rows + 1);
  EXPECT_TRUE(w->ChatRows().back().done);
  EXPECT_EQ(w->ChatRows().back().fileSize, 0);

  // No time is set on this event, so the row takes the current time. The markup in the text must
  // come through as literal characters.
  auto chat = Event(ConfEventKind::ChatReceived, "Mia", "<a href=x>hi</a>");
  w->OnEngineEvent(std::move(chat));
  EXPECT_EQ(w->ChatRows().back().time, QDateTime::currentDateTime().toString("HH:mm"));
  EXPECT_EQ(w->ChatRows().back().text, QStringLiteral("<a href=x>hi</a>"));
  chat = Event(ConfEventKind::ChatReceived, "Mia", "later");
  // Event times are in milliseconds and rows show minutes: 1700000000123 is compared with second
  // 1700000000. Both sides format in local time, so the test does not depend on the time zone.
  chat->timeMs = 1700000000123;
  w->OnEngineEvent(std::move(chat));
  EXPECT_EQ(w->ChatRows().back().time, QDateTime::fromSecsSinceEpoch(1700000000).toString("HH:mm"));

  auto picture = Event(ConfEventKind::PictureReceived, "Mia");
  picture->picture = std::make_unique<qmconf::ConfBitmap>();
  picture->picture->width = 3;
  picture->picture->height = 2;
  // Four bytes for each pixel, so 3 by 2 pixels take 24 bytes. The event repeats the dimensions
  // beside the bitmap, and both are filled in.
  picture->picture->pixels.assign(3 * 2 * 4, 0x80);
  picture->width = 3;
  picture->height = 2;
  w->OnEngineEvent(std::move(picture));
  EXPECT_EQ(w->ChatRows().back().kind, kChatPicture);
  EXPECT_EQ(w->ChatRows().back().picture.size(), QSize(3, 2));
  // A picture that could not be decoded says so instead of showing an empty bubble.
  w->OnEngineEvent(Event(ConfEventKind::PictureReceived, "Mia"));
  EXPECT_TRUE(w->ChatRows().back().picture.isNull());
  EXPECT_EQ(w->ChatRows().back().text, QStringLiteral("图片无法显示（数据损坏或格式不支持）"));

  // A file still arriving shows the size its sender announced, under the sender's name.
  progress = Event(ConfEventKind::FileProgress, "Mia", "c.bin");
  // The earlier rows belong to other file names, so this first report appends a row. Size and
  // percentage are separate values: the row keeps the announced 2621440 bytes while only 35
  // percent has arrived.
  progress->percent = 35;
  progress->fileSize = 2621440;
  w->OnEngineEvent(std::move(progress));
  EXPECT_EQ(w->ChatRows().back().sender, QStringLiteral("Mia"));
  EXPECT_EQ(w->ChatRows().back().fileSize, 2621440);
  EXPECT_EQ(w->ChatRows().back().percent, 35);

  w->OnEngineEvent(Event(ConfEventKind::Notice, "", "摄像头已关闭"));
  EXPECT_EQ(w->ChatRows().back().kind, kChatNotice);
}

TEST_F(HostWindow, RowsAreTrimmedByAHundredPastFiveHundred) {
  while (w->ChatRows().size() < 500) w->AddTextRow("x", "t", false);
  // The list may hold exactly 500 rows. Row 501 drops the oldest hundred, leaving 501 - 100 = 401.
  w->AddTextRow("x", "t", false);
  EXPECT_EQ(w->ChatRows().size(), 401u);
  // Rows of every kind trim the list alike: pictures, notices and received files.
  for (int i = 0; i < 99; ++i) w->AddOwnPictureRow({}, 10, 10);
  EXPECT_EQ(w->ChatRows().size(), 500u);
  // 401 rows and 99 pictures make 500, which is still allowed; this notice is number 501 and cuts
  // the list to 401 again.
  w->AddNoticeRow("n");
  EXPECT_EQ(w->ChatRows().size(), 401u);
  // The first 99 files fill the list back up to 500 and the hundredth trims it to 401. Each has
  // its own name, so none can complete another's row, and the newest one, e99, must survive the
  // trim.
  for (int i = 0; i < 100; ++i) {
    auto done = std::make_unique<ConfEvent>();
    done->kind = ConfEventKind::FileReceived;
    done->text = "e" + std::to_string(i);
    w->OnEngineEvent(std::move(done));
  }
  EXPECT_EQ(w->ChatRows().size(), 401u);
  EXPECT_EQ(w->ChatRows().back().text, QStringLiteral("e99"));
}

TEST_F(HostWindow, WheelScrollsTheChatByEightyAndStopsAtTheEnds) {
  for (int i = 0; i < 40; ++i) w->AddTextRow("x", QStringLiteral("row %1").arg(i), false);
  w->RenderToImage();
  // There must be room for more than two steps of 80; with a shorter range the first step could
  // already be stopped at the end.
  ASSERT_GT(w->ScrollMax(), 160);
  auto wheel = [&](QPoint at, int delta) {
    // An angle delta of 120 is one notch of an ordinary wheel. Positive values turn away from the
    // user and move the chat towards older rows.
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QCoreApplication::sendEvent(w.get(), &e);
  };
  const Rect chat = w->LayoutRects().chat;
  const QPoint inChat((chat.left + chat.right) / 2, (chat.top + chat.bottom) / 2);
  wheel(inChat, 120);
  EXPECT_EQ(w->ScrollOffset(), 80);
  // The pointer is now over the camera area, where the wheel must leave the chat's offset at 80.
  const Rect cam = w->LayoutRects().camera;
  wheel(QPoint(cam.left + 5, cam.top + 5), 120);
  EXPECT_EQ(w->ScrollOffset(), 80);
  // The first notch goes from 80 back to 0, the second would go below 0 and is held there. Offset
  // 0 is the newest end of the chat.
  wheel(inChat, -120);
  wheel(inChat, -120);
  EXPECT_EQ(w->ScrollOffset(), 0);
  // A hundred notches ask for 8000, and the offset has to stop at the maximum.
  for (int i = 0; i < 100; ++i) wheel(inChat, 120);
  EXPECT_EQ(w->ScrollOffset(), w->ScrollMax());
  // A new row scrolls back to the newest.
  w->AddNoticeRow("n");
  EXPECT_EQ(w->ScrollOffset(), 0);
}

TEST_F(HostWindow, ScrollThumbAndPictureBoxes) {
  const Rect track = w->LayoutRects().scrollBar;
  // The track is 8 wide at the design size, so this column runs through its middle and meets the
  // thumb wherever the thumb is.
  const int x = track.left + 4;
  // Few rows: no thumb.
  QImage image = w->RenderToImage();
  EXPECT_FALSE(AnyPixelNear(image, QRect(x, track.top + 2, 1, track.Height() - 4), qmconf::ThemeMutedText(), 0));

  // Pictures keep their aspect within 220 wide and 40..200 high.
  auto picture = [&](int width, int height) {
    auto e = Event(ConfEventKind::PictureReceived, "Mia");
    e->picture = std::make_unique<qmconf::ConfBitmap>();
    e->picture->width = width;
    e->picture->height = height;
    // The cast makes the whole product size_t, so large dimensions would not overflow an int.
    e->picture->pixels.assign(static_cast<size_t>(width) * height * 4, 0x60);
    e->width = width;
    e->height = height;
    w->OnEngineEvent(std::move(e));
    // Hit rectangles are recorded while painting, so the new picture has none until the window is
    // rendered.
    w->RenderToImage();
    EXPECT_FALSE(w->PictureHits().empty());
    // A hit rectangle is 8 larger than the picture in each direction. Index 0 is the newest
    // picture, since the second call reads its own there. The empty case is handled again because
    // EXPECT_FALSE does not stop the lambda.
    return w->PictureHits().empty() ? QSize() : QSize(w->PictureHits()[0].rect.Width() - 8,
                                                      w->PictureHits()[0].rect.Height() - 8);
  };
  // The height limits win over the proportions. 100x1000 keeps its width and is cut to 200 high;
  // 1000x10 shrinks to 220 wide, which would leave about 2 high, and is raised to 40.
  EXPECT_EQ(picture(100, 1000), QSize(100, 200));
  EXPECT_EQ(picture(1000, 10), QSize(220, 40));

  for (int i = 0; i < 60; ++i) w->AddTextRow("x", QStringLiteral("row %1").arg(i), false);
  image = w->RenderToImage();
  ASSERT_GT(w->ScrollMax(), 0);
  // At the newest rows the thumb sits at the bottom of the track.
  EXPECT_TRUE(ColorNear(image, x, track.bottom - 4, qmconf::ThemeMutedText()));
  EXPECT_FALSE(AnyPixelNear(image, QRect(x, track.top + 2, 1, 20), qmconf::ThemeMutedText(), 0));
  // A press on the track's top jumps to the oldest rows and drags from there.
  QTest::mousePress(w.get(), Qt::LeftButton, {}, QPoint(x, track.top + 3));
  EXPECT_EQ(w->ScrollOffset(), w->ScrollMax());
  // The button is still down, so this move drags the thumb to the bottom of the track and the chat
  // returns to its newest rows.
  QTest::mouseMove(w.get(), QPoint(x, track.bottom - 2));
  EXPECT_EQ(w->ScrollOffset(), 0);
  QTest::mouseRelease(w.get(), Qt::LeftButton, {}, QPoint(x, track.bottom - 2));
  image = w->RenderToImage();
  EXPECT_TRUE(ColorNear(image, x, track.bottom - 4, qmconf::ThemeMutedText()));
}

TEST_F(HostWindow, PictureAndFileCommandsWithoutMembers) {
  // A picture that cannot be read is refused with the message; a good one is shown whatever the send did.
  const QString bad = dir.filePath("bad.png");
  QFile f(bad);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // The name ends in .png but the bytes are plain text, so the refusal must come from reading the
  // content.
  f.write("not a picture");
  f.close();
  prompter.nextFile = bad;
  const size_t rows = w->ChatRows().size();
  w->OnSendPicture();
  ASSERT_EQ(prompter.messages.size(), 1);
  EXPECT_EQ(prompter.messages[0], QStringLiteral("发送图片: 这张图打不开（格式不支持或文件损坏）。"));
  EXPECT_EQ(w->ChatRows().size(), rows);

  // 1800x600 is halved to 900x300 before it becomes a row, which keeps the proportion of 3 to 1.
  QImage png(1800, 600, QImage::Format_RGB32);
  png.fill(Qt::red);
  ASSERT_TRUE(png.save(dir.filePath("good.png")));
  prompter.nextFile = dir.filePath("good.png");
  w->OnSendPicture();
  ASSERT_EQ(w->ChatRows().size(), rows + 1);
  EXPECT_EQ(w->ChatRows().back().pictureWidth, 900);
  EXPECT_EQ(w->ChatRows().back().pictureHeight, 300);
  EXPECT_TRUE(w->ChatRows().back().mine);

  // The host with nobody in the conference: the engine's text is shown and no row is added.
  prompter.nextFile = dir.filePath("good.png");
  prompter.messages.clear();
  w->OnSendFile();
  ASSERT_EQ(prompter.messages.size(), 1);
  // Only the caption is compared, because what follows it is the engine's own wording.
  EXPECT_TRUE(prompter.messages[0].startsWith(QStringLiteral("发送文件: ")));
  EXPECT_EQ(w->ChatRows().size(), rows + 1);

  // Cancelled pickers do nothing.
  prompter.nextFile.clear();
  prompter.messages.clear();
  w->OnSendPicture();
  w->OnSendFile();
  EXPECT_TRUE(prompter.messages.isEmpty());
}

TEST_F(HostWindow, FilesFromEitherSideAreListedUnderTheSendersName) {
  // The frame and prompter are declared before the member window so that they are destroyed after
  // it.
  FakeMainFrame memberFrame(QStringLiteral("bbbbbbbbbb"), dir.filePath("member-recv"));
  FakePrompter memberPrompter;
  // The host was started on a port picked by the system, so the member has to ask for the actual
  // one.
  CConfWnd member(&memberPrompter, LoopbackWindowOptions(w->Host().BoundPort()));
  ASSERT_TRUE(member.JoinAsMember(&memberFrame, "1357", "127.0.0.1", "Hana", "Mia", "aaaaaaaaaa"));
  // The host counts as a member too, and files are sent only when both sides list both
  // participants.
  ASSERT_TRUE(WaitFor([&] { return w->Members().size() == 2 && member.Members().size() == 2; }));
  struct Case {
    QString name;
    int size;
    bool fromMember;
  } cases[] = {
      {QStringLiteral("report.txt"), 5000, true},
      {QStringLiteral("empty.txt"), 0, true},  // an empty file has no data frame to complete it
      {QStringLiteral("host-empty.txt"), 0, false},
      {QStringLiteral("host-notes.txt"), 70000, false},
  };
  for (const Case& c : cases) {
    CConfWnd& sender = c.fromMember ? member : *w;
    CConfWnd& receiver = c.fromMember ? *w : member;
    // This local name hides the fixture's prompter, which is why the host's one is reached through
    // this.
    FakePrompter& prompter = c.fromMember ? memberPrompter : this->prompter;
    const QString path = dir.filePath(c.name);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(c.size, 'r'));
    f.close();
    prompter.nextFile = path;
    sender.OnSendFile();
    ASSERT_EQ(sender.ChatRows().back().kind, kChatFile) << c.name.toStdString();
    EXPECT_EQ(sender.ChatRows().back().text, c.name);
    EXPECT_EQ(sender.ChatRows().back().fileSize, c.size);
    // Names differ between the cases, so the finished row of an earlier file cannot end this wait
    // early.
    ASSERT_TRUE(WaitFor([&] {
      const auto& r = receiver.ChatRows().back();
      return r.kind == kChatFile && r.done && r.text == c.name;
    }, 10000)) << c.name.toStdString();
    // The reference is taken after the wait because rows added while events are processed could
    // invalidate an earlier one.
    const ConfChatRow& row = receiver.ChatRows().back();
    EXPECT_EQ(row.fileSize, c.size);
    EXPECT_EQ(row.sender, c.fromMember ? QStringLiteral("Mia") : QStringLiteral("Hana"));
    EXPECT_TRUE(QFile::exists(row.path));
    // The size in the row and the size on disk are checked apart, so a row that merely repeats the
    // announced size is not enough.
    EXPECT_EQ(QFileInfo(row.path).size(), c.size);
  }
}

// The overlay over the real screen of an X server: the delivered area holds what the screen showed there.
TEST_F(HostWindow, SnipOnARealXServer) {
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start("640x480x24")) << "Xvfb did not start";
  const std::string savedDisplay = qEnvironmentVariable("DISPLAY").toStdString();
  // Code that looks up DISPLAY must find the virtual server, so the variable is switched before
  // the capture.
  setenv("DISPLAY", xvfb.display.c_str(), 1);
  Display* dpy = XOpenDisplay(xvfb.display.c_str());
  ASSERT_NE(dpy, nullptr);
  Window root = DefaultRootWindow(dpy);
  XSetWindowBackground(dpy, root, 0x1E90FF);
  // Setting a window background does not repaint what is already shown; clearing the window does.
  XClearWindow(dpy, root);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, 0xFFA500);
  XFillRectangle(dpy, root, gc, 200, 100, 120, 80);
  // Xlib buffers requests. XSync sends them and waits until the server has handled them, so the
  // capture sees the finished drawing.
  XSync(dpy, False);

  QRect screenRect;
  std::string error;
  QImage captured = CaptureVirtualScreen(screenRect, error);
  ASSERT_FALSE(captured.isNull()) << error;
  EXPECT_EQ(screenRect, QRect(0, 0, 640, 480));

  CSnipOverlay* overlay = StartScreenSnip(w->Handle(), 9);
  ASSERT_FALSE(overlay->ScreenPicture().isNull());
  const size_t rows = w->ChatRows().size();
  // The drag from (210,110) to (250,140) covers 40x30 pixels inside the filled block, which spans
  // x 200 to 319 and y 100 to 179.
  QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(210, 110));
  QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(250, 140));
  ASSERT_TRUE(WaitFor([&] { return w->ChatRows().size() == rows + 1; }));
  const ConfChatRow& row = w->ChatRows().back();
  EXPECT_EQ(row.pictureWidth, 40);
  EXPECT_EQ(row.pictureHeight, 30);
  // (20,15) is the centre of the 40x30 picture, well away from its edges.
  QColor c = row.picture.pixelColor(20, 15);
  EXPECT_NEAR(c.red(), 0xFF, 24);
  EXPECT_NEAR(c.green(), 0xA5, 24);
  EXPECT_NEAR(c.blue(), 0x00, 24);

  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  // An unset variable and an empty one both read as empty text here, so the variable is removed in
  // that case.
  if (savedDisplay.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", savedDisplay.c_str(), 1);
}

}  // namespace
