// CMainFrame facet: the update check, what its result does to the run log and the update button, the upgrade
// hand-over (to the background service, else to the swap script run as root) and the report of the last upgrade.
#include <unistd.h>

#include "console/mainwnd/main_frame.h"
#include "console/update/update_worker.h"

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }
QString U(const std::string& utf8) { return QString::fromStdString(utf8); }

constexpr const char* kBadVersion = "新版本号无效，已拒绝升级";
constexpr const char* kNoWorkFolder = "无法创建升级临时目录";

}  // namespace

void CMainFrame::ConnectUpdateCommands() {
  QObject::connect(&m_updateButton, &QPushButton::clicked, this, [this] { OnCheckUpdate(); });
}

void CMainFrame::StartUpdateCheck(bool manual, bool download) {
  if (m_updateCheckRunning) return;
  auto request = std::make_unique<UpdateRequest>();
  request->window = Handle();
  request->userRequested = manual;
  request->download = download;
  request->cancel = m_updateCancel;
  const WindowHandle window = Handle();
  request->post = [window](std::unique_ptr<UpdateResult> result) {
    // A window gone by now frees the result with the failed post.
    PostAppMessage(window, WM_APP_UPDATE_RESULT, 0, std::move(result));
  };
  UpdateRequest* raw = request.release();
  const bool started = StartWorker([raw](std::shared_ptr<ServiceBackend>, WindowHandle) { UpdateWorker(raw); });
  if (!started) {
    delete raw;
    return;
  }
  m_updateCheckRunning = true;
  m_updateButton.setEnabled(false);
}

void CMainFrame::OnCheckUpdate() {
  if (m_updateCheckRunning) return;
  if (m_updatePending) {
    AppendLog(U("开始下载新版本 ") + m_pendingVersion + U("…"), false);
    StartUpdateCheck(false, true);
  } else {
    AppendLog(U("正在检查更新…"), false);
    StartUpdateCheck(true, false);
  }
}

void CMainFrame::OnUpdateResult(AppEvent& event) {
  std::unique_ptr<UpdateResult> result = event.TakePayload<UpdateResult>();
  m_updateCheckRunning = false;
  m_updateButton.setEnabled(true);
  if (!result) return;
  if (!result->error.empty()) {
    AppendLog(U("[错误] ") + U(result->error), false);
    return;
  }
  const QString current = QString::fromLatin1(kConsoleVersion);
  if (result->available) {
    if (result->downloaded) {
      HandOverUpgrade(*result);
      return;
    }
    const QString version = U(result->latest);
    m_updatePending = true;
    m_pendingVersion = version;
    m_updateButton.setText(U("更新到 ") + version);
    m_updateButton.SetStyle(CFlatButton::kPrimary);
    m_updateButton.update();
    AppendLog(U("发现新版本 ") + version + U("（当前 v") + current + U("），点「更新到 ") + version + U("」即可升级"),
              false);
    update();
    return;
  }
  if (result->userRequested) AppendLog(U("当前已是最新版本 v") + current, false);
}

void CMainFrame::HandOverUpgrade(const UpdateResult& result) {
  m_pendingUpgrade.desktopPath = result.desktopPath;
  m_pendingUpgrade.servicePath = result.servicePath;
  m_pendingUpgrade.desktopSha256 = result.desktopSha256;
  m_pendingUpgrade.serviceSha256 = result.serviceSha256;
  m_pendingVersion = U(result.latest);

  // Nothing goes to the service or a script unless the version is plain and every package is the one its
  // digest names.
  if (!upgrade::IsUpgradeVersion(result.latest)) {
    AppendLog(U("[错误] ") + U(kBadVersion), false);
    return;
  }
  std::string reason;
  if (!upgrade::VerifyPendingUpgrade(m_pendingUpgrade, reason)) {
    AppendLog(U("[错误] ") + U(reason), false);
    return;
  }

  const uint32_t pid = static_cast<uint32_t>(getpid());
  if (m_backend->IsServiceMode()) {
    const QString components = U(upgrade::BuildUpgradeComponentsJson(m_pendingUpgrade));
    const std::string donePath = upgrade::UpgradeDonePath(pid);
    QString error;
    bool handed = false;
    if (donePath.empty()) {
      error = U(kNoWorkFolder);
    } else {
      // A done file left by an earlier attempt of a console with this id would end the wait at once.
      unlink(donePath.c_str());
      handed = m_backend->Update(U(result.latest), components, error, pid, U(donePath));
    }
    if (!handed) {
      AppendLog(U("[警告] 后台服务换包失败：") + error, false);
      AppendLog(U("改用管理员方式完成本次升级，请在系统弹窗中点「是」…"), false);
      std::string why;
      if (WriteSwapScript(why)) {
        m_upgradeTimer = startTimer(mainwnd::kUpgradeCloseDelayMs);
      } else {
        AppendLog(U("[错误] ") + (why.empty() ? U("未取得管理员授权，升级已取消，可稍后重新点「更新」") : U(why)), false);
      }
      return;
    }
    AppendLog(U("新版本文件已就位，客户端退出后自动完成替换并重启…"), false);
    if (!upgrade::StartRestartScript(donePath, pid, m_options.upgradeTimings)) {
      AppendLog(U("[错误] 重启脚本启动失败，请手动重新打开程序"), false);
    }
    // The service performs the replacement whether or not the restart script runs.
    m_upgradeTimer = startTimer(mainwnd::kUpgradeCloseDelayMs);
    return;
  }

  AppendLog(U("新版本已就位，改用管理员方式替换程序，请在弹窗中点「是」…"), false);
  std::string why;
  if (WriteSwapScript(why)) {
    m_upgradeTimer = startTimer(mainwnd::kUpgradeCloseDelayMs);
  } else {
    // A prompt that was never shown says why instead of a refusal.
    AppendLog(U("[错误] ") + (why.empty() ? U("未取得管理员授权，升级已取消") : U(why)), false);
  }
}

bool CMainFrame::WriteSwapScript(std::string& reason) {
  return upgrade::StartSwapScript(m_pendingUpgrade, m_pendingVersion.toStdString(), static_cast<uint32_t>(getpid()),
                                  m_options.upgradeTimings, &reason);
}

void CMainFrame::ReportLastUpgrade() {
  std::string line;
  if (upgrade::LastUpgradeWarning(line)) AppendLog(U(line), false);
}
