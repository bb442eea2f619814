// The large command tile: a card with an icon and a label; hover lights its border, icon and label.
#pragma once
#include <QString>

#include "console/ui/owner_draw_button.h"

class CTileButton : public COwnerDrawButton {
 public:
  explicit CTileButton(QWidget* parent = nullptr);
  ~CTileButton() override;

  // A null label gives an empty one.
  void SetIcon(int id, const QString& text);
  void SetIcon(int id, const char* text);
  int IconId() const { return iconId; }
  const QString& Label() const { return label; }

  void DrawItem(QPainter& painter, const Rect& rect, uint32_t state) override;

 protected:
  void OnMouseLeave() override { OnMouseLeaveMsg(); }
  void OnMouseLeaveMsg();

 private:
  int iconId = 0;
  QString label;
};
