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

namespace {

// Adds the step to the carried amount and takes the whole units out; a step against the carried direction starts
// afresh.
int TakeWhole(int& carried, int step, int unit) {
  if ((carried > 0 && step < 0) || (carried < 0 && step > 0)) carried = 0;
  carried += step;
  const int whole = carried / unit;  // towards zero, so the rest keeps the sign of the motion
  carried -= whole * unit;
  return whole;
}

}  // namespace

int WheelAccumulator::Rows(int pixelDeltaY, int angleDeltaY, int rowHeight, int rowsPerNotch) {
  if (pixelDeltaY != 0 && rowHeight > 0) {
    angle_ = 0;
    return TakeWhole(pixels_, pixelDeltaY, rowHeight);
  }
  pixels_ = 0;
  return TakeWhole(angle_, angleDeltaY * std::max(1, rowsPerNotch), 120);
}

void WheelAccumulator::Reset() {
  pixels_ = 0;
  angle_ = 0;
}
