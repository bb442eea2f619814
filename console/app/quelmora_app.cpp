// The start-up in its order: start line, switches, install and start requests, "--await=", single instance,
// driver check, backend gate, local engine checks, main window.
#include "console/app/quelmora_app.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "backend/installer/installer_constants.h"
#include "backend/installer/installer_resources.h"
#include "backend/service_backend.h"
#include "console/app/await_process.h"
#include "console/app/tray_log.h"
#include "console/app/user_files.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;
using installer::ServiceState;

namespace {

// The cut falls at the end of the line, so pid, session and display survive and only a long
// command line loses its tail.
constexpr int kStartLineMax = 511;  // characters of the start line (formatted into 512)
constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 780;

QString T(const char* utf8) { return QString::fromUtf8(utf8); }
const QString kAppTitle = QStringLiteral("Quelmora");

QString ServiceSocketText() { return QString::fromStdString(ServicePipePath()); }

// The login session of the process (the audit session id), 0 when it cannot be read.
unsigned long LogonSessionId() {
  std::ifstream in("/proc/self/sessionid");
  unsigned long id = 0;
  // 4294967295 is -1 in 32 bits, the kernel's mark for a process without an audit session; it is
  // logged as 0 like an unreadable file.
  if (!(in >> id) || id == 4294967295ul) return 0;
  return id;
}

// The display the process's windows go to, the counterpart of its window station; at most 127 characters.
QString WindowStationName() {
  // DISPLAY wins when both variables are set, and an empty value counts as missing. With neither,
  // the name is empty.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) display = std::getenv("WAYLAND_DISPLAY");
  return QString::fromLocal8Bit(display ? display : "").left(127);
}

}  // namespace

// The folder is made on every call, also when the caller only wants to know whether the file
// exists.
fs::path ServiceDeclinedPath() {
  const fs::path folder = platform::AppDataDir() / "Quelmora";
  EnsureUserFolder(folder);
  return folder / "service-declined.txt";
}

// The three seams are kept as references, so they must outlive this object; main declares them
// before it for that reason.
CQuelmoraApp::CQuelmoraApp(Prompter& prompter, ServiceControl& service, Elevation& elevation, StartTimings timings)
    : prompter_(prompter), service_(service), elevation_(elevation), timings_(timings) {}

CQuelmoraApp::~CQuelmoraApp() { ExitInstance(); }

// May run twice, from main and again from the destructor: resetting an empty pointer does nothing.
// The window has to go while QApplication still exists.
int CQuelmoraApp::ExitInstance() {
  mainWindow_.reset();
  return 0;
}

// Probes at least once, even with a limit of 0. The rounds are counted, not timed: each adds 250
// whatever the real pause or the probe took, so a limit of 8000 gives 33 probes, and a shorter
// probePauseMs makes the wait faster without changing their number.
bool CQuelmoraApp::WaitForService(int limitMs) {
  int waited = 0;
  do {
    if (service_.Probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(timings_.probePauseMs));
    waited += 250;
  } while (waited <= limitMs);
  return false;
}

// Falls back to a plain yes/no box when the task dialog cannot be shown. That box has no third
// answer, so "no" means the local engine for this run.
int CQuelmoraApp::AskInstallService(bool& checked) {
  TaskDialogSpec spec;
  spec.title = kAppTitle;
  spec.icon = BoxIcon::Information;
  spec.mainInstruction = T("这台机器还没有安装 Quelmora 后台服务");
  spec.content =
      T("后台服务负责开机自动联网、建立虚拟网卡和隧道，桌面端只是它的操作界面。\n\n"
        "安装后：登录即在线，关闭窗口也不断网，平时不需要管理员权限。\n"
        "不安装：本次改用本机引擎，退出界面就断网，每次启动都要管理员授权。\n\n"
        "安装约 2 MB 下载，需要一次管理员授权。");
  spec.buttons = {{kInstallAccept, T("安装并启用后台服务")}, {kInstallLocalEngine, T("本次用本机引擎")}};
  spec.defaultButton = kInstallAccept;
  spec.closeButton = true;
  spec.checkBoxText = T("以后不再询问，直接用本机引擎（不推荐）");
  spec.checkBoxChecked = true;
  int button = 0;
  checked = false;
  if (!prompter_.TaskDialog(spec, button, checked)) {
    // The yes/no box has no check box, so nothing may be remembered, whatever the failed dialog
    // left here.
    checked = false;
    const int answer = prompter_.MessageBox(T("是否安装 Quelmora 后台服务？（安装后开机自动联网，关闭窗口不断网）"),
                                            kAppTitle, BoxIcon::Question, BoxButtons::YesNo);
    return answer == IDYES ? kInstallAccept : kInstallLocalEngine;
  }
  // 0 means no button was pressed. Other ids, such as the close id, pass through, and
  // GateOnService ends the start on them.
  return button == 0 ? kInstallNoButton : button;
}

// The result steers the loop in GateOnService: retry goes round again, the local engine leaves it,
// and everything else ends the start, including a visit to the services manager.
int CQuelmoraApp::ShowServiceProblem(const QString& mainInstruction, const QString& content) {
  TaskDialogSpec spec;
  spec.title = kAppTitle;
  spec.icon = BoxIcon::Error;
  spec.mainInstruction = mainInstruction;
  spec.content = content;
  spec.buttons = {{kProblemRetry, T("重试")},
                  {kProblemServicesManager, T("打开服务管理器")},
                  {kProblemLocalEngine, T("本次用本机引擎")}};
  spec.defaultButton = kProblemRetry;
  spec.closeButton = true;
  int button = 0;
  bool checked = false;
  if (!prompter_.TaskDialog(spec, button, checked)) {
    // The fallback has only two answers: the main instruction becomes its title, and Cancel ends
    // the start. The local engine cannot be chosen here.
    const int answer = prompter_.MessageBox(content, mainInstruction, BoxIcon::Error, BoxButtons::RetryCancel);
    return answer == IDRETRY ? kProblemRetry : kProblemNoButton;
  }
  if (button == kProblemServicesManager) {
    QString output;
    if (!service_.OpenServicesManager(output)) prompter_.MessageBox(output, kAppTitle, BoxIcon::Information, BoxButtons::Ok);
    return kProblemServicesManager;
  }
  return button == 0 ? kProblemNoButton : button;
}

// For pid 4321 and own arguments "a b" the copy gets "--await=4321 a b --elevated". After true the
// caller must end this process, or the copy waits out its whole limit.
bool CQuelmoraApp::RelaunchElevatedForEngine() {
  const QString own = switches_.arguments.trimmed();
  QString arguments = QStringLiteral("--await=%1").arg(static_cast<qulonglong>(getpid()));
  if (!own.isEmpty()) arguments += QLatin1Char(' ') + own;
  arguments += QStringLiteral(" --elevated");
  return elevation_.Relaunch(arguments);
}

// Only writes the log line; the caller still has to return GateResult::End itself.
void CQuelmoraApp::Abort() { AppendTrayLog(QStringLiteral("service not available, user aborted")); }

// Returns false on every path: this copy only does the install and never opens a main window of
// its own.
bool CQuelmoraApp::InstallServiceRequest() {
  // The elevated copy does the whole job, so this one ends whether or not the prompt was granted.
  if (!elevation_.IsElevated()) {
    elevation_.Relaunch(QStringLiteral("--install-service --elevated"));
    return false;
  }
  std::string message;
  const bool ok = service_.Install(message);
  AppendTrayLog(ok ? QStringLiteral("service install: ok") : QStringLiteral("service install: failed"));
  // A finished install is not enough: the installed console is launched only once the service
  // answers on its socket.
  if (ok && WaitForService(timings_.installWaitMs)) {
    prompter_.MessageBox(T("Quelmora 后台服务已安装，并设置为开机自动启动。\n\n桌面端已放到 %1，登录后自动出现在托盘。")
                             .arg(QString::fromStdString(platform::ProgramFilesDir().string())),
                         T("Quelmora 安装完成"), BoxIcon::Information, BoxButtons::Ok);
    service_.LaunchInstalledClient();
    return false;
  }
  QString text;
  if (ok) {
    text = T("服务已安装，但桌面通道没有应答。\n\n请到「服务」里看 %1 是否在运行。")
               .arg(QString::fromLatin1(installer::kServiceUnitName));
  } else {
    text = T("后台服务安装未完成：\n\n") + (message.empty() ? T("未知错误") : QString::fromStdString(message));
  }
  prompter_.MessageBox(text, T("Quelmora 安装后台服务"), BoxIcon::Warning, BoxButtons::Ok);
  return false;
}

// Built like InstallServiceRequest, and also false on every path; success shows no message, just
// the installed console.
bool CQuelmoraApp::StartServiceRequest() {
  if (!elevation_.IsElevated()) {
    elevation_.Relaunch(QStringLiteral("--start-service --elevated"));
    return false;
  }
  uint32_t code = 0;
  const bool ok = service_.Start(&code);
  AppendTrayLog(ok ? QStringLiteral("service start: ok") : QStringLiteral("service start: failed"));
  if (ok && WaitForService(timings_.startWaitMs)) {
    service_.LaunchInstalledClient();
    return false;
  }
  // Error code 0 in this text means that the service did start but its socket stayed silent for
  // the whole wait.
  prompter_.MessageBox(T("后台服务启动失败（错误码 %1）。\n\n请到「服务」里检查 %2：是否被安全软件禁用、或启动后立刻退出。")
                           .arg(ok ? 0u : code)
                           .arg(QString::fromLatin1(installer::kServiceUnitName)),
                       T("Quelmora 启动后台服务"), BoxIcon::Warning, BoxButtons::Ok);
  return false;
}

// Settles which backend this run uses. Each retry reads the service state afresh, so a service
// that was installed, started or stopped while a dialog was open is handled by its new state.
CQuelmoraApp::GateResult CQuelmoraApp::GateOnService() {
  // A socket that answers settles it at once, without asking for the service state.
  if (service_.Probe()) return GateResult::Service;
  for (;;) {
    uint32_t code = 0;
    const ServiceState state = service_.QueryState(&code);
    int problem = 0;
    switch (state) {
      case ServiceState::StartPending:
      case ServiceState::Running:
        // The service may still be setting up, so it gets a silent wait before the user sees a
        // problem.
        if (WaitForService(timings_.silentWaitMs)) return GateResult::Service;
        problem = ShowServiceProblem(
            T("后台服务没有响应"),
            T("服务进程在运行，但桌面通道（%1）没有应答。\n\n常见原因：服务刚启动还没建好虚拟网卡；或上一个引擎还占着 UDP 端口。\n错误码：%2")
                .arg(ServiceSocketText(), QString::number(code)));
        break;
      case ServiceState::Stopped:
      case ServiceState::Disabled:
        if (elevation_.IsElevated()) {
          uint32_t startCode = 0;
          const bool started = service_.Start(&startCode);
          if (started && WaitForService(timings_.startWaitMs)) return GateResult::Service;
          problem = ShowServiceProblem(
              T("后台服务启动失败"),
              T("服务没能启动（错误码 %1）。\n\n发动机被安全软件拦住、端口 19972 被占用、或服务程序被隔离，都会是这个结果。")
                  .arg(started ? 0u : startCode));
        } else if (elevation_.Relaunch(QStringLiteral("--start-service --elevated"))) {
          return GateResult::End;
        } else {
          problem = ShowServiceProblem(
              T("需要管理员权限才能启动后台服务"),
              state == ServiceState::Disabled
                  ? T("服务被设为「禁用」，启动它需要一次管理员授权。\n\n刚才的授权请求被取消了。你可以重试，或者本次先用本机引擎。")
                  : T("启动后台服务需要一次管理员授权。\n\n刚才的授权请求被取消了。"));
        }
        break;
      case ServiceState::NotInstalled: {
        std::error_code ec;
        // The file's existence is the whole answer; its content is never read. If the check itself
        // fails, exists() gives false and the question is asked again.
        if (fs::exists(ServiceDeclinedPath(), ec)) {
          AppendTrayLog(QStringLiteral("service install: muted by previous choice, running engine mode"));
          return GateResult::LocalEngine;
        }
        bool checked = false;
        const int choice = AskInstallService(checked);
        if (choice == kInstallLocalEngine) {
          // The box counts only together with the local engine; ticked along with the install
          // button, it leaves no file.
          if (checked) {
            const fs::path path = ServiceDeclinedPath();
            WriteUserFile(path.parent_path(), path.filename().string(), std::string());
          }
          AppendTrayLog(QStringLiteral("service install: declined by user, engine mode for this run"));
          return GateResult::LocalEngine;
        }
        // Closing the dialog or pressing no button is not consent to either backend, so the start
        // ends.
        if (choice != kInstallAccept) {
          Abort();
          return GateResult::End;
        }
        if (!elevation_.IsElevated()) {
          // Only a refused prompt is logged as an abort; after a granted one the elevated copy
          // carries on with the install.
          if (!elevation_.Relaunch(QStringLiteral("--install-service --elevated"))) Abort();
          return GateResult::End;
        }
        std::string message;
        const bool ok = service_.Install(message);
        if (ok && WaitForService(timings_.installWaitMs)) {
          // The installed console takes over from here, so this copy ends although the service is
          // up.
          service_.LaunchInstalledClient();
          return GateResult::End;
        }
        problem = ShowServiceProblem(T("后台服务安装失败"),
                                     ok ? T("服务已安装，但桌面通道没有应答。")
                                        : T("安装脚本没有跑完：\n") + QString::fromStdString(message));
        break;
      }
      case ServiceState::Error:
      case ServiceState::StopPending:
      default:
        problem = ShowServiceProblem(
            T("无法确认后台服务状态"),
            T("读不到后台服务的状态，错误码 %1。\n\n如果是权限问题，重试并允许授权即可；也可以本次先用本机引擎。").arg(code));
        break;
    }
    // Only retry repeats the loop; ids not named here fall through to the abort.
    if (problem == kProblemRetry) continue;
    if (problem == kProblemLocalEngine) return GateResult::LocalEngine;
    Abort();
    return GateResult::End;
  }
}

// Guards both ways into the local engine: the portable switch, which skips the gate, and the
// choice made in the gate's dialogs.
bool CQuelmoraApp::LocalEngineChecks() {
  if (service_.QueryState(nullptr) == ServiceState::Running) {
    prompter_.MessageBox(
        T("后台服务正在运行，不能再启动本机引擎。\n\n两个引擎会用同一个节点身份抢同一张虚拟网卡，表现是随机断线。\n请关掉本窗口，或在托盘里退出后重试。"),
        kAppTitle, BoxIcon::Error, BoxButtons::Ok);
    return false;
  }
  // The switch is tested as well as the identity because a copy from the prompt has already given
  // up root for the local engine; without it, that copy could ask for elevation again and again.
  if (!switches_.elevated && !elevation_.IsElevated()) {
    if (RelaunchElevatedForEngine()) {
      AppendTrayLog(QStringLiteral("engine mode without admin: relaunched elevated"));
      return false;
    }
    // A refused prompt does not stop the start: the console goes on without the rights.
    AppendTrayLog(QStringLiteral("engine mode without admin: elevation declined"));
  }
  return true;
}

// The order matters: one-off requests leave before the lock is touched, the wait for the starting
// copy comes before the lock is tried, and the window is made only once a backend is settled.
bool CQuelmoraApp::InitInstance(const QString& arguments, const QStringList& argumentList) {
  // The list keeps the borders between arguments, which the joined text loses, so it is preferred
  // when given.
  switches_ = argumentList.isEmpty() ? ParseStartSwitches(arguments) : ParseStartArguments(argumentList);
  QString startLine = QString::asprintf("InitInstance pid=%lu session=%lu winsta=%s cmdline=[%s]",
                                        static_cast<unsigned long>(getpid()), LogonSessionId(),
                                        WindowStationName().toUtf8().constData(),
                                        switches_.ArgumentsForLog().toUtf8().constData());
  AppendTrayLog(startLine.left(kStartLineMax));

  if (switches_.installService) return InstallServiceRequest();
  if (switches_.startService) return StartServiceRequest();

  // The copy that started this one may hold the single-instance lock until it ends. The result is
  // not needed: after the limit, Acquire decides anyway.
  if (switches_.await && switches_.awaitPid != 0 && switches_.awaitPid != static_cast<uint32_t>(getpid())) {
    AwaitProcessExit(switches_.awaitPid, timings_.awaitMs);
  }
  // Test runs neither take the lock nor listen, so they can run beside an open console.
  if (!switches_.TestMode()) {
    if (!instance_.Acquire()) {
      SingleInstance::SendShow();
      return false;
    }
    instance_.Listen([this] {
      // A request may arrive while a gate dialog is open and no window exists yet; it is then
      // dropped. Otherwise it is posted, so the window handles it in its own event.
      if (mainWindow_) PostAppMessage(HandleOf(mainWindow_.get()), WM_APP_SHOW_CONSOLE, 0);
    });
  }

  // The adapter driver's counterpart: the kernel's TUN/TAP device. The result is not looked at.
  installer::RefreshDriverFolder();

  QString backendLine = QStringLiteral("backend: engine mode");
  // A portable start never probes or offers the service, but still goes through LocalEngineChecks.
  GateResult gate = switches_.portable ? GateResult::LocalEngine : GateOnService();
  if (gate == GateResult::End) return false;
  if (gate == GateResult::Service) {
    backendLine = QStringLiteral("backend: background service");
  } else if (!LocalEngineChecks()) {
    return false;
  }
  AppendTrayLog(backendLine);

  const bool startMinimized = switches_.minimized;
  mainWindow_ = std::make_unique<MainFrameWindow>();
  if (!mainWindow_->Create(kAppTitle, 0, 0, kWindowWidth, kWindowHeight)) {
    AppendTrayLog(QStringLiteral("frame Create failed"));
    mainWindow_.reset();
    return false;
  }
  AppendTrayLog(startMinimized ? QStringLiteral("main window created, startMinimized=1")
                               : QStringLiteral("main window created, startMinimized=0"));

  // A screenshot run ends here even without a base name; false keeps main from entering the event
  // loop.
  if (switches_.shot) {
    if (!switches_.shotBase.isEmpty()) {
      mainWindow_->setAttribute(Qt::WA_ShowWithoutActivating, true);
      mainWindow_->show();
      mainWindow_->RunScreenshotMode(switches_.shotBase);
    }
    return false;
  }
  if (switches_.DeskComplete()) {
    mainWindow_->resize(kWindowWidth, kWindowHeight);
    mainWindow_->setAttribute(Qt::WA_ShowWithoutActivating, true);
    mainWindow_->show();
    mainWindow_->RunDeskTestMode(switches_.deskPeer, switches_.deskCode, switches_.deskBase);
    // Unlike the screenshot run, this one needs the event loop, so the start counts as successful.
    return true;
  }
  // A minimized start leaves the window created but never shown here; a later start can still
  // bring it up through the Listen callback.
  if (!startMinimized) {
    // Painting stays off while the window is moved and placed, so the steps in between do not
    // flicker.
    mainWindow_->setUpdatesEnabled(false);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = mainWindow_->frameGeometry();
      // On a free area of 1920 x 1040 at the origin, a 1200 x 780 frame lands at (360, 130).
      frame.moveCenter(screen->availableGeometry().center());
      mainWindow_->move(frame.topLeft());
    }
    // Comes after the centring, so that a stored placement can override the default position.
    mainWindow_->RestorePlacement();
    mainWindow_->show();
    mainWindow_->setUpdatesEnabled(true);
    mainWindow_->update();
  }
  return true;
}
