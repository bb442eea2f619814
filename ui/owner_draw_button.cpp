// Owner-draw painting, hover tracking and command ids of the console's buttons.
#include "ui/owner_draw_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVariant>

// Paints push buttons through the subclass's DrawItem, passing the state bits ItemState builds
// from Qt's own flags. Mouse moves and the leave event maintain hover, which is not one of those
// bits, so a DrawItem that shows it reads the member. The command id lives in a dynamic property,
// so CommandIdOf works on any QObject and gives 0 for null or an unset id.
int CommandIdOf(const QObject* control) {
  if (!control) return 0;
  QVariant id = control->property(kCommandIdProperty);
  return id.isValid() ? id.toInt() : 0;
}

COwnerDrawButton::COwnerDrawButton(QWidget* parent) : QPushButton(parent) {
  setMouseTracking(true);
  // Qt no longer clears the background, so DrawItem has to cover the whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoDefault(false);
}

COwnerDrawButton::~COwnerDrawButton() = default;

bool COwnerDrawButton::Create(const QString& text, const Rect& rect, QWidget* parent, int id) {
  if (!parent) return false;
  setParent(parent);
  setText(text);
  setGeometry(rect.ToQRect());
  SetCommandId(id);
  // setParent hides a widget, so it must be shown again.
  show();
  return true;
}

bool COwnerDrawButton::SubclassButton(QPushButton* existing) {
  if (!existing || existing == this) return false;
  QWidget* parent = existing->parentWidget();
  if (!parent) return false;
  setParent(parent);
  setText(existing->text());
  setGeometry(existing->geometry());
  setEnabled(existing->isEnabled());
  setDefault(existing->isDefault());
  SetCommandId(CommandIdOf(existing));
  // isHidden tells an explicitly hidden button from one whose form is not shown yet. It must be
  // read before existing is hidden below.
  setVisible(!existing->isHidden());
  // Keep the tab order of the form.
  QWidget::setTabOrder(existing, this);
  existing->hide();
  existing->deleteLater();
  return true;
}

int COwnerDrawButton::CommandId() const { return CommandIdOf(this); }

void COwnerDrawButton::SetCommandId(int id) { setProperty(kCommandIdProperty, id); }

uint32_t COwnerDrawButton::ItemState() const {
  uint32_t state = 0;
  if (isDown()) state |= ODS_SELECTED;
  if (!isEnabled()) state |= ODS_DISABLED;
  if (hasFocus()) state |= ODS_FOCUS;
  return state;
}

void COwnerDrawButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  DrawItem(painter, Rect(0, 0, width(), height()), ItemState());
}

void COwnerDrawButton::mouseMoveEvent(QMouseEvent* event) {
  // Qt always sends the leave notice; remembering the tracking keeps the design's state.
  tracking = true;
  // While a button is held, moves keep arriving from outside the widget, so the position is
  // tested.
  bool inside = rect().contains(event->position().toPoint());
  if (hover != inside) {
    hover = inside;
    update();
  }
  QPushButton::mouseMoveEvent(event);
}

void COwnerDrawButton::leaveEvent(QEvent* event) {
  OnMouseLeave();
  QPushButton::leaveEvent(event);
}

void COwnerDrawButton::OnMouseLeave() {
  tracking = false;
  if (hover) {
    hover = false;
    update();
  }
}
