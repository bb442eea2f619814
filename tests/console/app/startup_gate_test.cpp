// The start-up's gate walked as a table: the fake service (answering, answering only later, closing, silent,
// absent), the unit's state through the systemctl stand-in, the dialogs answered through the prompter, the
// elevation prompt accepted or refused; and the install and service-start requests of an elevated copy.
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTimer>

#include "tests/console/app/startup_fixture.h"

namespace fs = std::filesystem;
using qmtest::Answer;
using qmtest::ServiceAction;

namespace {

// The expected tray lines are compared whole, after TrayLines() has cut the first 22 characters,
// the time stamp, off each line. A change of wording in the app's log therefore has to be repeated
// here.
const std::string kEngine = "backend: engine mode";
const std::string kService = "backend: background service";
// Rows that expect this line pass --minimized or its short form -MIN. The "--desk=" row passes
// neither and spells out startMinimized=0 itself.
const std::string kCreated = "main window created, startMinimized=1";
const std::string kAborted = "service not available, user aborted";
// ScriptedPrompter puts "task:" before a dialog's main instruction and "box:" before a message
// box's title, so these strings also tell which kind of dialog was shown.
const std::string kAsk = "task:这台机器还没有安装 Quelmora 后台服务";
// The yes/no box that stands in for the install question carries the same title, so a row that has
// to tell the two apart also checks the text through textHas.
const std::string kRefusal = "box:Quelmora";

// The rows fill this struct by position: the fields up to installMessage set the scene, those from
// result on are what must come out. A new field in the middle shifts the values of every row.
// textHas must not be null, because the loop reads its first character; "" means no text is
// checked.
struct GateCase {
  const char* name;
  const char* unit;   // not-found, stopped, disabled, running, stopping, missing (no systemctl)
  const char* hello;  // none, answers, later (fails once, then answers), closes, silent
  bool elevated;
  bool accept;  // the elevation prompt
  // Whether the refusal file exists before the start; declinedAfter says whether it exists
  // afterwards. Both are true in "remembered refusal, service installed": finding a service that
  // answers does not remove the file.
  bool declinedFile;
  const char* args;
  // Used front to back, one for each task dialog, and all must be used up. With {} the first task
  // dialog already fails the test.
  std::vector<Answer> answers;
  // May stay empty even where a message box appears, since the prompter then answers IDOK. Only
  // the fallback boxes, whose answer decides the outcome, need an entry.
  std::vector<int> boxes;
  bool installOk;
  const char* installMessage;
  // InitInstance's return value, and also whether a main window exists afterwards. A successful
  // relaunch gives false, because the elevated copy carries on instead.
  bool result;
  std::vector<std::string> lines;  // tray lines after the start line
  std::vector<std::string> dialogs;
  std::vector<std::string> relaunches;
  bool declinedAfter;
  int launches;
  const char* textHas;  // a text that one of the dialogs holds
};

void SetUnit(const fs::path& dir, const std::string& unit) {
  auto set = [&](const char* k, const char* v) { qmtest::SetUnitState(dir, k, v); };
  if (unit == "not-found") return;
  set("LoadState", "loaded");
  set("UnitFileState", unit == "disabled" ? "disabled" : "enabled");
  if (unit == "running") set("ActiveState", "active");
  if (unit == "stopping") set("ActiveState", "deactivating");
  if (unit == "stopped" || unit == "disabled") set("ActiveState", "inactive");
}

class StartupGateTest : public qmtest::StartupTest {};

// Each row runs one whole InitInstance and compares the tray log, the dialogs and the relaunch
// arguments. These are three separate recordings, so the order within each is checked but not the
// order between them.
TEST_F(StartupGateTest, GateTable) {
  // The app runs inside the test process, so its own pid is the one in the start line and in the
  // "--await=" argument handed to the elevated copy.
  const std::string pid = std::to_string(getpid());
  // The ids are those of the service problem dialog: 100 retry, 101 services manager, 102 local
  // engine. That dialog has no check box, so false is only a filler. The install question uses 200
  // and 201, written out in the rows.
  const Answer local{102, false};
  const Answer retry{100, false};
  const Answer manager{101, false};
  const Answer closed{IDCLOSE, false};
  // As an example, "declined with the box ticked" answers {201, true}: the start logs the refusal,
  // runs the local engine and leaves the refusal file behind. With {201, false} the log is the
  // same but no file is written, so the question would come again next time.
  const std::vector<GateCase> cases = {
      {"service answers", "not-found", "answers", false, false, false, "--minimized", {}, {}, true, "", true,
       {kService, kCreated}, {}, {}, false, 0, ""},
      {"declined with the box ticked", "not-found", "none", true, false, false, "--minimized", {{201, true}}, {},
       true, "", true, {"service install: declined by user, engine mode for this run", kEngine, kCreated}, {kAsk},
       {}, true, 0, "安装约 2 MB 下载"},
      {"declined with the box cleared", "not-found", "none", true, false, false, "--minimized", {{201, false}}, {},
       true, "", true, {"service install: declined by user, engine mode for this run", kEngine, kCreated}, {kAsk},
       {}, false, 0, ""},
      {"refusal remembered", "not-found", "none", true, false, true, "--minimized", {}, {}, true, "", true,
       {"service install: muted by previous choice, running engine mode", kEngine, kCreated}, {}, {}, true, 0, ""},
      {"remembered refusal, service installed", "running", "answers", false, false, true, "--minimized", {}, {},
       true, "", true, {kService, kCreated}, {}, {}, true, 0, ""},
      {"install accepted through the prompt", "not-found", "none", false, true, false, "", {{200, true}}, {}, true,
       "", false, {}, {kAsk}, {"--install-service --elevated"}, false, 0, ""},
      {"install prompt refused", "not-found", "none", false, false, false, "", {{200, true}}, {}, true, "", false,
       {kAborted}, {kAsk}, {"--install-service --elevated"}, false, 0, ""},
      {"install in an elevated console", "not-found", "later", true, false, false, "", {{200, true}}, {}, true, "",
       false, {}, {kAsk}, {}, false, 1, ""},
      {"install failed, local engine", "not-found", "none", true, false, false, "--minimized", {{200, true}, local},
       {}, false, "ERROR download failed", true, {kEngine, kCreated}, {kAsk, "task:后台服务安装失败"}, {}, false, 0,
       "安装脚本没有跑完：\nERROR download failed"},
      {"installed, socket silent, local engine", "not-found", "closes", true, false, false, "--minimized",
       {{200, true}, local}, {}, true, "", true, {kEngine, kCreated}, {kAsk, "task:后台服务安装失败"}, {}, false, 0,
       "服务已安装，但桌面通道没有应答。"},
      {"install question closed", "not-found", "none", true, false, false, "", {closed}, {}, true, "", false,
       {kAborted}, {kAsk}, {}, false, 0, ""},
      {"no task dialog: the yes/no box", "not-found", "none", true, false, false, "--minimized",
       {{0, true, false}}, {IDNO}, true, "", true,
       {"service install: declined by user, engine mode for this run", kEngine, kCreated}, {"box:Quelmora"}, {},
       false, 0, "是否安装 Quelmora 后台服务？"},
      {"stopped, elevated: started", "stopped", "later", true, false, false, "--minimized", {}, {}, true, "", true,
       {kService, kCreated}, {}, {}, false, 0, ""},
      {"stopped, prompt accepted", "stopped", "none", false, true, false, "", {}, {}, true, "", false, {}, {},
       {"--start-service --elevated"}, false, 0, ""},
      {"stopped, prompt refused, services manager", "stopped", "none", false, false, false, "", {manager}, {}, true,
       "", false, {kAborted}, {"task:需要管理员权限才能启动后台服务"}, {"--start-service --elevated"}, false, 0,
       "启动后台服务需要一次管理员授权。\n\n刚才的授权请求被取消了。"},
      {"disabled, prompt refused, closed", "disabled", "none", false, false, false, "", {closed}, {}, true, "",
       false, {kAborted}, {"task:需要管理员权限才能启动后台服务"}, {"--start-service --elevated"}, false, 0,
       "服务被设为「禁用」"},
      {"stopped, elevated, start never answers", "stopped", "closes", true, false, false, "--minimized", {local},
       {}, true, "", false, {}, {"task:后台服务启动失败", kRefusal}, {}, false, 0, "服务没能启动（错误码 0）"},
      {"running but silent, retry, then local engine refused", "running", "closes", true, false, false, "",
       {retry, local}, {}, true, "", false, {}, {"task:后台服务没有响应", "task:后台服务没有响应", kRefusal}, {},
       false, 0, "不能再启动本机引擎"},
      {"no systemctl, local engine", "missing", "none", true, false, false, "--minimized", {local}, {}, true, "",
       true, {kEngine, kCreated}, {"task:无法确认后台服务状态"}, {}, false, 0, "错误码 2。"},
      {"no systemctl, no task dialog, cancel", "missing", "none", true, false, false, "", {{0, false, false}},
       {IDCANCEL}, true, "", false, {kAborted}, {"box:无法确认后台服务状态"}, {}, false, 0, ""},
      {"stop pending, code 0", "stopping", "none", true, false, false, "", {closed}, {}, true, "", false,
       {kAborted}, {"task:无法确认后台服务状态"}, {}, false, 0, "错误码 0。"},
      {"portable, service running", "running", "closes", true, false, false, "--portable", {}, {}, true, "", false,
       {}, {kRefusal}, {}, false, 0, ""},
      {"portable, not elevated, prompt accepted", "not-found", "none", false, true, false, "--portable", {}, {},
       true, "", false, {"engine mode without admin: relaunched elevated"}, {},
       {"--await=" + pid + " --portable --elevated"}, false, 0, ""},
      {"portable, not elevated, prompt refused", "not-found", "none", false, false, false, " --portable -MIN ", {},
       {}, true, "", true, {"engine mode without admin: elevation declined", kEngine, kCreated}, {},
       {"--await=" + pid + " --portable -MIN --elevated"}, false, 0, ""},
      {"portable relaunched copy", "not-found", "none", false, false, false, "--portable --elevated --minimized",
       {}, {}, true, "", true, {kEngine, kCreated}, {}, {}, false, 0, ""},
      // The test modes skip only the single-instance test: the gate, its dialogs and the elevation are a normal
      // start's; "--desk=" without a base starts normally.
      {"--desk= with two parts starts normally", "not-found", "none", false, false, false,
       "--desk=10.1.2.3,123456", {{201, false}}, {}, true, "", true,
       {"service install: declined by user, engine mode for this run", "engine mode without admin: elevation declined",
        kEngine, "main window created, startMinimized=0"},
       {kAsk}, {"--await=" + pid + " --desk=10.1.2.3,123456 --elevated"}, false, 0, ""},
      {"--shot= asks about the service and relaunches for the engine", "not-found", "none", false, true, false,
       "--shot=/tmp/qm-gate-shot", {{201, false}}, {}, true, "", false,
       {"service install: declined by user, engine mode for this run", "engine mode without admin: relaunched elevated"},
       {kAsk}, {"--await=" + pid + " --shot=/tmp/qm-gate-shot --elevated"}, false, 0, ""},
      {"--shot= with a silent running service: the same dialogs", "running", "closes", true, false, false,
       "--shot=/tmp/qm-gate-shot", {local}, {}, true, "", false, {}, {"task:后台服务没有响应", kRefusal}, {}, false,
       0, "不能再启动本机引擎"},
  };
  // All rows share one fixture object, so the loop calls SetUp and TearDown itself and has to
  // reset whatever an earlier row recorded.
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir caseDir{"gate-case"};
    dir.path.swap(caseDir.path);  // a fresh tree per case
    SetUp();
    SetUnit(dir.path, c.unit);
    if (std::string(c.unit) == "missing") setenv("QUELMORA_PROGRAM_SYSTEMCTL", (dir.path / "none").c_str(), 1);
    const std::string hello = c.hello;
    if (hello == "answers") StartService({ServiceAction::Reply("{\"ok\":true}")});
    // The first hello fails, so the gate has to install or start the unit; the next one succeeds,
    // as if the service had come up in the meantime. With "none" nothing listens on the socket at
    // all.
    if (hello == "later") StartService({ServiceAction::CloseEarly(), ServiceAction::Reply("{\"ok\":true}")});
    if (hello == "closes") StartService({ServiceAction::CloseEarly()});
    // The file is left empty: its presence alone counts as the remembered refusal.
    if (c.declinedFile) {
      fs::create_directories(dir.path / "appdata" / "Quelmora");
      qmtest::WriteText(dir.path / "appdata" / "Quelmora" / "service-declined.txt", "");
    }
    // Drops the answers and recordings of the previous row, which would otherwise show up in this
    // row's comparisons.
    prompter = {};
    for (const Answer& a : c.answers) prompter.taskAnswers.push_back(a);
    for (int b : c.boxes) prompter.boxAnswers.push_back(b);
    elevation = {};
    elevation.elevated = c.elevated;
    elevation.accept = c.accept;
    control.installOk = c.installOk;
    control.installMessage = c.installMessage;
    // A running count, so without this an earlier row's launch would be added to this row's.
    control.launches = 0;

    {
      // The inner scope destroys the app before the log is read and before the case's folder is
      // given up.
      CQuelmoraApp app(prompter, control, elevation, timings);
      EXPECT_EQ(app.InitInstance(QString::fromUtf8(c.args)), c.result);
      EXPECT_EQ(app.MainWindow() != nullptr, c.result);
      if (app.MainWindow()) {
        EXPECT_EQ(app.MainWindow()->windowTitle(), QStringLiteral("Quelmora"));
      }
    }
    std::vector<std::string> lines = TrayLines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 matches only at the start of the line. The session value differs
    // between machines, so the check stops in front of it.
    EXPECT_EQ(lines.front().rfind("InitInstance pid=" + pid + " session=", 0), 0u) << lines.front();
    EXPECT_NE(lines.front().find(" winsta="), std::string::npos);
    // The desktop code of "--desk=" is blanked in the start line; nothing in the tray log carries it. A text
    // without its argument list logs its blank-separated words.
    std::string logged = QString::fromUtf8(c.args).simplified().toStdString();
    // simplified() trims the ends and collapses blanks, so " --portable -MIN " is expected as
    // "--portable -MIN". Only the row with a desktop code needs its expected text masked.
    if (logged == "--desk=10.1.2.3,123456") logged = "--desk=10.1.2.3,******";
    EXPECT_NE(lines.front().find("cmdline=[" + logged + "]"), std::string::npos) << lines.front();
    for (const std::string& line : lines) EXPECT_EQ(line.find("123456"), std::string::npos) << line;
    // The start line has been checked piece by piece above; what remains must match the row
    // exactly, in number and order.
    lines.erase(lines.begin());
    // The main window's own tray-icon line (offscreen there is no tray host) is not the start-up's.
    std::erase(lines, std::string("托盘图标注册失败，error=50"));
    EXPECT_EQ(lines, c.lines);
    // A task dialog scripted with shown=false is not recorded. In "no task dialog: the yes/no box"
    // TaskDialog returns false, the fallback box takes IDNO, and the list holds just
    // "box:Quelmora". The scripted tick never reaches the app, so no refusal file appears.
    EXPECT_EQ(prompter.shown, c.dialogs);
    // A leftover answer means the start asked fewer questions than the row scripts. One question
    // too many is already reported by the prompter.
    EXPECT_TRUE(prompter.taskAnswers.empty());
    EXPECT_EQ(elevation.relaunches, c.relaunches);
    EXPECT_EQ(fs::exists(dir.path / "appdata" / "Quelmora" / "service-declined.txt"), c.declinedAfter);
    EXPECT_EQ(control.launches, c.launches);
    if (*c.textHas) {
      bool found = false;
      // The text may be in any of the row's dialogs, since some rows show a question first and the
      // failure after it.
      for (const std::string& t : prompter.texts) found = found || t.find(c.textHas) != std::string::npos;
      EXPECT_TRUE(found) << c.textHas;
    }
    // Stops the fake service while its folder is still in place. The framework calls TearDown once
    // more after the test, which is harmless: the service pointer is empty by then and unsetting a
    // variable twice does nothing.
    TearDown();
    // Gives both objects their own folder back, so that caseDir goes out of scope with the folder
    // it was created with.
    dir.path.swap(caseDir.path);
  }
}

// Calls the two dialog methods directly, without InitInstance, and inspects the specs they hand to
// the prompter. The ids checked here are the ones the gate table scripts, so both places change
// together.
TEST_F(StartupGateTest, TaskDialogsHoldTheirButtonsAndCheckBox) {
  CQuelmoraApp app(prompter, control, elevation, timings);
  prompter.taskAnswers = {{201, false}, {102, false}};
  // Starts as true so that the false expected below can only have come from the dialog's answer.
  bool checked = true;
  EXPECT_EQ(app.AskInstallService(checked), 201);
  EXPECT_FALSE(checked);
  EXPECT_EQ(app.ShowServiceProblem(QStringLiteral("main"), QStringLiteral("content")), 102);
  // Stops the test here if a dialog is lacking, because the lines below index into specs.
  ASSERT_EQ(prompter.specs.size(), 2u);
  const TaskDialogSpec& ask = prompter.specs[0];
  EXPECT_EQ(ask.title, QStringLiteral("Quelmora"));
  EXPECT_EQ(ask.icon, BoxIcon::Information);
  ASSERT_EQ(ask.buttons.size(), 2u);
  EXPECT_EQ(ask.buttons[0], std::make_pair(200, QString::fromUtf8("安装并启用后台服务")));
  EXPECT_EQ(ask.buttons[1], std::make_pair(201, QString::fromUtf8("本次用本机引擎")));
  EXPECT_EQ(ask.defaultButton, 200);
  EXPECT_TRUE(ask.closeButton);
  EXPECT_EQ(ask.checkBoxText, QString::fromUtf8("以后不再询问，直接用本机引擎（不推荐）"));
  EXPECT_TRUE(ask.checkBoxChecked);
  const TaskDialogSpec& problem = prompter.specs[1];
  EXPECT_EQ(problem.icon, BoxIcon::Error);
  EXPECT_EQ(problem.mainInstruction, QStringLiteral("main"));
  EXPECT_EQ(problem.content, QStringLiteral("content"));
  ASSERT_EQ(problem.buttons.size(), 3u);
  EXPECT_EQ(problem.buttons[0], std::make_pair(100, QString::fromUtf8("重试")));
  EXPECT_EQ(problem.buttons[1], std::make_pair(101, QString::fromUtf8("打开服务管理器")));
  EXPECT_EQ(problem.buttons[2], std::make_pair(102, QString::fromUtf8("本次用本机引擎")));
  EXPECT_EQ(problem.defaultButton, 100);
  EXPECT_TRUE(problem.checkBoxText.isEmpty());
  // A dialog that gives back no button.
  prompter.taskAnswers = {{0, true}, {0, true}};
  // 0 is none of the offered ids. The install question turns it into 202 and the problem dialog
  // into 103, both outside their button ids (200 and 201, 100 to 102), so it cannot pass for a
  // choice.
  EXPECT_EQ(app.AskInstallService(checked), 202);
  EXPECT_EQ(app.ShowServiceProblem(QStringLiteral("main"), QStringLiteral("content")), 103);
}

TEST_F(StartupGateTest, ARunningServiceThatStaysSilent) {
  // A real silence: the service reads hello and never answers, so every probe runs into its time-out.
  StartService({ServiceAction::Silence()});
  SetUnit(dir.path, "running");
  // One answer only: if the gate asked a second time after the dialog was closed, the prompter
  // would report it.
  prompter.taskAnswers = {{IDCLOSE, false}};
  CQuelmoraApp app(prompter, control, elevation, timings);
  EXPECT_FALSE(app.InitInstance(QString()));
  EXPECT_EQ(prompter.shown, std::vector<std::string>{"task:后台服务没有响应"});
  ASSERT_EQ(prompter.texts.size(), 1u);
  // The dialog has to name the socket that was tried, which here is the path SetUp put into the
  // environment.
  EXPECT_NE(prompter.texts[0].find((dir.path / "service.sock").string()), std::string::npos);
  EXPECT_NE(prompter.texts[0].find("错误码：0"), std::string::npos);
  EXPECT_EQ(TrayLines().back(), kAborted);
}

// Like GateCase but without a result, as each request ends with InitInstance returning false, and
// without scripted answers, as none of these paths may open a task dialog.
struct RequestCase {
  const char* name;
  const char* args;
  const char* unit;
  const char* hello;
  bool elevated;
  bool installOk;
  std::vector<std::string> lines;
  std::vector<std::string> dialogs;
  std::vector<std::string> relaunches;
  int launches;
  const char* textHas;
};

TEST_F(StartupGateTest, InstallAndStartRequests) {
  // A copy that is not elevated only relaunches itself; an elevated one does the work and reports
  // it. "install wins over start" gives the start request first and in capitals, yet only the
  // install request is passed on, so neither order nor case matters.
  const std::vector<RequestCase> cases = {
      {"install, not elevated", "--install-service", "not-found", "none", false, true, {}, {},
       {"--install-service --elevated"}, 0, ""},
      {"install wins over start", "--START-SERVICE --install-service", "not-found", "none", false, true, {}, {},
       {"--install-service --elevated"}, 0, ""},
      {"install, elevated, answers", "--install-service --elevated", "not-found", "answers", true, true,
       {"service install: ok"}, {"box:Quelmora 安装完成"}, {}, 1, "桌面端已放到 /opt/quelmora"},
      {"install, elevated, silent", "--install-service --elevated", "not-found", "closes", true, true,
       {"service install: ok"}, {"box:Quelmora 安装后台服务"}, {}, 0, "请到「服务」里看 quelmora.service 是否在运行。"},
      {"install, elevated, failed", "--install-service --elevated", "not-found", "none", true, false,
       {"service install: failed"}, {"box:Quelmora 安装后台服务"}, {}, 0, "后台服务安装未完成：\n\n未知错误"},
      {"start, not elevated", "--start-service", "stopped", "none", false, true, {}, {},
       {"--start-service --elevated"}, 0, ""},
      {"start, elevated, answers", "--start-service --elevated", "disabled", "answers", true, true,
       {"service start: ok"}, {}, {}, 1, ""},
      {"start, elevated, not installed", "--start-service --elevated", "not-found", "none", true, true,
       {"service start: failed"}, {"box:Quelmora 启动后台服务"}, {}, 0, "后台服务启动失败（错误码 1060）"},
  };
  // SetUp does not set this variable. A value inherited from the caller's environment could change
  // the install folder, and the first success text expects /opt/quelmora.
  unsetenv("QUELMORA_PROGRAMFILES");
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir caseDir{"request-case"};
    dir.path.swap(caseDir.path);
    SetUp();
    SetUnit(dir.path, c.unit);
    const std::string hello = c.hello;
    if (hello == "answers") StartService({ServiceAction::Reply("{\"ok\":true}")});
    if (hello == "closes") StartService({ServiceAction::CloseEarly()});
    prompter = {};
    elevation = {};
    elevation.elevated = c.elevated;
    // No row here covers a refused prompt; the gate table does that.
    elevation.accept = true;
    control.installOk = c.installOk;
    // Left empty on purpose for the failing install: the box then has to fall back to "未知错误" as
    // its reason.
    control.installMessage.clear();
    control.launches = 0;
    {
      CQuelmoraApp app(prompter, control, elevation, timings);
      EXPECT_FALSE(app.InitInstance(QString::fromUtf8(c.args)));
    }
    std::vector<std::string> lines = TrayLines();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(prompter.shown, c.dialogs);
    EXPECT_EQ(elevation.relaunches, c.relaunches);
    EXPECT_EQ(control.launches, c.launches);
    if (*c.textHas) {
      // Guards the back() below, which must not be called on an empty list.
      ASSERT_FALSE(prompter.texts.empty());
      EXPECT_NE(prompter.texts.back().find(c.textHas), std::string::npos) << prompter.texts.back();
    }
    if (std::string(c.unit) == "disabled") {
      EXPECT_EQ(qmtest::UnitState(dir.path, "UnitFileState"), "enabled");
      EXPECT_EQ(qmtest::UnitState(dir.path, "ActiveState"), "active");
    }
    TearDown();
    dir.path.swap(caseDir.path);
  }
}

}  // namespace

namespace {

// Clicks the button with that text in the next modal box (after clearing its check box when asked).
void ClickInNextBox(const QString& text, bool clearCheckBox) {
  // The caller goes on to open a modal box that blocks it, so the click is queued beforehand and
  // runs from the box's own event loop. The values are captured by copy because this function has
  // returned by then.
  QTimer::singleShot(50, [text, clearCheckBox] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      ADD_FAILURE() << "no box open";
      return;
    }
    // Before the click, since the click closes the box and the check box state goes into the
    // result.
    if (clearCheckBox && box->checkBox()) box->checkBox()->setChecked(false);
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == text) {
        b->click();
        return;
      }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    // Closes the box even though no button matched; otherwise the test would hang in the blocked
    // dialog call instead of failing.
    box->reject();
  });
}

// Runs the real Qt prompter three times with one spec: second button with the box cleared, first
// button with the box left alone, and the escape button.
TEST(QtPrompterTest, TaskDialogGivesTheChosenIdAndTheBox) {
  QtPrompter prompter;
  TaskDialogSpec spec;
  spec.title = QStringLiteral("Quelmora");
  spec.mainInstruction = QStringLiteral("main");
  spec.buttons = {{200, QStringLiteral("first")}, {201, QStringLiteral("second")}};
  spec.defaultButton = 200;
  spec.checkBoxText = QStringLiteral("box");
  spec.checkBoxChecked = true;
  int button = 0;
  bool checked = true;
  ClickInNextBox(QStringLiteral("second"), true);
  ASSERT_TRUE(prompter.TaskDialog(spec, button, checked));
  EXPECT_EQ(button, 201);
  EXPECT_FALSE(checked);
  // checked is still false from the call before, so the true expected below shows that the box
  // starts ticked from the spec again and that the result is written back.
  ClickInNextBox(QStringLiteral("first"), false);
  ASSERT_TRUE(prompter.TaskDialog(spec, button, checked));
  EXPECT_EQ(button, 200);
  EXPECT_TRUE(checked);
  // The spec lists only 200 and 201, so leaving through the escape button must yield IDCLOSE and
  // neither of those ids.
  QTimer::singleShot(50, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->escapeButton()->click();
  });
  ASSERT_TRUE(prompter.TaskDialog(spec, button, checked));
  EXPECT_EQ(button, IDCLOSE);
}

TEST(QtPrompterTest, MessageBoxGivesTheStandardIds) {
  QtPrompter prompter;
  struct Case {
    BoxButtons buttons;
    QMessageBox::StandardButton press;
    int id;
  };
  // Both answers of each two-button set and the single OK button, so that swapped ids within a set
  // would be noticed.
  for (const Case& c : {Case{BoxButtons::YesNo, QMessageBox::Yes, IDYES}, Case{BoxButtons::YesNo, QMessageBox::No, IDNO},
                        Case{BoxButtons::RetryCancel, QMessageBox::Retry, IDRETRY},
                        Case{BoxButtons::RetryCancel, QMessageBox::Cancel, IDCANCEL},
                        Case{BoxButtons::Ok, QMessageBox::Ok, IDOK}}) {
    QTimer::singleShot(50, [press = c.press] {
      // Looks the button up by its standard role and not by its caption, so the test does not
      // depend on the language of the captions.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->button(press)->click();
    });
    EXPECT_EQ(prompter.MessageBox(QStringLiteral("text"), QStringLiteral("title"), BoxIcon::Question, c.buttons), c.id);
  }
}

}  // namespace
