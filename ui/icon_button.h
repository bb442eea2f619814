// The navigation button: an icon over a small label, a card when active or hovered, and an accent bar under the
// active one.
#pragma once
#include "ui/icon_label_button.h"

class CIconButton : public CIconLabelButton {
 public:
  explicit CIconButton(QWidget* parent = nullptr);
  ~CIconButton() override;

  // Repaints only when the flag changes.
  void SetActive(bool flag);
  bool IsActive() const { return active; }

  void DrawItem(QPainter& painter, const Rect& rect, uint32_t state) override;

 private:
  bool active = false;
};
