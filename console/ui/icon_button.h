// The navigation button: an icon over a small label, a card when active or hovered, and an accent bar under the
// active one.
#pragma once
#include <QString>

#include "console/ui/owner_draw_button.h"

class CIconButton : public COwnerDrawButton {
 public:
  explicit CIconButton(QWidget* parent = nullptr);
  ~CIconButton() override;

  // A null label gives an empty one.
  void SetIcon(int id, const QString& text);
  void SetIcon(int id, const char* text);
  // Repaints only when the flag changes.
  void SetActive(bool flag);
  bool IsActive() const { return active; }
  int IconId() const { return iconId; }
  const QString& Label() const { return label; }

  void DrawItem(QPainter& painter, const Rect& rect, uint32_t state) override;

 protected:
  void OnMouseLeave() override { OnMouseLeaveMsg(); }
  void OnMouseLeaveMsg();

 private:
  int iconId = 0;
  QString label;
  bool active = false;
};
