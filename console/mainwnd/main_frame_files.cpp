// CMainFrame facet: opening the file-share window with the current network's online members, and the sends its
// worker asks for.
#include <mutex>

#include "console/mainwnd/main_frame.h"
#include "ui/owner_draw_button.h"
#include "ui/text_helpers.h"
#include "engine/json/json_value.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Only a JSON true counts; the text "true" or the number 1 does not.
bool IsTrue(const qm::JsonValue& v) { return v.kind == qm::JsonKind::Bool && v.boolean; }

}  // namespace

// Builds the list from the last status text without asking the backend for a new one. It is empty
// when no network is selected, there is no backend or the text does not parse.
std::vector<ShareMember> CMainFrame::ShareMembers() const {
  std::vector<ShareMember> peers;
  if (CurrentNetworkId().isEmpty() || !m_backend->HasBackend()) return peers;
  qm::JsonValue doc;
  if (!qm::ParseJson(CStringToUtf8String(m_statusJson), doc)) return peers;
  const qm::JsonValue& networks = doc.Get("networks");
  // The selection may be negative or point past the end of a status that now holds fewer networks.
  if (m_selectedNetwork < 0 || m_selectedNetwork >= static_cast<int>(networks.Size())) return peers;
  const qm::JsonValue& members = networks.At(m_selectedNetwork).Get("members");
  for (size_t i = 0; i < members.Size(); ++i) {
    const qm::JsonValue& m = members.At(i);
    if (!IsTrue(m.Get("online"))) continue;
    const QString ip = Utf8ToCString(m.GetString("ip").c_str());
    if (ip.isEmpty()) continue;
    const QString address = Utf8ToCString(m.GetString("address").c_str());
    QString name = Utf8ToCString(m.GetString("name").c_str());
    if (name.isEmpty()) name = address;
    // The address identifies the peer; the second text is for display, such as "name · ip", with
    // the address standing in for an empty name.
    peers.push_back({address, name + U(" · ") + ip});
  }
  return peers;
}

// Text typed in the edit wins even before it is saved, then the stored folder, then the default
// path.
QString CMainFrame::ReceiveDirInEffect() const {
  QString dir = m_receiveDirEdit.text().trimmed();
  if (dir.isEmpty()) dir = m_receiveDir;
  if (dir.isEmpty()) dir = ReceiveDirPath();
  return dir;
}

void CMainFrame::OpenFileShare() {
  // Published before the window opens, so sends started from it find the current network.
  PublishWorkerState();
  m_fileShareWnd.CreateShareWindow(this, ReceiveDirInEffect(), ShareMembers());
  if (m_fileShareWnd.IsCreated()) AppendLog(U("已打开文件共享（发文件 / 收到的文件）"), false);
}

void CMainFrame::OnFileShareButton() { OpenFileShare(); }
void CMainFrame::OnFileShareTile() { OpenFileShare(); }

void CMainFrame::ConnectFileCommands() {
  // The tile "文件共享" of the desktop page and the file-share commands of the other pages, by command id.
  for (auto& tile : m_tiles) {
    QObject::connect(&tile, &QPushButton::clicked, this, [this, &tile] {
      // Read at the click, so a tile whose command id changes later needs no new connection.
      const int id = CommandIdOf(&tile);
      if (id == kIdRemoteFileShare || id == kIdFileShareTile) OpenFileShare();
    });
  }
}

// Call on the window's thread whenever sends should follow a new network; workers see the state of
// the last call. The values are gathered before the lock, which then covers only three
// assignments.
void CMainFrame::PublishWorkerState() {
  const QString networkId = CurrentNetworkId();
  const bool hasBackend = m_backend->HasBackend();
  std::lock_guard<std::mutex> lock(m_workerStateMutex);
  m_workerNetworkId = networkId;
  m_workerHasBackend = hasBackend;
  m_workerWindow = Handle();
}

bool CMainFrame::SendFileToPeer(const QString& peer, const QString& path, QString& error) {
  // On a worker: the status text is the window thread's, so only the published copy is read.
  QString networkId;
  bool hasBackend = false;
  WindowHandle window = 0;
  {
    // The lock is released before the transfer, so a long send does not hold up
    // PublishWorkerState.
    std::lock_guard<std::mutex> lock(m_workerStateMutex);
    networkId = m_workerNetworkId;
    hasBackend = m_workerHasBackend;
    window = m_workerWindow;
  }
  return SendFileToPeer(*m_backend, networkId, hasBackend, window, peer, path, error);
}

// Uses its arguments and no window state, so a worker can run it. It blocks until the backend
// finishes, then posts the outcome to the log.
bool CMainFrame::SendFileToPeer(ServiceBackend& backend, const QString& networkId, bool hasBackend,
                                WindowHandle window, const QString& peer, const QString& path, QString& error) {
  // This refusal is told through error alone; no log line is posted.
  if (networkId.isEmpty() || !hasBackend) {
    error = U("请先加入并选择一个网络");
    return false;
  }
  const bool ok = backend.SendFile(networkId, peer, path, error);
  const int level = ok ? 1 : 3;
  auto line = std::make_unique<QString>(ok ? U("文件已送达：") + path : U("文件互传失败：") + error);
  // A window whose handle is gone frees the line with the failed post.
  PostAppMessage(window, WM_APP_LOG_LINE, level, std::move(line));
  return ok;
}

// The network is fixed when the send is requested, so a later switch does not redirect the file.
// The returned value is StartWorker's, not the transfer's; the outcome reaches reply as
// WM_APP_FILE_SENT.
bool CMainFrame::StartFileSend(const QString& peer, const QString& path, const FileSendResult& result,
                               WindowHandle reply) {
  QString networkId;
  bool hasBackend = false;
  {
    std::lock_guard<std::mutex> lock(m_workerStateMutex);
    networkId = m_workerNetworkId;
    hasBackend = m_workerHasBackend;
  }
  return StartWorker([=](std::shared_ptr<ServiceBackend> backend, WindowHandle window) {
    // A copy of the caller's result goes back with ok and error filled in, so its other fields
    // return unchanged.
    auto done = std::make_unique<FileSendResult>(result);
    done->ok = SendFileToPeer(*backend, networkId, hasBackend, window, peer, path, done->error);
    // A file-share window that is gone frees the result with the failed post.
    PostAppMessage(reply, WM_APP_FILE_SENT, 0, std::move(done));
  });
}
