// The network list, the member list with its flat header and the message list, in both themes: item contents,
// selection and scrolling through QTest input, colours sampled where they prove a state.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/drawing.h"
#include "ui/list_navigation.h"
#include "ui/member_list.h"
#include "ui/network_list_box.h"
#include "ui/session_list.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "tests/support/gui/gui_fixture.h"
#include "tests/support/gui/image_probe.h"

namespace {

using qmtest::AnyPixelNear;
using qmtest::ColorNear;
using qmtest::Host;
using qmtest::ThemeScope;
using qmtest::Leave;
using qmtest::MoveInto;
using qmtest::Render;

// One wheel event at the middle of the widget: a pixel delta where the platform gives one, an angle delta always.
void Wheel(QWidget* target, int pixelY, int angleY) {
  // The event carries a local and a global position, and both must name the same spot.
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent event(at, target->mapToGlobal(at), QPoint(0, pixelY), QPoint(0, angleY), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  // sendEvent delivers before it returns and does not take ownership, so the event can live on the
  // stack and callers can read the scroll position straight away.
  QApplication::sendEvent(target, &event);
}

// Builds the single string a network row is made from: name, status, address, extra text. Empty
// fields keep their separators, so later fields do not shift to the left.
QString Item(const QString& name, const QString& status, const QString& ip, const QString& extra) {
  const QChar s = kNetworkFieldSeparator;
  return name + s + status + s + ip + s + extra;
}

// The match is by exact case: "online" gets a label, but "Online" and unknown words come back
// unchanged. An empty status has a label of its own, so a network without one does not show a
// blank.
TEST(NetworkListTest, StatusLabels) {
  const struct {
    const char* word;
    const char* label;
  } cases[] = {{"authorized", "已入网"}, {"online", "已入网"},   {"pending", "待审批"},   {"unauthorized", "未授权"},
               {"denied", "已拒绝"},     {"connecting", "连接中"}, {"stopped", "已停止"},   {"", "未连接"},
               {"Online", "Online"},     {"joining", "joining"}};
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLabel(QString::fromUtf8(c.word)), QString::fromUtf8(c.label)) << c.word;
  }
}

TEST(NetworkListTest, RowsShowTheirStatusDotSelectionAndFocus) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    Host host;
    CNetworkListBox list;
    // Six rows of 68 pixels fit exactly, so nothing scrolls and row i starts at i * 68 in the
    // image.
    list.Create(Rect(0, 0, 300, 68 * 6), &host.window, 1100);
    // The last entry has no separator. It must still be drawn with its text as the name, a muted
    // dot and a second line.
    list.SetItems({Item("办公", "online", "10.147.17.5", "Linux 节点"), Item("家", "authorized", "", ""),
                   Item("待批", "pending", "", ""), Item("拒绝", "denied", "", ""), Item("停", "stopped", "", ""),
                   QStringLiteral("没有分隔符")});
    EXPECT_EQ(list.GetCount(), 6);
    EXPECT_EQ(list.GetCurSel(), 0) << "the first item is selected when nothing was";
    EXPECT_EQ(list.GetItemHeight(3), 68);
    QImage image = Render(list);
    const COLORREF dots[] = {ThemeSuccess(), ThemeSuccess(), ThemeWarning(), ThemeDanger(), ThemeDanger(),
                             ThemeMutedText()};
    for (int i = 0; i < 6; ++i) {
      // For row 3 this is y = 3 * 68 + 46 = 250.
      EXPECT_TRUE(ColorNear(image, 22, i * 68 + 46, dots[i])) << "dot of row " << i << " light=" << light;
      EXPECT_TRUE(AnyPixelNear(image, QRect(18, i * 68 + 12, 60, 18), ThemeText(), 40)) << "name of row " << i;
      EXPECT_TRUE(AnyPixelNear(image, QRect(32, i * 68 + 38, 120, 16), ThemeMutedText(), 40)) << "second line";
    }
    // Selected row: card inset by 6 and 4 with the accent bar on its left edge.
    EXPECT_TRUE(ColorNear(image, 150, 6, ThemeCardBg()));
    // The accent bar covers x = 7 but not x = 9, and at x = 3 the panel still shows outside the
    // card.
    EXPECT_TRUE(ColorNear(image, 7, 30, ThemeAccent()));
    EXPECT_TRUE(ColorNear(image, 9, 30, ThemeCardBg()));
    EXPECT_TRUE(ColorNear(image, 3, 30, ThemePanelBg()));
    EXPECT_TRUE(ColorNear(image, 7, 10, ThemeCardBg())) << "bar starts 8 below the inset top";
    EXPECT_TRUE(ColorNear(image, 150, 68 + 6, ThemePanelBg())) << "unselected row";
  }
}

// Selection is kept by index, not by name. The signal is reserved for user input, so a periodic
// refresh through SetItems does not look like the user choosing a network.
TEST(NetworkListTest, SetItemsKeepsTheSelectionAndInputMovesIt) {
  Host host;
  CNetworkListBox list;
  list.Create(Rect(0, 0, 300, 200), &host.window, 1100);
  QSignalSpy changes(&list, &COwnerDrawList::selectionChanged);
  list.SetItems({Item("a", "online", "", ""), Item("b", "online", "", ""), Item("c", "online", "", "")});
  list.SetCurSel(2);
  // The third row changed its status but the count is the same, so index 2 stays selected.
  list.SetItems({Item("a", "online", "", ""), Item("b", "online", "", ""), Item("c", "stopped", "", "")});
  EXPECT_EQ(list.GetCurSel(), 2);
  // Index 2 no longer exists among two rows, so the selection falls back to the first.
  list.SetItems({Item("a", "online", "", ""), Item("b", "online", "", "")});
  EXPECT_EQ(list.GetCurSel(), 0) << "the remembered index is gone";
  list.SetItems({});
  EXPECT_EQ(list.GetCurSel(), -1);
  EXPECT_EQ(changes.count(), 0) << "programmatic changes are not the user's";

  // Coming from an empty list, the first row is selected again. The click below therefore has to
  // land on another row to count as a change: y = 98 is in row 1, which spans 68 to 135.
  list.SetItems({Item("a", "", "", ""), Item("b", "", "", ""), Item("c", "", "", ""), Item("d", "", "", "")});
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(100, 68 + 30));
  EXPECT_EQ(list.GetCurSel(), 1);
  ASSERT_EQ(changes.count(), 1);
  // takeFirst also removes the entry, so the count of 3 at the end covers just Down, End and Home.
  EXPECT_EQ(changes.takeFirst().at(0).toInt(), 1);
  list.setFocus();
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(list.GetCurSel(), 2);
  // Row 3 lies below the 200-pixel list: selecting it scrolls it into view.
  QTest::keyClick(&list, Qt::Key_End);
  EXPECT_EQ(list.GetCurSel(), 3);
  EXPECT_LE(list.GetItemRect(3).bottom, list.viewport()->height());
  // Four rows need 272 pixels in a list 200 high, so showing row 3 whole must push the top index
  // past 0.
  EXPECT_GT(list.GetTopIndex(), 0);
  QTest::keyClick(&list, Qt::Key_Home);
  EXPECT_EQ(list.GetCurSel(), 0);
  EXPECT_EQ(list.GetTopIndex(), 0);
  EXPECT_EQ(changes.count(), 3);
}

// With no row to mark, focus is shown by a frame at the same inset as the selected card, 6 from
// the side and 4 from the top. Only the outline is drawn, so the panel colour remains inside.
TEST(NetworkListTest, EmptyFocusedListShowsTheFocusFrame) {
  ThemeScope theme(false);
  Host host;
  CNetworkListBox list;
  list.Create(Rect(0, 0, 300, 200), &host.window, 1100);
  list.setFocus();
  QImage image = Render(list);
  EXPECT_TRUE(ColorNear(image, 6, 30, ThemeBorder()));
  EXPECT_TRUE(ColorNear(image, 150, 4, ThemeBorder()));
  EXPECT_TRUE(ColorNear(image, 150, 30, ThemePanelBg()));
}

// No Create call is made: the columns and their widths have to work before the list has a place in
// a window.
TEST(MemberListTest, ColumnsAndTheirFittedWidths) {
  CMemberList list;
  list.SetupColumns();
  const char* titles[] = {"计算机", "节点地址", "虚拟 IP", "链路", "延迟", "收发流量"};
  const int initial[] = {142, 88, 100, 54, 52, 140};
  ASSERT_EQ(list.GetColumnCount(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(list.GetColumnTitle(i), QString::fromUtf8(titles[i]));
    EXPECT_EQ(list.GetColumnWidth(i), initial[i]);
  }
  // 201 is the largest width tested that is too small to fit and leaves the columns as they are;
  // 202 below is already fitted.
  list.FitColumns(201);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list.GetColumnWidth(i), initial[i]) << "201 changes nothing";
  list.FitColumns(1002);
  // FitColumns sets aside 2 pixels, so a width of 1002 shares out 1000: 240 + 170 + 180 + 100 + 90
  // + 220.
  const int fitted[] = {240, 170, 180, 100, 90, 220};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(list.GetColumnWidth(i), fitted[i]);
  list.FitColumns(202);
  int sum = 0;
  // The sum matters more than the single widths here, because rounding each share down could
  // otherwise leave a gap at the right.
  for (int i = 0; i < 6; ++i) sum += list.GetColumnWidth(i);
  EXPECT_EQ(sum, 200) << "the last column takes the rest";
  EXPECT_EQ(list.HeaderFont().pixelSize(), 12) << "9 points at 96 DPI";
  // The header points at the list's own font object instead of holding a copy, so that object has
  // to live as long as the header uses it.
  EXPECT_EQ(list.Header().Font(), &list.HeaderFont());
}

// Adds three sample members. Inserting at the current count appends, and the returned index is
// what the other five cells are set on. Both callers set up the columns first.
void Fill(CMemberList& list) {
  const char* rows[][6] = {{"甲", "0000000001", "10.0.0.1", "直连", "5 ms", "↑1 B  ↓2 B"},
                           {"乙", "0000000002", "10.0.0.2", "中继", "—", "↑0 B  ↓0 B"},
                           {"丙", "0000000003", "10.0.0.3", "离线", "—", "↑0 B  ↓0 B"}};
  for (const auto& row : rows) {
    int item = list.InsertItem(list.GetItemCount(), QString::fromUtf8(row[0]), 0);
    for (int c = 1; c < 6; ++c) list.SetItemText(item, c, QString::fromUtf8(row[c]));
  }
}

TEST(MemberListTest, RowsStripeTheSelectionTintsAndTheLinkColumnIsAccented) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    Host host;
    // Declared before the list, which is handed its address, so the images are destroyed after the
    // list.
    CImageList images{22, 22, {}};
    images.Add(MakeRoundAvatar(false, QString(), 22));
    CMemberList list;
    list.Create(Rect(0, 0, 602, 300), &host.window, 1101);
    list.SetupColumns();
    list.SetImageList(&images);
    // The columns add up to 600 of the 602 pixels, so x = 590 still lies in the last one.
    list.FitColumns(602);
    Fill(list);
    list.SetSelectedItem(2);
    QImage image = Render(list);
    const int headerHeight = list.Header().height();
    // Everything below is placed relative to the header, so the test stops here if the header has
    // no usable height.
    ASSERT_GT(headerHeight, 10);
    // The header: card strip, muted titles, border line along its bottom.
    EXPECT_TRUE(ColorNear(image, 3, 3, ThemeCardBg()));
    EXPECT_TRUE(ColorNear(image, 300, headerHeight - 1, ThemeBorder()));
    EXPECT_TRUE(AnyPixelNear(image, QRect(10, 2, 40, headerHeight - 4), ThemeMutedText(), 40));
    const int rowHeight = list.RowHeight();
    EXPECT_GE(rowHeight, 24) << "room for the 22-pixel avatar";
    // The image shows the whole list with its header, so row positions start below it. Mouse
    // positions sent to the viewport, as in the next test, start at the first row instead.
    auto rowY = [&](int row) { return headerHeight + row * rowHeight; };
    // Row 2 would have the window background by striping; the selection tint must replace it.
    const COLORREF backgrounds[] = {ThemeWindowBg(), ThemePanelBg(), ThemeAccentTint()};
    // Sampling near both ends proves that the background spans the row and not just the cells with
    // text.
    for (int row = 0; row < 3; ++row) {
      EXPECT_TRUE(ColorNear(image, 590, rowY(row) + 2, backgrounds[row])) << "row " << row << " light=" << light;
      EXPECT_TRUE(ColorNear(image, 1, rowY(row) + 2, backgrounds[row])) << "row " << row;
    }
    // "链路" is column 3: its text is in the accent, the others in the text colour.
    int linkLeft = list.GetColumnWidth(0) + list.GetColumnWidth(1) + list.GetColumnWidth(2);
    EXPECT_TRUE(AnyPixelNear(image, QRect(linkLeft + 4, rowY(0) + 2, 40, rowHeight - 4), ThemeAccent(), 40));
    // The negative check uses a smaller tolerance than the positive ones, so blended edge pixels
    // of the accent text are less likely to pass for the text colour.
    EXPECT_FALSE(AnyPixelNear(image, QRect(linkLeft + 4, rowY(0) + 2, 40, rowHeight - 4), ThemeText(), 20));
    EXPECT_TRUE(AnyPixelNear(image, QRect(list.GetColumnWidth(0) + 4, rowY(0) + 2, 60, rowHeight - 4), ThemeText(),
                             40));
    // The avatar disc in front of the first column.
    EXPECT_TRUE(ColorNear(image, 4 + 11, rowY(0) + rowHeight / 2 - 8, light ? 0xF7EFE9 : 0x2B211B, 16));
    // Below the rows: the list's own background.
    EXPECT_TRUE(ColorNear(image, 300, 290, ThemeWindowBg()));
  }
}

// Follows the selection through mouse and keys and counts both signals along the way, so the order
// of the steps matters to the totals.
TEST(MemberListTest, ClicksKeysAndRightClicksSelectRows) {
  Host host;
  CMemberList list;
  list.Create(Rect(0, 0, 500, 300), &host.window, 1101);
  list.SetupColumns();
  Fill(list);
  QSignalSpy changes(&list, &CMemberList::selectionChanged);
  QSignalSpy menus(&list, &CMemberList::rightClicked);
  // Unlike the network list, this one starts with no selection even though it has rows.
  EXPECT_EQ(list.GetSelectedItem(), -1);
  const int rowHeight = list.RowHeight();
  // Viewport coordinates leave out the header, so one row height plus 3 falls in row 1.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(50, rowHeight + 3));
  EXPECT_EQ(list.GetSelectedItem(), 1);
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(list.GetSelectedItem(), 2);
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(list.GetSelectedItem(), 2) << "stays on the last row";
  // A right click selects the row before the menu signal is judged, so a menu acts on the row
  // under the pointer.
  QTest::mouseClick(list.viewport(), Qt::RightButton, {}, QPoint(50, 3));
  EXPECT_EQ(list.GetSelectedItem(), 0);
  ASSERT_EQ(menus.count(), 1);
  EXPECT_EQ(menus.takeFirst().at(0).toInt(), 0);
  // The signal is also sent for empty space, with -1 in place of a row. Receivers have to handle
  // that value before using it as an index.
  QTest::mouseClick(list.viewport(), Qt::RightButton, {}, QPoint(50, 250));
  ASSERT_EQ(menus.count(), 1);
  EXPECT_EQ(menus.takeFirst().at(0).toInt(), -1) << "below the rows";
  // The three changes are the click to row 1, Down to row 2 and the right click to row 0. Down on
  // the last row and the click below the rows add none.
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(list.GetItemText(1, 2), QStringLiteral("10.0.0.2"));
  // Row 0 is the selected one. Deleting it clears the selection instead of passing it to the row
  // that moves up into its place.
  EXPECT_TRUE(list.DeleteItem(0));
  EXPECT_EQ(list.GetSelectedItem(), -1);
  EXPECT_EQ(list.GetItemText(0, 1), QStringLiteral("0000000002"));
  list.DeleteAllItems();
  EXPECT_EQ(list.GetItemCount(), 0);
  // A row index past the end is refused with false; it does not create the row.
  EXPECT_FALSE(list.SetItemText(0, 1, QStringLiteral("x")));
}

TEST(MemberListTest, DraggingAHeaderEdgeResizesItsColumn) {
  Host host;
  CMemberList list;
  list.Create(Rect(0, 0, 700, 300), &host.window, 1101);
  list.SetupColumns();
  CFlatHeader& header = list.Header();
  int edge = list.GetColumnWidth(0);
  EXPECT_EQ(header.DividerAt(edge), 0);
  // A divider is named by the column on its left and can be grabbed only near its edge; 20 pixels
  // away is no divider.
  EXPECT_EQ(header.DividerAt(edge + 20), -1);
  // The column grows by the distance dragged, 30 pixels from 142 to 172, so where exactly the edge
  // was grabbed does not matter.
  QTest::mousePress(&header, Qt::LeftButton, {}, QPoint(edge, 5));
  QTest::mouseMove(&header, QPoint(edge + 30, 5));
  QTest::mouseRelease(&header, Qt::LeftButton, {}, QPoint(edge + 30, 5));
  EXPECT_EQ(list.GetColumnWidth(0), 142 + 30);
}

// Makes rows with predictable contents: number 5 has the time 09:00:05, and rows 0, 3, 6 and so on
// are marked as the user's own. Seconds stay in range for up to 60 rows.
std::vector<SessionMessage> Messages(int count) {
  std::vector<SessionMessage> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back({QStringLiteral("09:00:%1").arg(i, 2, 10, QChar('0')), QStringLiteral("机器%1").arg(i),
                    QStringLiteral("正文 %1").arg(i), i % 3 == 0});
  }
  return rows;
}

TEST(SessionListTest, EmptyListShowsTheHintUntilTheFirstMessage) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    Host host;
    CSessionList list;
    list.Create(Rect(0, 0, 400, 200), &host.window, 1103);
    QImage empty = Render(list);
    // The hint must leave ink in the top 20 rows from x = 16 on, and the next check makes sure
    // none of it starts further left.
    EXPECT_TRUE(AnyPixelNear(empty, QRect(16, 0, 368, 20), ThemeMutedText(), 40)) << "hint";
    EXPECT_FALSE(AnyPixelNear(empty, QRect(0, 0, 15, 200), ThemeMutedText(), 20)) << "16 pixels in";
    EXPECT_TRUE(ColorNear(empty, 200, 150, ThemePanelBg()));
    list.SetMessages(Messages(1));
    QImage one = Render(list);
    // Other tests rely on this height of 50, for instance to know how many rows fit.
    EXPECT_EQ(list.GetItemHeight(0), 50) << "a one-line row is 18 + 32";
    EXPECT_TRUE(ColorNear(one, 200, 150, ThemePanelBg()));
    EXPECT_FALSE(AnyPixelNear(one, QRect(16, 60, 368, 40), ThemeMutedText(), 20)) << "the hint is gone";
  }
}

TEST(SessionListTest, RowsStripeTheNewestIsHighlightedAndMineIsAccented) {
  for (bool light : {false, true}) {
    ThemeScope theme(light);
    Host host;
    CSessionList list;
    // Four rows of 50 take 200 of the 400 pixels, so no scrolling shifts the samples.
    list.Create(Rect(0, 0, 400, 400), &host.window, 1103);
    list.SetMessages(Messages(4));
    ASSERT_EQ(list.GetCount(), 4);
    EXPECT_EQ(list.GetTopIndex(), 0) << "all four fit";
    QImage image = Render(list);
    // Even rows have the window background and odd ones the panel's. Row 3 would be a panel row,
    // but as the newest it gets the highlight instead.
    const COLORREF fills[] = {ThemeWindowBg(), ThemePanelBg(), ThemeWindowBg(), ThemeSelectedRow()};
    for (int i = 0; i < 4; ++i) {
      Rect r = list.GetItemRect(i);
      EXPECT_TRUE(ColorNear(image, 390, r.top + 2, fills[i])) << "row " << i << " light=" << light;
      // The separator is the last pixel row inside the item, so it is part of the item's height.
      EXPECT_TRUE(ColorNear(image, 200, r.bottom - 1, ThemeBorder())) << "separator of row " << i;
      EXPECT_TRUE(ColorNear(image, 5, r.bottom - 1, fills[i])) << "separator starts 10 in";
      EXPECT_TRUE(AnyPixelNear(image, QRect(12, r.top + 26, 60, 16), ThemeText(), 40)) << "body of row " << i;
    }
    Rect newest = list.GetItemRect(3);
    // The newest row's bar is two pixels wide, x = 0 and 1. Row 2 must not have one, so the bar
    // has to move on when a message arrives.
    EXPECT_TRUE(ColorNear(image, 0, newest.top + 20, ThemeAccent()));
    EXPECT_TRUE(ColorNear(image, 1, newest.top + 20, ThemeAccent()));
    EXPECT_TRUE(ColorNear(image, 2, newest.top + 20, ThemeSelectedRow()));
    EXPECT_TRUE(ColorNear(image, 0, list.GetItemRect(2).top + 20, ThemeWindowBg()));
    // Row 0 is mine: its sender is in the accent; row 1's is not.
    EXPECT_TRUE(AnyPixelNear(image, QRect(60, list.GetItemRect(0).top + 4, 80, 18), ThemeAccent(), 40));
    EXPECT_FALSE(AnyPixelNear(image, QRect(60, list.GetItemRect(1).top + 4, 80, 18), ThemeAccent(), 20));
    EXPECT_TRUE(AnyPixelNear(image, QRect(12, list.GetItemRect(1).top + 4, 60, 18), ThemeMutedText(), 40)) << "time";
  }
}

TEST(SessionListTest, LongBodiesWrapAndTheNewestIsScrolledIntoView) {
  Host host;
  CSessionList list;
  list.Create(Rect(0, 0, 300, 200), &host.window, 1103);
  std::vector<SessionMessage> rows = Messages(20);
  // Long enough to need several lines in a list 300 pixels wide; the height check below asks for
  // at least 40 pixels more than a one-line row.
  rows[5].body = QString(200, QChar(0x6D88));
  list.SetMessages(rows);
  EXPECT_GT(list.GetItemHeight(5), 50 + 40) << "the body wraps in the list's width";
  EXPECT_EQ(list.GetItemHeight(6), 50);
  // Only about four rows of 50 fit in 200 pixels, so showing row 19 puts the top near 16.
  EXPECT_GT(list.GetTopIndex(), 10);
  Rect last = list.GetItemRect(19);
  // An empty rectangle could have a bottom of 0 and pass the next check without the row being
  // visible.
  EXPECT_FALSE(last.IsEmpty());
  EXPECT_LE(last.bottom, list.viewport()->height());
  // Replacing the rows with the list's own copy keeps them.
  list.SetMessages(list.Messages());
  // A SetMessages that cleared its rows before reading its argument could end up with none when
  // given its own rows back.
  EXPECT_EQ(list.GetCount(), 20);
  EXPECT_EQ(list.Messages()[5].body.size(), 200);
}

}  // namespace

namespace {

// Wheel steps become whole rows with the rest carried: touchpads and smooth wheels send parts of a notch.
TEST(WheelAccumulatorTest, DeltaSequences) {
  // One wheel event and the whole rows it must yield. Positive means the wheel is turned away from
  // the user, and zero means the movement is only carried.
  struct Step {
    int pixel, angle, rows;
  };
  // The steps share one accumulator, so each expected value depends on the steps before it.
  struct Case {
    const char* name;
    int rowHeight, rowsPerNotch;
    std::vector<Step> steps;
  };
  // An angle of 120 is one notch, so at three rows a notch a row costs 40. The first 60 gives one
  // row and carries 20, the next 60 makes 80 and gives two, and each 40 after that gives one. At
  // one row a notch the same five events give 0, 1, 0, 0 and 1.
  const Case cases[] = {
      {"a notch is three rows", 20, 3, {{0, 120, 3}, {0, -120, -3}}},
      {"touchpad halves and fifths add up to two notches", 20, 3,
       {{0, 60, 1}, {0, 60, 2}, {0, 40, 1}, {0, 40, 1}, {0, 40, 1}}},
      {"the same a row per notch", 20, 1, {{0, 60, 0}, {0, 60, 1}, {0, 40, 0}, {0, 40, 0}, {0, 40, 1}}},
      {"towards the user", 20, 3, {{0, -60, -1}, {0, -60, -2}, {0, -40, -1}}},
      {"a high-resolution wheel's eighths", 20, 1,
       {{0, 15, 0}, {0, 15, 0}, {0, 15, 0}, {0, 15, 0}, {0, 15, 0}, {0, 15, 0}, {0, 15, 0}, {0, 15, 1}}},
      {"turning back drops what was carried", 20, 1, {{0, 60, 0}, {0, -60, 0}, {0, -60, -1}, {0, 90, 0}}},
      {"pixels count by the row height", 20, 3, {{15, 120, 0}, {15, 120, 1}, {15, 120, 1}, {-30, -240, -1}}},
      {"pixels then an angle-only event start afresh", 20, 3, {{10, 120, 0}, {0, 60, 1}, {0, 20, 1}}},
  };
  // When an event has a pixel delta, its angle is ignored. With rows of 20 pixels, 15 yields
  // nothing, the second 15 makes 30 for one row with 10 left, and the third makes 25 for another.
  // In the last case the 10 carried pixels are dropped, so the angles 60 and 20 alone make up two
  // rows.
  for (const Case& c : cases) {
    WheelAccumulator wheel;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // In the turning case the carried 60 is dropped when the direction changes, so -60 and -60
      // reach a full notch back. If they were offset against it, the third step would give 0 and
      // the list would feel stuck.
      EXPECT_EQ(wheel.Rows(s.pixel, s.angle, c.rowHeight, c.rowsPerNotch), s.rows) << c.name << ", step " << i;
    }
  }
}

// The network, member and message lists take a touchpad's small steps: 60 + 60 + 40 + 40 + 40 scrolls as two
// notches (six rows), and pixel deltas scroll by whole rows.
TEST(WheelScrollTest, ListsAccumulateSmallSteps) {
  Host host;
  CNetworkListBox networks;
  networks.Create(Rect(0, 0, 300, 200), &host.window, 1100);
  // Forty rows are far more than 200 pixels can show, so the scrolling below does not run into the
  // end of the list.
  std::vector<QString> items;
  for (int i = 0; i < 40; ++i) items.push_back(Item(QString::number(i), "online", "", ""));
  networks.SetItems(items);
  CMemberList members;
  members.Create(Rect(0, 0, 500, 200), &host.window, 1101);
  members.SetupColumns();
  for (int i = 0; i < 40; ++i) members.InsertItem(i, QString::number(i));
  CSessionList chat;
  chat.Create(Rect(0, 0, 300, 200), &host.window, 1103);
  std::vector<SessionMessage> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({QStringLiteral("08:00:00"), QStringLiteral("甲"), QString::number(i), false});
  chat.SetMessages(rows);
  // SetMessages scrolls to the newest row, but the checks below count from the top.
  chat.SetTopIndex(0);
  host.window.show();

  // Lets one loop drive three unrelated list classes.
  struct Target {
    const char* name;
    QWidget* viewport;
    // A function rather than a number, because the top index has to be read again after every
    // group of events.
    std::function<int()> top;
    int rowHeight;
  };
  const Target targets[] = {
      {"network list", networks.viewport(), [&] { return networks.GetTopIndex(); }, networks.GetItemHeight(0)},
      {"member list", members.viewport(), [&] { return members.GetTopIndex(); }, members.RowHeight()},
      {"chat list", chat.viewport(), [&] { return chat.GetTopIndex(); }, chat.GetItemHeight(0)},
  };
  // Events go to the viewport, which is the widget under the pointer in a scrolling view.
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(t.top(), 0);
    // Negative angles scroll down. The steps give 1, 2, 1, 1 and 1 rows with nothing left over, so
    // the turn that follows starts clean.
    for (int angle : {-60, -60, -40, -40, -40}) Wheel(t.viewport, 0, angle);
    EXPECT_EQ(t.top(), 6);
    for (int angle : {60, 60}) Wheel(t.viewport, 0, angle);
    // Back by one and two rows, from 6 to 3. The test then switches to pixel deltas with the top
    // at 3.
    EXPECT_EQ(t.top(), 3);
    // Pixel deltas: a row and a half, then another half.
    Wheel(t.viewport, -(t.rowHeight + t.rowHeight / 2), -120);
    EXPECT_EQ(t.top(), 4);
    // This is what the first half left over, also for odd heights: with rows of 25 pixels, 37
    // gives one row and carries 12, and 25 - 12 = 13 completes the next. Using half the height
    // twice would fall one pixel short.
    Wheel(t.viewport, -(t.rowHeight - t.rowHeight / 2), -120);
    EXPECT_EQ(t.top(), 5);
  }
}

}  // namespace

namespace {

// At the least window size of 96 and 144 DPI the link, latency and traffic columns hold their texts whole in the
// list's font of that DPI, as do the address and IP columns; the computer name takes the rest.
TEST(MemberListTest, FixedLengthColumnsHoldTheirTextsAtEachDpi) {
  // The DPI is shared by the whole process and must be put back at the end. The checks in between
  // are EXPECTs, so a failure does not skip that step.
  const int old = ScreenDpi();
  for (const auto& [dpi, listWidth] : {std::pair{96, 494}, std::pair{144, 741}, std::pair{144, 921}}) {
    // Set before the list and font are made, as both take their sizes from it. 494 at 96 DPI and
    // 741 at 144 are the same width scaled by 1.5; 921 adds a wider list.
    SetScreenDpi(dpi);
    CMemberList list;
    list.SetupColumns();
    QFont font;
    CreateUiFont(font, 10, false, kUiFaceName);
    list.setFont(font);
    list.FitColumns(listWidth);
    const QFontMetrics metrics(font);
    auto fits = [&](int column, const char* text) {
      // A text counts as whole only if 12 pixels are left beside it for the cell's margins.
      return metrics.horizontalAdvance(QString::fromUtf8(text)) + 12 <= list.GetColumnWidth(column);
    };
    EXPECT_TRUE(fits(1, "1a2b3c4d0e")) << dpi;
    EXPECT_TRUE(fits(2, "10.147.20.100")) << dpi;
    for (const char* text : {"直连", "中继", "离线"}) EXPECT_TRUE(fits(3, text)) << dpi << " " << text;
    // Three digits are the longest latency tried here, and the traffic samples below include one
    // with three digits before the point.
    for (const char* text : {"20 ms", "120 ms", "999 ms"}) EXPECT_TRUE(fits(4, text)) << dpi << " " << text;
    for (const char* text : {"↑1.5 KB  ↓3.0 KB", "↑256.0 KB  ↓12.0 KB", "↑1024 B  ↓48.0 KB"})
      EXPECT_TRUE(fits(5, text)) << dpi << " " << text;
    int sum = 0;
    for (int i = 0; i < 6; ++i) sum += list.GetColumnWidth(i);
    // The widths must use up the list less 2 pixels, as in the fitting test: 492 of 494. A column
    // widened for its text therefore takes its pixels from the computer name.
    EXPECT_EQ(sum, listWidth - 2) << dpi;
    // The name column may shrink, but not below 15 percent of the usable width: for 494 that is
    // 492 * 15 / 100, or 73 in whole pixels.
    EXPECT_GE(list.GetColumnWidth(0), (listWidth - 2) * 15 / 100) << dpi;
  }
  SetScreenDpi(old);
}

}  // namespace
