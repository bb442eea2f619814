// Selection keys and wheel notches of the console's lists.
#include "ui/list_navigation.h"

#include <Qt>
#include <algorithm>

int KeyNavigationTarget(int key, int current, int count, int page) {
  if (count <= 0) return -1;
  const int from = current < 0 ? 0 : current;
  int target;
  switch (key) {
    case Qt::Key_Up:
      target = current < 0 ? 0 : from - 1;
      break;
    case Qt::Key_Down:
      target = current < 0 ? 0 : from + 1;
      break;
    case Qt::Key_Home:
      target = 0;
      break;
    case Qt::Key_End:
      target = count - 1;
      break;
    case Qt::Key_PageUp:
      target = from - std::max(1, page);
      break;
    case Qt::Key_PageDown:
      target = from + std::max(1, page);
      break;
    default:
      return -1;
  }
  return std::clamp(target, 0, count - 1);
}

int WheelNotches(int angleDeltaY) { return angleDeltaY / 120; }
