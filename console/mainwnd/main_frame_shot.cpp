// CMainFrame facet: the screenshot mode — the rectangles of twelve named controls and one picture per page.
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "console/mainwnd/main_frame.h"
#include "ui/drawing.h"
#include "platform/known_folders.h"

using namespace mainwnd;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

QString RectLine(const QString& name, const QRect& r) {
  return name + QStringLiteral("=%1,%2,%3,%4\r\n")
      .arg(r.left())
      .arg(r.top())
      .arg(r.left() + r.width())
      .arg(r.top() + r.height());
}

}  // namespace

bool CMainFrame::SavePng(const QString& path, const QImage& bitmap) {
  QByteArray format;
  if (!FindPngEncoder(format) || bitmap.isNull()) return false;
  return bitmap.save(path, format.constData());
}

void CMainFrame::RunScreenshotMode(const QString& base) {
  // Pictures land in files: the desktop code is masked in them.
  m_maskDeskCode = true;
  // Above 96 DPI the window as created is below the least size the layout can use (the navigation would cover the
  // header's status, the conference block the chat input): it is photographed at least at that size. The screen's
  // work area does not bound a picture.
  int leastWidth = 0, leastHeight = 0;
  MinimumTrackSize(std::nullopt, leastWidth, leastHeight);
  if (width() < leastWidth || height() < leastHeight) {
    resize(std::max(width(), leastWidth), std::max(height(), leastHeight));
    LayoutControls();
  }

  std::error_code ec;
  if (std::filesystem::exists(platform::TempDir() / "qm_demo.flag", ec)) {
    m_feedMessages.clear();
    m_feedMessages.push_back({QStringLiteral("14:02:31"), QStringLiteral("DESKTOP-LAB01"),
                              U("这条是普通长度的消息，验证标题行和正文行的排版。"), false});
    m_feedMessages.push_back(
        {QStringLiteral("14:03:07"), QStringLiteral("STUDIO-PC"),
         U("这条故意写得很长，用来验证正文会按列表宽度自动折行、并保持完整不被省略号截断，整条消息在任何窗口宽度下都应该读得完，看"
           "不完就往上滚。"),
         true});
    LayoutChatList();
  }

  // Edits lay their text out on posted events: without them the run log would be pictured without its scroll bar.
  QCoreApplication::sendPostedEvents();

  // The rectangles of the layout in force now (the desktop page); hidden controls report where they sit.
  struct Named {
    const char* name;
    QWidget* control;
  };
  const Named named[] = {
      {"navDesktop", &m_navButtons[0]},  {"navPin", &m_navButtons[4]},      {"memberList", &m_memberList},
      {"tileDesktop", &m_tiles[0]},      {"sessionEdit", &m_broadcastEdit}, {"btnSend", &m_sendButton},
      {"sessionList", &m_chatList},      {"logEdit", &m_logEdit},           {"editReceiveDir", &m_receiveDirEdit},
      {"btnBrowseDir", &m_browseButton}, {"editRdpPort", &m_rdpPortEdit},   {"btnApplySettings", &m_saveSettingsButton},
  };
  QString text = QStringLiteral("client=0,0,%1,%2\r\n").arg(width()).arg(height());
  for (const Named& n : named) text += RectLine(QString::fromLatin1(n.name), n.control->geometry());
  QFile rects(base + QStringLiteral("-rects.txt"));
  if (rects.open(QIODevice::WriteOnly | QIODevice::Truncate)) rects.write(text.toUtf8());
  rects.close();

  for (int page = kPageDesktop; page <= kPageAbout; ++page) {
    ShowPage(page);
    if (width() <= 0 || height() <= 0) continue;
    QImage bitmap(width(), height(), QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull()) continue;
    bitmap.fill(0);
    {
      QPainter dc(&bitmap);
      DrawAll(dc);
      // Every visible child in the order of the child list, each at its own place.
      for (QObject* object : children()) {
        auto* child = qobject_cast<QWidget*>(object);
        // Hidden means hidden by the page, also before the window itself is shown.
        if (!child || child->isHidden() || child->isWindow()) continue;
        child->render(&dc, child->pos(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
      }
    }
    SavePng(base + QStringLiteral("-%1.png").arg(page), bitmap);
  }
  m_maskDeskCode = false;
}
