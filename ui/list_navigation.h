// The keys and wheel steps that move a list's selection or scroll it, shared by the console's lists.
#pragma once

// The item the key moves a single selection to, clamped to the list (current -1: nothing selected yet), or -1 when
// the key does not move the selection.
int KeyNavigationTarget(int key, int current, int count, int page);
// Items the wheel scrolls for one notch.
constexpr int kWheelScrollItems = 3;
// Turns a list's wheel events into whole rows, carrying the rest over to the next event, so that a touchpad's or a
// smooth wheel's small steps (60 + 60 + 40 + 40 + 40) scroll as far as two notches do. Pixel deltas, where the
// platform gives them, count by the row height; angle deltas by 120 per notch of `rowsPerNotch` rows. A turn the
// other way drops what was carried.
class WheelAccumulator {
 public:
  // Rows to scroll for this event; positive scrolls up, towards the first row.
  int Rows(int pixelDeltaY, int angleDeltaY, int rowHeight, int rowsPerNotch);
  void Reset();

 private:
  int pixels_ = 0;  // pixels not yet a whole row
  int angle_ = 0;   // eighths of a degree times rows per notch, not yet a whole row
};
