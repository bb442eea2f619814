// Conference window test helpers: a main window double that records what the conference window asks of it, a
// prompter that answers as told, and two windows in one conference over loopback.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "conference/window/conf_main_frame.h"
#include "conference/window/conf_prompter.h"
#include "conference/window/conf_wnd.h"

namespace qmtest {

// Receives WM_APP_CONF_CLOSED as the main window would.
class ClosedReceiver : public QObject {
 public:
  ClosedReceiver() : handle(this) {}
  void customEvent(QEvent* e) override {
    // Other custom events fail the cast or the message test and are ignored. The message carries
    // the closed window's pointer, which is stored for comparison.
    if (auto* app = dynamic_cast<AppEvent*>(e); app && app->Message() == WM_APP_CONF_CLOSED)
      closed.push_back(reinterpret_cast<CConfWnd*>(app->WParam()));
  }
  ScopedWindowHandle handle;
  std::vector<CConfWnd*> closed;
};

// Answers are fixed and requests are recorded, so nothing leaves the process. The window's
// messages go to the receiver through its handle.
class FakeMainFrame : public ConfMainFrame {
 public:
  explicit FakeMainFrame(QString node, QString receiveDir) : node(std::move(node)), receive(std::move(receiveDir)) {}
  WindowHandle ConfMainHandle() const override { return receiver.handle.Get(); }
  QString CurrentNetworkId() const override { return networkId; }
  QString ReceiveDir() const override { return receive; }
  // One list keeps the network id with the line, the other the bare line, which tests can pass on
  // to a window's feed handler.
  bool BroadcastLine(const QString& id, const QString& line) override {
    broadcasts.push_back(id + QStringLiteral(" ") + line);
    lines.push_back(line);
    return true;
  }
  void AppendLog(const QString& text) override { log.push_back(text); }
  void ShowMainWindow(bool show) override { mainShown = show; }
  QRect MainGeometry() const override { return QRect(); }
  bool IsMember(const std::string&, const std::string&) override { return true; }
  QString NodeAddress() const override { return node; }
  QString AddressForIp(const QString&) const override { return QString(); }
  QString PlatformForIp(const QString&) const override { return QString(); }
  QString FindAvatarFile(const QString&) const override { return QString(); }

  QString node, receive;
  QString networkId = QStringLiteral("8056c2e21c000001");
  QStringList broadcasts, lines, log;
  // Starts as shown, so that hiding the main window is visible as a change.
  bool mainShown = true;
  ClosedReceiver receiver;
};

class FakePrompter : public ConfPrompter {
 public:
  bool AskYesNo(QWidget*, const QString& caption, const QString& text) override {
    questions.push_back(caption + QStringLiteral(": ") + text);
    return answerYes;
  }
  void Message(QWidget*, const QString& caption, const QString& text, Icon) override {
    messages.push_back(caption + QStringLiteral(": ") + text);
  }
  // The same path is returned until a test changes it; an empty one means cancelled.
  QString OpenFile(QWidget*, const QString&) override { return nextFile; }
  bool answerYes = true;
  QString nextFile;
  QStringList questions, messages;
};

// With port 0 the host gets a free port, which a member window is then given through this same
// argument. Devices are off and the retry times short, so tests need no hardware and failures end
// soon.
inline ConfWndOptions LoopbackWindowOptions(uint16_t port = 0) {
  ConfWndOptions o;
  o.host.bindAddress = "127.0.0.1";
  o.host.port = port;
  o.host.allowLoopback = true;
  o.host.membersPerAddress = qmconf::kMaxMemberId;  // every window of a test joins from loopback
  o.host.useAudio = false;
  o.host.useCamera = false;
  o.client.port = port;
  o.client.reconnectPauseMs = 100;
  o.client.reconnectAttempts = 2;
  o.client.handshakeTimeoutMs = 2000;
  o.client.useAudio = false;
  return o;
}

template <typename F>
bool WaitFor(F pred, int timeoutMs = 5000) {
  // qWaitFor keeps processing events between checks; a plain sleep would hold up the very events
  // the condition waits for.
  return QTest::qWaitFor(pred, timeoutMs);
}

// Whether some text row of the window shows this text.
inline bool HasTextRow(const CConfWnd& w, const QString& text, QString* sender = nullptr) {
  // The comparison is exact, and with repeated texts the sender of the oldest matching row is
  // returned.
  for (const auto& r : w.ChatRows())
    if (r.kind == kChatText && r.text == text) {
      if (sender) *sender = r.sender;
      return true;
    }
  return false;
}

inline bool HasNotice(const CConfWnd& w, const QString& text) {
  for (const auto& r : w.ChatRows())
    if (r.kind == kChatNotice && r.text == text) return true;
  return false;
}

}  // namespace qmtest
