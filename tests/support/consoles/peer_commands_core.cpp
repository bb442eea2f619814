// The peer's own commands: members and the run log, pictures, controls by command id, the prompter's answers and
// the way out.
#include <QFile>
#include <algorithm>
#include <QTest>
#include <QTimer>

#include "tests/support/consoles/console_peer.h"

namespace {

// Handed to TimeoutArg by wait-online, wait-log and wait-posted, whose timeout argument may be
// left out.
constexpr int kDefaultWaitMs = 45000;

// The member row named `name` that shows online with a virtual IP, -1 while there is none.
int OnlineRow(const CMainFrame& frame, const QString& name) {
  const CMemberList& list = frame.m_memberList;
  for (int row = 0; row < list.GetItemCount(); ++row) {
    // The columns are name, address, virtual IP and status. The status is compared with the text
    // shown in the list, so a change of that wording must be made here too. A row that fails a
    // test is passed over, so an offline entry does not hide an online one of the same name.
    if (list.GetItemText(row, 0) == name && !list.GetItemText(row, 2).isEmpty() &&
        list.GetItemText(row, 3) != QStringLiteral("离线"))
      return row;
  }
  return -1;
}

// Takes the first row with the name whatever its status, so an offline member can be selected too;
// OnlineRow is the strict variant for waiting.
int RowNamed(const CMainFrame& frame, const QString& name) {
  for (int row = 0; row < frame.m_memberList.GetItemCount(); ++row)
    if (frame.m_memberList.GetItemText(row, 0) == name) return row;
  return -1;
}

}  // namespace

// Shows that the command loop is alive, and the name tells which peer answered.
QM_PEER_COMMAND(Ping, "ping", "ping") { reply.Ok(peer.name); }

QM_PEER_COMMAND(Help, "help", "help") { reply.Ok(qmpeer::Usage().join(QStringLiteral(" | "))); }

QM_PEER_COMMAND(Self, "self", "self: ok <node address> <virtual ip or ->") {
  const QString ip = peer.frame->LocalVirtualIp();
  // The dash keeps the reply at two fields while the node has no virtual IP yet.
  reply.Ok(peer.frame->m_nodeAddress + ' ' + (ip.isEmpty() ? QStringLiteral("-") : ip));
}

QM_PEER_COMMAND(WaitOnline, "wait-online", "wait-online <member-name> [timeout-ms]: ok <virtual ip> <address>") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("member name missing"));
  const QString name = args[0];
  CMainFrame* frame = peer.frame;
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, kDefaultWaitMs), [frame, name] { return OnlineRow(*frame, name) >= 0; },
      [frame, name, reply](bool ok) {
        // The row number found by the last poll is not kept: the list may have changed since, so
        // the row is looked up once more before its cells are read.
        const int row = OnlineRow(*frame, name);
        if (!ok || row < 0) return reply.Error(name + " not online");
        reply.Ok(frame->m_memberList.GetItemText(row, 2) + ' ' + frame->m_memberList.GetItemText(row, 1));
      });
}

QM_PEER_COMMAND(WaitLog, "wait-log", "wait-log <text> [timeout-ms]: the run log holds the text") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("text missing"));
  const QString text = args[0];
  CMainFrame* frame = peer.frame;
  // Searches the whole log on each poll, so text that was logged before the command arrived ends
  // the wait at once.
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, kDefaultWaitMs), [frame, text] { return frame->LogText().contains(text); },
      [text, reply](bool ok) { ok ? reply.Ok() : reply.Error("not in the run log: " + text); });
}

QM_PEER_COMMAND(WaitPosted, "wait-posted",
                "wait-posted <text> [timeout-ms]: a line posted to the run log (before its filter) holds the text") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("text missing"));
  const QString text = args[0];
  // The wait's lambda keeps a pointer to the context, so the context must live until the wait has
  // ended.
  qmpeer::PeerContext* p = &peer;
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, kDefaultWaitMs),
      [p, text] { return std::any_of(p->postedLines.begin(), p->postedLines.end(),
                                     [&](const QString& line) { return line.contains(text); }); },
      [text, reply](bool ok) { ok ? reply.Ok() : reply.Error("never posted: " + text); });
}

QM_PEER_COMMAND(Log, "log", "log <file>: the run log written to the file") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("file missing"));
  QFile file(args[0]);
  // An existing file is replaced. write() returns -1 on failure, so an empty log, which writes 0
  // bytes, still counts as written.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(peer.frame->LogText().toUtf8()) < 0)
    return reply.Error("cannot write " + args[0]);
  reply.Ok();
}

QM_PEER_COMMAND(Members, "members", "members: ok <name,address,ip,status;...>") {
  QStringList rows;
  const CMemberList& list = peer.frame->m_memberList;
  for (int row = 0; row < list.GetItemCount(); ++row) {
    QStringList cells;
    // An empty cell still yields an empty field, so the position in the reply always tells the
    // column.
    for (int c = 0; c < 4; ++c) cells << list.GetItemText(row, c);
    rows << cells.join(',');
  }
  reply.Ok(rows.join(';'));
}

QM_PEER_COMMAND(SelectMember, "select-member", "select-member <member-name>") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("member name missing"));
  // The row number is used right away, with no turn of the event loop between the lookup and the
  // selection.
  const int row = RowNamed(*peer.frame, args[0]);
  if (row < 0) return reply.Error("no member " + args[0]);
  peer.frame->m_memberList.SetSelectedItem(row);
  reply.Ok();
}

QM_PEER_COMMAND(Page, "page", "page <0-3>: shows a page of the window") {
  bool ok = false;
  // A missing argument leaves ok false, as does text that is no number, so neither reaches
  // ShowPage.
  const int page = args.isEmpty() ? -1 : args[0].toInt(&ok);
  if (!ok || page < 0 || page > 3) return reply.Error(QStringLiteral("page is 0 to 3"));
  peer.frame->ShowPage(page);
  reply.Ok();
}

QM_PEER_COMMAND(Shot, "shot", "shot <png>: the main window's picture") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("file missing"));
  QString error;
  // SaveWidgetPng fills the error text, which becomes the reply when it returns false.
  qmpeer::SaveWidgetPng(peer.frame, args[0], &error) ? reply.Ok() : reply.Error(error);
}

// Unlike shot, this takes in whatever else is on the screen, such as a dialog in front of the main
// window.
QM_PEER_COMMAND(ShotRoot, "shot-root", "shot-root <png>: the whole X screen") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("file missing"));
  QString error;
  qmpeer::SaveScreenPng(args[0], &error) ? reply.Ok() : reply.Error(error);
}

QM_PEER_COMMAND(Click, "click", "click <command-id>: a left click in the middle of a visible control") {
  bool ok = false;
  const int id = args.isEmpty() ? 0 : args[0].toInt(&ok);
  // The 0 used for a missing argument is never looked up, because ok is still false then.
  if (!ok) return reply.Error(QStringLiteral("command id missing"));
  QWidget* control = qmpeer::FindByCommandId(peer.frame, id);
  if (!control) return reply.Error("no control " + args[0]);
  // A separate error from the one above tells a control that exists but is hidden or disabled from
  // an id that nothing carries.
  if (!control->isVisible() || !control->isEnabled()) return reply.Error("control " + args[0] + " not usable");
  // The control's handler runs inside this call. Answers and files for the boxes it raises must
  // therefore be queued with answer, pick-file or pick-folder beforehand.
  QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, control->rect().center());
  reply.Ok();
}

QM_PEER_COMMAND(Answer, "answer", "answer <ok|yes|no|cancel>: the next message box's answer") {
  static const std::map<QString, SideBoxResult> kAnswers = {{"ok", SideBoxResult::Ok},
                                                            {"yes", SideBoxResult::Yes},
                                                            {"no", SideBoxResult::No},
                                                            {"cancel", SideBoxResult::Cancel}};
  // A missing argument and an unknown word both end up as end(), so one check covers them and
  // nothing is queued. The words are matched exactly, in lower case.
  auto it = args.isEmpty() ? kAnswers.end() : kAnswers.find(args[0]);
  if (it == kAnswers.end()) return reply.Error(QStringLiteral("answer is ok, yes, no or cancel"));
  peer.prompter.answers.push_back(it->second);
  reply.Ok();
}

QM_PEER_COMMAND(PickFile, "pick-file", "pick-file <path>: the file picker's next answer") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("path missing"));
  // Files and folders have queues of their own, so only the order within each kind matters.
  peer.prompter.files.push_back(args[0]);
  reply.Ok();
}

QM_PEER_COMMAND(PickFolder, "pick-folder", "pick-folder <path>: the folder picker's next answer") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("path missing"));
  peer.prompter.folders.push_back(args[0]);
  reply.Ok();
}

QM_PEER_COMMAND(Boxes, "boxes", "boxes: ok <count> then every box as caption: text, split by |") {
  QStringList texts;
  for (const auto& box : peer.prompter.boxes) texts << box.caption + ": " + box.text;
  // Reading does not clear the list, so the count covers the boxes recorded earlier too. The space
  // is added only when there is something behind the count.
  reply.Ok(QString::number(texts.size()) + (texts.isEmpty() ? QString() : ' ' + texts.join(QStringLiteral(" | "))));
}

QM_PEER_COMMAND(Shell, "shell", "shell: ok <what the window asked the desktop to open, split by |>") {
  // With no calls recorded the reply is an ok with empty text, not an error.
  reply.Ok(peer.shell.calls.join(QStringLiteral(" | ")));
}

QM_PEER_COMMAND(Quit, "quit", "quit: answers, then the window's teardown runs and the peer ends with 0") {
  reply.Ok();
  // The reply goes out first and the event loop runs for another 50 ms, so the answer can leave
  // before the loop stops. With the application as context, the timer cannot fire after that
  // object is gone.
  QTimer::singleShot(50, peer.app, [] { QApplication::quit(); });
}
