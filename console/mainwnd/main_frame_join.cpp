// CMainFrame facet: joining a network through the join dialog on a worker, the remembered token and network id,
// the one automatic rejoin of a local engine and the one-time join hint.
#include "console/mainwnd/main_frame.h"

#include "console/mainwnd/join_dialog.h"
#include "console/mainwnd/join_settings.h"
#include "ui/text_helpers.h"
#include "engine/json/json_value.h"

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Joins on the worker and posts one line: `ok` at level okLevel, else `failed` + the backend's error at
// failLevel. A window gone by then frees the line with the failed post.
void RunJoin(const std::shared_ptr<ServiceBackend>& backend, WindowHandle window, const QString& networkId,
             const QString& name, const QString& ok, int okLevel, const QString& failed, int failLevel) {
  const int rc = backend->Join(networkId, name);
  const QString error = backend->LastError();
  auto line = std::make_unique<QString>(rc == 0 ? ok : failed + error);
  PostAppMessage(window, WM_APP_LOG_LINE, rc == 0 ? okLevel : failLevel, std::move(line));
}

}  // namespace

void CMainFrame::LoadJoinToken() { joinsettings::ReadText(joinsettings::kTokenFile, joinsettings::kTokenReadLimit, m_joinToken); }

void CMainFrame::LoadLastNetwork() {
  joinsettings::ReadText(joinsettings::kNetworkFile, joinsettings::kNetworkReadLimit, m_lastNetworkId);
}

// A failed save is said, else the next start silently asks again; the line names the file, never the token.
void CMainFrame::SaveJoinToken() {
  if (joinsettings::SaveToken(m_joinToken)) return;
  const QString file = QString::fromStdString((joinsettings::Folder() / joinsettings::kTokenFile).string());
  AppendLog(U("[错误] 无法保存加入令牌到 ") + file, false);
}

void CMainFrame::SaveLastNetwork() {
  if (joinsettings::SaveNetwork(m_lastNetworkId)) return;
  const QString file = QString::fromStdString((joinsettings::Folder() / joinsettings::kNetworkFile).string());
  AppendLog(U("[错误] 无法保存网络 ID 到 ") + file, false);
}

void CMainFrame::OnJoinNetwork() {
  if (!m_backend->HasBackend()) {
    m_prompter->MessageBox(this, U("引擎还没就绪，稍后再试。"), U("加入网络"), SideBoxIcon::Information,
                           SideBoxButtons::Ok);
    return;
  }
  CJoinDialog dialog(this, m_joinToken, m_lastNetworkId, m_prompter);
  const int result = m_options.runJoinDialog ? m_options.runJoinDialog(dialog) : dialog.DoModal();
  if (result == -1) {
    AppendLog(U("[错误] 加入网络对话框创建失败"), false);
    return;
  }
  if (result != QDialog::Accepted) return;

  m_joinToken = dialog.token;
  m_lastNetworkId = dialog.networkId;
  SaveJoinToken();
  SaveLastNetwork();
  // The token reaches the pipe's join request, or the local node itself.
  m_backend->SetToken(m_joinToken);
  // This run's join is made here: the status loop must not start a second one of the same network.
  m_autoReconnectDone = true;
  const QString networkId = dialog.networkId;
  const QString name = dialog.deviceName;
  AppendLog(U("正在加入网络 ") + networkId + U(" …"), false);
  StartWorker([networkId, name](std::shared_ptr<ServiceBackend> backend, WindowHandle window) {
    RunJoin(backend, window, networkId, name, U("加入请求已提交，等待平台授权"), 1, U("加入失败："), 3);
  });
}

void CMainFrame::AutoReconnect() {
  if (m_autoReconnectDone) return;
  if (!m_backend->HasBackend() || !m_backendReady) return;
  if (m_backend->IsServiceMode()) {
    m_autoReconnectDone = true;  // the background service rejoins by itself
    return;
  }
  if (m_joinToken.isEmpty() || m_lastNetworkId.isEmpty()) return;
  m_autoReconnectDone = true;
  const QString networkId = m_lastNetworkId;
  AppendLog(U("正在自动重连网络 ") + networkId + U(" …"), false);
  m_backend->SetToken(m_joinToken);
  StartWorker([networkId](std::shared_ptr<ServiceBackend> backend, WindowHandle window) {
    RunJoin(backend, window, networkId, U("本机"), U("自动重连已提交"), 1, U("自动重连失败："), 2);
  });
}

void CMainFrame::ShowJoinHint() {
  if (m_joinHintDone || !m_backendReady || m_statusJson.isEmpty()) return;
  qm::JsonValue doc;
  if (!qm::ParseJson(CStringToUtf8String(m_statusJson), doc)) return;
  m_joinHintDone = true;
  const qm::JsonValue& networks = doc.Get("networks");
  if (networks.IsArray() && networks.Size() > 0) return;
  if (joinsettings::JoinHintMarked()) return;
  // Marked before the answer: the question comes once per user, whatever is answered.
  joinsettings::MarkJoinHint();
  const SideBoxResult answer = m_prompter->MessageBox(
      this, U("还没有加入任何网络分组。\n\n现在加入一个网络吗？\n（也可以随时右键托盘图标 →「加入网络」）"),
      U("Quelmora"), SideBoxIcon::Question, SideBoxButtons::YesNo);
  if (answer == SideBoxResult::Yes) OnJoinNetwork();
}
