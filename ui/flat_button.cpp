// Painting of the flat button and its glyphs.
#include "ui/flat_button.h"

#include <QPainter>

#include "ui/drawing.h"
#include "ui/theme.h"
#include "ui/ui_fonts.h"

// Paints the button from the style, glyph, look and the hover flag it inherits, keeping no drawing
// state of its own. DrawItem picks fill, border and text colours, lays down background, body and
// outline in that order, then draws either the caption or a glyph, never both. DrawButtonGlyph is
// a free function that works only from its arguments. Colours are COLORREF values with blue in the
// high byte, so 0x1C1CB9 is a dark red.
CFlatButton::CFlatButton(QWidget* parent) : COwnerDrawButton(parent) {}

CFlatButton::~CFlatButton() = default;

void CFlatButton::DrawItem(QPainter& painter, const Rect& rect, uint32_t state) {
  const bool L = lightLook || LightTheme;
  const bool enabled = !(state & ODS_DISABLED);
  const bool pressed = (state & ODS_SELECTED) != 0;

  COLORREF fill = L ? 0xFFFFFF : 0x2B211B;
  COLORREF border = L ? 0xE5DBD3 : 0x352A23;
  const COLORREF normalText = L ? 0x37291F : 0xEBE7E5;
  COLORREF text = normalText;
  if (style == kPrimary) {
    fill = border = enabled ? (L ? 0xB29108 : 0xEED322) : (L ? 0xCDC4A0 : 0x90740E);
    text = L ? 0xFFFFFF : 0x181408;
  } else if (style == kDanger) {
    fill = L ? 0xE7E7FD : 0x1F1B2D;
    border = L ? 0xADADEE : 0x2D2850;
    text = L ? 0x1C1CB9 : 0x7171F8;
  }
  // A disabled button shows no press or hover. Pressed wins over hover and replaces the fill of
  // all styles; hover changes the body only when a glyph is shown.
  if (enabled) {
    if (pressed) {
      fill = L ? 0xF0E4D8 : 0x372B23;
    } else if (hover && glyph != kNoGlyph) {
      fill = L ? 0xFAF5F0 : 0x2B211B;
      border = 0x90740E;
    }
  }

  // The whole rectangle is filled first because the rounded body leaves the corners uncovered.
  FillSolidRect(painter, rect, L ? 0xF8F2ED : 0x19130F);
  GdiRoundRect(painter, rect, 12, 12, fill, fill);
  // The outline goes over the body with no brush, so the fill stays. A primary button skips it,
  // which is why its border colour has no effect here.
  if (style != kPrimary) GdiRoundRect(painter, rect, 12, 12, border, std::nullopt);

  const COLORREF disabledText = L ? 0xC8BCB3 : 0x9E948B;
  if (glyph != kNoGlyph) {
    // Glyphs ignore the style's text colour.
    COLORREF colour = !enabled ? disabledText : hover ? ThemeAccent() : normalText;
    DrawButtonGlyph(painter, rect.Deflated(4, 3), glyph, colour);
  } else {
    DrawTextWithFont(painter, this->text(), rect, enabled ? text : disabledText, UiFontBodyBold(), DT_CENTERED);
  }
}

void DrawButtonGlyph(QPainter& painter, const Rect& rect, int glyph, COLORREF colour) {
  // Glyphs have a fixed size of about 16 pixels around this centre and do not scale. A rectangle
  // from 4 to 28 gives cx = 16, so the picture frame runs from 8 to 24, right edge excluded.
  const int cx = (rect.left + rect.right) / 2;
  const int cy = (rect.top + rect.bottom) / 2;
  switch (glyph) {
    case CFlatButton::kPicture:
      GdiRoundRect(painter, Rect(cx - 8, cy - 7, cx + 8, cy + 7), 4, 4, colour, std::nullopt);
      GdiPolyline(painter, {{cx - 6, cy + 4}, {cx - 3, cy + 1}, {cx + 1, cy + 4}, {cx + 4, cy + 1}, {cx + 6, cy + 4}},
                  colour);
      GdiEllipse(painter, Rect(cx + 1, cy - 5, cx + 6, cy), colour, colour);
      break;
    case CFlatButton::kEmoji:
      GdiEllipse(painter, Rect(cx - 8, cy - 8, cx + 8, cy + 8), colour, std::nullopt);
      GdiEllipse(painter, Rect(cx - 5, cy - 4, cx - 2, cy - 1), colour, colour);
      GdiEllipse(painter, Rect(cx + 2, cy - 4, cx + 5, cy - 1), colour, colour);
      // Counter-clockwise from the left end to the right passes through the bottom, which makes
      // the smile; swapping the two points would draw the upper half.
      GdiArc(painter, Rect(cx - 5, cy - 3, cx + 5, cy + 6), {cx - 5, cy + 1}, {cx + 5, cy + 1}, colour);
      break;
    case CFlatButton::kFile:
      // The first point is repeated at the end to close the outline.
      GdiPolyline(painter,
                  {{cx - 7, cy - 8}, {cx + 2, cy - 8}, {cx + 8, cy - 2}, {cx + 8, cy + 8}, {cx - 7, cy + 8},
                   {cx - 7, cy - 8}},
                  colour);
      GdiPolyline(painter, {{cx + 2, cy - 8}, {cx + 2, cy - 2}, {cx + 8, cy - 2}}, colour);
      GdiPolyline(painter, {{cx - 4, cy + 1}, {cx + 4, cy + 1}}, colour);
      GdiPolyline(painter, {{cx - 4, cy + 4}, {cx + 4, cy + 4}}, colour);
      break;
    case CFlatButton::kScreenshot:
      GdiPolyline(painter, {{cx - 8, cy - 2}, {cx - 8, cy - 7}, {cx - 3, cy - 7}}, colour);
      GdiPolyline(painter, {{cx + 3, cy - 7}, {cx + 8, cy - 7}, {cx + 8, cy - 2}}, colour);
      GdiPolyline(painter, {{cx - 8, cy + 2}, {cx - 8, cy + 7}, {cx - 3, cy + 7}}, colour);
      GdiPolyline(painter, {{cx + 3, cy + 7}, {cx + 8, cy + 7}, {cx + 8, cy + 2}}, colour);
      GdiEllipse(painter, Rect(cx - 2, cy - 2, cx + 3, cy + 3), colour, colour);
      break;
    default:
      break;
  }
}
