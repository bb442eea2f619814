// Painting of the command tile.
#include "ui/tile_button.h"

#include <QPainter>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

// Paints the tile in layers: the window background, which shows at the rounded corners, then the
// filled card, its outline, the icon and the label. Hover changes all but the background, while a
// press without hover changes only the card's fill.
CTileButton::CTileButton(QWidget* parent) : CIconLabelButton(parent) {}

CTileButton::~CTileButton() = default;

void CTileButton::DrawItem(QPainter& painter, const Rect& rect, uint32_t state) {
  const bool pressed = (state & ODS_SELECTED) != 0;
  FillSolidRect(painter, rect, ThemeWindowBg());
  const COLORREF card = (hover || pressed) ? ThemeCardBg() : ThemePanelBg();
  GdiRoundRect(painter, rect, 16, 16, card, card);
  GdiRoundRect(painter, Rect(rect.left, rect.top, rect.right - 1, rect.bottom - 1), 16, 16,
               hover ? ThemeAccent() : ThemeBorder(), std::nullopt);
  // Centres the 24-pixel icon: a tile from 0 to 120 gives x = 48, so the icon spans 48 to 72.
  const int x = (rect.left + rect.right) / 2 - 12;
  PaintIcon(painter, iconId, Rect(x, rect.top + 16, x + 24, rect.top + 40), hover ? ThemeAccent() : ThemeText(), 2.0f);
  DrawTextWithFont(painter, label, Rect(rect.left, rect.top + 46, rect.right, rect.top + 68),
                   hover ? ThemeText() : ThemeMutedText(), UiFontBody(), DT_CENTERED);
}
