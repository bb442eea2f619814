// The main window's side of the update: what each worker result does to the run log and the update button, the
// check and download against the test controller over HTTPS, the hand-over to the (fake) background service with
// the restart script, the elevated swap when the service refuses or is absent, the refusals that keep a hostile
// version or an unverified package from going anywhere, the close half a second after a hand-over, and the last
// upgrade's report at the next start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <memory>
#include <string>

#include "backend/backend_constants.h"
#include "console/update/update_worker.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/console/upgrade/upgrade_tree.h"
#include "tests/console/upgrade/update_server.h"

namespace {

using mainwndtest::U;
using qmtest::ReadText;
using qmtest::ServiceAction;
using qmtest::WriteText;
using namespace upgradetest;

class MainFrameUpdateTest : public mainwndtest::MainFrameFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the swap runs as root";
    mainwndtest::MainFrameFixture::SetUp();
    tree_ = std::make_unique<UpgradeTree>();
  }
  void TearDown() override {
    mainwndtest::MainFrameFixture::TearDown();
    tree_.reset();
    unsetenv(backend::kControllerCaFileVariable);
  }

  CMainFrame& Frame() {
    MainFrameOptions options = LoopbackOptions();
    options.upgradeTimings.pause = "0.05";
    options.upgradeTimings.consoleExitLooks = 4;  // this process is the console, and it does not end
    options.upgradeTimings.serviceStopLooks = 3;
    options.upgradeTimings.doneLooks = 200;
    frame_ = std::make_unique<CMainFrame>(options);
    EXPECT_EQ(frame_->Create(), 0);
    return *frame_;
  }

  static void Post(CMainFrame& f, std::unique_ptr<UpdateResult> r) {
    ASSERT_TRUE(PostAppMessage(f.Handle(), WM_APP_UPDATE_RESULT, 0, std::move(r)));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  // A result of a check that downloaded both packages of 1.2.0 into the updates folder.
  std::unique_ptr<UpdateResult> Downloaded(const std::string& version = "1.2.0") {
    auto r = std::make_unique<UpdateResult>();
    r->ok = r->available = r->downloaded = true;
    r->latest = version;
    r->desktopPath = tree_->Package("1.2.0", "desktop.exe", tree_->Console("new"), r->desktopSha256);
    r->servicePath = tree_->Package("1.2.0", "service.exe", "new service program\n", r->serviceSha256);
    return r;
  }

  // The run log's lines after `from` characters, without their time stamps.
  static QStringList LinesSince(const CMainFrame& f, qsizetype from) {
    QStringList out;
    for (const QString& line : f.LogText().mid(from).split(U("\r\n"), Qt::SkipEmptyParts)) out << line.mid(11);
    return out;
  }

  std::unique_ptr<UpgradeTree> tree_;
};

TEST_F(MainFrameUpdateTest, ResultTable) {
  CMainFrame& f = Frame();
  struct Case {
    const char* what;
    bool manual, ok, available;
    std::string error;
    QStringList lines;
  };
  const std::vector<Case> cases = {
      {"failed check", true, false, false, "检查更新失败", {U("[错误] 检查更新失败")}},
      {"failed download", false, true, true, "desktop 下载失败：下载中断", {U("[错误] desktop 下载失败：下载中断")}},
      {"automatic, nothing newer", false, true, false, "", {}},
      {"manual, nothing newer", true, true, false, "", {U("当前已是最新版本 v1.1.86")}},
      {"newer found", false, true, true, "",
       {U("发现新版本 1.3.0（当前 v1.1.86），点「更新到 1.3.0」即可升级")}},
  };
  for (const Case& c : cases) {
    f.m_updateCheckRunning = true;
    f.m_updateButton.setEnabled(false);
    const qsizetype from = f.LogText().size();
    auto r = std::make_unique<UpdateResult>();
    r->userRequested = c.manual;
    r->ok = c.ok;
    r->available = c.available;
    r->latest = c.available ? "1.3.0" : "1.1.86";
    r->error = c.error;
    Post(f, std::move(r));
    EXPECT_EQ(LinesSince(f, from), c.lines) << c.what;
    EXPECT_FALSE(f.m_updateCheckRunning) << c.what;
    EXPECT_TRUE(f.m_updateButton.isEnabled()) << c.what;
  }
  EXPECT_TRUE(f.m_updatePending);
  EXPECT_EQ(f.m_pendingVersion, U("1.3.0"));
  EXPECT_EQ(f.m_updateButton.text(), U("更新到 1.3.0"));
  EXPECT_EQ(f.m_updateButton.Style(), CFlatButton::kPrimary);
  // A result without payload only ends the check.
  f.m_updateCheckRunning = true;
  ASSERT_TRUE(PostAppMessage(f.Handle(), WM_APP_UPDATE_RESULT, 0, std::unique_ptr<UpdateResult>()));
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.m_updateCheckRunning);
  EXPECT_EQ(RequestsOf("update"), 0u);
}

// The button checks first; once a newer version is known the same button downloads it, and the downloaded
// packages go to the background service with the done file of this process; the restart script waits for that
// file and starts the installed console; the window ends half a second after the hand-over.
TEST_F(MainFrameUpdateTest, CheckThenDownloadHandsOverToTheService) {
  UpdateServer server;
  std::string error;
  ASSERT_TRUE(server.Start("1.2.0", tree_->Console("new"), "new service program\n", error)) << error;
  setenv(backend::kControllerUrlVariable, server.Url().c_str(), 1);
  setenv(backend::kControllerCaFileVariable, server.CaFile().c_str(), 1);
  ServiceAnswersHello();
  CMainFrame& f = Frame();
  ASSERT_TRUE(f.m_backend->IsServiceMode());
  EXPECT_EQ(f.m_updateButton.text(), U("检查更新"));
  EXPECT_EQ(f.m_updateButton.Style(), CFlatButton::kNormal);

  qsizetype from = f.LogText().size();
  f.m_updateButton.click();
  EXPECT_TRUE(f.m_updateCheckRunning);
  EXPECT_FALSE(f.m_updateButton.isEnabled());
  f.OnCheckUpdate();  // a click while the check runs does nothing
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.m_updateCheckRunning; }, 10000));
  EXPECT_EQ(LinesSince(f, from),
            QStringList({U("正在检查更新…"), U("发现新版本 1.2.0（当前 v1.1.86），点「更新到 1.2.0」即可升级")}));
  EXPECT_EQ(server.ChecksAnswered(), 1u);
  EXPECT_EQ(f.m_updateButton.text(), U("更新到 1.2.0"));
  EXPECT_EQ(f.m_updateButton.Style(), CFlatButton::kPrimary);

  // A done file of an earlier attempt with this process id would end the restart script's wait at once.
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const std::string done = upgrade::UpgradeDonePath(pid);
  ASSERT_FALSE(done.empty());
  WriteText(done, "FAIL\n");

  from = f.LogText().size();
  f.m_updateButton.click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return RequestsOf("update") == 1; }, 10000));
  EXPECT_FALSE(std::filesystem::exists(done));
  const fs::path updates = tree_->local / "Quelmora" / "updates" / "1.2.0";
  const std::string expected =
      "{\"cmd\":\"update\",\"version\":\"1.2.0\",\"components\":[{\"name\":\"desktop\",\"path\":\"" +
      (updates / "desktop.exe").string() + "\",\"sha256\":\"" + server.DesktopSha256() +
      "\"},{\"name\":\"service\",\"path\":\"" + (updates / "service.exe").string() + "\",\"sha256\":\"" +
      server.ServiceSha256() + "\"}],\"pid\":" + std::to_string(pid) + ",\"done\":\"" + done + "\"}";
  for (const auto& r : fake_.Requests()) {
    if (r.cmd == "update") {
      EXPECT_EQ(r.body, expected);
    }
  }
  EXPECT_EQ(LinesSince(f, from), QStringList({U("开始下载新版本 1.2.0…"),
                                              U("新版本文件已就位，客户端退出后自动完成替换并重启…")}));
  EXPECT_FALSE(fs::exists(tree_->Log("pkexec")));

  // The window ends itself shortly after, instead of hiding in the tray.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.m_quitting; }, 3000));
  EXPECT_FALSE(f.isVisible());

  // The service has finished: the restart script starts the installed console as this user.
  QTest::qWait(200);
  EXPECT_TRUE(tree_->Started().empty());
  WriteText(done, "done\n");
  ASSERT_TRUE(tree_->WaitStarted());
  EXPECT_EQ(tree_->Started(), "old 0\n");
  EXPECT_FALSE(fs::exists(tree_->Log("notify-send")));
}

// The service refuses: the warning, the elevated fallback, and the swap done as root for this user; a later
// start then finds a good report.
TEST_F(MainFrameUpdateTest, ServiceRefusesAndTheSwapRunsElevated) {
  ServiceAnswersHello();
  fake_.Script("update", ServiceAction::Reply(R"({"ok":false,"error":"另一个升级正在进行"})"));
  CMainFrame& f = Frame();
  const qsizetype from = f.LogText().size();
  Post(f, Downloaded());
  EXPECT_EQ(LinesSince(f, from), QStringList({U("[警告] 后台服务换包失败：另一个升级正在进行"),
                                              U("改用管理员方式完成本次升级，请在系统弹窗中点「是」…")}));
  EXPECT_EQ(RequestsOf("update"), 1u);
  EXPECT_NE(tree_->Calls("pkexec").find("--pid " + std::to_string(getpid()) + " --version 1.2.0"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.m_quitting; }, 3000));

  ASSERT_TRUE(tree_->WaitStarted());
  EXPECT_EQ(tree_->Started(), std::string("new ") + kUserUid + "\n");
  EXPECT_EQ(ReadText(tree_->opt / "quelmora-service"), "new service program\n");
  EXPECT_EQ(ReadText(tree_->Report()), "{\"ok\":true,\"version\":\"1.2.0\",\"reason\":\"\"}\n");
}

// A refused prompt: the console keeps running the old version, the button enabled, for a later try.
TEST_F(MainFrameUpdateTest, RefusedElevationKeepsTheConsole) {
  struct Case {
    const char* what;
    bool service;
    QStringList lines;
    bool installed = true;  // false: the installed console is not root's own, so no prompt is shown
  };
  const QString notInstalled = U("[错误] 已安装的程序 ") + QString::fromStdString((tree_->opt / "quelmora").string()) +
                               U(" 不存在或不归 root 所有，无法以管理员方式替换，请重新安装后台服务");
  const std::vector<Case> cases = {
      {"service refused", true,
       {U("[警告] 后台服务换包失败：后台服务无响应"), U("改用管理员方式完成本次升级，请在系统弹窗中点「是」…"),
        U("[错误] 未取得管理员授权，升级已取消，可稍后重新点「更新」")}},
      {"no backend", false,
       {U("新版本已就位，改用管理员方式替换程序，请在弹窗中点「是」…"), U("[错误] 未取得管理员授权，升级已取消")}},
      {"no backend, no installed console of root's", false,
       {U("新版本已就位，改用管理员方式替换程序，请在弹窗中点「是」…"), notInstalled}, false},
  };
  tree_->WritePkexec(false);
  for (const Case& c : cases) {
    chown((tree_->opt / "quelmora").c_str(), c.installed ? 0 : 65534, 0);
    if (c.service) {
      ServiceAnswersHello();
      fake_.Script("update", ServiceAction::CloseEarly());
    } else {
      NoBackend();
    }
    CMainFrame& f = Frame();
    ASSERT_EQ(f.m_backend->IsServiceMode(), c.service) << c.what;
    ASSERT_EQ(f.m_backend->HasBackend(), c.service) << c.what;
    const qsizetype from = f.LogText().size();
    Post(f, Downloaded());
    EXPECT_EQ(LinesSince(f, from), c.lines) << c.what;
    QTest::qWait(700);
    EXPECT_FALSE(f.m_quitting) << c.what;
    EXPECT_TRUE(f.m_updateButton.isEnabled()) << c.what;
    frame_.reset();
  }
  chown((tree_->opt / "quelmora").c_str(), 0, 0);
  EXPECT_EQ(ReadText(tree_->opt / "quelmora"), tree_->OldConsole());
}

TEST_F(MainFrameUpdateTest, HostileVersionOrUnverifiedPackageGoesNowhere) {
  ServiceAnswersHello();
  CMainFrame& f = Frame();
  struct Case {
    const char* what;
    std::function<void(UpdateResult&)> spoil;
    QString line;
  };
  const std::vector<Case> cases = {
      {"shell text in the version", [](UpdateResult& r) { r.latest = "1.2.0\";touch /tmp/x;\""; },
       U("[错误] 新版本号无效，已拒绝升级")},
      {"letters in the version", [](UpdateResult& r) { r.latest = "1.2.0-beta"; }, U("[错误] 新版本号无效，已拒绝升级")},
      {"package changed after the download",
       [](UpdateResult& r) { WriteText(r.servicePath, "something else\n"); },
       U("[错误] 安装包校验失败（SHA-256 不匹配），已拒绝升级")},
      {"no digest", [](UpdateResult& r) { r.desktopSha256.clear(); },
       U("[错误] 安装包校验失败（SHA-256 不匹配），已拒绝升级")},
      {"package elsewhere", [](UpdateResult& r) { r.desktopPath = "/bin/sh"; },
       U("[错误] 安装包不在升级目录中，已拒绝升级")},
  };
  for (const Case& c : cases) {
    auto r = Downloaded();
    c.spoil(*r);
    const qsizetype from = f.LogText().size();
    Post(f, std::move(r));
    EXPECT_EQ(LinesSince(f, from), QStringList({c.line})) << c.what;
  }
  QTest::qWait(700);
  EXPECT_FALSE(f.m_quitting);
  EXPECT_EQ(RequestsOf("update"), 0u);
  EXPECT_FALSE(fs::exists(tree_->Log("pkexec")));
  EXPECT_FALSE(fs::exists(tree_->WorkFolder() / ("qm_restart_" + std::to_string(getpid()) + ".sh")));
}

// The next start: a failed upgrade recorded by the swap is reported once, on the third tick.
TEST_F(MainFrameUpdateTest, NextStartReportsTheFailedUpgradeOnce) {
  NoBackend();
  {
    CMainFrame& f = Frame();
    auto r = Downloaded();
    // The package changes while the prompt is open: root's copy fails its digest, and the swap records why.
    tree_->WritePkexec(true, "echo changed > '" + r->servicePath + "'\n");
    Post(f, std::move(r));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ReadText(tree_->Report()).empty(); }, 8000));
    frame_.reset();
  }
  EXPECT_EQ(ReadText(tree_->Report()),
            "{\"ok\":false,\"version\":\"1.2.0\",\"reason\":\"安装包校验失败（SHA-256 不匹配）\"}\n");
  CMainFrame& f = Frame();
  const QString warning = U("[警告] 上次升级到 v1.2.0 未完成：安装包校验失败（SHA-256 不匹配）（详见 ") +
                          QString::fromStdString(tree_->UpdatesLog().string()) + U("）");
  const qsizetype from = f.LogText().size();
  f.OnTimer(mainwnd::kStatusTimerId);
  f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_FALSE(f.LogText().mid(from).contains(warning));
  f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_EQ(LinesSince(f, from).count(warning), 1);
  for (int i = 0; i < 3; ++i) f.OnTimer(mainwnd::kStatusTimerId);
  EXPECT_EQ(LinesSince(f, from).count(warning), 1);
  // The report stays as it was: the warning comes back at every start until an upgrade rewrites it.
  EXPECT_NE(ReadText(tree_->Report()), "");
}

}  // namespace
