// The list of joined networks: one 68-pixel row per network with its name, a status dot and a second line of
// status, extra text and virtual IP.
#pragma once
#include <QString>
#include <vector>

#include "ui/owner_draw_list.h"

// Separates the fields of an item: name, status word, virtual IP, extra text.
inline constexpr QChar kNetworkFieldSeparator = QChar(0x1F);
// The display label of a network's status word.
QString StatusLabel(const QString& status);

class CNetworkListBox : public COwnerDrawList {
  Q_OBJECT
 public:
  explicit CNetworkListBox(QWidget* parent = nullptr);
  ~CNetworkListBox() override;

  // Replaces the items, keeping the selected index while it exists (else the first item).
  void SetItems(const std::vector<QString>& texts);

  void DrawItem(QPainter& painter, int index, const Rect& rect, uint32_t state) override;
  int MeasureItem(int index) override;
  void OnEraseBkgnd(QPainter& painter, const Rect& client) override;
};
