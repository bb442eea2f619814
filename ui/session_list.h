// The broadcast messages of the current network, oldest first: each row a time and sender line over the wrapped
// body; the newest row is highlighted, the empty list shows a hint.
#pragma once
#include <QString>
#include <vector>

#include "ui/owner_draw_list.h"

struct SessionMessage {
  QString time;  // "%02d:%02d:%02d"
  QString sender;
  QString body;
  bool mine = false;
};

class CSessionList : public COwnerDrawList {
  Q_OBJECT
 public:
  explicit CSessionList(QWidget* parent = nullptr);
  ~CSessionList() override;

  // Replaces the rows and scrolls to the newest.
  void SetMessages(const std::vector<SessionMessage>& rows);
  const std::vector<SessionMessage>& Messages() const { return messages; }

  void DrawItem(QPainter& painter, int index, const Rect& rect, uint32_t state) override;
  int MeasureItem(int index) override;
  void OnEraseBkgnd(QPainter& painter, const Rect& client) override;
  void OnPaint(QPainter& painter) override;

 private:
  std::vector<SessionMessage> messages;
};

extern const QString kSessionListHint;
