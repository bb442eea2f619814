// The peer's command table, its prompter and shell stand-ins, and the helpers the command files share.
#include "tests/support/consoles/console_peer.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <cstdio>
#include <map>

#include "ui/owner_draw_button.h"

namespace qmpeer {
namespace {

struct Command {
  QString usage;
  Handler handler;
};

// Built on first call, because QM_PEER_COMMAND registers from static initialisers in other source
// files, whose order relative to this one is unspecified; a plain global map might not exist yet.
std::map<QString, Command>& Table() {
  static std::map<QString, Command> table;
  return table;
}

std::vector<SetupHook>& Hooks() {
  static std::vector<SetupHook> hooks;
  return hooks;
}

// Owned by the frame through QObject parenting, so it goes when the window does. It holds the
// context by reference, so the context must outlive the frame.
class PostedLineRecorder : public QObject {
 public:
  explicit PostedLineRecorder(PeerContext& peer) : QObject(peer.frame), peer_(peer) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == static_cast<QEvent::Type>(WM_APP_LOG_LINE)) {
      if (const QString* line = static_cast<AppEvent*>(event)->Payload<QString>()) peer_.postedLines << *line;
    }
    // False lets the event go on to the window; returning true would keep posted lines out of its
    // run log.
    return false;
  }

 private:
  PeerContext& peer_;
};

void Print(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  // Standard output sent to a file is block-buffered, so without the flush a killed peer would
  // lose its last lines.
  std::fflush(stdout);
}

}  // namespace

SideBoxResult PeerPrompter::MessageBox(QWidget*, const QString& text, const QString& caption, SideBoxIcon,
                                       SideBoxButtons buttons) {
  boxes.push_back({caption, text});
  Print("box: " + caption + ": " + text);
  if (!answers.empty()) {
    const SideBoxResult answer = answers.front();
    answers.pop_front();
    return answer;
  }
  return buttons == SideBoxButtons::YesNo ? SideBoxResult::No : SideBoxResult::Ok;
}

bool PeerPrompter::ChooseOpenFile(QWidget*, QString& path) {
  // An empty queue leaves the path untouched and reads as a cancelled picker.
  if (files.empty()) return false;
  path = files.front();
  files.pop_front();
  return true;
}

bool PeerPrompter::ChooseFolder(QWidget*, const QString&, QString& folder) {
  if (folders.empty()) return false;
  folder = folders.front();
  folders.pop_front();
  return true;
}

bool PeerShell::OpenPath(const QString& path) {
  calls.push_back("open " + path);
  return true;
}

bool PeerShell::OpenUrl(const QString& url) {
  calls.push_back("url " + url);
  return true;
}

bool PeerShell::ShowInFolder(const QString& path) {
  calls.push_back("folder " + path);
  return true;
}

// Copies of a Reply share one function object, so an answer through one copy uses up the others
// too.
Reply::Reply(std::function<void(const QString&)> send)
    : send_(std::make_shared<std::function<void(const QString&)>>(std::move(send))) {}

void Reply::operator()(const QString& line) const {
  if (!send_ || !*send_) return;
  // Emptied before sending, so a second answer made while send runs is already ignored.
  auto send = std::move(*send_);
  *send_ = nullptr;
  QString one = line;
  // The pair goes first, or "\r\n" would become a space and "\n"; so "a\r\nb\rc" is sent as "a\nb
  // c" on one line, with the backslash and n as two characters.
  one.replace(QStringLiteral("\r\n"), QStringLiteral("\\n")).replace('\n', QStringLiteral("\\n")).replace('\r', ' ');
  send(one);
}

bool RegisterCommand(const char* name, const char* usage, Handler handler) {
  // A name registered twice keeps the later entry.
  Table()[QString::fromUtf8(name)] = {QString::fromUtf8(usage), std::move(handler)};
  return true;
}

bool RegisterSetupHook(SetupHook hook) {
  Hooks().push_back(std::move(hook));
  return true;
}

QStringList Usage() {
  QStringList lines;
  for (const auto& [name, command] : Table()) lines << command.usage;
  return lines;
}

void Dispatch(PeerContext& peer, const QStringList& fields, Reply reply) {
  // Splitting an empty line yields one empty field, not an empty list, so both are checked.
  if (fields.isEmpty() || fields[0].isEmpty()) {
    reply.Error(QStringLiteral("empty command"));
    return;
  }
  auto it = Table().find(fields[0]);
  if (it == Table().end()) {
    reply.Error("unknown command " + fields[0]);
    return;
  }
  it->second.handler(peer, fields.mid(1), reply);
}

void RunSetupHooks(MainFrameOptions& options, PeerContext& peer) {
  for (const SetupHook& hook : Hooks()) hook(options, peer);
}

void RecordPostedLines(PeerContext& peer) {
  peer.frame->installEventFilter(new PostedLineRecorder(peer));
}

// When the condition already holds, finish runs before this returns; otherwise both callbacks are
// kept by the timer and run later, so what they capture must live until then.
void WaitUntil(int timeoutMs, std::function<bool()> done, std::function<void(bool)> finish) {
  if (done()) {
    finish(true);
    return;
  }
  auto* timer = new QTimer;
  auto left = std::make_shared<int>(timeoutMs);
  // The countdown subtracts the nominal interval per tick rather than reading a clock: 250 goes to
  // 150, 50, -50 and gives up on the third tick. It is shared through a pointer because the
  // lambda's own copies are const.
  QObject::connect(timer, &QTimer::timeout, timer, [timer, left, done = std::move(done), finish = std::move(finish)] {
    *left -= timer->interval();
    // Tested before the time left, so a condition that comes true on the last tick still counts as
    // success.
    const bool ok = done();
    if (!ok && *left > 0) return;
    timer->stop();
    // Deferred because the timer owns the running lambda, finish included; deleting it here would
    // destroy both mid-call.
    timer->deleteLater();
    finish(ok);
  });
  timer->start(100);
}

bool SaveWidgetPng(QWidget* widget, const QString& path, QString* error) {
  if (!widget) {
    if (error) *error = QStringLiteral("no such window");
    return false;
  }
  const QImage image = widget->grab().toImage();
  if (image.isNull() || !image.save(path, "PNG")) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool SaveScreenPng(const QString& path, QString* error) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    if (error) *error = QStringLiteral("no screen");
    return false;
  }
  const QImage image = screen->grabWindow(0).toImage();
  if (image.isNull() || !image.save(path, "PNG")) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

QWidget* FindByCommandId(QWidget* root, int id) {
  if (!root) return nullptr;
  const QVariant value = root->property(kCommandIdProperty);
  if (value.isValid() && value.toInt() == id) return root;
  // The search covers all descendants but not root itself, hence the separate check above.
  for (QWidget* child : root->findChildren<QWidget*>()) {
    const QVariant v = child->property(kCommandIdProperty);
    if (v.isValid() && v.toInt() == id) return child;
  }
  return nullptr;
}

// "300" gives 300, while a missing field, "abc", "0" or "-5" gives the fallback.
int TimeoutArg(const Args& args, int index, int fallbackMs) {
  if (index >= args.size()) return fallbackMs;
  bool ok = false;
  const int ms = args[index].toInt(&ok);
  return ok && ms > 0 ? ms : fallbackMs;
}

}  // namespace qmpeer
