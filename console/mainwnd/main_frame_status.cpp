// CMainFrame facet: the one-second status loop, the lists refreshed in place from the status document, and the
// reads of the cached document.
#include <QMetaObject>
#include <QTimerEvent>
#include <algorithm>
#include <map>

#include "console/mainwnd/main_frame.h"
#include "ui/text_helpers.h"
#include "engine/json/json_value.h"
#include "services/nas/nas_server.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }
QString Str(const qm::JsonValue& v, const char* key) { return Utf8ToCString(v.GetString(key)); }

// Empty text counts as a failure just like malformed JSON, so the readers below return an empty
// string before the first status has arrived.
bool ParseCached(const QString& text, qm::JsonValue& doc) {
  return !text.isEmpty() && qm::ParseJson(CStringToUtf8String(text), doc);
}

// The display name wins; the device name is used only when the display name is missing or empty.
// Both can be empty, and RefreshStatus then keeps the name it already had.
QString OwnName(const qm::JsonValue& doc) {
  QString name = Str(doc, "displayName");
  return name.isEmpty() ? Str(doc, "deviceName") : name;
}

// Columns 3 to 5 of a member row.
struct LinkCells {
  QString link, latency, traffic;
};

// An absent "connected" field falls back to "online", while an explicit false means reachable but
// without a link. For example, online=true, connected=false, rtt=20 gives 在线 and a dash for
// latency, because the round trip is shown only for a connected member. A missing rtt reads as -1
// and also gives the dash, whereas 0 is a valid value and prints "0 ms".
LinkCells LinkCellsOf(const qm::JsonValue& m) {
  const bool online = m.GetBool("online");
  const bool connected = m.Has("connected") ? m.GetBool("connected") : online;
  const int rtt = m.Get("rtt").AsInt(-1);
  LinkCells cells;
  if (!online)
    cells.link = U("离线");
  else if (!connected)
    cells.link = U("在线");
  else
    cells.link = m.GetBool("relay") ? U("中继") : U("直连");
  cells.latency = connected && rtt >= 0 ? QString::asprintf("%d ms", rtt) : U("—");
  cells.traffic = U("↑") + FormatByteSize(m.Get("txBytes").AsInt64(0)) + U("  ↓") +
                  FormatByteSize(m.Get("rxBytes").AsInt64(0));
  return cells;
}

}  // namespace

// Each status tick refreshes the cached document first, so the tray tip set near the end shows the
// address from the same tick. The upgrade timer takes a separate path that ends the console.
void CMainFrame::OnTimer(int timerId) {
  if (timerId == kUpgradeCloseTimerId) {
    // The timer would repeat otherwise; killing it makes the close a one-time event.
    if (m_upgradeTimer) killTimer(m_upgradeTimer);
    m_upgradeTimer = 0;
    // Must be set before close(): OnClose hides the window to the tray unless it sees this flag or
    // finds no icon.
    m_quitting = true;
    RemoveTrayIcon();
    close();
    return;
  }
  if (timerId != kStatusTimerId) return;

  if (m_deskTestTicks > 0) {
    --m_deskTestTicks;
    if (m_deskTestTicks == 0) {
      SaveDeskSnapshot(m_deskTestBase);
      // Queued, so the close runs from the event loop after this handler has returned.
      QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
      return;
    }
  }

  RefreshStatus();
  ShowJoinHint();

  if (m_backend->IsServiceMode()) {
    if (m_backend->IsPipeLost()) {
      // The flag limits the log line to one per outage, although this branch runs on every tick
      // while the pipe is lost.
      if (!m_pipeLossReported) {
        m_pipeLossReported = true;
        AppendLog(U("[错误] 后台服务已停止，隧道中断。正在每 5 秒尝试重连；仍不通可右键托盘「重启后台服务」。"), false);
        update();
      }
      if (++m_helloRetryTicks >= kHelloRetryTicks) {
        // Reset whatever Reconnect answers, so a failed attempt waits another full
        // kHelloRetryTicks before the next one.
        m_helloRetryTicks = 0;
        // A fresh hello: clears the lost flag when it answers, sets it again when not.
        if (m_backend->Reconnect()) {
          m_pipeLossReported = false;
          AppendLog(U("后台服务已恢复，隧道重新接管"), false);
          update();
        }
      }
    } else {
      // Also reached when the pipe came back without the retry above; clearing both values lets
      // the next outage be reported and count from zero.
      m_pipeLossReported = false;
      m_helloRetryTicks = 0;
    }

    QString batch = m_backend->FetchLogs();
    if (!batch.isEmpty()) AppendServiceLogs(batch);
  }

  AutoReconnect();

  // A requested poll short-circuits the counter. Either way the count restarts, so the next
  // regular poll comes a full interval after this one.
  if (m_pollNow.exchange(false) || ++m_feedPollTicks >= kFeedPollTicks) {
    m_feedPollTicks = 0;
    m_pollNow = false;
    PollBroadcasts();
  }

  ++m_tickCount;
  // Equality with a counter that grows by one per tick starts this check once. With both arguments
  // false it downloads nothing and stays silent when no newer version exists.
  if (m_tickCount == kUpdateCheckTick) StartUpdateCheck(false, false);
  if (m_tickCount == kUpgradeReportTick && !m_upgradeReported) {
    m_upgradeReported = true;
    ReportLastUpgrade();
  }
  WatchTrayHost();
  UpdateTrayTip();
  PublishWorkerState();
}

// Works only when the status text differs from the cached one, so an unchanged status costs one
// string comparison and leaves selection and scrolling alone. The network list is refilled, the
// member list is patched row by row.
void CMainFrame::RefreshStatus() {
  if (!m_backend->HasBackend()) return;
  const QString text = m_backend->GetStatus();
  if (text == m_statusJson) return;
  m_statusJson = text;
  qm::JsonValue doc;
  if (!qm::ParseJson(CStringToUtf8String(text), doc)) return;
  m_deskMembers->UpdateFromStatus(doc);

  const QString ownName = OwnName(doc);
  if (!ownName.isEmpty() && ownName != m_deviceName) {
    m_deviceName = ownName;
    // A name being typed is not overwritten; only the stored name follows the status.
    if (!m_editingName) m_nameEdit.setText(m_deviceName);
  }

  // Network list: refilled, keeping the selected index while it exists.
  const qm::JsonValue& networks = doc.Get("networks");
  const int count = static_cast<int>(networks.Size());
  const int previous = m_networkList.GetCurSel();
  m_networkList.SetRedraw(false);
  m_networkList.ResetContent();
  const QString deviceName = ownName.isEmpty() ? m_deviceName : ownName;
  for (int i = 0; i < count; ++i) {
    const qm::JsonValue& n = networks.At(i);
    m_networkList.AddString(Str(n, "name") + kNetworkFieldSeparator + Str(n, "status") + kNetworkFieldSeparator +
                            Str(n, "ip") + kNetworkFieldSeparator + deviceName);
  }
  // The selection is kept by position, not by network id. With previous=2 and only two networks
  // left, index 2 is out of range and row 0 is selected.
  if (previous >= 0 && previous < count)
    m_networkList.SetCurSel(previous);
  else if (count > 0)
    m_networkList.SetCurSel(0);
  m_networkList.SetRedraw(true);
  m_networkList.Invalidate(true);
  // Must precede the member section: LocalVirtualIp and the choice of the members array both use
  // this index.
  m_selectedNetwork = m_networkList.GetCurSel();
  ++m_counters.listRebuilds;

  // Member list: updated in place, rows keyed by node address.
  const QString selected = SelectedMemberAddress();
  m_memberList.setUpdatesEnabled(false);
  // Starts with every address in the list; each member found in the document is taken out, so what
  // remains at the end are the rows to delete.
  std::map<QString, int> rowsByAddress;
  for (int i = 0; i < m_memberList.GetItemCount(); ++i) rowsByAddress[m_memberList.GetItemText(i, 1)] = i;
  // Rebuilt from the selected network alone, so addresses of departed members or of another
  // network do not linger.
  m_platformByIp.clear();
  m_addressByIp.clear();
  bool changed = false;
  // Compares before writing, so that `changed` stays false and the viewport is not repainted when
  // a new document brings the same cells.
  auto write = [&](int row, int column, const QString& value) {
    if (m_memberList.GetItemText(row, column) == value) return;
    m_memberList.SetItemText(row, column, value);
    changed = true;
  };

  const bool nasRunning = qm::IsNasRunning();
  QString nasOwnIp;
  if (nasRunning) {
    nasOwnIp = LocalVirtualIp();
    if (nasOwnIp.isEmpty()) nasOwnIp = SelectedMemberIp();
    nasOwnIp = nasOwnIp.mid(nasOwnIp.lastIndexOf(QChar(' ')) + 1).trimmed();
  }

  // With no valid network the loop is skipped, nothing is taken out of rowsByAddress, and the rows
  // recorded there are deleted below.
  if (m_selectedNetwork >= 0 && m_selectedNetwork < count) {
    const qm::JsonValue& members = networks.At(m_selectedNetwork).Get("members");
    for (size_t k = 0; k < members.Size(); ++k) {
      const qm::JsonValue& m = members.At(k);
      QString name = Str(m, "name");
      if (name.isEmpty()) name = U("未命名设备");
      const QString address = Str(m, "address");
      const QString ip = Str(m, "ip");
      const QString platform = Str(m, "platform");

      int row;
      auto found = rowsByAddress.find(address);
      if (found != rowsByAddress.end()) {
        row = found->second;
        rowsByAddress.erase(found);
      } else {
        // Appended at the end so the row numbers already held in rowsByAddress stay correct;
        // inserting in the middle would shift them.
        row = m_memberList.InsertItem(m_memberList.GetItemCount(), name);
        changed = true;
      }
      // The row of this node carries the NAS mark while the NAS runs; the cell is written once, with its final text.
      const bool nasMark = nasRunning && !ip.isEmpty() && !nasOwnIp.isEmpty() && nasOwnIp == ip;
      write(row, 0, nasMark ? name + U(" · NAS") : name);
      write(row, 1, address);
      write(row, 2, ip);
      if (!ip.isEmpty()) {
        m_platformByIp[ip] = platform;
        m_addressByIp[ip] = address;
      }
      const int image = AvatarIndex(address, platform, false);
      // A negative index means no picture to set, and the row keeps the one it has.
      if (image >= 0 && m_memberList.GetItemImage(row) != image) {
        m_memberList.SetItemImage(row, image);
        changed = true;
      }
      const LinkCells cells = LinkCellsOf(m);
      write(row, 3, cells.link);
      write(row, 4, cells.latency);
      write(row, 5, cells.traffic);
      if (!selected.isEmpty() && selected == address && m_memberList.GetSelectedItem() != row)
        m_memberList.SetSelectedItem(row);
    }
  }

  // Members that left, highest row first so the lower indexes stay valid.
  std::vector<int> gone;
  for (const auto& entry : rowsByAddress) gone.push_back(entry.second);
  // Sorting through reverse iterators gives descending order. For rows 1 and 3, row 3 goes first
  // and row 1 keeps its number; the other way round, the old row 3 would have become row 2.
  std::sort(gone.rbegin(), gone.rend());
  for (int row : gone) {
    m_memberList.DeleteItem(row);
    changed = true;
  }
  m_memberList.setUpdatesEnabled(true);
  if (changed) {
    m_memberList.viewport()->update();
    ++m_counters.memberListChanges;
  }
  if (nasRunning) UpdateNasAllowedIps();
  ++m_counters.invalidations;
  update();
}

// Strict about the selection: without a valid selected network the result is empty, unlike
// LocalVirtualIp, which falls back to the first network.
QString CMainFrame::CurrentNetworkId() const {
  qm::JsonValue doc;
  if (!ParseCached(m_statusJson, doc)) return QString();
  const qm::JsonValue& networks = doc.Get("networks");
  if (m_selectedNetwork < 0 || m_selectedNetwork >= static_cast<int>(networks.Size())) return QString();
  return Str(networks.At(m_selectedNetwork), "id");
}

QString CMainFrame::LocalVirtualIp() const {
  qm::JsonValue doc;
  if (!ParseCached(m_statusJson, doc)) return QString();
  const qm::JsonValue& networks = doc.Get("networks");
  const int count = static_cast<int>(networks.Size());
  if (count == 0) return QString();
  // Without a valid selection the first network stands in, so the tray can show an address while
  // nothing is selected.
  const int i = m_selectedNetwork >= 0 && m_selectedNetwork < count ? m_selectedNetwork : 0;
  return Str(networks.At(i), "ip");
}

// Reads column 1, the key by which RefreshStatus matches rows, so it identifies a member even
// after rows have moved.
QString CMainFrame::SelectedMemberAddress() const {
  const int row = m_memberList.GetSelectedItem();
  return row < 0 ? QString() : m_memberList.GetItemText(row, 1);
}

QString CMainFrame::SelectedMemberIp() const {
  const int row = m_memberList.GetSelectedItem();
  return row < 0 ? QString() : m_memberList.GetItemText(row, 2);
}

// Returns the cell as displayed: for this node's row while the NAS runs, that includes the " ·
// NAS" suffix, so it is not suited as a key.
QString CMainFrame::SelectedMemberName() const {
  const int row = m_memberList.GetSelectedItem();
  return row < 0 ? QString() : m_memberList.GetItemText(row, 0);
}
