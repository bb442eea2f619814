// CMainFrame facet: window placement — window.txt, the fit into the nearest work area, the one line per run of
// window.log, and the minimum tracking size.
#include "console/mainwnd/window_placement.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/main_layout.h"
#include "ui/theme.h"
#include "platform/known_folders.h"

namespace {

class QtScreens : public ScreenInfo {
 public:
  std::vector<Rect> WorkAreas() override {
    std::vector<Rect> areas;
    for (QScreen* screen : QGuiApplication::screens()) areas.push_back(Rect::FromQRect(screen->availableGeometry()));
    return areas;
  }
};

int64_t Overlap(const Rect& a, const Rect& b) {
  const int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return (w > 0 && h > 0) ? w * h : 0;
}

int64_t DistanceSquared(const Rect& area, int x, int y) {
  const int64_t dx = x < area.left ? area.left - x : (x >= area.right ? x - area.right + 1 : 0);
  const int64_t dy = y < area.top ? area.top - y : (y >= area.bottom ? y - area.bottom + 1 : 0);
  return dx * dx + dy * dy;
}

}  // namespace

std::shared_ptr<ScreenInfo> QtScreenInfo() { return std::make_shared<QtScreens>(); }

std::optional<StoredPlacement> ParseWindowPlacement(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  int v[5];
  // Exactly five numbers; what follows them on the line does not count.
  if (std::sscanf(line.c_str(), "%d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) return std::nullopt;
  const int64_t width = int64_t(v[2]) - v[0];
  const int64_t height = int64_t(v[3]) - v[1];
  if (width < 320 || height < 240) return std::nullopt;
  return StoredPlacement{Rect(v[0], v[1], v[2], v[3]), v[4] != 0};
}

std::string FormatWindowPlacement(const Rect& r, bool maximized) {
  char line[96];
  std::snprintf(line, sizeof line, "%d %d %d %d %d\r\n", r.left, r.top, r.right, r.bottom, maximized ? 1 : 0);
  return line;
}

std::optional<Rect> NearestWorkArea(const std::vector<Rect>& areas, const Rect& rect) {
  std::optional<Rect> best;
  int64_t bestOverlap = 0;
  for (const Rect& a : areas) {
    if (a.IsEmpty()) continue;
    const int64_t o = Overlap(a, rect);
    if (o > bestOverlap) {
      bestOverlap = o;
      best = a;
    }
  }
  if (best) return best;
  const int cx = rect.left + rect.Width() / 2, cy = rect.top + rect.Height() / 2;
  int64_t bestDistance = -1;
  for (const Rect& a : areas) {
    if (a.IsEmpty()) continue;
    const int64_t d = DistanceSquared(a, cx, cy);
    if (bestDistance < 0 || d < bestDistance) {
      bestDistance = d;
      best = a;
    }
  }
  return best;
}

Rect FitIntoWorkArea(Rect r, const Rect& area, bool stored) {
  if (r.Width() > area.Width()) r.right = r.left + area.Width();
  if (r.Height() > area.Height()) r.bottom = r.top + area.Height();
  if (stored) {
    if (r.left < area.left) r = r.Offset(area.left - r.left, 0);
    if (r.top < area.top) r = r.Offset(0, area.top - r.top);
    if (r.right > area.right) r = r.Offset(area.right - r.right, 0);
    if (r.bottom > area.bottom) r = r.Offset(0, area.bottom - r.bottom);
  } else {
    const int w = r.Width(), h = r.Height();
    r.left = area.left + (area.Width() - w) / 2;
    r.top = area.top + (area.Height() - h) / 2;
    r.right = r.left + w;
    r.bottom = r.top + h;
  }
  return r;
}

void MinimumTrackSize(const std::optional<Rect>& area, int& width, int& height) {
  width = ScaleDpi(1080);
  // Never so short that the right column's blocks overlap, unless the screen itself is shorter.
  height = std::max(ScaleDpi(700), MainLayoutColumnHeight());
  if (area) {
    width = std::min(width, area->Width() - ScaleDpi(40));
    height = std::min(height, area->Height() - ScaleDpi(40));
  }
  width = std::max(width, 640);
  height = std::max(height, 480);
}

QString CMainFrame::WindowPlacementPath() const {
  const std::filesystem::path base = platform::AppDataDir();
  if (base.empty()) return QString();
  std::error_code ec;
  std::filesystem::create_directories(base / "Quelmora", ec);
  return QString::fromStdString((base / "Quelmora" / "window.txt").string());
}

void CMainFrame::LoadWindowPlacement() {
  Rect rect(0, 0, ScaleDpi(1200), ScaleDpi(780));
  bool maximized = false, saved = false;
  const QString path = WindowPlacementPath();
  if (!path.isEmpty()) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::string first;
    if (in && std::getline(in, first)) {
      if (auto stored = ParseWindowPlacement(first)) {
        rect = stored->rect;
        maximized = stored->maximized;
        saved = true;
      }
    }
  }
  auto screens = m_options.screens ? m_options.screens : QtScreenInfo();
  if (auto area = NearestWorkArea(screens->WorkAreas(), rect)) rect = FitIntoWorkArea(rect, *area, saved);
  OnGetMinMaxInfo();
  setGeometry(rect.ToQRect());
  if (maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

void CMainFrame::SaveWindowPlacement() {
  if (!m_created || (!m_placementRestored && !m_shownOnce)) return;
  Rect rect;
  bool maximized = false;
  if (isMaximized() || isMinimized()) {
    rect = Rect::FromQRect(normalGeometry().isValid() ? normalGeometry() : geometry());
    maximized = isMaximized();
  } else {
    rect = Rect::FromQRect(geometry());
  }
  const QString path = WindowPlacementPath();
  if (path.isEmpty()) return;
  std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << FormatWindowPlacement(rect, maximized);
}

void CMainFrame::RestorePlacement() {
  if (m_placementRestored || !m_created) return;
  m_placementRestored = true;
  LoadWindowPlacement();
  const QRect g = geometry();
  const QString line =
      QString::fromUtf8("窗口位置：%1×%2 @ (%3,%4)").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y());
  AppendLog(line, false);

  const QString path = WindowPlacementPath();
  if (path.isEmpty()) return;
  const QString logPath = path.left(path.lastIndexOf('/')) + QStringLiteral("/window.log");
  const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  const QByteArray bytes = (time + QStringLiteral("  ") + line + QStringLiteral("\r\n")).toUtf8();
  std::ofstream out(logPath.toStdString(), std::ios::binary | std::ios::app);
  if (out) out.write(bytes.constData(), bytes.size());
}

void CMainFrame::OnGetMinMaxInfo() {
  auto screens = m_options.screens ? m_options.screens : QtScreenInfo();
  int w = 0, h = 0;
  MinimumTrackSize(NearestWorkArea(screens->WorkAreas(), Rect::FromQRect(geometry())), w, h);
  setMinimumSize(w, h);
}
