// CMainFrame facet: the console's NAS (nas.json, the switch, its address and allow-list), the NAS tile, and the
// small commands beside it (receive-folder picker, file-share tile).
#include <filesystem>
#include <system_error>

#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/nas_config.h"
#include "ui/owner_draw_button.h"
#include "ui/text_helpers.h"
#include "engine/firewall/firewall_rules.h"
#include "engine/json/json_value.h"
#include "platform/known_folders.h"
#include "services/nas/nas_server.h"

using namespace mainwnd;

namespace {

// Decoding is explicit, so the Chinese literals come out the same whatever the locale's encoding
// is.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

const QString kNasCaption = QStringLiteral("NAS 服务");

QString SiteUrl(const QString& address, int port) {
  return QStringLiteral("http://%1:%2/").arg(address, QString::number(port));
}

}  // namespace

void CMainFrame::ConnectNasCommands() {
  for (auto& tile : m_tiles) {
    // The reference captured here is to the element of m_tiles, not to the loop variable, so it
    // stays valid after the loop. The command id is compared at click time, so a tile's id can be
    // assigned after this connection is made.
    QObject::connect(&tile, &QPushButton::clicked, this, [this, &tile] {
      if (CommandIdOf(&tile) == kIdNasTile) OnNasTile();
    });
  }
  QObject::connect(&m_browseButton, &QPushButton::clicked, this, [this] {
    if (CommandIdOf(&m_browseButton) == kIdBrowse) OnBrowseReceiveDir();
  });
}

// A file that cannot be loaded leaves the members as they were. The four fields are filled before
// the start, because SetNasRunning saves them again at its end.
void CMainFrame::LoadNasConfig() {
  NasSettings settings;
  if (!LoadNasSettings(NasConfigPath(), settings)) return;
  m_nasEnabled = settings.enabled;
  m_nasRoot = settings.root;
  m_nasTemplate = settings.templateLabel;
  m_nasName = settings.name;
  if (m_nasEnabled && !m_nasRoot.isEmpty()) SetNasRunning(true, m_nasRoot, m_nasTemplate, m_nasName);
}

void CMainFrame::SaveNasConfig() {
  SaveNasSettings(NasConfigPath(), NasSettings{m_nasEnabled, m_nasRoot, m_nasTemplate, m_nasName}, kNasSitePort);
}

// Switching off ignores the three text arguments, so the folder, template and name survive for a
// later start. Callers may pass the members themselves, which makes the assignments below harmless
// self-assignments. Each path, a failed start included, ends in the save and the refresh at the
// bottom.
void CMainFrame::SetNasRunning(bool on, const QString& root, const QString& templateLabel, const QString& name) {
  m_nasEnabled = on;
  if (on) {
    m_nasRoot = root;
    m_nasTemplate = templateLabel;
    m_nasName = name;
    // While the server is stopped this call returns at once; it has an effect when SetNasRunning
    // is called for a server that already runs.
    UpdateNasAllowedIps();
    qm::NasConfig config;
    config.root = CStringToUtf8String(m_nasRoot);
    config.templateLabel = CStringToUtf8String(m_nasTemplate);
    config.name = CStringToUtf8String(m_nasName);
    config.port = static_cast<uint16_t>(m_options.nasPort);
    config.bindAddress = m_options.nasBindAddress;
    // A rule that does not go in leaves the start to the server itself.
    if (m_options.nasFirewallRule) qm::AllowTcpPort(m_options.nasPort);
    std::string error;
    if (qm::StartNas(config, error)) {
      // The allow-list is the server's: filled again now that it runs.
      UpdateNasAllowedIps();
      AppendLog(U("NAS 已启动：") + NasUrl(), false);
      AppendLog(U("目录 ") + root + U("\u3000端口 %1").arg(m_options.nasPort), false);
    } else {
      // The switch falls back before SaveNasConfig below, so a failed start is saved as off and
      // LoadNasConfig does not try it again at the next launch.
      m_nasEnabled = false;
      const QString text = Utf8ToCString(error.c_str());
      AppendLog(U("[错误] NAS 启动失败：") + text, false);
      m_prompter->MessageBox(this, U("NAS 没能启动：") + text, kNasCaption, SideBoxIcon::Error, SideBoxButtons::Ok);
    }
  } else if (qm::IsNasRunning()) {
    qm::StopNas();
    AppendLog(U("NAS 已停止"), false);
  }
  SaveNasConfig();
  // The cached status is emptied after its last use here: UpdateNasAllowedIps takes the addresses
  // from it and does nothing once it is empty.
  m_statusJson.clear();
  RefreshStatus();
}

QString CMainFrame::OwnNasAddress() const {
  QString address = LocalVirtualIp();
  if (address.isEmpty()) address = SelectedMemberIp();
  const int space = address.lastIndexOf(QLatin1Char(' '));
  if (space >= 0) address = address.mid(space + 1);
  return address.trimmed();
}

QString CMainFrame::NasUrl() {
  QString address = OwnNasAddress();
  // The loopback address keeps the link usable on this machine while no virtual IP is assigned and
  // no member is selected.
  if (address.isEmpty()) address = QStringLiteral("127.0.0.1");
  return SiteUrl(address, m_options.nasPort);
}

QString CMainFrame::NasRootDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path machine = platform::ProgramDataQuelmoraDir();
  fs::create_directory(machine, ec);
  // The folder itself is tested rather than the error code, so one that already existed counts as
  // success. Failing that, the state folder is used, created with its parents. The error_code
  // overloads keep a failed file operation from throwing.
  if (!fs::is_directory(machine, ec)) {
    machine = platform::StateQuelmoraDir();
    fs::create_directories(machine, ec);
  }
  const fs::path root = machine / "nas";
  fs::create_directory(root, ec);  // one level: an existing folder is fine
  return QString::fromStdString(root.string());
}

// Rebuilds the allow-list from the members of the networks in the cached status. Without a running
// server, a cached status or valid JSON, the list the server already has stays in force. Members
// without an address are skipped, and an address found in two networks is passed twice.
void CMainFrame::UpdateNasAllowedIps() {
  if (!qm::IsNasRunning() || m_statusJson.isEmpty()) return;
  qm::JsonValue doc;
  if (!qm::ParseJson(CStringToUtf8String(m_statusJson), doc)) return;
  std::vector<std::string> ips;
  const qm::JsonValue& networks = doc.Get("networks");
  for (size_t n = 0; n < networks.Size(); ++n) {
    const qm::JsonValue& members = networks.At(n).Get("members");
    for (size_t m = 0; m < members.Size(); ++m) {
      std::string ip = members.At(m).GetString("ip");
      if (!ip.empty()) ips.push_back(std::move(ip));
    }
  }
  qm::SetNasAllowedIps(ips);
}

void CMainFrame::OnNasTile() { OnOpenNas(); }

void CMainFrame::OpenOwnNas() {
  const QString url = NasUrl();
  m_shell->OpenUrl(url);
  AppendLog(U("已打开本机 NAS：") + url, false);
}

// Tries the selected member's NAS first, then this machine's own, and at last opens the creation
// window. Answering Yes to the question does not create anything directly: it falls through to the
// local steps, so an own NAS that already runs is simply opened.
void CMainFrame::OnOpenNas() {
  const QString peer = SelectedMemberIp().trimmed();
  if (!peer.isEmpty()) {
    const QString own = OwnNasAddress();
    // With no virtual IP, OwnNasAddress falls back to the selected member, so both addresses are
    // normally equal and the probe is skipped in favour of the local NAS.
    if (!own.isEmpty() && own != peer) {
      const QString url = SiteUrl(peer, m_options.nasPort);
      if (ProbePeerNas(peer, m_options.nasPort)) {
        m_shell->OpenUrl(url);
        AppendLog(U("已打开对方的 NAS：") + url, false);
        return;
      }
      const QString question = U("%1 这台计算机还没有创建 NAS。").arg(peer) + U("\r\n\r\n要在本机创建 NAS 吗？");
      if (m_prompter->MessageBox(this, question, kNasCaption, SideBoxIcon::Question, SideBoxButtons::YesNo) !=
          SideBoxResult::Yes)
        return;
    }
  }
  if (m_nasEnabled) {
    if (qm::IsNasRunning()) {
      OpenOwnNas();
      return;
    }
    // The NAS is switched on but not running, so one start with the stored values is tried. If
    // that fails, SetNasRunning has already shown the error and cleared the switch, and the
    // creation window follows with the same folder and name.
    if (!m_nasRoot.isEmpty()) {
      SetNasRunning(true, m_nasRoot, m_nasTemplate, m_nasName);
      if (qm::IsNasRunning()) {
        OpenOwnNas();
        return;
      }
    }
  }
  m_nasCreateWnd.Open(this, m_nasRoot.isEmpty() ? NasRootDir() : m_nasRoot,
                      m_nasName.isEmpty() ? QStringLiteral("Quelmora NAS") : m_nasName);
}

// Fills the edit and nothing more; the folder takes effect when OnSaveSettings reads the edit. A
// cancelled dialog or an empty result leaves the text alone.
void CMainFrame::OnBrowseReceiveDir() {
  QString folder;
  if (!m_prompter->ChooseFolder(this, U("选择文件接收目录"), folder)) return;
  if (!folder.isEmpty()) m_receiveDirEdit.setText(folder);
}
