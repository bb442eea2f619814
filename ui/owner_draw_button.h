// The base of the console's owner-drawn buttons: a push button that paints itself through DrawItem with the item
// state the owner-draw protocol passes, tracks the hover from mouse moves until the pointer leaves, and keeps its
// command id as a property so owners and tests find it by number.
#pragma once
#include <QPushButton>
#include <QString>
#include <cstdint>

#include "ui/rect.h"

class QPainter;

// Owner-draw item states.
enum : uint32_t { ODS_SELECTED = 0x1, ODS_DISABLED = 0x4, ODS_FOCUS = 0x10 };

// The name of the property that carries a control's command id.
inline constexpr char kCommandIdProperty[] = "commandId";
int CommandIdOf(const QObject* control);

class COwnerDrawButton : public QPushButton {
 public:
  explicit COwnerDrawButton(QWidget* parent = nullptr);
  ~COwnerDrawButton() override;

  // As owners create buttons: window text, rectangle in the parent, parent and command id; the button is shown.
  bool Create(const QString& text, const Rect& rect, QWidget* parent, int id);
  // Takes the place of a button a form already made: same text, geometry, id and enabled state; the old one goes.
  bool SubclassButton(QPushButton* existing);

  int CommandId() const;
  void SetCommandId(int id);
  // Pressed, disabled and focus as the owner-draw protocol reports them.
  uint32_t ItemState() const;
  bool IsHovered() const { return hover; }

  virtual void DrawItem(QPainter& painter, const Rect& rect, uint32_t state) = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  // The leave notice: clears tracking and, when hover was set, the hover with a repaint.
  virtual void OnMouseLeave();

  bool hover = false;
  bool tracking = false;
};
