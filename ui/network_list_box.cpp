// Items and painting of the network list.
#include "ui/network_list_box.h"

#include <QPainter>
#include <QStringList>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

// Each network is held as one string whose fields are joined by kNetworkFieldSeparator, and that
// string is split again on each paint. SetItems hands the strings to COwnerDrawList, which calls
// back MeasureItem, OnEraseBkgnd and DrawItem. DrawItem takes the dot's colour from the raw status
// word but the readable text from StatusLabel, so a new status word must be added in both places
// to get its own colour and label.
QString StatusLabel(const QString& status) {
  if (status == QLatin1String("authorized") || status == QLatin1String("online")) return QStringLiteral("已入网");
  if (status == QLatin1String("pending")) return QStringLiteral("待审批");
  if (status == QLatin1String("unauthorized")) return QStringLiteral("未授权");
  if (status == QLatin1String("denied")) return QStringLiteral("已拒绝");
  if (status == QLatin1String("connecting")) return QStringLiteral("连接中");
  if (status == QLatin1String("stopped")) return QStringLiteral("已停止");
  if (status.isEmpty()) return QStringLiteral("未连接");
  return status;
}

CNetworkListBox::CNetworkListBox(QWidget* parent) : COwnerDrawList(parent) {}

CNetworkListBox::~CNetworkListBox() = default;

// The fixed offsets in DrawItem are laid out for this height. The index is ignored, so -1 for the
// empty list works too.
int CNetworkListBox::MeasureItem(int) { return 68; }

void CNetworkListBox::OnEraseBkgnd(QPainter& painter, const Rect& client) {
  FillSolidRect(painter, client, ThemePanelBg());
}

// The index is read first because ResetContent clears the selection. It keeps the position, not
// the network: with 4 selected and three new items, 4 < 3 fails and item 0 is taken.
void CNetworkListBox::SetItems(const std::vector<QString>& texts) {
  int selected = GetCurSel();
  SetRedraw(false);
  ResetContent();
  for (const QString& text : texts) AddString(text);
  if (selected >= 0 && selected < GetCount()) {
    SetCurSel(selected);
  } else if (GetCount() > 0) {
    SetCurSel(0);
  }
  SetRedraw(true);
  Invalidate(true);
}

void CNetworkListBox::DrawItem(QPainter& painter, int index, const Rect& rect, uint32_t state) {
  FillSolidRect(painter, rect, ThemePanelBg());
  const Rect inset = rect.Deflated(6, 4);
  if (state & ODS_SELECTED) {
    GdiRoundRect(painter, inset, 12, 12, ThemeCardBg(), ThemeCardBg());
    FillSolidRect(painter, Rect(inset.left, inset.top + 8, inset.left + 3, inset.top + 8 + (inset.Height() - 16)),
                  ThemeAccent());
  } else if (state & ODS_FOCUS) {
    // PaintItems passes focus without selection just for item -1, so this frame marks an empty
    // list.
    GdiFrameRect(painter, inset, ThemeBorder());
  }
  if (index < 0) return;

  const QStringList fields = GetText(index).split(kNetworkFieldSeparator);
  // An item with fewer than four fields yields empty strings instead of reading past the end.
  auto field = [&](int i) { return i < fields.size() ? fields[i] : QString(); };
  const QString name = field(0), status = field(1), ip = field(2), extra = field(3);

  DrawTextWithFont(painter, name, Rect(rect.left + 18, rect.top + 10, rect.right, rect.top + 32), ThemeText(),
                   UiFontBodyBold(), DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);

  COLORREF dot = ThemeMutedText();
  if (status == QLatin1String("online") || status == QLatin1String("authorized")) {
    dot = ThemeSuccess();
  } else if (status == QLatin1String("pending")) {
    dot = ThemeWarning();
  } else if (status == QLatin1String("denied") || status == QLatin1String("stopped")) {
    dot = ThemeDanger();
  }
  GdiEllipse(painter, Rect(rect.left + 18, rect.top + 42, rect.left + 26, rect.top + 50), dot, dot);

  QString second = StatusLabel(status);
  if (!extra.isEmpty()) second += QStringLiteral("  ·  ") + extra;
  // Status "online" without extra text or IP gives "已入网  ·  未分配 IP".
  second += QStringLiteral("  ·  ") + (ip.isEmpty() ? QStringLiteral("未分配 IP") : ip);
  DrawTextWithFont(painter, second, Rect(rect.left + 32, rect.top + 37, rect.right, rect.top + 55), ThemeMutedText(),
                   UiFontMono(), DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
}
