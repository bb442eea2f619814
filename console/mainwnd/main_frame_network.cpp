// CMainFrame facet: the network commands: the adapter switched off and on, the latency to the selected member,
// the refresh of the member list with a probe, and the join buttons.
#include "console/mainwnd/main_frame.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

void CMainFrame::ConnectNetworkCommands() {
  QObject::connect(&m_joinButton, &QPushButton::clicked, this, [this] { OnJoinNetwork(); });
  QObject::connect(&m_disconnectButton, &QPushButton::clicked, this, [this] { OnDisconnect(); });
  QObject::connect(&m_connectButton, &QPushButton::clicked, this, [this] { OnConnect(); });
  QObject::connect(&m_pingButton, &QPushButton::clicked, this, [this] { OnPingMember(); });
  QObject::connect(&m_refreshButton, &QPushButton::clicked, this, [this] { OnRefreshMembers(); });
}

// Takes the adapter down without leaving the network, so OnConnect can bring it back with the same
// id. Without a current network or a backend it returns silently, before the question is asked.
void CMainFrame::OnDisconnect() {
  const QString networkId = CurrentNetworkId();
  if (networkId.isEmpty() || !m_backend->HasBackend()) return;
  const SideBoxResult answer = m_prompter->MessageBox(
      this,
      U("断开本机与当前网络的连接吗？\n\n断开后虚拟网卡释放，网内互访、广播、文件互传都会中断；\n"
        "要真正退出这个网络（移除成员），请到控制器前端控制台操作。"),
      U("断开连接"), SideBoxIcon::Question, SideBoxButtons::YesNo);
  if (answer != SideBoxResult::Yes) return;
  // SetTun reports success as 0. LastError is read straight after the failing call, before another
  // backend call could replace the text.
  if (m_backend->SetTun(networkId, false) != 0)
    AppendLog(U("[错误] 断开失败：") + m_backend->LastError(), false);
  else
    AppendLog(U("已断开连接 ") + networkId, false);
  // The refresh runs after failure as well, so the window follows the real state rather than the
  // requested one.
  RefreshStatus();
}

void CMainFrame::OnConnect() {
  const QString networkId = CurrentNetworkId();
  if (networkId.isEmpty() || !m_backend->HasBackend()) return;
  if (m_backend->SetTun(networkId, true) != 0)
    AppendLog(U("[错误] 启动连接失败：") + m_backend->LastError(), false);
  else
    AppendLog(U("连接已启动，虚拟网卡已接管"), false);
  RefreshStatus();
}

void CMainFrame::OnPingMember() {
  const QString networkId = CurrentNetworkId();
  const QString address = SelectedMemberAddress();
  // Unlike the connect commands, a missing backend is answered here with the same message as a
  // missing selection.
  if (networkId.isEmpty() || address.isEmpty() || !m_backend->HasBackend()) {
    m_prompter->MessageBox(this, U("请先在上面的列表里选一台计算机"), U("提示"), SideBoxIcon::Information,
                           SideBoxButtons::Ok);
    return;
  }
  const int rtt = m_backend->Ping(networkId, address);
  // A negative value means no answer. Zero is a valid round trip and is logged as 0 ms.
  if (rtt < 0)
    AppendLog(U("探测失败，节点可能离线或尚未完成握手"), false);
  else
    AppendLog(U("与 %1 的链路延迟 %2 ms").arg(address, QString::number(rtt)), false);
}

// Refreshes, pings the selected member if there is one, then refreshes again. The selection is
// read after the first refresh, so the ping uses what is selected at that point.
void CMainFrame::OnRefreshMembers() {
  if (!m_backend->HasBackend()) {
    AppendLog(U("[信息] 引擎还没就绪，稍后再刷新"), false);
    return;
  }
  m_statusJson.clear();
  RefreshStatus();
  const QString networkId = CurrentNetworkId();
  const QString address = SelectedMemberAddress();
  // No selection is not an error here: the refresh has already been done, so it is logged as
  // complete.
  if (networkId.isEmpty() || address.isEmpty()) {
    AppendLog(U("已刷新成员状态"), false);
    return;
  }
  QString label = SelectedMemberName();
  if (label.isEmpty()) label = address;
  const int rtt = m_backend->Ping(networkId, address);
  if (rtt < 0)
    AppendLog(U("已刷新成员状态，%1 无响应，判定离线").arg(label), false);
  else
    AppendLog(U("已刷新成员状态，%1 链路 %2 ms").arg(label, QString::number(rtt)), false);
  // The cache is emptied a second time so that a change the ping brought about is not hidden
  // behind the status fetched before it.
  m_statusJson.clear();
  RefreshStatus();
}
