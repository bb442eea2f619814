// The peer's remote-desktop commands: the code this console serves, a test pattern on its screen that records the
// clicks it gets, viewing a member through the window's own tile and code dialog, and the viewer's state, input and
// pictures.
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <memory>

#include "ui/flat_button.h"
#include "desk/window/desk_code_dialog.h"
#include "desk/window/desk_view.h"
#include "tests/support/consoles/console_peer.h"

namespace {

// The fallback of desk-wait-picture and the fixed limit of desk-view, which has no timeout
// argument.
constexpr int kDefaultWaitMs = 20000;
constexpr int kViewDesktopTile = 0;  // the first tile: "桌面控制"

// A pattern no console draws: coloured blocks with a seed of their own, a grey ramp and a checker band, so two
// screens are told apart and scaling keeps them recognisable.
QImage Pattern(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter p(&image);
  const int block = 80;
  for (int y = 0; y < height; y += block) {
    for (int x = 0; x < width; x += block) {
      // Each block gets its own number, from which the three channels follow. Block column 2, row
      // 1 with seed 1 gives 14 + 13 + 29 = 56, hence the colour (152, 120, 136). Another seed
      // shifts every number by a multiple of 29, so the same block looks different.
      const int i = (x / block) * 7 + (y / block) * 13 + seed * 29;
      p.fillRect(x, y, block, block, QColor((i * 53) % 256, (i * 97 + 64) % 256, (i * 151 + 128) % 256));
    }
  }
  const int ramp = height / 6;
  // One column per pixel, black on the left to nearly white on the right: at width 640 the last
  // column gets 639 * 255 / 640 = 254. With a height of 480 the ramp is 80 rows high, from row 200
  // to row 279.
  for (int x = 0; x < width; ++x) p.fillRect(x, height / 2 - ramp / 2, 1, ramp, QColor::fromHsv(0, 0, x * 255 / width));
  // Four rows of white squares in the lowest 80 lines. Every second row starts 20 pixels further
  // right, which makes the checker; the coloured blocks show through the gaps.
  for (int y = 0; y < 80 && y < height; y += 20) {
    for (int x = (y / 20) % 2 * 20; x < width; x += 40) p.fillRect(x, height - 80 + y, 20, 20, Qt::white);
  }
  return image;
}

// A frameless window on top of everything that shows the pattern and keeps where it was pressed (screen points).
class PatternWindow : public QWidget {
 public:
  PatternWindow(QImage image) : image_(std::move(image)) {
    // Bypassing the window manager keeps the window at the place it is given, so presses can be
    // compared with known screen points. Together with the attribute below, the focus flag leaves
    // the keyboard with the window that had it.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                   Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
  }
  // One "button,x,y" entry per press, in order. The list belongs to the window, so it is lost when
  // desk-pattern puts up a new one.
  QStringList presses;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Drawn unscaled from the top left corner; desk-pattern makes the image exactly as large as
    // the window.
    p.drawImage(0, 0, image_);
  }
  void mousePressEvent(QMouseEvent* event) override {
    // Global and not window coordinates, so the result does not depend on where the pattern was
    // placed.
    const QPoint g = event->globalPosition().toPoint();
    // 1 is the left button; any other button, the middle one too, is written as 2.
    presses << QStringLiteral("%1,%2,%3").arg(event->button() == Qt::LeftButton ? 1 : 2).arg(g.x()).arg(g.y());
  }

 private:
  QImage image_;
};

// Hands out the pointer itself by reference, so desk-pattern can replace the window. It is null
// until the first pattern is made.
std::unique_ptr<PatternWindow>& ThePattern() {
  static std::unique_ptr<PatternWindow> window;
  return window;
}

// Reads the first count arguments and ignores further ones. On false the vector may be short or
// hold a 0 for the word that failed, so callers must test the result before they read an element.
bool Ints(const qmpeer::Args& args, int count, std::vector<int>& out) {
  if (args.size() < count) return false;
  out.clear();
  for (int i = 0; i < count; ++i) {
    bool ok = false;
    out.push_back(args[i].toInt(&ok));
    if (!ok) return false;
  }
  return true;
}

// Matches the name column or the virtual IP column and takes the first row that fits either,
// whatever its status.
int MemberRow(const CMainFrame& frame, const QString& nameOrIp) {
  for (int row = 0; row < frame.m_memberList.GetItemCount(); ++row)
    if (frame.m_memberList.GetItemText(row, 0) == nameOrIp || frame.m_memberList.GetItemText(row, 2) == nameOrIp)
      return row;
  return -1;
}

QString ViewerState(CMainFrame& frame) {
  const CDeskView& v = frame.m_deskView;
  // Status and close reason are filled in by one call with two arguments, so a percent sign with a
  // digit inside the status text is not taken for the next place marker. The dash keeps the last
  // field from being empty.
  return QStringLiteral("shown=%1 connected=%2 picture=%3 size=%4x%5 control=%6 quality=%7 status=%8 reason=%9")
      .arg(int(frame.m_deskViewShown))
      .arg(int(v.connected()))
      .arg(int(v.hasPicture()))
      .arg(v.frame().width)
      .arg(v.frame().height)
      .arg(int(v.controlMode()))
      .arg(v.quality())
      .arg(v.status(), v.closeReason().isEmpty() ? QStringLiteral("-") : v.closeReason());
}

}  // namespace

QM_PEER_COMMAND(DeskCode, "desk-code", "desk-code: ok <the desktop code this console serves>") {
  const QString code = peer.frame->m_deskCode;
  code.isEmpty() ? reply.Error(QStringLiteral("no desktop code")) : reply.Ok(code);
}

QM_PEER_COMMAND(DeskPattern, "desk-pattern",
                "desk-pattern <x> <y> <width> <height> <seed>: a test pattern window on this screen, on top") {
  std::vector<int> v;
  // The order matters: the sizes are read only once five numbers are known to be there. A size of
  // zero or less would give an image that cannot be painted on.
  if (!Ints(args, 5, v) || v[2] <= 0 || v[3] <= 0) return reply.Error(QStringLiteral("x y width height seed"));
  auto& window = ThePattern();
  // The old window is destroyed by the assignment, so there is at most one pattern and its click
  // list starts empty.
  window = std::make_unique<PatternWindow>(Pattern(v[2], v[3], v[4]));
  window->setGeometry(v[0], v[1], v[2], v[3]);
  window->show();
  PatternWindow* shown = window.get();
  // show() only asks for the window; it is on the screen once it is exposed. An earlier reply
  // would let the caller capture or click a screen without the pattern.
  qmpeer::WaitUntil(
      5000, [shown] { return shown->windowHandle() && shown->windowHandle()->isExposed(); },
      [reply](bool ok) { ok ? reply.Ok() : reply.Error(QStringLiteral("pattern window not exposed")); });
}

QM_PEER_COMMAND(DeskPatternClicks, "desk-pattern-clicks", "desk-pattern-clicks: ok <button,x,y;...> in screen points") {
  auto& window = ThePattern();
  if (!window) return reply.Error(QStringLiteral("no pattern window"));
  // Reading keeps the list, so a later call returns the same presses again plus the new ones.
  reply.Ok(window->presses.join(';'));
}

// As a user: the member's row selected, the tile clicked, the code typed into the dialog and "连接" pressed.
QM_PEER_COMMAND(DeskView, "desk-view", "desk-view <member name or ip> <code>: views the member's desktop") {
  if (args.size() < 2) return reply.Error(QStringLiteral("member and code"));
  CMainFrame* frame = peer.frame;
  const int row = MemberRow(*frame, args[0]);
  if (row < 0) return reply.Error("no member " + args[0]);
  const QString code = args[1];
  // Runs from the event loop after the command itself has returned, because the click on the tile
  // blocks for as long as the code dialog is open. The arguments are checked before that, so a bad
  // one is answered at once.
  QTimer::singleShot(0, frame, [frame, row, code, reply, &peer] {
    frame->ShowPage(0);
    frame->m_memberList.SetSelectedItem(row);
    // Lets the error quote a box only if this attempt raised it.
    const size_t boxesBefore = peer.prompter.boxes.size();
    // Fills the dialog once it is up; any other modal box is answered so nothing blocks.
    auto filled = std::make_shared<bool>(false);
    // Lives on the stack and fires inside the dialog's own event loop, which runs while the click
    // below is still in progress.
    QTimer filler;
    QObject::connect(&filler, &QTimer::timeout, &filler, [filled, code] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* dialog = dynamic_cast<CDeskCodeDialog*>(modal)) {
        // The dialog can still be up at the next tick; without this the code would be typed a
        // second time.
        if (*filled) return;
        *filled = true;
        QTest::keyClicks(dialog->Edit(), code);
        QTest::mouseClick(dialog->OkButton(), Qt::LeftButton);
      } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        box->accept();
      }
    });
    // Must run before the click, which returns only after the dialog has closed; started later,
    // nobody would fill the dialog.
    filler.start(50);
    QWidget* tile = &frame->m_tiles[kViewDesktopTile];
    QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
    // Stopped as soon as the click is over, so it does not accept message boxes that appear during
    // the wait for the connection.
    filler.stop();
    // The viewer connects on its own worker; the window stays responsive meanwhile.
    qmpeer::WaitUntil(
        kDefaultWaitMs, [frame] { return !frame->m_deskView.connecting(); },
        [frame, filled, boxesBefore, reply, &peer](bool) {
          // The result of the wait is ignored: success, failure and timeout are told apart by the
          // viewer's state alone.
          if (frame->m_deskViewShown && frame->m_deskView.connected()) return reply.Ok(frame->m_deskView.peerName());
          // Separates a dialog that never came up from a code that was entered but led to no
          // connection.
          QString why = *filled ? QStringLiteral("not connected") : QStringLiteral("no code dialog");
          if (peer.prompter.boxes.size() > boxesBefore) why += ": " + peer.prompter.boxes.back().text;
          reply.Error(why);
        });
  });
}

QM_PEER_COMMAND(DeskWaitPicture, "desk-wait-picture", "desk-wait-picture [timeout-ms]: ok <width>x<height>") {
  CMainFrame* frame = peer.frame;
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 0, kDefaultWaitMs),
      [frame] {
        const CDeskView& v = frame->m_deskView;
        // A viewer that is neither connected nor connecting will get no picture, so the wait ends
        // early instead of using up the timeout.
        return v.hasPicture() || (!v.connected() && !v.connecting());
      },
      [frame, reply](bool) {
        const CDeskView& v = frame->m_deskView;
        if (!v.hasPicture()) return reply.Error("no picture: " + ViewerState(*frame));
        reply.Ok(QStringLiteral("%1x%2").arg(v.frame().width).arg(v.frame().height));
      });
}

QM_PEER_COMMAND(DeskState, "desk-state", "desk-state: ok shown= connected= picture= size= control= quality= ...") {
  reply.Ok(ViewerState(*peer.frame));
}

QM_PEER_COMMAND(DeskShot, "desk-shot", "desk-shot <png>: the viewer window's picture") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("file missing"));
  CDeskView& view = peer.frame->m_deskView;
  // A hidden viewer would otherwise give a picture that nobody could have seen on the screen.
  if (!view.isVisible()) return reply.Error(QStringLiteral("viewer not shown"));
  QString error;
  qmpeer::SaveWidgetPng(&view, args[0], &error) ? reply.Ok() : reply.Error(error);
}

QM_PEER_COMMAND(DeskFrame, "desk-frame", "desk-frame <png>: the member's screen as the viewer last received it") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("file missing"));
  const qm::DeskFrame& f = peer.frame->m_deskView.frame();
  if (!peer.frame->m_deskView.hasPicture() || f.pixels.empty()) return reply.Error(QStringLiteral("no picture"));
  // The image only wraps the frame's pixels, four bytes each with no padding between rows, so the
  // frame must stay unchanged until save() is done. It shows the picture as received, without the
  // viewer's own scaling and controls.
  QImage image(reinterpret_cast<const uchar*>(f.pixels.data()), f.width, f.height, f.width * 4, QImage::Format_RGB32);
  image.save(args[0], "PNG") ? reply.Ok() : reply.Error("cannot write " + args[0]);
}

QM_PEER_COMMAND(DeskControl, "desk-control", "desk-control <on|off>: the viewer's control toggle, clicked") {
  if (args.isEmpty() || (args[0] != QStringLiteral("on") && args[0] != QStringLiteral("off")))
    return reply.Error(QStringLiteral("on or off"));
  CDeskView& view = peer.frame->m_deskView;
  if (!view.isVisible()) return reply.Error(QStringLiteral("viewer not shown"));
  // The control is a toggle, so it is clicked only when the mode differs; asking for the mode
  // already set succeeds without a click.
  if (view.controlMode() != (args[0] == QStringLiteral("on")))
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, view.controlRect().ToQRect().center());
  // Read again after the click, because the viewer may refuse the change; the error then carries
  // its full state.
  view.controlMode() == (args[0] == QStringLiteral("on")) ? reply.Ok() : reply.Error(ViewerState(*peer.frame));
}

QM_PEER_COMMAND(DeskClick, "desk-click",
                "desk-click <x> <y> <screen-width> <screen-height>: a left click into the viewer's picture at that "
                "point of the member's screen") {
  std::vector<int> v;
  if (!Ints(args, 4, v) || v[2] <= 0 || v[3] <= 0) return reply.Error(QStringLiteral("x y screen-width screen-height"));
  CDeskView& view = peer.frame->m_deskView;
  const qm::DeskFrame& f = view.frame();
  if (!view.isVisible() || !view.hasPicture() || f.width <= 0 || f.height <= 0)
    return reply.Error(QStringLiteral("no picture"));
  // The point is given in the member's screen; the picture is scaled twice (capture and drawing).
  const Rect r = view.ImageRect();
  // Aims at the middle of the pixel, hence the 0.5. For x = 100 on a screen 1000 wide and a
  // picture 500 wide starting at 10, it is 100.5 * 500 / 1000 = 50.25, cut to 50, so the click
  // lands at 60. The frame's own size plays no part, as only the ratio of screen to drawn picture
  // counts.
  const QPoint at(r.left + static_cast<int>((v[0] + 0.5) * r.Width() / v[2]),
                  r.top + static_cast<int>((v[1] + 0.5) * r.Height() / v[3]));
  QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, at);
  // These are the viewer's coordinates; the point on the member's screen is reported there by
  // desk-pattern-clicks.
  reply.Ok(QStringLiteral("%1,%2").arg(at.x()).arg(at.y()));
}

QM_PEER_COMMAND(DeskClose, "desk-close", "desk-close: Escape in the viewer; ok once the member list is back") {
  CMainFrame* frame = peer.frame;
  CDeskView& view = frame->m_deskView;
  if (!view.isVisible()) return reply.Error(QStringLiteral("viewer not shown"));
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_Escape);
  // Both conditions are needed, as the flag alone does not show that the member list has taken the
  // viewer's place again.
  qmpeer::WaitUntil(
      5000, [frame] { return !frame->m_deskViewShown && frame->m_memberList.isVisible(); },
      [frame, reply](bool ok) { ok ? reply.Ok() : reply.Error(ViewerState(*frame)); });
}

QM_PEER_COMMAND(DeskFailures, "desk-failures", "desk-failures <ip>: ok <wrong codes this console's server counted>") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("ip missing"));
  qm::DeskAuthRecord record;
  // No record for the address is answered with 0 and not as an error, so the caller can compare
  // counts before and after the first wrong code.
  if (!peer.frame->m_deskServer.AuthRecord(args[0].toStdString(), record)) return reply.Ok(QStringLiteral("0"));
  reply.Ok(QString::number(record.failures));
}
