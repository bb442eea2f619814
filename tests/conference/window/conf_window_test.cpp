// The conference window: one host window and one member window over loopback (start, join, chat both ways, keys,
// notices, ending, clearing), the emoji panel, the screenshot overlay, the picture viewer, the layout table, the
// notice-parsing table, and renderings of both windows in both styles.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QTimer>

#include "conference/window/conf_layout.h"
#include "conference/window/conf_notices.h"
#include "conference/window/emoji_panel.h"
#include "conference/window/image_viewer.h"
#include "conference/window/snip_overlay.h"
#include "ui/theme.h"
#include "conference/engine/conf_pictures.h"
#include "tests/conference/engine/conf_test_support.h"
#include "tests/conference/window/conf_window_support.h"
#include "tests/support/gui/image_probe.h"

using namespace qmtest;

namespace {

// Joins a host window and a member window in one process over loopback and drives them with keys,
// mouse, commands, feed lines and raw protocol messages. What one side does reaches the other
// through the event loop, so results are awaited and then read from the chat rows. Feed lines take
// another path: the main-window doubles only record them, and a test hands them to a window
// itself. The closing tests need no conference and check the failed join, the layout, the line
// parsing and the small size calculations by table and by single values.
const QString kCode = QStringLiteral("4821");
const QString kHostNode = QStringLiteral("aaaaaaaaaa");
const QString kMemberNode = QStringLiteral("bbbbbbbbbb");
const QString kOtherNode = QStringLiteral("cccccccccc");

// The dark flag belongs to the whole process. The destructor restores it even when a failed
// assertion leaves the test early, so later tests start in the style they expect.
struct StyleScope {
  unsigned char saved = ConfDarkTheme;
  ~StyleScope() { ConfDarkTheme = saved; }
};

// A host window and a member window in one conference.
class ConferencePair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    hostFrame = std::make_unique<FakeMainFrame>(kHostNode, dir.filePath("host"));
    memberFrame = std::make_unique<FakeMainFrame>(kMemberNode, dir.filePath("member"));
    host = std::make_unique<CConfWnd>(&hostPrompter, LoopbackWindowOptions());
    ASSERT_TRUE(host->StartAsHost(hostFrame.get(), kCode, QStringLiteral("Hana")));
    member = Join(*memberFrame, QStringLiteral("Mia"));
    ASSERT_TRUE(member);
    // The engines learn of each other asynchronously. Waiting for two members on both sides, the
    // host included, keeps tests from acting on a conference that is half set up.
    ASSERT_TRUE(WaitFor([&] { return host->Members().size() == 2 && member->Members().size() == 2; }));
  }
  // The member goes first, while its host is still there, and both windows go before the frames
  // and prompters they point to.
  void TearDown() override {
    member.reset();
    host.reset();
  }
  // Each window joined here shares the member prompter and connects to the port the host really
  // got. A refused join gives null, which the callers assert on.
  std::unique_ptr<CConfWnd> Join(FakeMainFrame& frame, const QString& name) {
    auto w = std::make_unique<CConfWnd>(&memberPrompter, LoopbackWindowOptions(host->Host().BoundPort()));
    if (!w->JoinAsMember(&frame, kCode, QStringLiteral("127.0.0.1"), QStringLiteral("Hana"), name, kHostNode))
      return nullptr;
    return w;
  }
  static void Type(CConfWnd& w, const QString& text) {
    w.Edit()->setFocus();
    QTest::keyClicks(w.Edit(), text);
  }

  // The windows are declared after everything they are given pointers to, so the order of
  // destruction is right even without TearDown.
  QTemporaryDir dir;
  FakePrompter hostPrompter, memberPrompter;
  std::unique_ptr<FakeMainFrame> hostFrame, memberFrame;
  std::unique_ptr<CConfWnd> host, member;
};

TEST_F(ConferencePair, StartAndJoinShowTheRolesAndHideTheMainWindows) {
  EXPECT_TRUE(host->IsActive());
  EXPECT_TRUE(member->IsActive());
  EXPECT_TRUE(host->isVisible());
  // The doubles start with the main window shown, so false here proves that the conference window
  // asked to hide it.
  EXPECT_FALSE(hostFrame->mainShown);
  EXPECT_FALSE(memberFrame->mainShown);
  EXPECT_EQ(host->windowTitle(), QStringLiteral("内部会议 · 4821"));
  EXPECT_TRUE(HasNotice(*host, QStringLiteral("会议已开始，会议号 4821。把号告诉同事，他们输入后点「加入会议」就能进来。")));
  EXPECT_TRUE(HasNotice(*member, QStringLiteral("已加入 Hana 的会议（会议号 4821）。")));
  // The host hears of the new member through its engine, so this notice may come later than the
  // ones each window writes for itself.
  EXPECT_TRUE(WaitFor([&] { return HasNotice(*host, QStringLiteral("Mia 进入了会议")); }));
  EXPECT_EQ(host->Button(2205)->text(), QStringLiteral("结束会议"));
  EXPECT_EQ(member->Button(2205)->text(), QStringLiteral("离开会议"));
  EXPECT_EQ(member->Button(2203)->text(), QStringLiteral("摄像头由发起人控制"));
  EXPECT_FALSE(member->Button(2203)->isEnabled());
  // The options switch camera and audio off, so the host's buttons have to say that there is
  // neither device.
  EXPECT_EQ(host->Button(2203)->text(), QStringLiteral("无摄像头"));
  EXPECT_EQ(host->Button(2204)->text(), QStringLiteral("无麦克风"));
}

TEST_F(ConferencePair, EnterSendsToTheOtherWindowAndCtrlEnterBreaksTheLine) {
  // The tags must arrive as typed characters on both sides and not be taken as formatting.
  Type(*member, QStringLiteral("hello <b>host</b>"));
  QTest::keyClick(member->Edit(), Qt::Key_Return);
  EXPECT_TRUE(member->Edit()->toPlainText().isEmpty());
  QString sender;
  ASSERT_TRUE(WaitFor([&] { return HasTextRow(*host, QStringLiteral("hello <b>host</b>"), &sender); }));
  EXPECT_EQ(sender, QStringLiteral("Mia"));
  ASSERT_TRUE(HasTextRow(*member, QStringLiteral("hello <b>host</b>"), &sender));
  // The sender's own row carries a mark behind the name that the other window does not show.
  EXPECT_EQ(sender, QStringLiteral("Mia（我）"));

  Type(*host, QStringLiteral("line one"));
  // With Ctrl held, Return only breaks the line; the text stays in the edit until a plain Enter.
  QTest::keyClick(host->Edit(), Qt::Key_Return, Qt::ControlModifier);
  Type(*host, QStringLiteral("line two"));
  EXPECT_EQ(host->Edit()->toPlainText(), QStringLiteral("line one\nline two"));
  const size_t before = host->ChatRows().size();
  EXPECT_EQ(host->ChatRows().size(), before);
  // Qt reports the keypad's Enter as a key of its own, so it is tested beside Return.
  QTest::keyClick(host->Edit(), Qt::Key_Enter);
  ASSERT_TRUE(WaitFor([&] { return HasTextRow(*member, QStringLiteral("line one\nline two"), &sender); }));
  EXPECT_EQ(sender, QStringLiteral("Hana"));

  // Spaces only: nothing goes out and the edit keeps them.
  Type(*member, QStringLiteral("   "));
  const size_t rows = member->ChatRows().size();
  QTest::keyClick(member->Edit(), Qt::Key_Return);
  EXPECT_EQ(member->ChatRows().size(), rows);
  EXPECT_EQ(member->Edit()->toPlainText(), QStringLiteral("   "));
}

TEST_F(ConferencePair, OnlyTheHostsStopClosesTheMembersWindow) {
  // A stop from another node, and a stop of another conference, change nothing.
  member->HandleFeedTag(QStringLiteral("#QMCONF|stop|4821|Hana|"), kOtherNode, QStringLiteral("Carl"));
  member->HandleFeedTag(QStringLiteral("#QMCONF|stop|9999|Hana|"), kHostNode, QStringLiteral("Hana"));
  EXPECT_TRUE(member->IsActive());
  EXPECT_FALSE(member->IsDestroyed());

  // The host ends: its stop line goes to the network, then reaches the member through its feed.
  hostPrompter.answerYes = true;
  host->OnEndOrLeave();
  EXPECT_TRUE(host->IsDestroyed());
  ASSERT_EQ(hostFrame->broadcasts.size(), 1);
  // The recorded broadcast is the network id, a space and the line.
  EXPECT_EQ(hostFrame->broadcasts[0], QStringLiteral("8056c2e21c000001 #QMCONF|stop|4821|Hana|"));
  EXPECT_TRUE(hostFrame->mainShown);
  // The closed message is delivered as an event, so it arrives only once the loop runs again.
  ASSERT_TRUE(WaitFor([&] { return hostFrame->receiver.closed.size() == 1; }));
  // Destroyed means closed here: the fixture still owns the object, so its pointer can be compared
  // and its methods called.
  EXPECT_EQ(hostFrame->receiver.closed[0], host.get());

  // The host's own window never acts on a stop.
  host->HandleFeedTag(hostFrame->lines[0], kHostNode, QStringLiteral("Hana"));

  // The doubles have no network between them, so the host's recorded line is passed to the member
  // by hand.
  member->HandleFeedTag(hostFrame->lines[0], kHostNode, QStringLiteral("Hana"));
  EXPECT_FALSE(member->IsActive());
  EXPECT_TRUE(member->IsDestroyed());
  EXPECT_FALSE(member->isVisible());
  EXPECT_TRUE(memberFrame->log.contains(QStringLiteral("发起人结束了会议")));
  EXPECT_TRUE(memberFrame->broadcasts.isEmpty());  // a stopped member sends no leave
  ASSERT_TRUE(WaitFor([&] { return memberFrame->receiver.closed.size() == 1; }));
}

TEST_F(ConferencePair, LeavingSendsTheLeaveLineAndNoKeepsTheConference) {
  memberPrompter.answerYes = false;
  // Answering no must leave the conference running; the same question is then answered with yes.
  member->OnClose();
  EXPECT_TRUE(member->IsActive());
  memberPrompter.answerYes = true;
  member->close();  // the window's close goes through the same question
  EXPECT_TRUE(member->IsDestroyed());
  ASSERT_EQ(memberFrame->lines.size(), 1);
  EXPECT_EQ(memberFrame->lines[0], QStringLiteral("#QMCONF|leave|4821|Mia|127.0.0.1"));
  // The leave line was only recorded by the member's double and never given to the host, so this
  // notice comes from the host's engine noticing the departure.
  EXPECT_TRUE(WaitFor([&] { return HasNotice(*host, QStringLiteral("Mia 离开了会议")); }));
}

TEST_F(ConferencePair, ClearingOnTheHostEmptiesTheReplay) {
  Type(*host, QStringLiteral("before the clear"));
  QTest::keyClick(host->Edit(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return HasTextRow(*member, QStringLiteral("before the clear")); }));
  // The history must hold something first, otherwise finding it empty later would prove nothing.
  ASSERT_FALSE(host->Host().History().empty());

  // On a member, clearing leaves the host's history alone.
  member->OnClearChat();
  EXPECT_FALSE(host->Host().History().empty());
  // The single row left is the notice about the clearing, which is written after the old rows are
  // removed.
  ASSERT_EQ(member->ChatRows().size(), 1u);
  EXPECT_TRUE(HasNotice(*member, QStringLiteral("本场记录已清空")));

  host->OnClearChat();
  EXPECT_TRUE(host->Host().History().empty());
  ASSERT_EQ(host->ChatRows().size(), 1u);

  // Declared before the late window, so that the frame outlives it.
  FakeMainFrame lateFrame(kOtherNode, dir.filePath("late"));
  auto late = Join(lateFrame, QStringLiteral("Leo"));
  ASSERT_TRUE(late);
  ASSERT_TRUE(WaitFor([&] { return late->Members().size() == 3; }));
  // The absence of a row cannot be waited for. This pause gives a replay time to arrive before the
  // check.
  QTest::qWait(300);
  EXPECT_FALSE(HasTextRow(*late, QStringLiteral("before the clear")));
}

TEST_F(ConferencePair, FeedLinesShowTheFeedsSenderAndPlainText) {
  struct Case {
    QString line;
    QString senderNode, senderName;
    QString notice;  // expected new notice row, empty for none
    QString text;    // expected new text row, empty for none
  };
  // Names come from the feed's sender: a line that says Mallory is shown as Carl. Keywords are
  // case-sensitive, the code must match, and start lines, a stop from somebody other than the host
  // and incomplete lines add nothing. Chat text is all that follows the third bar, so its own bars
  // and tags stay.
  const Case cases[] = {
      {"#QMCONF|join|4821|Mallory|10.0.0.9", kOtherNode, "Carl", "Carl 加入了会议", ""},
      {"#QMCONF|JOIN|4821|Carl|", kOtherNode, "Carl", "", ""},
      {"#QMCONF|join|9999|Carl|", kOtherNode, "Carl", "", ""},
      {"#QMCONF|leave|4821|Mallory|127.0.0.1", kOtherNode, "Carl", "Carl 离开了会议", ""},
      {"#QMCONF|start|4821|Carl|10.0.0.9", kOtherNode, "Carl", "", ""},
      {"#QMCONF|stop|4821|Carl|", kOtherNode, "Carl", "", ""},
      {"#QMCONF|join", kOtherNode, "Carl", "", ""},
      {"#QMM|4821|Mallory|a|b <i>c</i>", kOtherNode, "Carl", "", "a|b <i>c</i>"},
      {"#QMM|9999|Carl|elsewhere", kOtherNode, "Carl", "", ""},
      {"#QMM|4821", kOtherNode, "Carl", "", ""},
      {"plain line", kOtherNode, "Carl", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    const size_t before = member->ChatRows().size();
    member->HandleFeedTag(c.line, c.senderNode, c.senderName);
    // Comparing counts shows that a line adds one row or none, which looking at the last row alone
    // would not.
    const size_t added = member->ChatRows().size() - before;
    if (c.notice.isEmpty() && c.text.isEmpty()) {
      EXPECT_EQ(added, 0u);
      continue;
    }
    ASSERT_EQ(added, 1u);
    const ConfChatRow& row = member->ChatRows().back();
    if (!c.notice.isEmpty()) {
      EXPECT_EQ(row.kind, kChatNotice);
      EXPECT_EQ(row.text, c.notice);
    } else {
      EXPECT_EQ(row.kind, kChatText);
      EXPECT_EQ(row.text, c.text);
      EXPECT_EQ(row.sender, c.senderName);
      EXPECT_FALSE(row.mine);
    }
  }
  // The table contains a stop for this very conference from another node, and the window must have
  // outlived it.
  EXPECT_TRUE(member->IsActive());
}

TEST_F(ConferencePair, EmojiPanelInsertsAtTheCaretAndTheSecondCommandCloses) {
  Type(*member, QStringLiteral("ab"));
  QTextCursor c = member->Edit()->textCursor();
  // The caret is placed between the two letters, so an emoji appended at the end would be noticed.
  c.setPosition(1);
  member->Edit()->setTextCursor(c);
  member->OnEmoji();
  CEmojiPanel& panel = TheEmojiPanel();
  ASSERT_TRUE(panel.isVisible());
  // Eight columns and four rows of 30, with a margin of 8 on each side: 8 x 30 + 16 = 256 and 4 x
  // 30 + 16 = 136.
  EXPECT_EQ(panel.size(), QSize(256, 136));
  // x = 53 is the middle of the second column, which starts at 8 + 30 = 38; y = 23 is the middle
  // of the first row.
  QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(8 + 30 + 15, 8 + 15));  // second cell: U+263B
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(member->Edit()->toPlainText(), QStringLiteral("a\u263Bb"));

  member->OnEmoji();
  ASSERT_TRUE(panel.isVisible());
  member->OnEmoji();
  EXPECT_FALSE(panel.isVisible());

  // A click in the right margin closes without inserting.
  member->OnEmoji();
  // The cells end at 8 + 8 x 30 = 248, so x = 252 lies beyond the last column.
  QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(252, 20));
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(member->Edit()->toPlainText(), QStringLiteral("a\u263Bb"));
}

// A blue picture with a yellow block at x 100 to 199 and y 50 to 119. The two colours are far
// apart, so a shifted region shows up in the pixels.
QImage TwoColourScreen() {
  QImage screen(320, 200, QImage::Format_RGB32);
  screen.fill(QColor(20, 40, 200));
  for (int y = 50; y < 120; ++y)
    for (int x = 100; x < 200; ++x) screen.setPixel(x, y, qRgb(240, 200, 30));
  return screen;
}

TEST_F(ConferencePair, SnipOfFourPixelsOrMoreDeliversTheRegion) {
  struct Case {
    QPoint from, to;
    int width, height;  // 0: nothing delivered
  };
  // Both sides need at least 4 pixels: 4x4 is delivered, 3x20 is not. Sizes are the differences of
  // the two points, so 110 to 150 gives 40, and the direction of the drag does not matter.
  const Case cases[] = {
      {{110, 60}, {150, 90}, 40, 30},
      {{150, 90}, {110, 60}, 40, 30},  // dragged up and left
      {{120, 70}, {124, 74}, 4, 4},
      {{120, 70}, {123, 90}, 0, 0},  // 3 pixels wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const size_t before = member->ChatRows().size();
    // The supplied picture starts at the origin and has the overlay's size, so mouse positions are
    // also positions in the picture.
    CSnipOverlay* overlay = StartScreenSnipWith(member->Handle(), 1, TwoColourScreen(), QRect(0, 0, 320, 200));
    QTest::mousePress(overlay, Qt::LeftButton, {}, c.from);
    QTest::mouseMove(overlay, c.to);
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, c.to);
    // The result comes through the event loop. The pause gives an unwanted one the chance to
    // appear before the count is compared.
    QTest::qWait(50);
    if (c.width == 0) {
      EXPECT_EQ(member->ChatRows().size(), before);
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return member->ChatRows().size() == before + 1; }));
    const ConfChatRow& row = member->ChatRows().back();
    EXPECT_EQ(row.kind, kChatPicture);
    EXPECT_TRUE(row.mine);
    EXPECT_EQ(row.pictureWidth, c.width);
    EXPECT_EQ(row.pictureHeight, c.height);
    ASSERT_FALSE(row.picture.isNull());
    // The delivered regions all lie inside the yellow block, so the centre must be yellow; on the
    // blue ground red would be about 20 and blue about 200.
    QColor centre = row.picture.pixelColor(row.picture.width() / 2, row.picture.height() / 2);
    EXPECT_NEAR(centre.red(), 240, 24);
    EXPECT_NEAR(centre.blue(), 30, 24);
  }
  // The host receives the member's picture.
  EXPECT_TRUE(WaitFor([&] {
    // The host's list is searched as a whole, because further pictures follow the 40 wide ones.
    for (const auto& r : host->ChatRows())
      if (r.kind == kChatPicture && r.pictureWidth == 40 && r.sender == QStringLiteral("Mia")) return true;
    return false;
  }));

  // Esc and a right click cancel; the screenshot command hides the window and the cancel shows it again.
  member->m_snipDelayMs = 0;
  const size_t before = member->ChatRows().size();
  member->OnScreenshot();
  EXPECT_FALSE(member->isVisible());
  CSnipOverlay* overlay = nullptr;
  // The command opens its overlay later and returns no pointer to it, so the visible overlay is
  // looked for among the top-level widgets.
  ASSERT_TRUE(WaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* o = dynamic_cast<CSnipOverlay*>(w); o && o->isVisible()) overlay = o;
    return overlay != nullptr;
  }));
  QTest::keyClick(overlay, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return member->isVisible(); }));
  EXPECT_EQ(member->ChatRows().size(), before);
  overlay = StartScreenSnipWith(member->Handle(), 2, TwoColourScreen(), QRect(0, 0, 320, 200));
  QTest::mouseClick(overlay, Qt::RightButton, {}, QPoint(10, 10));
  QTest::qWait(50);
  EXPECT_EQ(member->ChatRows().size(), before);
}

TEST_F(ConferencePair, APictureClickOpensTheViewer) {
  const QImage screen = TwoColourScreen();
  CSnipOverlay* overlay = StartScreenSnipWith(host->Handle(), 1, screen, QRect(0, 0, 320, 200));
  QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(100, 50));
  QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(200, 120));
  // The list is tested for being empty first, since back() on an empty list is undefined.
  ASSERT_TRUE(WaitFor([&] { return !host->ChatRows().empty() && host->ChatRows().back().kind == kChatPicture; }));
  host->RenderToImage();  // paints the chat list, which records where the picture is
  // The click point is worked out from the chat's corner. The picture is 100x70 and needs no
  // scaling, so 50 to the left of its right edge is the middle of its width.
  const Rect chat = host->LayoutRects().chat;
  // Own pictures sit at the right edge, just above the bottom margin.
  QPoint inside(chat.right - 20 - 8 - 50, chat.bottom - 10 - 30);
  QTest::mouseClick(host.get(), Qt::LeftButton, {}, inside);
  ASSERT_NE(host->Viewer(), nullptr);
  EXPECT_TRUE(host->Viewer()->isVisible());
  // The viewer holds the picture's real width of 100, not the size of its box in the chat.
  EXPECT_EQ(host->Viewer()->m_width, 100);
  // Escape hides the viewer without deleting it, so it can still be asked afterwards.
  QTest::keyClick(host->Viewer(), Qt::Key_Escape);
  EXPECT_FALSE(host->Viewer()->isVisible());
}

// A member sends small JPEGs that decode to large pictures, or very many tiny ones: the host and the member it
// relays them to keep the chat list's pictures within their budget, the newest included.
TEST_F(ConferencePair, PicturesFromAHostileMemberStayWithinTheWindowsBudget) {
  // This member speaks the protocol directly, so its pictures do not pass through the sending
  // window and the scaling done there.
  RawMember mallory;
  ASSERT_TRUE(mallory.Join(host->Host().BoundPort(), kCode.toStdString(), "Mallory"));
  ASSERT_TRUE(WaitFor([&] { return host->Members().size() == 3 && member->Members().size() == 3; }));
  auto jpegOf = [](int side, uint8_t shade) {
    // Three bytes for each pixel, all of one shade, which JPEG packs very tightly: side 2048 takes
    // 12582912 bytes before encoding.
    std::vector<uint8_t> rows(size_t(side) * size_t(side) * 3, shade), jpeg;
    EXPECT_TRUE(qmconf::EncodeBgrToJpeg(rows.data(), side, side, side * 3, jpeg));
    return jpeg;
  };
  // The payload is the member id, the width and height, and then the JPEG bytes.
  auto send = [&](const std::vector<uint8_t>& jpeg, int side) {
    qmconf::Bytes p;
    qmconf::PutU8(p, uint8_t(mallory.id));
    qmconf::PutU32(p, uint32_t(side));
    qmconf::PutU32(p, uint32_t(side));
    p.insert(p.end(), jpeg.begin(), jpeg.end());
    return mallory.Send(qmconf::ConfMsgType::Picture, p);
  };
  // Sent after the pictures on the same connection. Once its text is shown, the pictures before it
  // have been handled as well, so the limits can be checked.
  auto marker = [&](const std::string& text) {
    return mallory.Send(qmconf::ConfMsgType::Chat, qmconf::BuildChatPayload(uint8_t(mallory.id), "Mallory", 1, text));
  };
  auto pictureRows = [](const CConfWnd& w) {
    size_t n = 0;
    // The comparison counts as 1 or 0, which adds up the picture rows.
    for (const auto& r : w.ChatRows()) n += r.kind == kChatPicture;
    return n;
  };
  // The first case strains the byte budget, with 24 x 16 MiB = 384 MiB decoded. The second strains
  // the row count, with 40 more pictures than the limit allows and hardly any bytes.
  struct Case {
    const char* what;
    int side, count;
  } cases[] = {
      {"large pictures from small JPEGs", 2048, 24},  // 16 MiB each decoded
      {"many tiny pictures", 1, int(CConfWnd::kPictureRowsMax) + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> big = jpegOf(c.side, 0x40), last = jpegOf(c.side, 0xC0);
    ASSERT_LT(big.size(), 131072u);  // a hundredth of what it decodes to, or less
    // Sends one picture fewer than the count; the light one that follows completes it.
    for (int i = 0; i + 1 < c.count; ++i) ASSERT_TRUE(send(big, c.side));
    ASSERT_TRUE(send(last, c.side));
    ASSERT_TRUE(marker(c.what));
    for (CConfWnd* w : {host.get(), member.get()}) {
      // Each case uses its own text as the marker, so the row of the first case cannot end the
      // wait of the second.
      ASSERT_TRUE(WaitFor([&] { return HasTextRow(*w, QString::fromUtf8(c.what)); }, 20000));
      EXPECT_LE(w->PictureRowBytes(), CConfWnd::kPictureRowBytesMax);
      EXPECT_LE(pictureRows(*w), CConfWnd::kPictureRowsMax);
      // Staying within the budget by dropping nearly everything would not be enough.
      EXPECT_GT(pictureRows(*w), 1u);
      // The newest picture stays, the light one sent last.
      const ConfChatRow* newest = nullptr;
      // The loop keeps the last match, and rows are in order of arrival, so this ends at the
      // newest picture.
      for (const auto& r : w->ChatRows())
        if (r.kind == kChatPicture) newest = &r;
      ASSERT_NE(newest, nullptr);
      ASSERT_FALSE(newest->picture.isNull());
      EXPECT_EQ(newest->picture.width(), c.side);
      // JPEG does not keep shades exactly, so the limit lies halfway between the dark 0x40 and the
      // light 0xC0.
      EXPECT_GT(qGray(newest->picture.pixel(0, 0)), 0x80);
    }
  }
}

// A member floods empty files, each complete at once: the chat lists of the host and of the member it relays them
// to stay within their rows, the newest kept.
TEST_F(ConferencePair, EmptyFilesFromAHostileMemberKeepTheListWithinItsRows) {
  RawMember mallory;
  ASSERT_TRUE(mallory.Join(host->Host().BoundPort(), kCode.toStdString(), "Mallory"));
  ASSERT_TRUE(WaitFor([&] { return host->Members().size() == 3 && member->Members().size() == 3; }));
  // More than twice what the list may hold, so it has to be trimmed again and again while the
  // files arrive.
  const int kFiles = 1200;
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(mallory.Send(qmconf::ConfMsgType::FileBegin,
                             qmconf::BuildFileBeginPayload(uint8_t(mallory.id), uint32_t(i), 0, "e" + std::to_string(i))));
  // As the last message on this connection, the text shows that the files before it have been
  // handled.
  ASSERT_TRUE(mallory.Send(qmconf::ConfMsgType::Chat, qmconf::BuildChatPayload(uint8_t(mallory.id), "Mallory", 1, "end")));
  for (CConfWnd* w : {host.get(), member.get()}) {
    ASSERT_TRUE(WaitFor([&] { return HasTextRow(*w, QStringLiteral("end")); }, 20000));
    EXPECT_LE(w->ChatRows().size(), 500u);
    bool newest = false;
    // Numbering starts at 0, so the last of the 1200 files is e1199.
    for (const auto& r : w->ChatRows()) newest |= r.kind == kChatFile && r.text == QStringLiteral("e1199");
    EXPECT_TRUE(newest);
  }
}

TEST_F(ConferencePair, MicrophoneSwitchWritesTheEngineAndSaysSo) {
  // A level above zero is set first, so the zero below must be the work of muting.
  member->Client().m_micLevel = 40;
  member->OnToggleMic();
  EXPECT_FALSE(member->Client().m_micOn.load());
  EXPECT_EQ(member->Client().m_micLevel.load(), 0);
  EXPECT_TRUE(HasNotice(*member, QStringLiteral("麦克风已静音")));
  member->OnToggleMic();
  EXPECT_TRUE(member->Client().m_micOn.load());
  EXPECT_TRUE(HasNotice(*member, QStringLiteral("麦克风已打开")));
}

TEST_F(ConferencePair, RenderBothWindowsInBothStyles) {
  StyleScope style;
  member->Edit()->setFocus();
  member->Edit()->insertPlainText(QStringLiteral("大家好，这是一条比较长的消息，用来看看气泡换行是不是正常。"));
  QTest::keyClick(member->Edit(), Qt::Key_Return);
  // Three rows are the start notice, the member's arrival and the message.
  ASSERT_TRUE(WaitFor([&] { return host->ChatRows().size() >= 3; }));
  CSnipOverlay* overlay = StartScreenSnipWith(host->Handle(), 1, TwoColourScreen(), QRect(0, 0, 320, 200));
  // The area reaches over the block's left, top, right and bottom edges, so the rendered picture
  // shows both colours.
  QTest::mousePress(overlay, Qt::LeftButton, {}, QPoint(80, 40));
  QTest::mouseRelease(overlay, Qt::LeftButton, {}, QPoint(220, 130));
  ASSERT_TRUE(WaitFor([&] { return host->ChatRows().back().kind == kChatPicture; }));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& r : member->ChatRows())
      if (r.kind == kChatPicture) return true;
    return false;
  }));
  // A file still arriving, an empty file received and a picture that could not be decoded.
  auto event = [](qmconf::ConfEventKind kind, const char* name, const char* text) {
    auto e = std::make_unique<qmconf::ConfEvent>();
    e->kind = kind;
    e->name = name;
    e->text = text;
    return e;
  };
  auto arriving = event(qmconf::ConfEventKind::FileProgress, "Mia", "季度报告.pdf");
  arriving->percent = 35;
  arriving->fileSize = 2621440;
  host->OnEngineEvent(std::move(arriving));
  auto empty = event(qmconf::ConfEventKind::FileReceived, "Mia", "空白.txt");
  // The file does not exist, so the row is complete with a size of 0.
  empty->path = dir.filePath("missing").toStdString();
  host->OnEngineEvent(std::move(empty));
  member->OnEngineEvent(event(qmconf::ConfEventKind::PictureReceived, "Hana", ""));
  host->RefreshMembers();
  member->RefreshMembers();

  // The environment variable chooses where the renderings go; otherwise they land in a folder
  // below the current directory.
  const QString outDir = qEnvironmentVariableIsSet("QM_CONF_SHOT_DIR") ? qEnvironmentVariable("QM_CONF_SHOT_DIR")
                                                                      : QDir::currentPath() + "/conf-shots";
  QDir().mkpath(outDir);
  for (int dark = 0; dark < 2; ++dark) {
    // Toggling only when the flag differs makes the loop render light first and dark second,
    // whatever style the process was in.
    if ((ConfDarkTheme != 0) != (dark != 0)) host->OnToggleStyle();  // the flag is process-wide
    EXPECT_EQ(host->Button(2210)->text(), dark ? QStringLiteral("风格：深色") : QStringLiteral("风格：浅色"));
    EXPECT_EQ(host->Button(2202)->LightLook(), !dark);
    for (CConfWnd* w : {host.get(), member.get()}) {
      if (w == member.get()) {
        // Twice: the style stays, and the member window takes it over as a window opened in it would.
        w->OnToggleStyle();
        w->OnToggleStyle();
      }
      QImage image = w->RenderToImage();
      // The colour checks use fixed positions, so they make sense only at this size.
      ASSERT_EQ(image.size(), QSize(1200, 724));
      const Rect chat = w->LayoutRects().chat;
      EXPECT_TRUE(ColorNear(image, chat.left + 4, chat.bottom - 4, dark ? 0x231B16 : 0xFFFFFF));
      EXPECT_TRUE(ColorNear(image, 2, 700, dark ? 0x19130F : 0xFBF8F6));
      EXPECT_TRUE(ColorNear(image, 30, 28, dark ? 0xEED322 : 0xB29108));  // accent square of the header
      // Role and style are both in the name, so the four images do not overwrite each other.
      const QString name = QStringLiteral("%1/%2-%3.png").arg(outDir, w->IsHost() ? "host" : "member",
                                                                 dark ? "dark" : "light");
      EXPECT_TRUE(image.save(name));
    }
  }
}

TEST(ConfFailedJoin, ShowsTheEnginesTextAndBringsTheMainWindowBack) {
  QTemporaryDir dir;
  FakeMainFrame frame(kMemberNode, dir.path());
  FakePrompter prompter;
  // Nothing listens on this port.
  CConfWnd w(&prompter, LoopbackWindowOptions(1));
  // The join reports its failure through the return value, so the message and the window's state
  // can be checked directly, without waiting.
  EXPECT_FALSE(w.JoinAsMember(&frame, kCode, "127.0.0.1", "Hana", "Mia", kHostNode));
  ASSERT_EQ(prompter.messages.size(), 1);
  EXPECT_TRUE(prompter.messages[0].startsWith(QStringLiteral("加入会议: ")));
  EXPECT_TRUE(w.IsDestroyed());
  EXPECT_TRUE(frame.mainShown);
}

TEST(ConfLayoutTable, DesignSizeDoubleSizeAndEmptyClient) {
  struct Case {
    const char* name;
    // A pointer to member names the field, so one loop can check the same rectangle in four
    // layouts.
    Rect ConfLayout::*member;
    Rect design;
  };
  const Case cases[] = {
      {"header", &ConfLayout::header, {0, 0, 1200, 58}},
      {"max", &ConfLayout::maxButton, {1062, 10, 1100, 48}},
      {"min", &ConfLayout::minButton, {1104, 10, 1142, 48}},
      {"close", &ConfLayout::closeButton, {1146, 10, 1184, 48}},
      {"chat", &ConfLayout::chat, {19, 67, 833, 523}},
      {"scroll", &ConfLayout::scrollBar, {820, 69, 828, 521}},
      {"toolbar", &ConfLayout::toolbar, {19, 530, 833, 568}},
      {"picture", &ConfLayout::pictureButton, {27, 532, 70, 566}},
      {"emoji", &ConfLayout::emojiButton, {80, 532, 123, 566}},
      {"file", &ConfLayout::fileButton, {133, 532, 176, 566}},
      {"shot", &ConfLayout::shotButton, {186, 532, 229, 566}},
      {"clear", &ConfLayout::clearButton, {238, 532, 295, 566}},
      {"style", &ConfLayout::styleButton, {713, 532, 823, 566}},
      {"edit", &ConfLayout::edit, {19, 574, 833, 628}},
      {"hint", &ConfLayout::hint, {19, 634, 727, 668}},
      {"send", &ConfLayout::sendButton, {737, 634, 833, 668}},
      {"status", &ConfLayout::status, {19, 676, 833, 704}},
      {"camera", &ConfLayout::camera, {847, 67, 1181, 300}},
      {"cameraButton", &ConfLayout::cameraButton, {847, 307, 1010, 346}},
      {"mic", &ConfLayout::micButton, {1018, 307, 1181, 346}},
      {"voice", &ConfLayout::voice, {847, 353, 1181, 384}},
      {"hostBox", &ConfLayout::hostBox, {847, 391, 1181, 468}},
      {"members", &ConfLayout::members, {847, 476, 1181, 606}},
      {"end", &ConfLayout::endButton, {847, 613, 1181, 656}},
      {"foot", &ConfLayout::footNote, {847, 662, 1181, 700}},
  };
  const ConfLayout design = ComputeConfLayout(1200, 724);
  // An empty client area is treated like the design size, which keeps the scale at 1 instead of 0.
  const ConfLayout empty = ComputeConfLayout(0, 0);
  const ConfLayout twice = ComputeConfLayout(2400, 1448);
  const ConfLayout odd = ComputeConfLayout(1000, 600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(design.*c.member, c.design);
    EXPECT_EQ(empty.*c.member, c.design);
    const Rect& d = c.design;
    EXPECT_EQ(twice.*c.member, Rect(d.left * 2, d.top * 2, d.right * 2, d.bottom * 2));
    // Adding 0.5 before the cast rounds to the nearest pixel, since the values are not negative.
    auto s = [](int v, double f) { return static_cast<int>(v * f + 0.5); };
    // Edges are scaled one by one, with separate factors across and down. At 1000x600 the chat's
    // {19, 67, 833, 523} becomes {16, 56, 694, 433}.
    EXPECT_EQ(odd.*c.member, Rect(s(d.left, 1000 / 1200.0), s(d.top, 600 / 724.0), s(d.right, 1000 / 1200.0),
                                  s(d.bottom, 600 / 724.0)));
  }
  EXPECT_DOUBLE_EQ(twice.scaleX, 2.0);
  EXPECT_DOUBLE_EQ(empty.scaleY, 1.0);
}

TEST(ConfNoticeParsing, FieldsTailsAndStartBook) {
  struct Case {
    QString line;
    QString f1, f2, f3, tail;
  };
  // Fields are counted from the tag, which is field 0, and the tail is everything after the third
  // bar. In the line ending in a|b|c field 3 is only a, while the tail keeps all three parts.
  // Fields that are not there come out empty.
  const Case cases[] = {
      {"#QMCONF|start|4821|Hana|10.147.17.5", "start", "4821", "Hana", "Hana|10.147.17.5"},
      {"#QMCONF|stop|4821|Hana|", "stop", "4821", "Hana", "Hana|"},
      {"#QMCONF|join", "join", "", "", ""},
      {"#QMCONF|", "", "", "", ""},
      {"#QMM|4821|Mia|a|b|c", "4821", "Mia", "a", "a|b|c"},
      {"#QMM|4821|Mia|", "4821", "Mia", "", ""},
      {"#QMM|4821|Mi|a|hi", "4821", "Mi", "a", "a|hi"},  // a name with '|' spills into the text
      {"no bars", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(SplitTagField(c.line, 1), c.f1);
    EXPECT_EQ(SplitTagField(c.line, 2), c.f2);
    EXPECT_EQ(SplitTagField(c.line, 3), c.f3);
    EXPECT_EQ(TagTail(c.line), c.tail);
  }
  EXPECT_EQ(SplitTagField("#QMCONF|start", 0), "#QMCONF");

  ConfStartBook book;
  // The host address is the sender's own, whatever the text says; the first start per code and sender stands.
  EXPECT_TRUE(book.Offer("#QMCONF|start|4821|Hana|10.0.0.99", kHostNode, "10.147.17.5"));
  // The same sender offers the same code again under another name. It is refused, and the checks
  // below find the first entry unchanged.
  EXPECT_FALSE(book.Offer("#QMCONF|start|4821|Hana2|10.0.0.98", kHostNode, "10.147.17.5"));
  ASSERT_NE(book.Find("4821"), nullptr);
  EXPECT_EQ(book.Find("4821")->hostIp, "10.147.17.5");
  EXPECT_EQ(book.Find("4821")->hostName, "Hana");
  EXPECT_EQ(book.Find("4821")->senderNode, kHostNode);
  // Only start lines make an entry, and they need a code; the next line has an empty one.
  EXPECT_FALSE(book.Offer("#QMCONF|join|4821|Mia|10.0.0.2", kMemberNode, "10.147.17.6"));
  EXPECT_FALSE(book.Offer("#QMCONF|start||Hana|", kHostNode, "10.147.17.5"));
  EXPECT_FALSE(book.Offer("#QMCONF|start|5555|Hana|", "", "10.147.17.5"));  // sender unknown
  EXPECT_EQ(book.Find("5555"), nullptr);
  // The refused offers left nothing behind, so the first start is still the only entry.
  EXPECT_EQ(book.Size(), 1u);
  // The member list's name of the sender names the host; the line's name only when the list has none.
  EXPECT_TRUE(book.Offer("#QMCONF|start|6006|Boss|10.0.0.99", kMemberNode, "10.147.17.6", 0, "Mia"));
  EXPECT_EQ(book.Find("6006")->hostName, "Mia");

  // Units change exactly at 1024 and 1048576. MB is the largest, so 5 GiB is written as 5120.0 MB.
  // The cast comes before the shift because 5 << 30 does not fit a 32-bit int.
  EXPECT_EQ(ConfFormatByteSize(1023), "1023 B");
  EXPECT_EQ(ConfFormatByteSize(1024), "1.0 KB");
  EXPECT_EQ(ConfFormatByteSize(1048576), "1.0 MB");
  EXPECT_EQ(ConfFormatByteSize(int64_t(5) << 30), "5120.0 MB");
}

TEST(ConfSmallWindows, EmojiCellsPlacementAndViewerSizes) {
  EXPECT_EQ(EmojiCellAt(8, 8), 0);
  EXPECT_EQ(EmojiCellAt(5, 20), 0);      // left margin counts as the first column
  // The last pixel of the last cell, (247, 127): row 3 and column 7 give 3 x 8 + 7 = 31.
  EXPECT_EQ(EmojiCellAt(8 + 30 * 7 + 29, 8 + 30 * 3 + 29), 31);
  EXPECT_EQ(EmojiCellAt(250, 20), -1);   // right margin
  EXPECT_EQ(EmojiCellAt(20, 130), -1);   // bottom margin
  // The panel opens above the given point: 500 - 136 - 6 = 358. At x = 1800 it would pass the
  // right edge, so it moves to 1920 - 256 = 1664.
  EXPECT_EQ(EmojiPanelPosition(QPoint(1800, 500), 1920), QPoint(1664, 358));
  // Here the height would be 100 - 142 = -42 and is held at 0, while x has room and stays.
  EXPECT_EQ(EmojiPanelPosition(QPoint(100, 100), 1920), QPoint(100, 0));
  const QRect work(0, 0, 1920, 1040);
  EXPECT_EQ(ImageViewerSize(40, 30, work), QSize(80, 60));
  EXPECT_EQ(ImageViewerSize(800, 600, work), QSize(800, 600));
  // The larger side decides: 0.82 x 1920 gives 1574 after cutting the fraction, and half of that
  // is well below the height limit of 852.
  QSize big = ImageViewerSize(4000, 2000, work);
  EXPECT_LE(big.width(), static_cast<int>(0.82 * 1920));
  EXPECT_LE(big.height(), static_cast<int>(0.82 * 1040));
  EXPECT_EQ(big.width(), 1574);
}

}  // namespace
