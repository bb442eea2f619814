// The notification area of the main window: the icon's registration and its failure path, the tray log, the
// tooltip, the menu by mode, address and pipe state, the mouse messages, closing to the tray or quitting, and
// leaving the background service through a stand-in systemctl.
#include <sys/stat.h>

#include <QTest>
#include <fstream>
#include <sstream>

#include "console/app/tray_log.h"
#include "console/mainwnd/main_frame.h"
#include "tests/console/mainwnd/main_frame_fixture.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

const char kNetworkDoc[] = R"({"displayName":"本机","networks":[{"id":"5a1c00e2b4d6f801","name":"n",)"
                           R"("status":"authorized","ip":"10.1.0.1","members":[]}]})";

// Reduces a menu to its ids in display order, so one comparison covers both which entries are
// present and how they are arranged.
std::vector<int> Ids(const std::vector<TrayMenuItem>& items) {
  std::vector<int> ids;
  for (const auto& i : items) ids.push_back(i.id);
  return ids;
}

// Returns the message part of each tray log record, as UTF-8 bytes. A missing file reads as empty
// and gives no lines.
std::vector<std::string> TrayLogLines() {
  std::ifstream in(TrayLogPath(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    // The first 22 bytes of a record are left out of the comparison, and a record with nothing
    // after them is skipped. A 40-byte record yields its last 18 bytes.
    if (end - at > 22) lines.push_back(text.substr(at + 22, end - at - 22));
    // Steps over the CRLF. If the last record has none, end is the text size and this lands beyond
    // it, which ends the loop.
    at = end + 2;
  }
  return lines;
}

}  // namespace

class TrayTest : public MainFrameFixture {
 protected:
  void TearDown() override {
    MainFrameFixture::TearDown();
    // The variable belongs to the whole process, so leaving it set would point later tests at a
    // script from this test's directory.
    unsetenv("QUELMORA_PROGRAM_SYSTEMCTL");
  }

  // Builds the window, creates it and gives it a fixed size. The options are taken by value, so a
  // test can pass the same variable again for a second window. The new window is constructed
  // before the assignment destroys an old one; call frame_.reset() first where the two must not
  // overlap.
  CMainFrame& Frame(MainFrameOptions options) {
    frame_ = std::make_unique<CMainFrame>(std::move(options));
    EXPECT_EQ(frame_->Create(), 0);
    frame_->resize(1200, 780);
    return *frame_;
  }

  // A systemctl that reports the unit running until a stop request, which it honours only when told to.
  void StandInSystemctl(bool honoursStop, const char* fileState = "enabled") {
    const auto script = dir_.path / "systemctl";
    const auto stopped = dir_.path / "unit-stopped";
    std::ofstream out(script);
    // The script scans its arguments for the verb. A stop request is appended to "stops" and exits
    // 0 even when it is not honoured, so only a later show reveals whether the unit went down. The
    // marker file "unit-stopped" carries that state from one run of the script to the next.
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do\n"
        << "  case \"$a\" in\n"
        << "    stop) echo \"$@\" >> '" << (dir_.path / "stops").string() << "'; "
        << (honoursStop ? "touch '" + stopped.string() + "'" : "true") << "; exit 0;;\n"
        << "    show) echo LoadState=loaded; echo UnitFileState=" << fileState << ";\n"
        << "          if [ -e '" << stopped.string() << "' ]; then echo ActiveState=inactive; "
        << "else echo ActiveState=active; fi; exit 0;;\n"
        << "  esac\n"
        << "done\nexit 0\n";
    // The script must be complete and no longer open for writing before it is run; otherwise it
    // could be cut short or refused as busy.
    out.close();
    chmod(script.c_str(), 0755);
    setenv("QUELMORA_PROGRAM_SYSTEMCTL", script.c_str(), 1);
  }

  // Returns the recorded stop requests. The file exists only once a stop has been asked for, so an
  // empty string means there was none.
  std::string Stops() const {
    std::ifstream in(dir_.path / "stops");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(TrayTest, RegistrationWritesTheTrayLogAndAFailureKeepsClosingAsQuitting) {
  ServiceAnswersHello();
  {
    CMainFrame& f = Frame(LoopbackOptions());
    EXPECT_TRUE(f.m_trayAdded);
    EXPECT_EQ(TrayArea().tips.front(), U("Quelmora 组网"));
    f.OnTaskbarCreated();
    EXPECT_TRUE(f.m_trayAdded);
    EXPECT_EQ(TrayArea().adds, 2);
    EXPECT_EQ(TrayLogLines(), (std::vector<std::string>{"托盘图标注册成功", "收到 TaskbarCreated，重新注册托盘图标",
                                                        "托盘图标注册成功"}));
  }
  // The old window goes before the log and the recorder are cleared, so anything it does while
  // being destroyed cannot reach the second half's exact expectations.
  frame_.reset();
  std::filesystem::remove(TrayLogPath());
  TrayArea().Reset();
  // Has to follow Reset, which puts back a default recorder and with it refuse = false. A refused
  // Add reports error 50, the number expected in the log line below.
  TrayArea().refuse = true;
  CMainFrame& f = Frame(LoopbackOptions());
  EXPECT_FALSE(f.m_trayAdded);
  EXPECT_EQ(TrayLogLines(), (std::vector<std::string>{"托盘图标注册失败，error=50"}));
  EXPECT_TRUE(f.LogText().contains(U("[警告] 托盘图标创建失败，可能被系统设置或安全软件拦下")));
  f.show();
  EXPECT_TRUE(f.close());  // without an icon the close ends the console
  EXPECT_TRUE(TrayArea().balloons.empty());
}

TEST_F(TrayTest, ClosingHidesToTheTrayWithABalloonEachTimeUntilQuitting) {
  ServiceAnswersHello();
  CMainFrame& f = Frame(LoopbackOptions());
  // Keeps the window off the screen while show(), close() and isHidden() still follow its state.
  f.setAttribute(Qt::WA_DontShowOnScreen);
  // Two rounds show that the balloon is not a one-time hint: each refused close adds one.
  for (int i = 0; i < 2; ++i) {
    f.show();
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(f.isHidden());
  }
  ASSERT_EQ(TrayArea().balloons.size(), 2u);
  EXPECT_EQ(TrayArea().balloons[0].first, U("Quelmora 已缩到托盘"));
  EXPECT_EQ(TrayArea().balloons[0].second,
            U("程序仍在后台运行。若任务栏看不到图标，点一下 ^ 展开隐藏图标，可把图标拖到任务栏常显。"));
  EXPECT_EQ(TrayArea().lastTimeoutMs, 4000);

  // A left click shows the console again; a right click opens the menu; 1305 hides it.
  TrayArea().notify(kTrayLeftButtonUp);
  // Runs whatever the notification queued, so the checks below see the finished result.
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.isHidden());
  // The recorder's TrackMenu returns at once with this id, so the choice must be set before the
  // click that opens the menu.
  TrayArea().menuAnswer = kIdTrayHideConsole;
  TrayArea().notify(kTrayRightButtonUp);
  QCoreApplication::processEvents();
  EXPECT_EQ(TrayArea().menus.size(), 1u);
  EXPECT_TRUE(f.isHidden());
  TrayArea().menuAnswer = kIdTrayConsole;
  TrayArea().notify(kTrayContextMenu);
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.isHidden());
  TrayArea().notify(0x0200);  // a mouse move: nothing
  QCoreApplication::processEvents();
  EXPECT_EQ(TrayArea().menus.size(), 2u);

  // With the quitting flag set the same close is accepted, and the balloon count stays at 2.
  f.m_quitting = true;
  EXPECT_TRUE(f.close());
  EXPECT_EQ(TrayArea().balloons.size(), 2u);
}

TEST_F(TrayTest, TheTooltipFollowsTheOwnAddressOnlyWhenItChanges) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[]})")));
  CMainFrame& f = Frame(LoopbackOptions());
  for (int i = 0; i < 2; ++i) f.UpdateTrayTip();
  fake_.Script("status", ServiceAction::Reply(StatusReply(kNetworkDoc)));
  for (int i = 0; i < 3; ++i) {
    f.RefreshStatus();
    f.UpdateTrayTip();
  }
  // Six updates produce just two tips after the one from registration: the two without an address
  // collapse into one, and so do the three with 10.1.0.1.
  EXPECT_EQ(TrayArea().tips,
            (std::vector<QString>{U("Quelmora 组网"), U("Quelmora · 未入网"), U("Quelmora · 10.1.0.1")}));
}

TEST_F(TrayTest, MenuByModeAddressAndPipeState) {
  struct Case {
    const char* name;
    bool service;
    bool network;
    bool pipeLost;
    std::vector<int> ids;
  } cases[] = {
      {"service, no address", true, false, false, {1300, 1304, 1305, 1306, 1302}},
      {"service with address", true, true, false, {1300, 1301, 1305, 1306, 1302}},
      {"service, pipe lost", true, true, true, {1300, 1301, 1305, 1306, 58017, 1302}},
      {"no service", false, false, false, {1300, 1304, 1305, 1306, 1303, 1302}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_.reset();
    if (c.service) {
      ServiceAnswersHello();
    } else {
      fake_.Script("hello", ServiceAction::Reply(R"({"ok":false})"));
      BreakLocalEngine();
    }
    fake_.Script("status", ServiceAction::Reply(StatusReply(c.network ? kNetworkDoc : R"({"networks":[]})")));
    CMainFrame& f = Frame(LoopbackOptions());
    // Loads the address while the pipe still works. In the lost-pipe row the next refresh fails,
    // and the menu must go on showing this address.
    f.RefreshStatus();
    if (c.pipeLost) {
      fake_.Script("status", ServiceAction::CloseEarly());
      f.RefreshStatus();
      ASSERT_TRUE(f.m_backend->IsPipeLost());
    }
    const auto items = f.BuildTrayMenu();
    // The second entry is 1301 with an address and 1304 without. 58017 appears only in the
    // lost-pipe row and 1303 only in the row without a service; both sit just before the final
    // 1302.
    EXPECT_EQ(Ids(items), c.ids);
    EXPECT_EQ(items[0].text, U("控制台"));
    EXPECT_TRUE(items[0].isDefault);
    if (c.network) {
      EXPECT_EQ(items[1].text, U("本机 IP  10.1.0.1"));
      EXPECT_FALSE(items[1].enabled);
    } else {
      EXPECT_EQ(items[1].text, U("加入网络"));
    }
    EXPECT_EQ(items.back().text, U("退出服务"));
    EXPECT_TRUE(items.back().separatorBefore);
    for (const auto& i : items) {
      if (i.id == 1303) {
        EXPECT_EQ(i.text, U("安装后台服务（开机自启）"));
      }
      if (i.id == 58017) {
        EXPECT_EQ(i.text, U("重启后台服务"));
      }
    }
  }
}

TEST_F(TrayTest, LeavingWithoutTheServiceQuitsWithoutAQuestion) {
  fake_.Script("hello", ServiceAction::Reply(R"({"ok":false})"));
  BreakLocalEngine();
  CMainFrame& f = Frame(LoopbackOptions());
  f.OnExitService();
  // Boxes with other captions are tolerated; the check rules out the exit question as the last one
  // shown.
  EXPECT_TRUE(Boxes().boxes.empty() || Boxes().boxes.back().caption != U("退出服务"));
  EXPECT_TRUE(f.m_quitting);
  EXPECT_FALSE(f.m_trayAdded);
  // The window still exists here, so this removal comes from leaving and not from its destructor.
  EXPECT_EQ(TrayArea().removes, 1);
}

TEST_F(TrayTest, LeavingTheServiceAsksStopsItAndWaits) {
  RecordingPrompter prompter;
  MainFrameOptions options = LoopbackOptions();
  options.prompter = &prompter;
  // Small values keep the wait short in the half where the unit never stops.
  options.serviceStopLooks = 5;
  options.serviceStopPauseMs = 20;

  // No: nothing stops. The unit is disabled: only its active state counts.
  StandInSystemctl(true, "disabled");
  ServiceAnswersHello();
  {
    CMainFrame& f = Frame(options);
    prompter.answers = {SideBoxResult::No};
    f.OnExitService();
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0].text, U("退出服务会停止后台服务，本机所有隧道立即断开。\n确定退出？"));
    EXPECT_EQ(prompter.boxes[0].caption, U("退出服务"));
    EXPECT_EQ(prompter.boxes[0].icon, SideBoxIcon::Question);
    EXPECT_TRUE(Stops().empty());
    EXPECT_FALSE(f.m_quitting);

    // Yes, and the unit stops: the console quits with the backend gone.
    prompter.answers = {SideBoxResult::Yes};
    f.OnExitService();
    // The script logs its full argument list, which lets the test confirm that the stop names the
    // right unit.
    EXPECT_NE(Stops().find("quelmora.service"), std::string::npos);
    EXPECT_TRUE(f.m_quitting);
    EXPECT_FALSE(f.m_backend->HasBackend());
    EXPECT_FALSE(f.m_trayAdded);
  }
  frame_.reset();

  // A unit that never stops: the error box, and the console stays as it was.
  std::filesystem::remove(dir_.path / "stops");
  // With the marker left over from the first half, show would report the unit inactive and the
  // failure could not be provoked.
  std::filesystem::remove(dir_.path / "unit-stopped");
  StandInSystemctl(false);
  prompter.boxes.clear();
  CMainFrame& f = Frame(options);
  prompter.answers = {SideBoxResult::Yes};
  f.OnExitService();
  ASSERT_EQ(prompter.boxes.size(), 2u);
  EXPECT_EQ(prompter.boxes[1].text, U("后台服务未能停止，可能权限不足。\n可手动执行：systemctl stop quelmora.service"));
  EXPECT_EQ(prompter.boxes[1].icon, SideBoxIcon::Error);
  // The request did go out; the error comes from the unit staying active, and service mode, icon
  // and window are all kept.
  EXPECT_FALSE(Stops().empty());
  EXPECT_FALSE(f.m_quitting);
  EXPECT_TRUE(f.m_backend->IsServiceMode());
  EXPECT_TRUE(f.m_trayAdded);
}

TEST_F(TrayTest, InstallAndRestartGoThroughTheElevation) {
  RecordingPrompter prompter;
  std::vector<QString> relaunches;
  bool accept = false;
  MainFrameOptions options = LoopbackOptions();
  options.prompter = &prompter;
  // Stands in for the elevated relaunch: it records the arguments and returns the current value of
  // accept. That variable is captured by reference, so the test can switch between refusal and
  // consent on the same window.
  options.relaunchElevated = [&](const QString& args) {
    relaunches.push_back(args);
    return accept;
  };
  ServiceAnswersHello();
  CMainFrame& f = Frame(options);
  f.OnRestartService();
  // The refusal notice is the first box, so a restart asks no question of its own before
  // requesting elevation.
  ASSERT_EQ(prompter.boxes.size(), 1u);
  EXPECT_EQ(prompter.boxes[0].text, U("未获得管理员授权，后台服务没有启动。"));
  EXPECT_EQ(prompter.boxes[0].caption, U("重启后台服务"));
  accept = true;
  f.OnRestartService();
  EXPECT_TRUE(f.LogText().contains(U("已请求重启后台服务，等待管道恢复…")));
  EXPECT_FALSE(f.m_quitting);

  prompter.answers = {SideBoxResult::No};
  f.OnInstallService();
  // Still the two restart requests: answering No ends the installation before any relaunch is
  // tried.
  EXPECT_EQ(relaunches.size(), 2u);
  accept = false;
  prompter.answers = {SideBoxResult::Yes};
  f.OnInstallService();
  EXPECT_EQ(prompter.boxes.back().text, U("未获得管理员授权，后台服务没有安装。"));
  EXPECT_FALSE(f.m_quitting);
  accept = true;
  prompter.answers = {SideBoxResult::Yes};
  f.OnInstallService();
  // An accepted installation quits this console, whereas the accepted restart above left it
  // running to wait for the pipe.
  EXPECT_TRUE(f.m_quitting);
  EXPECT_EQ(relaunches, (std::vector<QString>{U("--start-service --elevated"), U("--start-service --elevated"),
                                              U("--install-service --elevated"), U("--install-service --elevated")}));
}
