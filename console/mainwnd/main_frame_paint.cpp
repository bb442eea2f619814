// CMainFrame facet: painting — the header band, the column headings and separators, the local card and the fixed
// texts, boxes and frames of the four pages, all from the palette roles.
#include <QPaintEvent>
#include <QPainter>
#include <QUrl>

#include "backend/controller_setting.h"
#include "console/mainwnd/main_frame.h"
#include "ui/drawing.h"
#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"
#include "console/update/update_worker.h"
#include "engine/json/json_value.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// By the DrawText rules vertical centring works on single lines alone, so the two flags belong
// together. DT_NOPREFIX makes an ampersand in a name appear as typed instead of underlining the
// next letter.
constexpr uint32_t kLeft = DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
// The ellipsis variants are for text whose length is not known beforehand or whose box may be too
// narrow.
constexpr uint32_t kLeftEllipsis = kLeft | DT_END_ELLIPSIS;
constexpr uint32_t kRight = DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
constexpr uint32_t kRightEllipsis = kRight | DT_END_ELLIPSIS;

// Shorthand for fixed UTF-8 literals; values that are already QString go to DrawTextWithFont
// directly.
void Text(QPainter& dc, const char* text, const Rect& r, COLORREF colour, const QFont& font, uint32_t format) {
  DrawTextWithFont(dc, U(text), r, colour, font, format);
}

// A six-character code reads as two groups of three.
QString GroupedCode(const QString& code) {
  // A dash stands for a code that is not there, so the page does not show an empty box.
  if (code.isEmpty()) return U("—");
  // "123456" becomes "123 456"; a code of another length is shown unchanged.
  if (code.size() == 6) return code.left(3) + ' ' + code.right(3);
  return code;
}

// One row of the right panel at y, 22 high; y moves on by 26.
struct RowPainter {
  // The painter is held by reference, so a RowPainter must not outlive the paint pass that made
  // it.
  QPainter& dc;
  int left;
  int right;
  // The running position is shared with the caller: DrawNetworkInfo reads it after a group of rows
  // and sets it again to continue below a heading. Three rows begun at 100 are drawn at 100, 126
  // and 152 and leave y at 178.
  int y;

  // The label column is 80 wide and the value starts at 84, which leaves a gap of 4. A long value
  // ends in an ellipsis at the panel's right edge.
  void InfoRow(const char* label, const QString& value, COLORREF colour) {
    Text(dc, label, Rect(left, y, left + 80, y + 22), ThemeMutedText(), UiFontSmall(), kLeft);
    DrawTextWithFont(dc, value, Rect(left + 84, y, right, y + 22), colour, UiFontBody(), kLeftEllipsis);
    y += 26;
  }
  // The verdict is right-aligned in the space after a label column of 200, so the panel must be
  // wider than that.
  void PermissionRow(const char* label, bool allowed) {
    Text(dc, label, Rect(left, y, left + 200, y + 22), ThemeMutedText(), UiFontBody(), kLeft);
    Text(dc, allowed ? "允许" : "禁止", Rect(left + 200, y, right, y + 22),
         allowed ? ThemeSuccess() : ThemeMutedText(), UiFontBody(), kRight);
    y += 26;
  }
  // A tighter form of InfoRow for the About page: the value starts at 72 and is set in the small
  // font.
  void AboutRow(const char* label, const QString& value, COLORREF colour) {
    Text(dc, label, Rect(left, y, left + 68, y + 22), ThemeMutedText(), UiFontSmall(), kLeft);
    DrawTextWithFont(dc, value, Rect(left + 72, y, right, y + 22), colour, UiFontSmall(), kLeftEllipsis);
    y += 26;
  }
};

QString Str(const qm::JsonValue& v, const char* key) { return QString::fromStdString(v.GetString(key)); }

}  // namespace

void CMainFrame::paintEvent(QPaintEvent*) {
  // A window without area has nothing to paint, and no painter is opened for it.
  if (width() <= 0 || height() <= 0) return;
  // The widget's own back buffer takes the place of a memory context: one full redraw, one copy to the screen.
  QPainter dc(this);
  DrawAll(dc);
}

// Order matters, since later fills cover earlier ones: the background of the whole window, then
// the header, the parts common to the pages, and last the page itself. Child controls draw
// themselves on top.
void CMainFrame::DrawAll(QPainter& dc) {
  FillSolidRect(dc, Rect(0, 0, width(), height()), ThemeWindowBg());
  DrawHeader(dc);
  DrawNavigation(dc);
  switch (m_page) {
    case kPageDesktop: DrawDesktopPage(dc); break;
    case kPageNetwork: DrawNetworkInfo(dc); break;
    case kPageSettings: DrawSettingsPage(dc); break;
    case kPageAbout: DrawAboutPage(dc); break;
    // An unknown page number still gets the header and the common parts, with the right panel left
    // blank.
    default: break;
  }
}

void CMainFrame::DrawHeader(QPainter& dc) {
  const int W = width(), hh = m_headerHeight;
  FillSolidRect(dc, Rect(0, 0, W, hh), ThemePanelBg());
  // The border is the last pixel row of the header and goes on after the panel fill, which would
  // otherwise cover it.
  FillSolidRect(dc, Rect(0, hh - 1, W, hh), ThemeBorder());
  const HeaderLayout band = ComputeHeaderLayout(hh);
  Text(dc, "Quelmora", band.title, ThemeText(), UiFontTitle(), kLeft);
  Text(dc, "广域网 P2P 组网控制台", band.tagline, ThemeMutedText(), UiFontSmall(), kLeftEllipsis);
  FillSolidRect(dc, band.divider, ThemeBorder());

  const bool service = m_backend->IsServiceMode();
  // A lost pipe counts as down in service mode alone; with the local engine m_backendReady decides
  // by itself. Dot and text use the same conditions and have to be changed together.
  const bool down = !m_backendReady || (service && m_backend->IsPipeLost());
  const COLORREF dot = down ? ThemeDanger() : ThemeSuccess();
  GdiEllipse(dc, band.statusDot, dot, dot);
  // The tests run from the most serious state down. A backend that is not ready wins over a lost
  // pipe, and the last text is left for a ready local engine.
  const char* status = !m_backendReady                ? "引擎未启动"
                       : service && m_backend->IsPipeLost() ? "后台服务已停止 · 隧道中断"
                       : service                            ? "后台服务运行中"
                                                            : "本机引擎运行中（关窗即断网）";
  Text(dc, status, band.status, ThemeText(), UiFontBody(), kLeft);
}

// Paints what the pages share: column separators, headings, the title of the current page and the
// card of this computer.
void CMainFrame::DrawNavigation(QPainter& dc) {
  const MainLayout L = FitMainLayout(width(), height());
  const int hh = m_headerHeight, H = height();
  // Each separator is one pixel wide and stands 8 pixels left of the column heading. It runs from
  // 12 pixels below the header to 20 above the bottom edge.
  for (int x : {L.headMembers.left - 8, L.headPage.left - 8})
    FillSolidRect(dc, Rect(x, hh + 12, x + 1, H - 20), ThemeBorder());

  Text(dc, "网络分组", L.headNetworks, ThemeText(), UiFontHeading(), kLeft);
  // The heading gives way while the embedded viewer is shown in the members' region.
  if (!m_deskViewShown) Text(dc, "局域网计算机", L.headMembers, ThemeText(), UiFontHeading(), kLeft);
  Text(dc, "运行日志", L.headLog, ThemeText(), UiFontHeading(), kLeft);
  FillSolidRect(dc, Rect(L.memberList.left, L.memberList.bottom + 4, L.memberList.right, L.memberList.bottom + 5),
                ThemeBorderStrong());
  // Indexed by m_page, so the order must follow the page numbers.
  static const char* const kPageTitles[4] = {"远程操作", "网络信息", "设置", "关于"};
  // The range is checked because the number is used as an array index.
  if (m_page >= 0 && m_page < 4) Text(dc, kPageTitles[m_page], L.headPage, ThemeText(), UiFontHeading(), kLeft);

  const Rect& c = L.cardSelf;
  FillSolidRect(dc, c, ThemePanelBg());
  GdiFrameRect(dc, c, ThemeBorder());
  // The accent bar before the card's title is 3 pixels wide and 12 high; the title starts 5 pixels
  // to its right.
  FillSolidRect(dc, Rect(c.left + 12, c.top + 12, c.left + 15, c.top + 24), ThemeAccent());
  Text(dc, "本机", Rect(c.left + 20, c.top + 8, c.right - 12, c.top + 26), ThemeText(), UiFontBody(), kLeft);

  Text(dc, "计算机名", L.labelSelfName, ThemeMutedText(), UiFontSmall(), kLeftEllipsis);
  Text(dc, "虚拟 IP", L.labelSelfIp, ThemeMutedText(), UiFontSmall(), kLeftEllipsis);
  for (const Rect* box : {&L.boxSelfName, &L.boxSelfIp}) {
    FillSolidRect(dc, *box, ThemeCardBg());
    GdiFrameRect(dc, *box, ThemeBorder());
  }
  // Falls back from this computer's stored name to the name of the selected member and then to a
  // fixed text, so the box is not left empty.
  QString name = m_deviceName;
  if (name.isEmpty()) name = SelectedMemberName();
  if (name.isEmpty()) name = U("未命名");
  const Rect nameBox = L.boxSelfName;
  // The text is set in by 8 pixels on the left and 6 on the right, so it does not touch the frame
  // just drawn.
  DrawTextWithFont(dc, name, Rect(nameBox.left + 8, nameBox.top, nameBox.right - 6, nameBox.bottom), ThemeText(),
                   UiFontBody(), kLeftEllipsis);
  QString ip = LocalVirtualIp();
  if (ip.isEmpty()) ip = U("未分配 IP");
  const Rect ipBox = L.boxSelfIp;
  DrawTextWithFont(dc, ip, Rect(ipBox.left + 8, ipBox.top, ipBox.right - 6, ipBox.bottom), ThemeAccent(),
                   UiFontBody(), kLeftEllipsis);
}

// Paints the labels and frames around the edits and lists that LayoutControls places. The frames
// use the full rectangles of the layout, while the edits are placed slightly smaller inside them.
void CMainFrame::DrawDesktopPage(QPainter& dc) {
  const MainLayout L = FitMainLayout(width(), height());
  Text(dc, "加入会议", L.headConference, ThemeText(), UiFontBody(), kLeft);
  Text(dc, "输入 4 位会议号", L.hintConference, ThemeMutedText(), UiFontSmall(), kRightEllipsis);
  FillSolidRect(dc, L.editConferenceCode, ThemeCardBg());
  GdiFrameRect(dc, L.editConferenceCode, ThemeAccentDeep());

  Text(dc, "查看桌面授权码", L.labelDeskCode, ThemeText(), UiFontBody(), kLeft);
  // Pictures written to files never carry the code itself.
  const QString code = m_maskDeskCode && !m_deskCode.isEmpty() ? U("••• •••") : GroupedCode(m_deskCode);
  // While masking is on, an existing code appears as dots, but a missing one still shows its dash,
  // so the two states can be told apart.
  DrawTextWithFont(dc, code, L.boxDeskCode, ThemeAccent(), UiFontHeading(), kLeft);

  const Rect& head = L.headSession;
  Text(dc, "网内会话", head, ThemeText(), UiFontHeading(), kLeft);
  // Starting 84 pixels in keeps this note clear of the heading on the same line; the top is moved
  // by 2 because the font is smaller.
  Text(dc, "广播给全部成员", Rect(head.left + 84, head.top + 2, head.right, head.bottom), ThemeMutedText(),
       UiFontSmall(), kRightEllipsis);

  FillSolidRect(dc, L.sessionEdit, ThemeCardBg());
  GdiFrameRect(dc, L.sessionEdit, ThemeAccentDeep());
  GdiFrameRect(dc, L.sessionEdit.Deflated(1, 1), ThemeAccent());

  // The counterpart of the visibility rule in LayoutControls: with no messages the list widget is
  // hidden and this box with its two hint lines takes its place.
  if (m_feedMessages.empty()) {
    const Rect& box = L.sessionList;
    FillSolidRect(dc, box, ThemePanelBg());
    GdiFrameRect(dc, box, ThemeBorder());
    Text(dc, "暂无网内消息", Rect(box.left + 12, box.top + 8, box.right - 12, box.top + 28), ThemeMutedText(),
         UiFontBody(), kLeft);
    Text(dc, "输入后点「发送」广播给全体成员", Rect(box.left + 12, box.top + 30, box.right - 12, box.top + 50),
         ThemeMutedText(), UiFontSmall(), kLeftEllipsis);
  }
}

// Reads everything it shows about the network from the cached status, parsed anew on each repaint.
// The remaining rows come from members and the backend.
void CMainFrame::DrawNetworkInfo(QPainter& dc) {
  const MainLayout L = FitMainLayout(width(), height());
  const int left = L.headPage.left, right = L.headPage.right;
  qm::JsonValue doc;
  // An empty or unreadable status leaves the panel blank below the buttons. That differs from a
  // readable status without networks, which gets the hint below.
  if (m_statusJson.isEmpty() || !qm::ParseJson(m_statusJson.toStdString(), doc)) return;
  const qm::JsonValue& networks = doc.Get("networks");
  if (!networks.IsArray() || networks.Size() == 0) {
    const int b = L.btnPing.bottom;
    Text(dc, "还没有加入任何网络", Rect(left, b + 18, right, b + 40), ThemeMutedText(), UiFontBody(), kLeft);
    Text(dc, "右键托盘图标 →「加入网络」", Rect(left, b + 40, right, b + 60), ThemeMutedText(), UiFontSmall(),
         kLeft);
    return;
  }
  // A selection that no longer fits falls back to the first network: with two networks, both -1
  // and 3 give index 0. The check above guarantees that index 0 exists.
  const size_t index =
      m_selectedNetwork >= 0 && static_cast<size_t>(m_selectedNetwork) < networks.Size() ? m_selectedNetwork : 0;
  const qm::JsonValue& n = networks.At(index);

  // The rows start 16 pixels below the ping button, since this page has real buttons at the top of
  // the panel.
  RowPainter rows{dc, left, right, L.btnPing.bottom + 16};
  rows.InfoRow("网络名称", Str(n, "name"), ThemeText());
  rows.InfoRow("本机名称", m_deviceName.isEmpty() ? U("未设置") : m_deviceName, ThemeText());
  rows.InfoRow("网络 ID", Str(n, "id"), ThemeMutedText());
  rows.InfoRow("虚拟 IP", Str(n, "ip"), ThemeAccent());
  rows.InfoRow("网段", Str(n, "subnet"), ThemeMutedText());
  rows.InfoRow("节点地址", m_nodeAddress, ThemeMutedText());
  rows.InfoRow("状态", StatusLabel(Str(n, "status")), ThemeText());
  const qm::JsonValue& tun = n.Get("tun");
  // Just a JSON true counts as taken over; a missing field, a number or the text "true" reads as
  // not enabled.
  const bool tunOn = tun.kind == qm::JsonKind::Bool && tun.boolean;
  rows.InfoRow("网卡", tunOn ? U("已接管") : U("未启用"), tunOn ? ThemeSuccess() : ThemeWarning());
  rows.InfoRow("后端", m_backend->IsServiceMode() ? U("后台服务") : U("本机引擎"), ThemeMutedText());

  // With b as the bottom of the ping button, nine rows from b+16 end at b+250. The line falls at
  // b+258, the heading at b+272, the permission rows begin at b+298 and the traffic line lands at
  // b+386. Adding a row above moves everything below it by 26.
  int y = rows.y + 8;
  FillSolidRect(dc, Rect(left, y, right, y + 1), ThemeBorder());
  y += 14;
  Text(dc, "权限策略", Rect(left, y, right, y + 22), ThemeText(), UiFontHeading(), kLeft);
  y += 26;
  // The position goes back into the same RowPainter, so the permission rows continue under the
  // heading.
  rows.y = y;
  // A permission that is missing or not a boolean is shown as denied.
  auto allowed = [&n](const char* key) {
    const qm::JsonValue& v = n.Get(key);
    return v.kind == qm::JsonKind::Bool && v.boolean;
  };
  rows.PermissionRow("访问局域网", allowed("allowLan"));
  rows.PermissionRow("作为互联网出口", allowed("allowInternet"));
  rows.PermissionRow("端到端加密", true);

  y = rows.y + 10;
  // JSON numbers are held as floating point and cut to whole bytes here. A missing or non-numeric
  // counter shows as 0 bytes instead of dropping the line.
  auto bytes = [&n](const char* key) {
    const qm::JsonValue& v = n.Get(key);
    return v.kind == qm::JsonKind::Number ? static_cast<int64_t>(v.number) : int64_t{0};
  };
  const QString traffic =
      U("发送 %1    接收 %2").arg(FormatByteSize(bytes("txBytes")), FormatByteSize(bytes("rxBytes")));
  DrawTextWithFont(dc, traffic, Rect(left, y, right, y + 22), ThemeMutedText(), UiFontSmall(), kLeftEllipsis);
}

// Paints labels, hints and the separator; the values themselves are in the edits and buttons
// placed over the page.
void CMainFrame::DrawSettingsPage(QPainter& dc) {
  const MainLayout L = FitMainLayout(width(), height());
  Text(dc, "计算机名称", L.labelName, ThemeText(), UiFontBody(), kLeft);
  Text(dc, "文件接收目录", L.labelReceiveDir, ThemeText(), UiFontBody(), kLeft);
  Text(dc, "桌面通道端口（默认 19973）", L.labelRdpPort, ThemeText(), UiFontBody(), kLeft);
  Text(dc, "开机自动启动", L.labelAutoStart, ThemeText(), UiFontBody(), kLeft);
  Text(dc, "界面风格", L.labelTheme, ThemeText(), UiFontBody(), kLeft);
  Text(dc, "局域网内其他计算机看到的名字", L.hintName, ThemeMutedText(), UiFontSmall(), kRightEllipsis);
  // The folder an empty setting falls back to on this machine, which is not always the machine folder.
  DrawTextWithFont(dc, U("留空用 ") + m_defaultReceiveDir, L.hintReceiveDir, ThemeMutedText(), UiFontSmall(),
                   kLeftEllipsis);
  // The accent frame marks an open edit. It is visible because the name edit is placed one pixel
  // inside this rectangle, and it appears or goes when OnRenameComputer and EndNameEdit call
  // update.
  if (m_editingName) GdiFrameRect(dc, L.editName, ThemeAccent());
  FillSolidRect(dc, L.lineSettings, ThemeBorder());
  if (!m_backend->IsServiceMode()) {
    // Right-aligned over the save button in the whole width of the panel: the button's width alone cuts the text.
    const Rect& b = L.btnApplySettings;
    Text(dc, "本机引擎模式下「保存设置」不生效", Rect(L.headPage.left, b.top - 22, L.headPage.right, b.top - 2),
         ThemeWarning(), UiFontSmall(), kRightEllipsis);
  }
}

void CMainFrame::DrawAboutPage(QPainter& dc) {
  const MainLayout L = FitMainLayout(width(), height());
  const int left = L.headPage.left, right = L.headPage.right;
  // The width of the name depends on the font in use, so it is measured and passed on to the title
  // layout instead of being a fixed number.
  const int measured = TextWidth(QStringLiteral("Quelmora"), m_titleFont);
  const AboutTitleLayout title = ComputeAboutTitle(L, m_headerHeight, measured);
  Text(dc, "Quelmora", title.name, ThemeText(), UiFontTitle(), kLeft);
  DrawTextWithFont(dc, QStringLiteral("Quelmora"), title.edition, ThemeMutedText(), m_headingFont, kLeftEllipsis);
  Text(dc, "广域网 P2P 组网控制台", title.tagline, ThemeMutedText(), UiFontSmall(), kLeftEllipsis);

  // A pending update turns the version line to the warning colour. The arrow and the new version
  // are added when that version is known, as in "v1.0  →  1.1"; otherwise the colour alone tells
  // of it.
  const bool pending = m_updatePending;
  QString version = QStringLiteral("v") + QString::fromLatin1(kConsoleVersion);
  if (pending && !m_pendingVersion.isEmpty()) version += U("  →  ") + m_pendingVersion;
  DrawTextWithFont(dc, version, L.boxVersion, pending ? ThemeWarning() : ThemeAccent(), UiFontHeading(),
                   kLeftEllipsis);

  FillSolidRect(dc, L.lineAbout, ThemeBorder());
  RowPainter rows{dc, left, right, L.lineAbout.bottom + 12};
  rows.AboutRow("节点", m_nodeAddress.isEmpty() ? U("—") : m_nodeAddress, ThemeMutedText());
  // Just the host of the controller's URL is shown, without scheme, port or path. A URL that has
  // no host gives an empty value.
  rows.AboutRow("控制器", QUrl(QString::fromStdString(ControllerBaseUrl())).host(), ThemeMutedText());
  // Readiness is tested first, so a service backend that is not ready reads as not connected.
  rows.AboutRow("服务模块",
                !m_backendReady                ? U("未连接")
                : m_backend->IsServiceMode() ? QStringLiteral("quelmora.service")
                                             : U("本机引擎"),
                ThemeMutedText());
  rows.AboutRow("桌面通道", U("自研 · TCP 19973"), ThemeMutedText());
  rows.AboutRow("置顶", m_topmost ? U("已置顶") : U("未置顶"), m_topmost ? ThemeAccent() : ThemeMutedText());
}
