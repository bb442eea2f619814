// CMainFrame facet: the current network's broadcast feed as chat rows, its conference lines handed on, the
// new-message balloon, and posting a message.
#include "console/mainwnd/main_frame.h"
#include "ui/owner_draw_button.h"
#include "ui/text_helpers.h"
#include "engine/json/json_value.h"
#include "platform/clock.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

const QString kFeedCaption = QStringLiteral("网内会话");

// A value that is not a JSON string reads as empty text.
QString Text(const qm::JsonValue& item, const char* key) {
  const qm::JsonValue& v = item.Get(key);
  return v.kind == qm::JsonKind::String ? QString::fromUtf8(v.text.data(), static_cast<qsizetype>(v.text.size()))
                                         : QString();
}

int64_t Id(const qm::JsonValue& v) {
  if (v.kind != qm::JsonKind::Number) return 0;
  // Truncated as the controller's numbers are taken; out of range reads as no position.
  if (!(v.number > -9.2e18 && v.number < 9.2e18)) return 0;
  return static_cast<int64_t>(v.number);
}

bool IsTaggedLine(const QString& body) {
  return body.startsWith(QLatin1String("#QMCONF|")) || body.startsWith(QLatin1String("#QMM|"));
}

QString NowTimeOfDay() {
  const platform::LocalTime t = platform::NowLocal();
  return QString::asprintf("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

}  // namespace

// A clock supplied in the options replaces the monotonic one, whose nanoseconds are divided down
// to milliseconds.
uint64_t CMainFrame::FeedTickMs() const {
  return m_options.tickMs ? m_options.tickMs() : platform::MonotonicNs() / 1000000;
}

void CMainFrame::ConnectFeedCommands() {
  QObject::connect(&m_sendButton, &QPushButton::clicked, this, [this] {
    // The id is read at the click, so the button sends only while it carries kIdSend.
    if (CommandIdOf(&m_sendButton) == kIdSend) OnSendBroadcast();
  });
}

// Asks for what follows m_feedLastId, splits conference lines from chat rows and then moves the
// position on.
void CMainFrame::PollBroadcasts() {
  const QString networkId = CurrentNetworkId();
  if (networkId.isEmpty() || !m_backend->HasBackend()) return;
  bool firstPoll = false;
  // Another network starts again from position 0. Its first batch is history, so firstPoll keeps
  // those rows from raising balloons.
  if (networkId != m_feedNetworkId) {
    m_feedNetworkId = networkId;
    m_feedLastId = 0;
    m_feedMessages.clear();
    firstPoll = true;
  }
  const QString text = m_backend->GetBroadcastFeed(networkId, m_feedLastId);
  qm::JsonValue doc;
  if (!qm::ParseJson(CStringToUtf8String(text), doc) || !doc.IsObject() || !doc.Has("items")) {
    // One warning per run of failures; the next good answer clears the flag.
    if (!m_feedWarned) {
      m_feedWarned = true;
      AppendLog(U("[警告] 网内广播拉取失败（") + networkId + U("）：") + text.left(160), false);
    }
    // The previous network's rows are gone: the list shows none rather than another network's.
    if (firstPoll) LayoutChatList();
    return;
  }
  m_feedWarned = false;
  int shown = 0;
  // The position from before the batch stays fixed during the loop. With 40, ids 39 and 40 are
  // skipped and 41 is taken.
  const int64_t position = m_feedLastId;
  const qm::JsonValue& items = doc.Get("items");
  for (size_t i = 0; i < items.Size(); ++i) {
    const qm::JsonValue& item = items.At(i);
    const int64_t id = Id(item.Get("id"));
    if (id <= 0 || id <= position) continue;
    const QString from = Text(item, "from");
    const QString body = Text(item, "body");
    QString name = Text(item, "name");
    if (IsTaggedLine(body)) {
      m_conference.Center().HandleConferenceTag(from, body);
      // The center may have changed its window while handling the tag, so the pointer is fetched
      // again before use. The center gets this device's own tags too, but the window does not.
      m_confWnd = m_conference.Center().Window();
      if (m_conference.Center().WindowActive() && from != m_nodeAddress)
        m_confWnd->HandleFeedTag(body, from, name);
      continue;
    }
    SessionMessage row;
    const QString ts = Text(item, "ts");
    // From YYYY-MM-DDTHH:MM:SS, 19 characters, this takes HH:MM:SS. A shorter text falls back to
    // the local time.
    row.time = ts.size() >= 19 ? ts.mid(11, 8) : NowTimeOfDay();
    if (name.isEmpty()) name = from;
    if (name.isEmpty()) name = U("未知设备");
    row.sender = name;
    row.body = body;
    row.mine = from == m_nodeAddress;
    m_feedMessages.push_back(row);
    // The 301st row drops the oldest 100 and leaves 201.
    if (m_feedMessages.size() > kFeedMaxRows)
      m_feedMessages.erase(m_feedMessages.begin(), m_feedMessages.begin() + kFeedTrimRows);
    if (!firstPoll) NotifyNewMessage(row);
    AppendLog(U("【广播】") + name + U("：") + body, false);
    ++shown;
  }
  const int64_t lastId = Id(doc.Get("lastId"));
  // Moves forward only; a missing or unusable lastId reads as 0 and changes nothing.
  if (lastId > m_feedLastId) m_feedLastId = lastId;
  // A new network's first poll lays the list out even without rows, so an empty feed empties it.
  if (shown > 0 || firstPoll) LayoutChatList();
}

void CMainFrame::NotifyNewMessage(const SessionMessage& message) {
  if (message.mine) return;
  if (isVisible() && !isMinimized()) return;
  const uint64_t now = FeedTickMs();
  // Zero means no balloon so far. After one at 10000 ms, a message at 12999 is passed over and one
  // at 13000 is shown. Messages passed over are not queued and do not lengthen the gap.
  if (m_lastMessageBalloon != 0 && now - m_lastMessageBalloon < kMessageBalloonGapMs) return;
  m_lastMessageBalloon = now;
  QString text = message.sender + U("：") + message.body;
  // A text of 91 units becomes 88 plus the ellipsis, 89 in all.
  if (text.size() > kBalloonTextMax) text = text.left(kBalloonTextMax - 2) + QChar(0x2026);
  ShowBalloon(kFeedCaption, text);
}

void CMainFrame::OnSendBroadcast() {
  const QString networkId = CurrentNetworkId();
  if (networkId.isEmpty() || !m_backend->HasBackend()) {
    m_prompter->MessageBox(this, U("请先加入一个网络。"), kFeedCaption, SideBoxIcon::Information, SideBoxButtons::Ok);
    return;
  }
  const QString text = m_broadcastEdit.text().trimmed();
  if (text.isEmpty()) return;
  // Counted after trimming: 500 units pass, while 501 are refused with the text left in the edit.
  if (text.size() > kBroadcastMaxChars) {
    m_prompter->MessageBox(this, U("一条广播最多 500 字。"), kFeedCaption, SideBoxIcon::Warning, SideBoxButtons::Ok);
    return;
  }
  m_broadcastEdit.clear();
  AppendLog(U("正在发送广播…"), false);
  // The worker gets copies of the id and text and reaches the window only by posting to its
  // handle.
  StartWorker([networkId, text](std::shared_ptr<ServiceBackend> backend, WindowHandle window) {
    const int rc = backend->Broadcast(networkId, text);
    auto line = std::make_unique<QString>(rc != 0 ? U("广播发送失败：") + backend->LastError() : U("广播已发出"));
    // The poll flag is the window's: it is set on the window's thread when this post arrives.
    if (PostAppMessage(window, WM_APP_LOG_LINE, rc != 0 ? 3 : 1, std::move(line)) && rc == 0)
      PostAppMessage(window, WM_APP_FEED_POLL, 0);
  });
}
