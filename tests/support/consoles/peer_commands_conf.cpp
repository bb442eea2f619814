// Conference commands of the peer: start from the main window's tile, join from a notice of the feed, chat with
// the keyboard, read the rows and members, switch the style, end, and the conference window's picture.
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "conference/window/conf_prompter.h"
#include "conference/window/conf_wnd.h"
#include "ui/theme.h"
#include "tests/support/consoles/console_peer.h"
#include "tests/support/media/fake_camera.h"
#include "tests/support/media/memory_pcm.h"

namespace {

// Handed to TimeoutArg by every wait command here, since their timeout argument may be left out.
constexpr int kDefaultWaitMs = 30000;
// This id and the next go to the conference window's Button(), so they must stay equal to the ids
// that window gives its buttons.
constexpr int kEndButton = 2205;
constexpr int kStyleButton = 2210;

// The conference window's questions are answered from a queue (else No) and every box is printed, so a peer never
// sits in a modal loop.
class ConfPeerPrompter : public ConfPrompter {
 public:
  // The box is recorded before the queue is looked at, so a question nobody prepared for still
  // shows up in conf-boxes. Answers are used in the order they were queued: after conf-answer yes
  // and conf-answer no, the first question gets true, the second false, and a third gets false
  // because the queue is empty.
  bool AskYesNo(QWidget*, const QString& caption, const QString& text) override {
    Print(caption, text);
    if (yes.empty()) return false;
    const bool answer = yes.front();
    yes.pop_front();
    return answer;
  }
  // Takes nothing from the answer queue, so a plain message between two questions does not shift
  // their answers.
  void Message(QWidget*, const QString& caption, const QString& text, Icon) override { Print(caption, text); }
  QString OpenFile(QWidget*, const QString&) override {
    if (files.empty()) return QString();
    // Copied out before the pop, which destroys the element that front() refers to.
    QString path = files.front();
    files.pop_front();
    return path;
  }
  void Print(const QString& caption, const QString& text) {
    boxes << caption + QStringLiteral(": ") + text;
    // The UTF-8 buffers are temporaries that live until the end of this statement, so their
    // pointers hold for the whole printf call.
    std::printf("conf-box: %s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
    // Output to a pipe is buffered in blocks; without the flush a reader would see the box much
    // later than it happened.
    std::fflush(stdout);
  }
  // Filled by conf-answer and conf-end. An answer that no question used stays in front and goes to
  // the next question, whichever that is.
  std::deque<bool> yes;
  std::deque<QString> files;
  // Only grows: reading it through conf-boxes does not empty it, and the errors of conf-start and
  // conf-join quote all of it, earlier boxes included.
  QStringList boxes;
};

ConfPeerPrompter& Prompter() {
  // Built on first use, so the setup hook can take its address whatever the order of static
  // initialisation, and hook and commands share one set of queues.
  static ConfPeerPrompter prompter;
  return prompter;
}

// The devices stay installed for the process (the peer has one window and ends with it).
std::shared_ptr<qmtest::FakeCamera> g_camera;
// Both pointers are null until conf-devices runs, which is how a repeated call knows that there is
// nothing left to install.
std::shared_ptr<qmtest::MemoryPcm> g_pcm;

// Bands of colour with a moving bar, so a relayed picture is told from a grey frame and from an older one.
platform::VideoFrame TestPattern(int width, int height, int phase) {
  platform::VideoFrame f;
  f.width = width;
  f.height = height;
  // Three bytes per pixel and no padding at the end of a row: a width of 640 gives 1920 bytes.
  f.stride = width * 3;
  f.bgr.resize(static_cast<size_t>(f.stride) * height);
  static const uint8_t kBands[6][3] = {{200, 120, 40}, {60, 170, 60}, {40, 90, 210},
                                       {170, 60, 170}, {40, 190, 200}, {120, 120, 120}};
  for (int y = 0; y < height; ++y) {
    uint8_t* row = f.bgr.data() + static_cast<size_t>(y) * f.stride;
    for (int x = 0; x < width; ++x) {
      // Maps x to bands 0 to 5 by integer division. With a width of 640, x = 106 gives 636 / 640 =
      // 0, x = 107 gives 642 / 640 = 1 and the last column, 639, gives 5, so the index stays
      // inside the table.
      const uint8_t* c = kBands[(x * 6) / width];
      // The middle of the bar moves down seven rows per phase and wraps at the height. Phase 0
      // covers rows 0 to 11, as the upper half is cut off; phase 39 at height 360 is centred on
      // row 273 and covers rows 262 to 284.
      const bool bar = std::abs(y - (phase * 7) % height) < 12;
      row[x * 3 + 0] = bar ? 255 : c[0];
      row[x * 3 + 1] = bar ? 255 : c[1];
      row[x * 3 + 2] = bar ? 255 : c[2];
    }
  }
  return f;
}

// Null while there is no conference window. A window whose conference has ended is still returned,
// which conf-rows and conf-state use to read it. The waiting commands fetch the pointer again on
// each poll instead of keeping it, because the window can go away in between.
CConfWnd* Window(qmpeer::PeerContext& peer) { return peer.frame->m_conference.Center().Window(); }

// Folds "no window" and "window already ended" into one null, so that commands which act on a
// running conference need a single check.
CConfWnd* ActiveWindow(qmpeer::PeerContext& peer) {
  CConfWnd* w = Window(peer);
  return w && w->IsActive() ? w : nullptr;
}

// One line per row: kind (text, picture, file, notice), sender and text; line breaks written as "\n".
QString RowText(const ConfChatRow& row) {
  // The order follows the numeric values of row.kind, 0 to 3; a new kind has to be added both here
  // and to the range check below, or it prints as a question mark.
  static const char* kKinds[] = {"text", "picture", "file", "notice"};
  const char* kind = row.kind >= 0 && row.kind <= 3 ? kKinds[row.kind] : "?";
  QString text = row.text;
  // Keeps a row on one line of the reply. An own text row of sender A with the lines "x" and "y"
  // comes out as text+mine|A|x\ny.
  text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  return QString::fromLatin1(kind) + (row.mine ? QStringLiteral("+mine") : QString()) + QLatin1Char('|') +
         row.sender + QLatin1Char('|') + text;
}

// The events are delivered before this returns, so callers can look at the result of the click
// straight away. The widget must not be null.
void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); }

// A command line cannot hold a line break: "\\n" in a field stands for one.
QString Unescape(const QString& field) {
  // replace() edits in place, so it works on a copy. Both conf-send and conf-wait-row pass their
  // text through here, so the same field can be sent by one peer and awaited by another.
  QString text = field;
  return text.replace(QLatin1String("\\n"), QLatin1String("\n"));
}

// Typed one character at a time as key events carrying their text (the test library's own typing knows ASCII only);
// a pair of surrogates goes as one key, a line break as Ctrl+Enter.
void Type(QWidget* w, const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Plain Enter would send the unfinished text, as conf-send relies on it to do at the end.
    if (text[i] == QLatin1Char('\n')) {
      QTest::keyClick(w, Qt::Key_Return, Qt::ControlModifier);
      continue;
    }
    // A high surrogate that is the last unit of the text has no partner and goes alone, which
    // keeps the look-ahead inside the string.
    const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    const QString key = text.mid(i, n);
    // The loop adds one itself, so only the extra unit is skipped here: a pair at index 3 moves i
    // to 4, and the loop goes on at 5.
    i += n - 1;
    // Key code 0 leaves the text as the only content of the event. sendEvent delivers at once and
    // takes no ownership, so events on the stack are enough.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, key);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, key);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
}

}  // namespace

// Puts the queued prompter in the place of modal questions; the commands below click and then
// expect to get control back.
QM_PEER_SETUP(ConfSetup) { options.conferencePrompter = &Prompter(); }

QM_PEER_COMMAND(ConfDevices, "conf-devices",
                "conf-devices: a scripted camera (colour bands with a moving bar) and memory voice devices") {
  // Guards against filling the camera a second time when the command is repeated.
  if (!g_camera) {
    g_camera = qmtest::FakeCamera::Install();
    g_camera->SetSize(640, 360);
    g_camera->SetFrameIntervalMs(80);
    // Forty pictures with phases 0 to 39. The last bar position is 39 * 7 = 273, below the height
    // of 360, so no two of them have the bar in the same place.
    for (int i = 0; i < 40; ++i) g_camera->PushFrame(TestPattern(640, 360, i));
  }
  if (!g_pcm) g_pcm = qmtest::MemoryPcm::Install();
  reply.Ok();
}

QM_PEER_COMMAND(ConfAnswer, "conf-answer", "conf-answer <yes|no>: the conference window's next question") {
  // A wrong word is turned down before anything is queued. The answer has to be given before the
  // click that raises the question, because the prompter replies at once and does not wait.
  if (args.isEmpty() || (args[0] != "yes" && args[0] != "no")) return reply.Error(QStringLiteral("yes or no"));
  Prompter().yes.push_back(args[0] == "yes");
  reply.Ok();
}

QM_PEER_COMMAND(ConfBoxes, "conf-boxes", "conf-boxes: ok <count> then the conference boxes, split by |") {
  const QStringList& boxes = Prompter().boxes;
  // The separating space is added only when something follows the count, so an empty list answers
  // with a bare 0.
  reply.Ok(QString::number(boxes.size()) + (boxes.isEmpty() ? QString() : ' ' + boxes.join(QStringLiteral(" | "))));
}

QM_PEER_COMMAND(ConfStart, "conf-start", "conf-start: clicks the start tile; ok <code> once the window runs") {
  QWidget* tile = qmpeer::FindByCommandId(peer.frame, mainwnd::kIdStartConference);
  // Checked before the click so that the error names the tile and not a conference that failed to
  // start.
  if (!tile || !tile->isVisible() || !tile->isEnabled()) return reply.Error(QStringLiteral("start tile not usable"));
  Click(tile);
  // There is no wait here: the window must be up by the time the click returns. If it is not, the
  // boxes shown so far are the best hint at the reason.
  CConfWnd* w = ActiveWindow(peer);
  if (!w) return reply.Error("no conference: " + Prompter().boxes.join(QStringLiteral(" | ")));
  reply.Ok(w->Code());
}

QM_PEER_COMMAND(ConfWaitNotice, "conf-wait-notice",
                "conf-wait-notice <code> [timeout-ms]: ok <host name>\\t<host ip> once its start notice is taken") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("code missing"));
  const QString code = args[0];
  CMainFrame* frame = peer.frame;
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, kDefaultWaitMs),
      [frame, code] { return frame->m_conference.Center().Notices().Find(code) != nullptr; },
      [frame, code, reply](bool ok) {
        // Looked up again because the wait only reports a bool, and the notice may have been
        // dropped since the last poll; both failures give the same error.
        const ConfStartNotice* n = frame->m_conference.Center().Notices().Find(code);
        if (!ok || !n) return reply.Error("no start notice for " + code);
        reply.Ok(n->hostName + QLatin1Char('\t') + n->hostIp);
      });
}

QM_PEER_COMMAND(ConfJoin, "conf-join",
                "conf-join <code>: types the code and clicks the join button; ok once the window runs") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("code missing"));
  QLineEdit& edit = peer.frame->m_confCodeEdit;
  // A code left from an earlier join would otherwise stay in front of the typed one.
  edit.clear();
  Type(&edit, args[0]);
  // Looked at after the typing, so what counts is the state the button has with this code in the
  // field.
  QWidget* button = &peer.frame->m_joinConfButton;
  if (!button->isVisible() || !button->isEnabled()) return reply.Error(QStringLiteral("join button not usable"));
  Click(button);
  CConfWnd* w = ActiveWindow(peer);
  if (!w) return reply.Error("no conference: " + Prompter().boxes.join(QStringLiteral(" | ")));
  reply.Ok(w->Code());
}

QM_PEER_COMMAND(ConfSend, "conf-send",
                "conf-send <text>: typed into the chat edit (\\n as Ctrl+Enter) and sent with Enter; ok <own sender>") {
  CConfWnd* w = ActiveWindow(peer);
  if (!w) return reply.Error(QStringLiteral("no conference"));
  if (args.isEmpty()) return reply.Error(QStringLiteral("text missing"));
  const QString text = Unescape(args[0]);
  CConfEdit* edit = w->Edit();
  edit->setFocus();
  Type(edit, text);
  // Tells a typing problem from a sending problem: characters that were lost or changed on the way
  // are reported before Enter is pressed.
  if (edit->toPlainText() != text) return reply.Error("the edit holds " + edit->toPlainText());
  // Taken before Enter, so an older own row with the same text is not mistaken for the new one.
  const size_t before = w->ChatRows().size();
  QTest::keyClick(edit, Qt::Key_Return);
  const auto& rows = w->ChatRows();
  // Sent means that the list grew and its last row is an own one with exactly this text. The size
  // test comes first and guarantees that back() has an element; the error path has to test for an
  // empty list itself.
  if (rows.size() <= before || !rows.back().mine || rows.back().text != text)
    return reply.Error("not sent: " + (rows.empty() ? QString() : RowText(rows.back())));
  if (!edit->toPlainText().isEmpty()) return reply.Error(QStringLiteral("the edit kept the text"));
  reply.Ok(rows.back().sender);
}

QM_PEER_COMMAND(ConfWaitRow, "conf-wait-row",
                "conf-wait-row <text> [timeout-ms] [text|notice]: ok <sender> once a row of another (a text row by "
                "default) shows exactly the text") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("text missing"));
  const QString text = Unescape(args[0]);
  // Any third word other than "notice" means a text row. To name the kind, the timeout must be
  // given too, as arguments go by position.
  const int kind = args.size() > 2 && args[2] == QLatin1String("notice") ? kChatNotice : kChatText;
  // Returns the oldest match, so a row that was there before the command satisfies it at once. The
  // pointer leads into the window's row list and is good only until that list changes, which is
  // why the final step searches again.
  auto find = [&peer, text, kind]() -> const ConfChatRow* {
    CConfWnd* w = ActiveWindow(peer);
    if (!w) return nullptr;
    for (const auto& r : w->ChatRows())
      if (r.kind == kind && !r.mine && r.text == text) return &r;
    return nullptr;
  };
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, kDefaultWaitMs), [find] { return find() != nullptr; },
      [find, text, reply](bool ok) {
        const ConfChatRow* r = find();
        if (!ok || !r) return reply.Error("no row " + text);
        reply.Ok(r->sender);
      });
}

QM_PEER_COMMAND(ConfRows, "conf-rows", "conf-rows: ok <count> then kind|sender|text of every row, split by \\t") {
  // Takes an ended window as well, so the chat can still be read after the conference is over.
  CConfWnd* w = Window(peer);
  if (!w) return reply.Error(QStringLiteral("no conference"));
  QStringList rows;
  for (const auto& r : w->ChatRows()) rows << RowText(r);
  reply.Ok(QString::number(rows.size()) + (rows.isEmpty() ? QString() : '\t' + rows.join('\t')));
}

QM_PEER_COMMAND(ConfState, "conf-state", "conf-state: ok none | ok <host|member> <code> <active|ended>") {
  CConfWnd* w = Window(peer);
  // Having no window is a valid state here and not an error.
  if (!w) return reply.Ok(QStringLiteral("none"));
  reply.Ok((w->IsHost() ? QStringLiteral("host ") : QStringLiteral("member ")) + w->Code() +
           (w->IsActive() ? QStringLiteral(" active") : QStringLiteral(" ended")));
}

QM_PEER_COMMAND(ConfWaitMembers, "conf-wait-members",
                "conf-wait-members <count> [timeout-ms]: ok <name@ip,...> once the member list has that many") {
  bool okCount = false;
  const int count = args.isEmpty() ? 0 : args[0].toInt(&okCount);
  // Covers a missing argument as well as one that is no number, since the flag starts as false.
  if (!okCount) return reply.Error(QStringLiteral("count missing"));
  // The host reads the members from its own side, a member from its client. Without a running
  // conference the list is empty, so the wait goes on.
  auto list = [&peer]() {
    CConfWnd* w = ActiveWindow(peer);
    std::vector<qmconf::ConfMemberInfo> members;
    if (w) members = w->IsHost() ? w->Host().MemberInfos() : w->Client().Members();
    return members;
  };
  // At least this many: a wait for 2 also ends with 3 members, and a wait for 0 ends at once, even
  // without a conference.
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, kDefaultWaitMs), [list, count] { return static_cast<int>(list().size()) >= count; },
      [list, reply](bool ok) {
        QStringList names;
        // Built for both outcomes, so a timeout tells who was present.
        for (const auto& m : list())
          names << QString::fromStdString(m.name) + (m.isHost ? QStringLiteral("(host)") : QString()) + '@' +
                       QString::fromStdString(m.ip);
        ok ? reply.Ok(names.join(',')) : reply.Error("members: " + names.join(','));
      });
}

QM_PEER_COMMAND(ConfWaitVideo, "conf-wait-video",
                "conf-wait-video [timeout-ms]: ok <w>x<h> once the window has a camera picture (host: its preview)") {
  // An empty string stands for "no picture yet". The counter starts at 0 on each call, so no frame
  // number is carried from one poll to the next.
  auto size = [&peer]() -> QString {
    CConfWnd* w = ActiveWindow(peer);
    if (!w) return QString();
    qmconf::ConfBitmapPtr picture;
    int width = 0, height = 0;
    uint64_t counter = 0;
    const bool have = w->IsHost() ? w->Host().CopyPreview(picture, width, height, counter)
                                  : w->Client().CopyVideoFrame(picture, width, height, counter);
    return have && picture ? QString::asprintf("%dx%d", width, height) : QString();
  };
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 0, kDefaultWaitMs), [size] { return !size().isEmpty(); },
      [size, reply](bool ok) { ok ? reply.Ok(size()) : reply.Error(QStringLiteral("no camera picture")); });
}

QM_PEER_COMMAND(ConfStyle, "conf-style", "conf-style: clicks the style button; ok <dark|light>") {
  CConfWnd* w = ActiveWindow(peer);
  if (!w) return reply.Error(QStringLiteral("no conference"));
  Click(w->Button(kStyleButton));
  // Paints at once instead of on a later turn of the event loop, so the new style has been drawn
  // before the reply goes out.
  w->repaint();
  reply.Ok(ConfDarkTheme ? QStringLiteral("dark") : QStringLiteral("light"));
}

QM_PEER_COMMAND(ConfEnd, "conf-end",
                "conf-end: clicks the end (or leave) button and answers yes; ok once the window is gone") {
  CConfWnd* w = ActiveWindow(peer);
  if (!w) return reply.Error(QStringLiteral("no conference"));
  // Queued before the click, because the question is asked while the click is handled. It goes to
  // the back of the queue, so an answer left from conf-answer is used first.
  Prompter().yes.push_back(true);
  Click(w->Button(kEndButton));
  // Reads the window after the click, so its object must outlive the click handler. Only the end
  // of the conference is checked here; conf-wait-closed is what watches the window disappear.
  if (w->IsActive()) return reply.Error(QStringLiteral("still running"));
  reply.Ok();
}

QM_PEER_COMMAND(ConfWaitClosed, "conf-wait-closed",
                "conf-wait-closed [timeout-ms]: ok once the conference window is gone and the main window shows") {
  CMainFrame* frame = peer.frame;
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 0, kDefaultWaitMs),
      [frame] { return frame->m_conference.Center().Window() == nullptr && frame->m_confWnd == nullptr; },
      [frame, reply](bool ok) {
        if (!ok) return reply.Error(QStringLiteral("the conference window is still there"));
        // Looked at once, when the wait is over: a main window still hidden at that moment is an
        // error of its own.
        frame->isVisible() ? reply.Ok() : reply.Error(QStringLiteral("the main window stays hidden"));
      });
}

QM_PEER_COMMAND(ConfShot, "conf-shot", "conf-shot <png>: the conference window's picture") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("file missing"));
  CConfWnd* w = ActiveWindow(peer);
  // A window whose conference has ended counts as none here, unlike in conf-rows.
  if (!w) return reply.Error(QStringLiteral("no conference"));
  QString error;
  qmpeer::SaveWidgetPng(w, args[0], &error) ? reply.Ok() : reply.Error(error);
}
