// File sharing through the console's file-share window: its members, clicks on its own controls and member box,
// the send's outcome, the received list and the window's picture.
#include <QTest>
#include <QTreeWidget>

#include "tests/support/consoles/console_peer.h"

namespace {

// Operates the file-share window that belongs to the main frame and reports what it shows.
// Commands that click, select or take a picture first require the window to be created and
// visible, while the send wait and the state report read it without that check. A typical run
// selects a member, clicks controls by command id, then waits for the send to end or for a file to
// be listed. The waits poll through WaitUntil and answer from its final callback.
constexpr int kMemberRowHeight = 26;

CFileShareWnd& Share(qmpeer::PeerContext& peer) { return peer.frame->m_fileShareWnd; }

// On false the error reply has already been given, so the caller must return without replying
// again.
bool ShareShown(qmpeer::PeerContext& peer, qmpeer::Reply& reply) {
  if (!Share(peer).IsCreated() || !Share(peer).isVisible()) {
    reply.Error(QStringLiteral("the file-share window is not open"));
    return false;
  }
  return true;
}

}  // namespace

QM_PEER_COMMAND(ShareMembers, "share-members", "share-members: ok <label|label...> of the open file-share window") {
  if (!ShareShown(peer, reply)) return;
  QStringList labels;
  for (const ShareMember& m : Share(peer).Members()) labels << m.label;
  reply.Ok(labels.join('|'));
}

QM_PEER_COMMAND(ShareSelect, "share-select", "share-select <member-name>: a click on the member's row") {
  if (!ShareShown(peer, reply)) return;
  if (args.isEmpty()) return reply.Error(QStringLiteral("member name missing"));
  CFileShareWnd& share = Share(peer);
  const auto& members = share.Members();
  for (int i = 0; i < static_cast<int>(members.size()); ++i) {
    // The separator is part of the match, so "Ann" does not select a member labelled "Anna · ...".
    if (!members[i].label.startsWith(args[0] + QStringLiteral(" · "))) continue;
    // Mouse positions count from the first visible row: member 5 with member 3 at the top is row
    // 2. A negative row lies above the box.
    const int row = i - share.FirstVisibleMember();
    const Rect& box = share.Layout().memberBox;
    if (row < 0 || row >= MemberVisibleRows(box)) return reply.Error(args[0] + " is scrolled away");
    // Aims at the middle of the row, so kMemberRowHeight has to agree with the window's own row
    // height. Row 2 gives box.top + 2 + 52 + 13, which is box.top + 67.
    QTest::mouseClick(&share, Qt::LeftButton, Qt::NoModifier,
                      QPoint(box.left + 20, box.top + 2 + row * kMemberRowHeight + kMemberRowHeight / 2));
    // Proves that the click landed on the intended row, which catches a layout that no longer fits
    // the arithmetic above.
    if (share.SelectedMember() != i) return reply.Error("the click did not select " + args[0]);
    return reply.Ok();
  }
  reply.Error("no member " + args[0]);
}

QM_PEER_COMMAND(ShareClick, "share-click", "share-click <command-id>: a click on a control of the file-share window") {
  if (!ShareShown(peer, reply)) return;
  bool ok = false;
  // With no argument toInt is not called and ok stays false, so a missing id and a non-numeric one
  // get the same error.
  const int id = args.isEmpty() ? 0 : args[0].toInt(&ok);
  if (!ok) return reply.Error(QStringLiteral("command id missing"));
  QWidget* control = qmpeer::FindByCommandId(&Share(peer), id);
  if (!control) return reply.Error("no control " + args[0]);
  if (!control->isVisible() || !control->isEnabled()) return reply.Error("control " + args[0] + " not usable");
  QTest::mouseClick(control, Qt::LeftButton, Qt::NoModifier, control->rect().center());
  reply.Ok();
}

// Success means that sending has ended, not that it succeeded; the status line tells the outcome.
// If no send is running the wait is over at once, so the send must be started first.
QM_PEER_COMMAND(ShareWaitSent, "share-wait-sent", "share-wait-sent [timeout-ms]: ok <the send status line>") {
  CFileShareWnd* share = &Share(peer);
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 0, 60000), [share] { return !share->Sending(); },
      [share, reply](bool ok) { ok ? reply.Ok(share->SendStatus()) : reply.Error("still sending"); });
}

QM_PEER_COMMAND(ShareWaitReceived, "share-wait-received",
                "share-wait-received <file-name> [timeout-ms]: presses Refresh until the file is listed; "
                "ok <full path>") {
  if (!ShareShown(peer, reply)) return;
  if (args.isEmpty()) return reply.Error(QStringLiteral("file name missing"));
  CFileShareWnd* share = &Share(peer);
  const QString name = args[0];
  auto listed = [share, name] {
    const auto& names = share->ReceivedNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, 60000),
      [share, listed] {
        // The condition has a side effect: each poll clicks Refresh before it looks at the list.
        // Without a Refresh control it just reads the names.
        if (QWidget* refresh = qmpeer::FindByCommandId(share, IDC_SHARE_REFRESH))
          QTest::mouseClick(refresh, Qt::LeftButton, Qt::NoModifier, refresh->rect().center());
        return listed();
      },
      [share, name, listed, reply](bool ok) {
        // The list is read once more, so the path is reported just when the name is still there.
        if (!ok || !listed()) return reply.Error(name + " not received");
        reply.Ok(share->ReceiveDir() + '/' + name);
      });
}

QM_PEER_COMMAND(ShareState, "share-state",
                "share-state: ok <summary> | <send status> | <chosen file> | <history rows, newest first, ; split>") {
  CFileShareWnd& share = Share(peer);
  QStringList history;
  // Without a history list the last part of the reply stays empty. Column 0 is left out; two rows
  // of cells a, b and c, d become "a,b;c,d".
  if (QTreeWidget* list = share.HistoryList()) {
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
      QStringList cells;
      for (int c = 1; c < list->columnCount(); ++c) cells << list->topLevelItem(row)->text(c);
      history << cells.join(',');
    }
  }
  reply.Ok(share.ReceivedSummary() + " | " + share.SendStatus() + " | " + share.ChosenFile() + " | " +
           history.join(';'));
}

QM_PEER_COMMAND(ShareSelectReceived, "share-select-received", "share-select-received <file-name>") {
  if (!ShareShown(peer, reply)) return;
  if (args.isEmpty()) return reply.Error(QStringLiteral("file name missing"));
  QTreeWidget* list = Share(peer).ReceivedList();
  // A null list skips the loop and ends in the same error as an unknown name. The name is compared
  // with column 0.
  for (int row = 0; list && row < list->topLevelItemCount(); ++row) {
    if (list->topLevelItem(row)->text(0) != args[0]) continue;
    list->setCurrentItem(list->topLevelItem(row));
    return reply.Ok();
  }
  reply.Error("no received file " + args[0]);
}

QM_PEER_COMMAND(ShareShot, "share-shot", "share-shot <png>: the file-share window's picture") {
  if (!ShareShown(peer, reply)) return;
  if (args.isEmpty()) return reply.Error(QStringLiteral("file missing"));
  QString error;
  qmpeer::SaveWidgetPng(&Share(peer), args[0], &error) ? reply.Ok() : reply.Error(error);
}
