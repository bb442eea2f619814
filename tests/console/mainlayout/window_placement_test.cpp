// The window placement: window.txt's first line, the fit into the nearest work area of the screens present, and
// the minimum tracking size.
#include <gtest/gtest.h>

#include "console/mainwnd/window_placement.h"
#include "ui/theme.h"

namespace {

// The size comes from the edges, right minus left and bottom minus top: 320 by 240 is the smallest
// one accepted, so one pixel less on either side gives no placement, and neither does 500 500 100
// 100 with its negative sides. The last number is a flag, and 7 counts as maximized just as 1
// does.
TEST(WindowPlacementTest, ParseTable) {
  struct Case {
    const char* text;
    bool valid;
    Rect rect;
    bool maximized;
  } cases[] = {
      {"100 50 1300 830 0\r\n", true, {100, 50, 1300, 830}, false},
      {"-1900 10 -100 900 1\n", true, {-1900, 10, -100, 900}, true},
      {"0 0 320 240 7", true, {0, 0, 320, 240}, true},
      {"0 0 319 240 0", false, {}, false},
      {"0 0 320 239 0", false, {}, false},
      {"10 10 500", false, {}, false},
      {"a b c d e", false, {}, false},
      {"", false, {}, false},
      {"\n100 50 1300 830 0\n", false, {}, false},  // only the first line counts
      {"500 500 100 100 0", false, {}, false},
  };
  for (const auto& c : cases) {
    auto p = ParseWindowPlacement(c.text);
    ASSERT_EQ(p.has_value(), c.valid) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->rect, c.rect) << c.text;
    EXPECT_EQ(p->maximized, c.maximized) << c.text;
  }
  EXPECT_EQ(FormatWindowPlacement(Rect(-8, 0, 1192, 780), true), "-8 0 1192 780 1\r\n");
}

// A saved window keeps its size where the area allows and moves by the least that brings it
// inside. The one stored at 5000 to 6000 is 1000 wide, so against the right edge 3200 it starts at
// 2200. An unsaved default is centred instead: (1920 - 1200) / 2 = 360 and (1040 - 780) / 2 = 130.
TEST(WindowPlacementTest, FitIntoTheNearestWorkArea) {
  // Two screens side by side, the right one with a panel at its top.
  const std::vector<Rect> screens = {{0, 0, 1920, 1040}, {1920, 32, 3200, 1024}};
  struct Case {
    const char* name;
    Rect stored;
    bool saved;
    Rect want;
  } cases[] = {
      {"inside stays", {100, 100, 1300, 880}, true, {100, 100, 1300, 880}},
      {"larger than the area is cut and moved in", {-50, -50, 2500, 1500}, true, {0, 0, 1920, 1040}},
      {"off the left and top moves right and down", {-300, -200, 900, 580}, true, {0, 0, 1200, 780}},
      {"off the right and bottom moves left and up", {1000, 600, 1900, 1200}, true, {1000, 440, 1900, 1040}},
      {"mostly on the second screen goes there", {2500, 0, 3300, 600}, true, {2400, 32, 3200, 632}},
      {"taller than the second area is cut to it", {2000, 0, 3000, 1100}, true, {2000, 32, 3000, 1024}},
      {"on a screen that is gone: the nearest area", {5000, 100, 6000, 700}, true, {2200, 100, 3200, 700}},
      {"default size is centred", {0, 0, 1200, 780}, false, {360, 130, 1560, 910}},
  };
  for (const auto& c : cases) {
    auto area = NearestWorkArea(screens, c.stored);
    ASSERT_TRUE(area) << c.name;
    EXPECT_EQ(FitIntoWorkArea(c.stored, *area, c.saved), c.want) << c.name;
  }
  EXPECT_FALSE(NearestWorkArea({}, Rect(0, 0, 10, 10)));
  // A default window larger than a small screen fills it.
  EXPECT_EQ(FitIntoWorkArea(Rect(0, 0, 1200, 780), Rect(0, 0, 1024, 600), false), Rect(0, 0, 1024, 600));
}

// The expected sizes grow with the DPI, 1080 * 144 / 96 = 1620, and stay 40 pixels (60 at 144 DPI)
// below a small area: 1024 - 40 = 984. They do not drop under 640 by 480.
TEST(WindowPlacementTest, MinimumTrackSize) {
  struct Case {
    int dpi;
    std::optional<Rect> area;
    int w, h;
  } cases[] = {
      {96, Rect(0, 0, 1920, 1040), 1080, 724},
      {96, std::nullopt, 1080, 724},
      {96, Rect(0, 0, 1024, 600), 984, 560},
      {96, Rect(0, 0, 640, 480), 640, 480},
      {144, Rect(0, 0, 3840, 2100), 1620, 1086},
      {144, Rect(0, 0, 1600, 900), 1540, 840},
  };
  // The DPI is shared by the whole process, so it is put back after the loop. The checks inside
  // are EXPECT, which lets a failing row still reach that line.
  const int old = ScreenDpi();
  for (const auto& c : cases) {
    SetScreenDpi(c.dpi);
    int w = 0, h = 0;
    MinimumTrackSize(c.area, w, h);
    EXPECT_EQ(w, c.w) << c.dpi;
    EXPECT_EQ(h, c.h) << c.dpi;
  }
  SetScreenDpi(old);
}

}  // namespace
