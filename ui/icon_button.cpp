// Painting of the navigation button.
#include "ui/icon_button.h"

#include <QPainter>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

// Paints a navigation button in layers: panel background, then a card when active or hovered, then
// icon and label in one shared colour. Active takes precedence over hover for both the colour and
// the card's trim. Positions are fixed pixel offsets from the top, with the label ending 54 pixels
// down.
CIconButton::CIconButton(QWidget* parent) : CIconLabelButton(parent) {}

CIconButton::~CIconButton() = default;

void CIconButton::SetActive(bool flag) {
  if (active == flag) return;
  active = flag;
  update();
}

// The state flags are ignored; only active and hover change the look.
void CIconButton::DrawItem(QPainter& painter, const Rect& rect, uint32_t) {
  FillSolidRect(painter, rect, ThemePanelBg());
  const Rect inset = rect.Deflated(2, 2);
  if (active || hover) {
    GdiRoundRect(painter, inset, 16, 16, ThemeCardBg(), ThemeCardBg());
    if (active) {
      // The bar stops 14 pixels short of the card on both sides: a button from 0 to 80 has its
      // card from 2 to 78 and the bar from 16 to 64.
      FillSolidRect(painter, Rect(inset.left + 14, inset.bottom - 2, inset.left + 14 + (inset.Width() - 28), inset.bottom),
                    ThemeAccent());
    } else {
      GdiRoundRect(painter, inset, 16, 16, ThemeBorder(), std::nullopt);
    }
  }
  const COLORREF c = active ? ThemeAccent() : hover ? ThemeText() : ThemeMutedText();
  const int x = (rect.left + rect.right) / 2 - 11;
  PaintIcon(painter, iconId, Rect(x, rect.top + 10, x + 22, rect.top + 32), c, 2.0f);
  DrawTextWithFont(painter, label, Rect(rect.left, rect.top + 34, rect.right, rect.top + 54), c, UiFontSmall(),
                   DT_CENTERED);
}
