// The keys and wheel steps that move a list's selection or scroll it, shared by the console's lists.
#pragma once

// The item the key moves a single selection to, clamped to the list (current -1: nothing selected yet), or -1 when
// the key does not move the selection.
int KeyNavigationTarget(int key, int current, int count, int page);
// Items the wheel scrolls for one notch.
constexpr int kWheelScrollItems = 3;
// Wheel notches in an angle delta (positive: away from the user, scrolling up).
int WheelNotches(int angleDeltaY);
