// Where the main window goes: the stored rectangle in window.txt fitted into the work area of the nearest screen,
// or the default size centred there; and the smallest size the layout can use.
#pragma once
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/rect.h"

// The screens present: their work areas (screen less panels) in virtual-desktop pixels.
class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  virtual std::vector<Rect> WorkAreas() = 0;
};

// The work areas of the screens Qt reports.
std::shared_ptr<ScreenInfo> QtScreenInfo();

struct StoredPlacement {
  Rect rect;
  bool maximized = false;
};

// The first line of window.txt: exactly five integers, a rectangle of at least 320 x 240; anything else is none.
std::optional<StoredPlacement> ParseWindowPlacement(const std::string& text);
// "%d %d %d %d %d\n" in text mode, which on this system is the same line ending in CRLF, as the file has always been
// written.
std::string FormatWindowPlacement(const Rect& rect, bool maximized);

// The work area nearest to the rectangle: the one it overlaps most, else the one closest to its centre. None when
// there is no screen.
std::optional<Rect> NearestWorkArea(const std::vector<Rect>& workAreas, const Rect& rect);

// Cuts the rectangle to the work area's size, then moves a stored one inside it (right, down, left, up in that
// order) or centres a default one.
Rect FitIntoWorkArea(Rect rect, const Rect& workArea, bool stored);

// The minimum tracking size at the current DPI for the nearest work area (none: no screen information).
void MinimumTrackSize(const std::optional<Rect>& workArea, int& width, int& height);
