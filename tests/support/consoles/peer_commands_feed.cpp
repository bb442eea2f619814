// The broadcast feed of the main window: typing a message and pressing Send, and waiting for a chat row.
#include <QInputMethodEvent>
#include <QTest>

#include "tests/support/consoles/console_peer.h"

// Types and sends a feed message through the window's real widgets, and reads the feed back from
// the frame's m_feedMessages. A successful send means just that the button was clicked, so a test
// follows it with the wait command to see the row arrive. The row count comes from the stored
// messages and the shown state from the list widget, so the two can be compared.
QM_PEER_COMMAND(FeedSend, "feed-send", "feed-send <text>: typed into the message edit, then Send pressed") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("text missing"));
  CMainFrame* frame = peer.frame;
  if (!frame->m_broadcastEdit.isVisible() || !frame->m_sendButton.isVisible())
    return reply.Error(QStringLiteral("the message edit is not shown (page 0)"));
  frame->m_broadcastEdit.setFocus();
  frame->m_broadcastEdit.clear();
  // Committed as an input method commits Chinese text (key clicks know only Latin-1 keys).
  QInputMethodEvent typed;
  typed.setCommitString(args[0]);
  QApplication::sendEvent(&frame->m_broadcastEdit, &typed);
  // A length limit or validator on an edit can alter committed text, so the text is compared
  // before Send is clicked.
  if (frame->m_broadcastEdit.text() != args[0]) return reply.Error("the edit took " + frame->m_broadcastEdit.text());
  QTest::mouseClick(&frame->m_sendButton, Qt::LeftButton, Qt::NoModifier, frame->m_sendButton.rect().center());
  reply.Ok();
}

QM_PEER_COMMAND(FeedWait, "feed-wait",
                "feed-wait <body> [timeout-ms]: ok <time>\\t<sender>\\t<mine 0|1> of the first chat row with that body") {
  if (args.isEmpty()) return reply.Error(QStringLiteral("body missing"));
  CMainFrame* frame = peer.frame;
  const QString body = args[0];
  // Takes the first match in list order: an older row with the same body ends the wait at once, so
  // each wait needs a distinct body.
  auto find = [frame, body]() -> const SessionMessage* {
    for (const SessionMessage& row : frame->m_feedMessages)
      if (row.body == body) return &row;
    return nullptr;
  };
  qmpeer::WaitUntil(
      qmpeer::TimeoutArg(args, 1, 45000), [find] { return find() != nullptr; },
      [find, body, reply](bool) {
        // Looked up again because a pointer into m_feedMessages may not survive a change of the
        // list. The row decides the answer, not the timeout flag.
        const SessionMessage* row = find();
        if (!row) return reply.Error("no chat row " + body);
        reply.Ok(row->time + '\t' + row->sender + '\t' + (row->mine ? '1' : '0'));
      });
}

QM_PEER_COMMAND(FeedRows, "feed-rows", "feed-rows: ok <count> and the chat list's shown state (shown|hidden)") {
  reply.Ok(QString::number(peer.frame->m_feedMessages.size()) + ' ' +
           (peer.frame->m_chatList.isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden")));
}
