// The command table of qm-console-peer: one console main window per process, driven over a unix socket by one
// tab-separated line per connection and answered with one line ("ok ..." or "error ..."). Every
// peer_commands_*.cpp file beside this one is built into the peer and registers its own commands with
// QM_PEER_COMMAND, so a new area adds a file instead of editing a shared switch.
#pragma once
#include <QApplication>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "console/fileshare/side_window_seams.h"
#include "console/mainwnd/main_frame.h"

class QWidget;

namespace qmpeer {

// Message boxes are answered from a queue (else Ok, or No for a question) and pickers from the prepared paths;
// every box is kept and printed, so a peer never blocks in a modal loop nobody can answer.
class PeerPrompter : public SidePrompter {
 public:
  SideBoxResult MessageBox(QWidget* owner, const QString& text, const QString& caption, SideBoxIcon icon,
                           SideBoxButtons buttons) override;
  bool ChooseOpenFile(QWidget* owner, QString& path) override;
  bool ChooseFolder(QWidget* owner, const QString& title, QString& folder) override;

  struct Box {
    QString caption, text;
  };
  std::vector<Box> boxes;
  std::deque<SideBoxResult> answers;
  std::deque<QString> files;    // the next answers of the file picker; empty: cancelled
  std::deque<QString> folders;  // the next answers of the folder picker; empty: cancelled
};

// Keeps what would have been opened instead of starting programs on the test's display.
class PeerShell : public DesktopShell {
 public:
  bool OpenPath(const QString& path) override;
  bool OpenUrl(const QString& url) override;
  bool ShowInFolder(const QString& path) override;
  QStringList calls;  // "open <path>", "url <url>", "folder <path>"
};

struct PeerContext {
  QApplication* app = nullptr;
  CMainFrame* frame = nullptr;  // null only while the setup hooks run
  PeerPrompter prompter;
  PeerShell shell;
  QString name;       // the member name this console joined with
  QString networkId;  // the network it joined
  QString dir;        // the peer's own folder (its folder overrides are under it)
  // Every line posted to the window's run log (engine lines and workers' results), before the run log's own filter
  // keeps only the notable ones.
  QStringList postedLines;
};

// Starts keeping the lines posted to the window's run log in peer.postedLines.
void RecordPostedLines(PeerContext& peer);

// Sends the one answer line of a command (newlines are sent as "\n"); later calls are ignored. Safe to keep and
// call from a timer after the handler returned.
class Reply {
 public:
  explicit Reply(std::function<void(const QString&)> send);
  void operator()(const QString& line) const;
  void Ok(const QString& rest = {}) const { (*this)(rest.isEmpty() ? QStringLiteral("ok") : "ok " + rest); }
  void Error(const QString& why) const { (*this)("error " + why); }

 private:
  std::shared_ptr<std::function<void(const QString&)>> send_;
};

using Args = QStringList;  // the fields after the command's name
using Handler = std::function<void(PeerContext& peer, const Args& args, Reply reply)>;
// Runs before the window is made: fills the window's options (seams, prompters) the area needs.
using SetupHook = std::function<void(MainFrameOptions& options, PeerContext& peer)>;

bool RegisterCommand(const char* name, const char* usage, Handler handler);
bool RegisterSetupHook(SetupHook hook);
// The registered commands' usage lines, by name.
QStringList Usage();
// Runs one command line's fields: an unknown name or a handler that needs more fields answers "error ...".
void Dispatch(PeerContext& peer, const QStringList& fields, Reply reply);
void RunSetupHooks(MainFrameOptions& options, PeerContext& peer);

// Checks `done` on the event loop every 100 ms (at once first) until it holds or timeoutMs passed, then calls
// finish(true) or finish(false) once. The window keeps running meanwhile.
void WaitUntil(int timeoutMs, std::function<bool()> done, std::function<void(bool)> finish);
// The widget rendered into a PNG file; false with the reason.
bool SaveWidgetPng(QWidget* widget, const QString& path, QString* error);
// The whole X screen as the server shows it (every window on it), into a PNG file.
bool SaveScreenPng(const QString& path, QString* error);
// The first widget under root (root included) whose "commandId" property is id.
QWidget* FindByCommandId(QWidget* root, int id);
// A timeout field: the text as milliseconds, else the fallback.
int TimeoutArg(const Args& args, int index, int fallbackMs);

}  // namespace qmpeer

// Defines a command handler and registers it under `name` at start-up:
//   QM_PEER_COMMAND(SendText, "send-text", "send-text <text>") { ...; reply.Ok(); }
// The body sees `peer`, `args` and `reply`; it may answer later (keep `reply`).
#define QM_PEER_COMMAND(ident, name, usage)                                                                   \
  static void qmPeerCommand##ident(qmpeer::PeerContext& peer, const qmpeer::Args& args, qmpeer::Reply reply);   \
  [[maybe_unused]] static const bool qmPeerCommand##ident##Registered =                                       \
      qmpeer::RegisterCommand(name, usage, qmPeerCommand##ident);                                             \
  static void qmPeerCommand##ident([[maybe_unused]] qmpeer::PeerContext& peer,                                \
                                   [[maybe_unused]] const qmpeer::Args& args, [[maybe_unused]] qmpeer::Reply reply)

// Registers a hook that fills the window's options before the window is made:
//   QM_PEER_SETUP(ConfSetup) { options.conferencePrompter = ...; }
#define QM_PEER_SETUP(ident)                                                                                 \
  static void qmPeerSetup##ident(MainFrameOptions& options, qmpeer::PeerContext& peer);                      \
  [[maybe_unused]] static const bool qmPeerSetup##ident##Registered = qmpeer::RegisterSetupHook(qmPeerSetup##ident); \
  static void qmPeerSetup##ident([[maybe_unused]] MainFrameOptions& options, [[maybe_unused]] qmpeer::PeerContext& peer)
