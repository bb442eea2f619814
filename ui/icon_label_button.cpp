// Icon and label of the navigation buttons and tiles.
#include "ui/icon_label_button.h"

// Stores the icon id and label that derived buttons paint, and forwards the leave notice to the
// base button.
CIconLabelButton::CIconLabelButton(QWidget* parent) : COwnerDrawButton(parent) {}

CIconLabelButton::~CIconLabelButton() = default;

void CIconLabelButton::SetIcon(int id, const QString& text) {
  iconId = id;
  label = text;
  update();
}

void CIconLabelButton::SetIcon(int id, const char* text) { SetIcon(id, text ? QString::fromUtf8(text) : QString()); }

// The qualified call is needed: OnMouseLeave is overridden to come here, so a virtual call would
// recurse without end.
void CIconLabelButton::OnMouseLeaveMsg() { COwnerDrawButton::OnMouseLeave(); }
