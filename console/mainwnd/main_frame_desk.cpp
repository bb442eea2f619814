// CMainFrame facet: the remote-desktop commands — a member's desktop in place of the member list, the system's
// remote-desktop client, the recorded shutdown request, and the scripted "--desk=" snapshot mode.
#include <QFile>
#include <QImage>
#include <QPainter>

#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/main_layout.h"
#include "desk/window/desk_code_dialog.h"
#include "desk/window/desk_remote_launch.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// Shown by the three desk commands when the member list gives no selected IP.
const char* const kPickFirst = "请先在上面的列表里选一台计算机。";

}  // namespace

// The three tiles are tied to their commands by position in m_tiles, so reordering the tiles
// changes what each one does. The built-in code dialog is installed only when m_askDeskCode is
// still empty, so a prompt set beforehand stays in use.
void CMainFrame::ConnectDeskCommands() {
  QObject::connect(&m_tiles[0], &QPushButton::clicked, this, [this] { OnViewDesktop(); });
  QObject::connect(&m_tiles[1], &QPushButton::clicked, this, [this] { OnRemoteDesktop(); });
  QObject::connect(&m_tiles[2], &QPushButton::clicked, this, [this] { OnRemoteShutdown(); });
  if (!m_askDeskCode) {
    // A prompt returns false on cancel and leaves code untouched; OnViewDesktop then stops without
    // a message.
    m_askDeskCode = [](QWidget* owner, const QString& label, QString& code) {
      CDeskCodeDialog dialog(owner, label);
      if (dialog.exec() != QDialog::Accepted) return false;
      code = dialog.Code();
      return true;
    };
  }
}

// Runs from 2 pixels above the members' heading to the list's lower right corner, so the view
// covers both. It is computed from the current window size on each call.
Rect CMainFrame::DeskViewRegion() const {
  const MainLayout L = FitMainLayout(width(), height());
  return Rect(L.headMembers.left, L.headMembers.top - 2, L.memberList.right, L.memberList.bottom);
}

void CMainFrame::OnViewDesktop() {
  const QString ip = SelectedMemberIp();
  if (ip.isEmpty()) {
    m_prompter->MessageBox(this, U(kPickFirst), U("查看桌面"), SideBoxIcon::Information, SideBoxButtons::Ok);
    return;
  }
  if (m_deskView.parentWidget() != this) return;
  QString name = SelectedMemberName();
  if (name.isEmpty()) name = ip;
  QString code;
  if (!m_askDeskCode(this, name + U("（") + ip + U("）"), code)) return;
  // Blanks around a pasted code are dropped, and a code of blanks alone ends the command like a
  // cancel.
  code = code.trimmed();
  if (code.isEmpty()) return;
  QString error;
  // The code goes to the viewer only; it is never logged. The viewer connects on its own worker and tells how it
  // went (OnDeskViewOpened, OnDeskViewClosed); until then it shows that it is connecting and can be cancelled.
  if (m_deskView.Connect(ip, code, name + U(" · ") + ip, error)) {
    // The label is kept now because OnDeskViewOpened logs it later, when another member may be
    // selected.
    m_deskViewLabel = name + U("（") + ip + U("）");
    ShowDeskView();
    m_deskView.setFocus();
  } else {
    // Connect refused at once, so the view was not shown and there is nothing to hide. A failure
    // found later by the viewer comes through OnDeskViewClosed.
    ShowDeskViewError(error);
  }
}

void CMainFrame::ShowDeskView() {
  // OnDeskViewOpened, OnDeskViewClosed and HideDeskView all return early unless this flag is set.
  m_deskViewShown = true;
  m_memberList.hide();
  m_refreshButton.hide();
  m_deskView.setGeometry(DeskViewRegion().ToQRect());
  m_deskView.show();
  m_deskView.raise();
  update();
}

void CMainFrame::ShowDeskViewError(const QString& error) {
  AppendLog(U("[错误] 查看桌面失败：") + error, false);
  m_prompter->MessageBox(this, error, U("查看桌面"), SideBoxIcon::Warning, SideBoxButtons::Ok);
}

void CMainFrame::OnDeskViewOpened() {
  if (!m_deskViewShown) return;
  // In the test mode a count of 3 ticks starts here in place of the log line.
  if (!m_deskTestBase.isEmpty()) {
    m_deskTestTicks = 3;
    return;
  }
  AppendLog(U("已打开查看桌面：") + m_deskViewLabel, false);
}

void CMainFrame::HideDeskView() {
  if (!m_deskViewShown) return;
  m_deskViewShown = false;
  m_deskView.hide();
  m_memberList.show();
  m_refreshButton.show();
  update();
  // The list and button take their places from the present size, since the window may have been
  // resized under the view.
  LayoutControls(width(), height());
}

// Ends in one of three ways: a log line for a normal close, an error file for a failed connect in
// test mode, or a warning box for one in normal use. A close reported after HideDeskView does
// nothing.
void CMainFrame::OnDeskViewClosed(bool connectFailed) {
  if (!m_deskViewShown) return;
  HideDeskView();
  if (!connectFailed) {
    AppendLog(U("查看桌面已关闭"), false);
  } else if (!m_deskTestBase.isEmpty()) {
    WriteDeskTestError(m_deskView.closeReason());
  } else {
    ShowDeskViewError(m_deskView.closeReason());
  }
}

void CMainFrame::OnRemoteDesktop() {
  const QString ip = SelectedMemberIp();
  if (ip.isEmpty()) {
    m_prompter->MessageBox(this, U(kPickFirst), U("远程桌面"), SideBoxIcon::Information, SideBoxButtons::Ok);
    return;
  }
  if (!m_backend->HasBackend()) {
    m_prompter->MessageBox(this, U("引擎还没就绪，稍后再试。"), U("远程桌面"), SideBoxIcon::Information,
                           SideBoxButtons::Ok);
    return;
  }
  const long long result = m_startRemoteDesktop(ip.toStdString(), m_rdpMaximize);
  // Only results above 32 count as started. A result of 32, 5 or below zero opens the warning,
  // which shows that number.
  if (result > 32) {
    AppendLog(U("已调起 xfreerdp 远程桌面：") + ip, false);
  } else {
    m_prompter->MessageBox(
        this, U("调起 xfreerdp 远程桌面失败（返回码 %1）。\n\n可以手动运行 xfreerdp 并连接 %2。").arg(result).arg(ip),
        U("远程桌面"), SideBoxIcon::Warning, SideBoxButtons::Ok);
  }
}

void CMainFrame::OnRemoteShutdown() {
  const QString ip = SelectedMemberIp();
  if (ip.isEmpty()) {
    m_prompter->MessageBox(this, U(kPickFirst), U("远程关机"), SideBoxIcon::Information, SideBoxButtons::Ok);
    return;
  }
  const QString question =
      U("对 %1 执行关机/休眠需要后台服务在目标机上具备 SYSTEM 权限。\n当前版本先把这条指令记入运行日志，等后台服务的电源接口"
        "上线后自动下发。\n\n现在要为 %2 记录一条关机指令吗？")
          .arg(ip, ip);
  if (m_prompter->MessageBox(this, question, U("远程关机（休眠）"), SideBoxIcon::Question, SideBoxButtons::YesNo) ==
      SideBoxResult::Yes) {
    AppendLog(U("[待实现] 远程关机指令 → ") + ip + U("（后台服务尚未开放电源接口）"), false);
  }
}

void CMainFrame::RunDeskTestMode(const QString& peer, const QString& code, const QString& base) {
  QString error;
  // Set before Connect, because the viewer's later callbacks tell the test mode by this text being
  // non-empty.
  m_deskTestBase = base;
  m_deskTestTicks = -1;  // counted from the connect's success (OnDeskViewOpened)
  // The mode's close ends the process, tray icon or not.
  m_quitting = true;
  if (m_deskView.Connect(peer, code, peer, error)) {
    ShowDeskView();
    return;
  }
  WriteDeskTestError(error);
}

void CMainFrame::WriteDeskTestError(const QString& error) {
  // Only the reason lands in the file, never the code.
  QFile file(m_deskTestBase + QStringLiteral("-error.txt"));
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(error.toUtf8());
  file.close();
  // The close is queued, so the viewer callback or start-up call that led here returns before the
  // window closes.
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

// Paints the window into an image by hand: first the frame's own drawing, then its direct child
// widgets. A window without size writes no file.
void CMainFrame::SaveDeskSnapshot(const QString& path) {
  if (width() <= 0 || height() <= 0) return;
  QImage bitmap(width(), height(), QImage::Format_ARGB32_Premultiplied);
  if (bitmap.isNull()) return;
  bitmap.fill(0);
  // The picture lands in a file: the desktop code is masked in it.
  const bool masked = m_maskDeskCode;
  m_maskDeskCode = true;
  {
    // The inner scope ends the painter before the image is saved.
    QPainter dc(&bitmap);
    DrawAll(dc);
    for (QObject* object : children()) {
      auto* child = qobject_cast<QWidget*>(object);
      // Hidden or empty children and separate windows such as dialogs are left out. The rest paint
      // in stacking order, so a raised view covers what lies below it.
      if (!child || child->isHidden() || child->isWindow() || child->width() <= 0 || child->height() <= 0) continue;
      if (child == &m_deskView && m_deskViewShown) {
        dc.save();
        // Paint draws from 0,0, so the origin moves to the view's corner and the clip keeps it
        // inside the view. save and restore undo both for the next child.
        dc.translate(child->pos());
        dc.setClipRect(0, 0, child->width(), child->height());
        m_deskView.Paint(dc, Rect(0, 0, child->width(), child->height()));
        dc.restore();
      } else {
        child->render(&dc, child->pos(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
      }
    }
  }
  // The earlier value returns, so painting on screen keeps the masking it had.
  m_maskDeskCode = masked;
  SavePng(path, bitmap);
}
