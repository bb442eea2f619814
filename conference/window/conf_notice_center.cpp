// The main window's conference notices and commands.
#include "conference/window/conf_notice_center.h"

#include "conference/window/conf_main_frame.h"
#include "conference/window/conf_prompter.h"

namespace {
// Turns conference lines of the network feed into balloons, run-log lines and remembered start
// notices, and runs the two commands that open a conference window. HandleConferenceTag fills
// m_notices, and OnJoinConference takes the host's address from there, so a conference can be
// joined only after its start line was taken in. Both commands replace m_confWnd only once the new
// window has started, and broadcast after that. OnConfWndClosed frees the window when its close
// message arrives.
const QString kNoNetwork = QStringLiteral("请先加入一个网络。内部会议只对同一网络里的成员可见。");
}

ConfNoticeCenter::ConfNoticeCenter(ConfNoticeHub* hub, ConfWndOptions windowOptions)
    : m_hub(hub), m_windowOptions(std::move(windowOptions)) {
  // The result lies between 1000 and 9999, which gives the four characters OnJoinConference asks
  // for: tick 123456 leaves 6456 and becomes 7456.
  m_makeCode = [this] { return QString::number(static_cast<uint32_t>(m_hub->TickMs()) % 9000u + 1000u); };
}

ConfNoticeCenter::~ConfNoticeCenter() { delete m_confWnd; }

QString ConfNoticeCenter::OwnName() const {
  QString name = m_hub->DeviceName();
  return name.isEmpty() ? m_hub->SelectedMemberName() : name;
}

QString ConfNoticeCenter::OwnIp() const {
  QString ip = m_hub->LocalVirtualIp();
  return ip.isEmpty() ? m_hub->SelectedMemberIp() : ip;
}

void ConfNoticeCenter::HandleConferenceTag(const QString& from, const QString& body) {
  if (from == m_hub->OwnNodeAddress()) return;
  // Names shown come from the member list, never from the line.
  QString senderName = m_hub->MemberNameForAddress(from);
  if (body.startsWith(kConfTag)) {
    if (body.size() <= 8 || body.count(QLatin1Char('|')) < 4) return;
    const QString action = SplitTagField(body, 1);
    const QString code = SplitTagField(body, 2);
    const QString shown = senderName.isEmpty() ? SplitTagField(body, 3) : senderName;
    const bool inIt = WindowActive() && m_confWnd->Code() == code;
    if (action == QLatin1String("start")) {
      // The host is reached at the sender's own member address; a sender that is no member is not taken.
      const QString ip = m_hub->MemberIpForAddress(from);
      // Offer runs before the inIt test, so the notice is recorded even while that conference is
      // open here. A repeat of the same code and sender returns false and shows no second balloon.
      if (!m_notices.Offer(body, from, ip, m_hub->TickMs(), senderName)) return;
      if (inIt) return;
      // The two-argument arg fills both places in one pass, so a name that contains "%2" is shown
      // as it stands.
      m_hub->ShowBalloon(QStringLiteral("局域网会议 %1").arg(code),
                         QStringLiteral("%1 发起了一场内部会议。在左侧「内部会议」填 %2，点「加入会议」即可。")
                             .arg(shown, code));
      m_hub->AppendLog(QStringLiteral("【会议】收到 ") + shown + QStringLiteral(" 的会议通知（会议号 ") + code +
                       QStringLiteral("）"));
    } else if (action == QLatin1String("stop")) {
      // Only the node that started the conference can stop it.
      if (!m_notices.Remove(code, from)) return;
      if (inIt) return;
      m_hub->ShowBalloon(QStringLiteral("局域网会议 %1").arg(code), shown + QStringLiteral(" 结束了会议。"));
    }
  } else if (body.startsWith(kConfChatTag)) {
    if (body.size() <= 5 || body.count(QLatin1Char('|')) < 4) return;
    const QString code = SplitTagField(body, 2);
    const QString rest = body.mid(body.indexOf(QLatin1Char('|'), body.indexOf(QLatin1Char('|'), 5) + 1) + 1);
    const int bar = rest.indexOf(QLatin1Char('|'));
    if (bar < 0) return;
    const QString text = rest.mid(bar + 1);
    if (WindowActive() && m_confWnd->Code() == code) return;
    const QString shown = senderName.isEmpty() ? QStringLiteral("会议成员") : senderName;
    m_hub->ShowBalloon(QStringLiteral("局域网会议 %1").arg(code), shown + QStringLiteral("：") + text);
  }
}

void ConfNoticeCenter::OnStartConference() {
  ConfPrompter* prompter = m_hub->Prompter();
  const QString caption = QStringLiteral("发起会议");
  if (!m_hub->NetworkReady()) {
    if (prompter) prompter->Message(nullptr, caption, kNoNetwork, ConfPrompter::kInformation);
    return;
  }
  if (WindowActive()) {
    m_confWnd->BringToFront();
    if (prompter)
      prompter->Message(nullptr, caption,
                        QStringLiteral("你已经在会议 ") + m_confWnd->Code() + QStringLiteral(" 里，先结束它再开新的。"),
                        ConfPrompter::kInformation);
    return;
  }
  const QString code = m_makeCode();
  const QString name = OwnName();
  auto* w = new CConfWnd(prompter, m_windowOptions);
  // A window that failed to start may already have posted its close message. OnConfWndClosed
  // compares that pointer with m_confWnd before using it, so the window can be freed here.
  if (!w->StartAsHost(m_hub->Frame(), code, name)) {
    delete w;
    return;
  }
  delete m_confWnd;  // an earlier window that ended and has not reported yet
  m_confWnd = w;
  // Sent once the host is running, so that a member who acts on the line finds a conference to
  // join.
  m_hub->Broadcast(QStringLiteral("#QMCONF|start|%1|%2|%3").arg(code, name, OwnIp()));
  m_hub->AppendLog(QStringLiteral("内部会议 ") + code + QStringLiteral(" 已开始（发起人 ") + name + QStringLiteral("）"));
}

void ConfNoticeCenter::OnJoinConference() {
  ConfPrompter* prompter = m_hub->Prompter();
  const QString caption = QStringLiteral("加入会议");
  auto inform = [&](const QString& text) {
    if (prompter) prompter->Message(nullptr, caption, text, ConfPrompter::kInformation);
  };
  if (!m_hub->NetworkReady()) return inform(kNoNetwork);
  if (WindowActive()) {
    m_confWnd->BringToFront();
    return inform(QStringLiteral("你已经在会议 ") + m_confWnd->Code() + QStringLiteral(" 里。"));
  }
  const QString code = m_hub->ConfCodeText().trimmed();
  if (code.size() != 4) {
    inform(QStringLiteral("先在「加入会议」那一栏填 4 位会议号，再点按钮。"));
    m_hub->FocusConfCodeEdit();
    return;
  }
  const ConfStartNotice* notice = m_notices.Find(code);
  // A notice exactly 6 hours old still counts: one received at 1000000 is accepted at 22600000 and
  // refused one millisecond later.
  if (!notice || m_hub->TickMs() - notice->receivedAt > kConfNoticeMaxAgeMs) {
    return inform(QStringLiteral("没收到这个会议号的开会通知。\n\n确认发起人已经点过「发起会议」，并且你们在同一个网络里"
                                 "（网内广播要拉得到）。"));
  }
  // Find returns a pointer into the book's vector. JoinAsMember can show an error box, and a
  // notice added or removed while that is open would leave the pointer dangling, so the code works
  // on a copy.
  const ConfStartNotice entry = *notice;
  const QString name = OwnName();
  auto* w = new CConfWnd(prompter, m_windowOptions);
  if (!w->JoinAsMember(m_hub->Frame(), code, entry.hostIp, entry.hostName, name, entry.senderNode)) {
    delete w;
    return;
  }
  delete m_confWnd;
  m_confWnd = w;
  m_hub->Broadcast(QStringLiteral("#QMCONF|join|%1|%2|%3").arg(code, name, OwnIp()));
  m_hub->AppendLog(QStringLiteral("已加入内部会议 ") + code + QStringLiteral("（发起人 ") + entry.hostName +
                   QStringLiteral("）"));
}

void ConfNoticeCenter::OnConfWndClosed(CConfWnd* window) {
  // Only the current window, and only once it is really gone: a report of a window freed earlier may carry the
  // address the current one was given since.
  if (!window || window != m_confWnd || !m_confWnd->IsDestroyed()) return;
  m_confWnd = nullptr;
  delete window;
}
