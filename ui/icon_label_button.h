// An owner-drawn button that shows one of the console's icons over a label: the base of the navigation buttons
// and the command tiles.
#pragma once
#include <QString>

#include "ui/owner_draw_button.h"

class CIconLabelButton : public COwnerDrawButton {
 public:
  explicit CIconLabelButton(QWidget* parent = nullptr);
  ~CIconLabelButton() override;

  // A null label gives an empty one.
  void SetIcon(int id, const QString& text);
  void SetIcon(int id, const char* text);
  int IconId() const { return iconId; }
  const QString& Label() const { return label; }

 protected:
  void OnMouseLeave() override { OnMouseLeaveMsg(); }
  // The leave notice, taken as a plain message.
  void OnMouseLeaveMsg();

  int iconId = 0;
  QString label;
};
