// The large command tile: a card with an icon and a label; hover lights its border, icon and label.
#pragma once
#include "ui/icon_label_button.h"

class CTileButton : public CIconLabelButton {
 public:
  explicit CTileButton(QWidget* parent = nullptr);
  ~CTileButton() override;

  void DrawItem(QPainter& painter, const Rect& rect, uint32_t state) override;
};
