// CMainFrame facet: the settings page — the desktop settings file with its autostart entry, the computer-name edit,
// the receive directory, the toggles, the theme switch, the web console and a new desktop code.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QAbstractScrollArea>
#include <QScrollBar>
#include <system_error>

#include "backend/controller_setting.h"
#include "console/mainwnd/desktop_settings.h"
#include "console/mainwnd/main_frame.h"
#include "ui/text_helpers.h"
#include "ui/theme.h"
#include "desk/desk_code.h"
#include "platform/atomic_file.h"

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The state is the last character of the caption, so the fixed head passed in must end with its
// own colon.
QString ToggleCaption(const char* head, bool on) { return U(head) + (on ? U("开") : U("关")); }

// The scroll bars of the run log and the lists take the theme's colours (the dark look of the system's own
// scroll bars in the dark theme). A style sheet, since the platform style derives the thumb from the track and
// draws it lighter in both themes: on the light panel that read as an empty thumb on a grey track.
QString ScrollBarStyle() {
  // QColor::name gives the #rrggbb form that style sheets accept.
  const QString track = ToQColor(ThemePanelBg()).name();
  // Thumb and hover swap roles between the themes, so that the thumb stands out from its track in
  // both. LightTheme must be set before this runs.
  const QString thumb = ToQColor(LightTheme ? ThemeMutedText() : ThemeBorderStrong()).name();
  const QString hover = ToQColor(LightTheme ? ThemeText() : ThemeMutedText()).name();
  return QStringLiteral(
             "QScrollBar { background: %1; border: none; margin: 0; }"
             "QScrollBar:vertical { width: 12px; } QScrollBar:horizontal { height: 12px; }"
             "QScrollBar::handle { background: %2; border-radius: 3px; }"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }"
             "QScrollBar::handle:vertical { min-height: 26px; margin: 2px 3px; }"
             "QScrollBar::handle:horizontal { min-width: 26px; margin: 3px 2px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
      .arg(track, thumb, hover);
}

// The colours are written into the style sheet as text and do not follow the palette afterwards,
// so SetTheme has to call this again for each area at every switch.
void ThemeScrollBars(QAbstractScrollArea& area) {
  const QString style = ScrollBarStyle();
  for (QScrollBar* bar : {area.verticalScrollBar(), area.horizontalScrollBar()}) {
    if (!bar) continue;
    QPalette p = bar->palette();
    p.setColor(QPalette::Window, ToQColor(ThemePanelBg()));
    p.setColor(QPalette::Base, ToQColor(ThemePanelBg()));
    p.setColor(QPalette::Button, ToQColor(ThemeCardBg()));
    bar->setPalette(p);
    bar->setStyleSheet(style);
  }
}

// A button that already has the style is left alone and not repainted.
void SetStyleIfChanged(CFlatButton& button, int style) {
  if (button.Style() == style) return;
  button.SetStyle(style);
  button.update();
}

}  // namespace

// Reads the file into the members and applies the pin. The theme is just stored in m_lightTheme;
// SetTheme is what applies it.
void CMainFrame::LoadDesktopSettings() {
  QFile file(QString::fromStdString(DesktopSettingsPath().string()));
  // With no readable file the members keep their initial values, apart from the port, which gets
  // its default here.
  if (!file.open(QIODevice::ReadOnly)) {
    m_rdpPort = QStringLiteral("19973");
    return;
  }
  // The struct starts with the current values, so a setting the parser does not touch keeps its
  // value when everything is copied back.
  DesktopSettings s{m_receiveDir, m_rdpPort, m_rdpMaximize, m_autoStart, m_topmost, m_lightTheme};
  // The read is capped, so an oversized file is not loaded whole.
  ParseDesktopSettings(file.read(kDesktopSettingsReadLimit), s);
  m_receiveDir = s.receiveDir;
  m_rdpPort = s.rdpPort;
  m_rdpMaximize = s.rdpMaximize;
  m_autoStart = s.autoStart;
  m_topmost = s.topmost;
  m_lightTheme = s.lightTheme;
  // This must stay after the copies: SetTopmost saves the settings, and running it earlier would
  // write old values over the file just read.
  if (m_topmost) SetTopmost(true);
}

// Writes the complete set each time, so a caller changes its member first and then calls this.
void CMainFrame::SaveDesktopSettings() {
  std::error_code ec;
  // A folder that could not be created is not reported here; the write below then fails in its
  // turn.
  std::filesystem::create_directories(DesktopSettingsPath().parent_path(), ec);
  const DesktopSettings s{m_receiveDir, m_rdpPort, m_rdpMaximize, m_autoStart, m_topmost, m_lightTheme};
  const QByteArray bytes = FormatDesktopSettings(s);
  std::string error;
  // A file that cannot be written is skipped without a message.
  platform::WriteFileAtomically(DesktopSettingsPath().string(), bytes.constData(), static_cast<size_t>(bytes.size()),
                                0644, error);
  // The autostart entry is brought in line on each save, whichever setting changed, with the
  // program's current path. It does not depend on the file having been written.
  ApplyAutostartEntry(m_autoStart, QCoreApplication::applicationFilePath());
}

// Switches the palette and passes the new colours to everything that keeps a copy of them:
// caption, brushes, buttons, controls and scroll bars. With save false the theme is applied
// without touching the file or the log.
void CMainFrame::SetTheme(bool light, bool save) {
  m_lightTheme = light;
  // The global switch comes before the steps below, because ScrollBarStyle reads it while building
  // its colours.
  LightTheme = light ? 1 : 0;
  ApplyDarkCaption(this, !light, ThemeWindowBg());
  m_bgBrush = QBrush(ToQColor(ThemeWindowBg()));
  m_panelBrush = QBrush(ToQColor(ThemePanelBg()));
  m_cardBrush = QBrush(ToQColor(ThemeCardBg()));
  SetStyleIfChanged(m_lightButton, light ? CFlatButton::kPrimary : CFlatButton::kNormal);
  SetStyleIfChanged(m_darkButton, light ? CFlatButton::kNormal : CFlatButton::kPrimary);
  ApplyControlTheme();
  ThemeScrollBars(m_logEdit);
  ThemeScrollBars(m_chatList);
  ThemeScrollBars(m_networkList);
  ThemeScrollBars(m_memberList);
  // Every window of the console paints from the palette: all of them repaint, children included.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    top->update();
    // Updating a top-level window does not by itself guarantee a repaint of each child, so the
    // children are asked one by one. The calls queue repaints and do not paint at once.
    for (QWidget* child : top->findChildren<QWidget*>()) child->update();
  }
  if (save) {
    SaveDesktopSettings();
    AppendLog(light ? U("界面风格已切换为浅色") : U("界面风格已切换为深色"), false);
  }
}

// One button with two roles: the first press opens the edit, the second one checks and commits.
// Empty names and failed renames keep the edit open for another try.
void CMainFrame::OnRenameComputer() {
  if (!m_editingName) {
    m_editingName = true;
    m_nameEdit.setReadOnly(false);
    m_nameEdit.setFocus();
    m_nameEdit.selectAll();
    m_nameEdit.update();
    update();
    return;
  }
  const QString name = m_nameEdit.text().trimmed();
  if (name.isEmpty()) {
    AppendLog(U("[提示] 计算机名称不能为空"), false);
    m_nameEdit.setFocus();
    return;
  }
  // An unchanged name closes the edit without a call to the backend. Restoring the text also
  // removes stray spaces around it.
  if (name == m_deviceName) {
    EndNameEdit(true);
    return;
  }
  if (m_backend->IsServiceMode()) {
    QString error;
    if (m_backend->Rename(name, error)) {
      // The stored name is updated before the edit closes, and nothing is restored because the
      // edit already shows the new name.
      m_deviceName = name;
      EndNameEdit(false);
      AppendLog(U("计算机名称已改为 ") + name + U("（局域网内其他计算机将显示此名称）"), false);
      // The cached status still carries the old name, so it is dropped.
      m_statusJson.clear();
    } else {
      AppendLog(U("[错误] 修改计算机名称失败：") + error, false);
    }
    return;
  }
  AppendLog(U("[警告] 本机引擎模式改不了计算机名称，需 Quelmora 服务在运行"), false);
  // The local engine cannot rename, so the edit closes with the old name put back.
  EndNameEdit(true);
}

void CMainFrame::EndNameEdit(bool restore) {
  // The flag is cleared before setText below: that call fires textChanged, and OnNameEditChange
  // must see that editing has ended and return.
  m_editingName = false;
  m_nameEdit.setReadOnly(true);
  // Without a known device name there is nothing to restore, and the text stays as it is.
  if (restore && !m_deviceName.isEmpty()) m_nameEdit.setText(m_deviceName);
  SetTextIfChanged(&m_renameButton, U("修改"));
  m_renameButton.SetStyle(CFlatButton::kNormal);
  m_renameButton.update();
  update();
}

void CMainFrame::OnNameEditChange() {
  // The signal also fires when code sets the text, as ShowPage does; outside an edit the button
  // must keep its normal look.
  if (!m_editingName) return;
  // Spaces around the name do not count: "PC1 " equals "PC1" and the button stays on its unchanged
  // caption.
  const bool changed = m_nameEdit.text().trimmed() != m_deviceName;
  SetTextIfChanged(&m_renameButton, changed ? U("保存") : U("修改"));
  m_renameButton.SetStyle(changed ? CFlatButton::kPrimary : CFlatButton::kNormal);
  m_renameButton.update();
}

// Takes the folder from the edit, passes it to the service where there is one, and saves locally
// in either case. A refusal by the service is logged but does not stop the local save.
void CMainFrame::OnSaveSettings() {
  m_receiveDir = m_receiveDirEdit.text().trimmed();
  m_rdpPort = QStringLiteral("19973");
  // An empty folder is saved locally but not sent to the service, so the service keeps the folder
  // it has.
  if (!m_receiveDir.isEmpty()) {
    if (m_backend->IsServiceMode()) {
      QString error;
      if (m_backend->SetReceiveDir(m_receiveDir, error))
        AppendLog(U("文件接收目录已改为 ") + m_receiveDir, false);
      else
        AppendLog(U("[错误] 修改接收目录失败：") + error, false);
    } else {
      AppendLog(U("[警告] 本机引擎模式不支持改接收目录，已本地保存"), false);
    }
  }
  SetTextIfChanged(&m_rdpFullscreenButton, ToggleCaption("全屏启动：", m_rdpMaximize));
  SetTextIfChanged(&m_autoStartButton, ToggleCaption("开机自动启动：", m_autoStart));
  SaveDesktopSettings();
  AppendLog(U("设置已保存"), false);
}

void CMainFrame::OnToggleAutoStart() {
  m_autoStart = !m_autoStart;
  SetTextIfChanged(&m_autoStartButton, ToggleCaption("开机自动启动：", m_autoStart));
  // The save does the real work here, since it also updates the autostart entry from m_autoStart.
  SaveDesktopSettings();
  AppendLog(m_autoStart ? U("开机自动启动：已开启") : U("开机自动启动：已关闭"), false);
}

void CMainFrame::OnToggleRdpFullscreen() {
  m_rdpMaximize = !m_rdpMaximize;
  SetTextIfChanged(&m_rdpFullscreenButton, ToggleCaption("全屏启动：", m_rdpMaximize));
  SaveDesktopSettings();
}

void CMainFrame::OnOpenWebConsole() {
  const QString url = QString::fromStdString(ControllerBaseUrl());
  m_shell->OpenUrl(url);
}

// Asks first, because the old code stops working at once and open connections are cut. Declining
// changes nothing.
void CMainFrame::OnRegenerateDeskCode() {
  const QString question = U("重新生成后，旧的授权码立刻失效，已经打开你桌面的连接也会随之断开。\n\n确定重新生成吗？");
  const QString caption = U("桌面授权码");
  if (m_prompter->MessageBox(this, question, caption, SideBoxIcon::Question, SideBoxButtons::YesNo) !=
      SideBoxResult::Yes)
    return;
  // An empty result means failure: the log reports it and GroupedCode shows the dash in place of a
  // code.
  m_deskCode = QString::fromStdString(qm::RegenerateDeskCode());
  // The code is a secret: the desktop page shows it, the run log only says that it changed.
  AppendLog(m_deskCode.isEmpty() ? U("[错误] 桌面授权码生成失败") : U("桌面授权码已重新生成，新码见「远程操作」页"),
            false);
  update();
}

// The code has already been replaced when this is called, so it is loaded and not generated again,
// which would make yet another one.
void CMainFrame::OnDeskCodeReplaced() {
  m_deskCode = QString::fromStdString(qm::LoadDeskCode());
  AppendLog(U("[警告] 多个地址反复输错桌面授权码，已自动换了新的授权码（正在查看的连接不受影响），新码见「远程操作」页"),
            false);
  update();
}
