// The console's flat push button: primary, normal or danger style, an optional drawn glyph in place of the text,
// and a light look that a window with its own theme flag can force.
#pragma once
#include "ui/owner_draw_button.h"
#include "ui/colorref.h"

class CFlatButton : public COwnerDrawButton {
 public:
  enum Style : int { kPrimary = 0, kNormal = 1, kDanger = 2 };
  enum Glyph : int { kNoGlyph = 0, kPicture = 1, kEmoji = 2, kFile = 3, kScreenshot = 4 };

  explicit CFlatButton(QWidget* parent = nullptr);
  ~CFlatButton() override;

  void SetStyle(int value) { style = value; }
  void SetGlyph(int value) { glyph = value; }
  void SetLightLook(bool value) {
    lightLook = value;
    update();
  }
  int Style() const { return style; }
  int GlyphId() const { return glyph; }
  bool LightLook() const { return lightLook; }

  void DrawItem(QPainter& painter, const Rect& rect, uint32_t state) override;

  int style = kNormal;
  int glyph = kNoGlyph;
  bool lightLook = false;
};

// The small line glyphs of flat buttons, centred in the rectangle, 1-pixel pen of the colour.
void DrawButtonGlyph(QPainter& painter, const Rect& rect, int glyph, COLORREF colour);
