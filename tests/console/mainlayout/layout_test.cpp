// The layout computation against the two descriptions of it: the reference values at 96 DPI, the table of edges
// for other sizes (both sides of the short-window break), and the term-by-term scaling at 144 DPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "console/mainwnd/main_layout.h"
#include "console/mainwnd/window_placement.h"
#include "ui/theme.h"

namespace {

struct DpiScope {
  explicit DpiScope(int dpi) : old(ScreenDpi()) { SetScreenDpi(dpi); }
  ~DpiScope() { SetScreenDpi(old); }
  int old;
};

std::string Show(const Rect& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// The table of edges written at 96 DPI in client width W and height H, one rectangle per line, in record order.
std::vector<Rect> TableAt96(int W, int H) {
  const int P = 112 + (H - 162) * 2 / 3;
  const int A = std::max(H - 246, 478);
  std::vector<Rect> t = {
      {20, 86, 272, 108}, {20, 112, 272, H - 124}, {20, H - 112, 272, H - 20}, {32, H - 78, 92, H - 60},
      {96, H - 80, 260, H - 58}, {32, H - 54, 92, H - 36}, {96, H - 56, 260, H - 34},
      {288, 86, W - 298, 108}, {288, 112, W - 298, P}, {288, P + 8, W - 298, P + 30},
      {288, P + 34, W - 298, H - 20}, {W - 350, 87, W - 298, 107}, {W - 282, 86, W - 20, 108}};
  const int cols[2][2] = {{W - 282, W - 157}, {W - 145, W - 20}};
  const int rows[3][2] = {{112, 200}, {210, 298}, {308, 396}};
  for (int i = 0; i < 6; ++i) t.push_back({cols[i % 2][0], rows[i / 2][0], cols[i % 2][1], rows[i / 2][1]});
  const std::vector<Rect> rest = {
      {W - 282, A - 64, W - 140, A - 46}, {W - 170, A - 64, W - 20, A - 46}, {W - 282, A - 42, W - 186, A - 10},
      {W - 178, A - 42, W - 20, A - 10}, {W - 282, A, W - 172, A + 18}, {W - 282, A + 24, W - 132, A + 54},
      {W - 116, A + 26, W - 20, A + 56}, {W - 282, H - 184, W - 20, H - 164},
      {W - 282, H - 158, W - 98, H - 126}, {W - 88, H - 158, W - 20, H - 126}, {W - 282, H - 120, W - 20, H - 20},
      {W - 282, 112, W - 155, 146}, {W - 147, 112, W - 20, 146}, {W - 282, H - 54, W - 155, H - 20},
      {W - 147, H - 54, W - 20, H - 20}, {W - 282, 112, W - 192, 132}, {W - 188, 113, W - 20, 131},
      {W - 282, 136, W - 90, 170}, {W - 82, 136, W - 20, 170}, {W - 282, 180, W - 20, 200},
      {W - 282, 204, W - 90, 238}, {W - 82, 204, W - 20, 238}, {W - 282, 246, W - 20, 260},
      {W - 282, 268, W - 20, 288}, {W - 282, 292, W - 172, 326}, {W - 162, 292, W - 16, 326},
      {W - 282, 338, W - 20, 358}, {W - 282, 362, W - 92, 396}, {W - 282, 408, W - 20, 428},
      {W - 282, 432, W - 194, 466}, {W - 186, 432, W - 98, 466}, {W - 282, H - 73, W - 20, H - 72},
      {W - 152, H - 58, W - 20, H - 20}, {W - 282, 200, W - 20, 201}, {W - 282, 168, W - 132, 192},
      {W - 282, 405, W - 155, 441}, {W - 147, 405, W - 20, 441}};
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

TEST(MainLayoutTest, ReferenceValuesAt96Dpi) {
  DpiScope dpi(96);
  const MainLayout L = ComputeMainLayout(1200, 780);
  const struct {
    int index;
    Rect expected;
  } refs[] = {
      {0, {20, 86, 272, 108}},     {1, {20, 112, 272, 656}},     {2, {20, 668, 272, 760}},
      {7, {288, 86, 902, 108}},    {8, {288, 112, 902, 524}},    {10, {288, 558, 902, 760}},
      {12, {918, 86, 1180, 108}},  {13, {918, 112, 1043, 200}},  {14, {1055, 112, 1180, 200}},
      {18, {1055, 308, 1180, 396}}, {19, {918, 470, 1060, 488}}, {21, {918, 492, 1014, 524}},
      {24, {918, 558, 1068, 588}}, {27, {918, 622, 1102, 654}},  {28, {1112, 622, 1180, 654}},
      {29, {918, 660, 1180, 760}}, {30, {918, 112, 1045, 146}},  {31, {1053, 112, 1180, 146}},
      {36, {918, 136, 1110, 170}}, {46, {918, 362, 1108, 396}},  {51, {1048, 722, 1180, 760}},
      {54, {918, 405, 1045, 441}},
  };
  for (const auto& r : refs) EXPECT_EQ(L[r.index], r.expected) << "#" << r.index << " " << Show(L[r.index]);
}

// Sizes above and below the break at a client height of 724, narrow and wide.
TEST(MainLayoutTest, EveryRectangleFollowsTheTableAt96Dpi) {
  DpiScope dpi(96);
  const int sizes[][2] = {{1200, 780}, {1080, 700}, {1200, 724}, {1200, 723}, {1600, 1000}, {1184, 661}, {2560, 1400}};
  for (const auto& size : sizes) {
    const std::vector<Rect> table = TableAt96(size[0], size[1]);
    ASSERT_EQ(table.size(), static_cast<size_t>(MainLayout::kCount));
    const MainLayout L = ComputeMainLayout(size[0], size[1]);
    for (int i = 0; i < MainLayout::kCount; ++i)
      EXPECT_EQ(L[i], table[i]) << size[0] << "x" << size[1] << " #" << i << " " << Show(L[i]) << " want "
                                << Show(table[i]);
  }
}

TEST(MainLayoutTest, ShortWindowsKeepTheConferenceBlockBelowTheTiles) {
  DpiScope dpi(96);
  for (int H : {600, 700, 723}) {
    const MainLayout L = ComputeMainLayout(1200, H);
    EXPECT_EQ(L.labelDeskCode.top, 478) << H;
    EXPECT_EQ(L.headConference.top, L.tileConference.bottom + 82 - 64) << H;
    // The chat boxes keep following the bottom edge.
    EXPECT_EQ(L.sessionList.bottom, H - 20) << H;
  }
  const MainLayout tall = ComputeMainLayout(1200, 900);
  EXPECT_EQ(tall.labelDeskCode.top, 900 - 246);
}

TEST(MainLayoutTest, GrowingWidensOnlyTheMiddleAndSharesTheHeightTwoToOne) {
  DpiScope dpi(96);
  const MainLayout a = ComputeMainLayout(1200, 780), b = ComputeMainLayout(1500, 1080);
  EXPECT_EQ(b.networkList.Width(), a.networkList.Width());
  EXPECT_EQ(b.memberList.Width() - a.memberList.Width(), 300);
  EXPECT_EQ(b.headPage.left - a.headPage.left, 300);
  EXPECT_EQ(b.memberList.Height() - a.memberList.Height(), 200);
  EXPECT_EQ(b.logEdit.Height() - a.logEdit.Height(), 100);
  EXPECT_EQ(b.networkList.Height() - a.networkList.Height(), 300);
  EXPECT_EQ(b.cardSelf.top - a.cardSelf.top, 300);
}

// At 144 DPI every length is scaled on its own and the scaled terms are added.
TEST(MainLayoutTest, TermByTermScalingAt144Dpi) {
  DpiScope dpi(144);
  const MainLayout L = ComputeMainLayout(1800, 1170);
  const struct {
    int index;
    Rect expected;
  } cases[] = {
      {0, {30, 129, 408, 162}},      {1, {30, 168, 408, 984}},      {2, {30, 1002, 408, 1140}},
      {8, {432, 168, 1353, 786}},    {9, {432, 798, 1353, 831}},    {10, {432, 837, 1353, 1140}},
      {11, {1275, 130, 1353, 160}},  {13, {1377, 168, 1564, 300}},  {14, {1582, 168, 1770, 300}},
      {15, {1377, 315, 1564, 447}},  {18, {1582, 462, 1770, 594}},  {19, {1377, 705, 1590, 732}},
      {26, {1377, 894, 1770, 924}},  {27, {1377, 933, 1653, 981}},  {28, {1668, 933, 1770, 981}},
      {29, {1377, 990, 1770, 1140}}, {36, {1377, 204, 1665, 255}},  {51, {1572, 1083, 1770, 1140}},
      {54, {1377, 607, 1567, 661}},
  };
  for (const auto& c : cases) EXPECT_EQ(L[c.index], c.expected) << "#" << c.index << " " << Show(L[c.index]);
  // The tile width at 1200 x 780 too.
  EXPECT_EQ(ComputeMainLayout(1200, 780).tileDesktop.Width(), 187);
  // Below the break (H < 1086 at this DPI) the anchor stays 123 below the last tile row.
  const MainLayout shortL = ComputeMainLayout(1800, 1000);
  EXPECT_EQ(shortL.labelDeskCode.top, 594 + 123);
  EXPECT_EQ(shortL.sessionList.bottom, 1000 - 30);
}

bool Overlap(const Rect& a, const Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// At the least size the window takes and at its start size, the conference and code block touches neither the
// tiles above it nor the messages below it, at any DPI.
TEST(MainLayoutTest, TheConferenceBlockNeverOverlapsTilesOrMessages) {
  for (int dpi : {96, 120, 144}) {
    DpiScope scope(dpi);
    int minW = 0, minH = 0;
    MinimumTrackSize(std::nullopt, minW, minH);
    const int sizes[][2] = {{minW, minH}, {ScaleDpi(1200), ScaleDpi(780)}, {minW, ScaleDpi(780)}};
    for (const auto& size : sizes) {
      const MainLayout L = ComputeMainLayout(size[0], size[1]);
      const Rect block[] = {L.headConference,    L.hintConference, L.editConferenceCode, L.btnJoinConference,
                            L.labelDeskCode,     L.boxDeskCode,    L.btnNewDeskCode};
      const Rect others[] = {L.tileDesktop, L.tileRemoteDesktop, L.tileShutdown, L.tileFileShare, L.tileNas,
                             L.tileConference, L.headSession, L.sessionEdit, L.btnSend, L.sessionList};
      for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 10; ++j)
          EXPECT_FALSE(Overlap(block[i], others[j]))
              << dpi << " dpi " << size[0] << "x" << size[1] << " block " << i << " " << Show(block[i]) << " with "
              << j << " " << Show(others[j]);
    }
  }
  // A screen too short for the least height (150 % on a 1080-line screen; a small screen at 96 DPI): the message
  // list gives way instead; from the least height up the window uses the layout as it stands.
  for (const auto& c : {std::tuple{144, 1620, 980}, std::tuple{144, 1800, 1040}, std::tuple{96, 1080, 700},
                        std::tuple{96, 1184, 661}, std::tuple{120, 1350, 850}}) {
    DpiScope scope(std::get<0>(c));
    const int W = std::get<1>(c), H = std::get<2>(c);
    const MainLayout L = FitMainLayout(W, H);
    const Rect block[] = {L.editConferenceCode, L.btnJoinConference, L.labelDeskCode, L.boxDeskCode,
                          L.btnNewDeskCode};
    for (const Rect& b : block)
      for (const Rect& o : {L.headSession, L.sessionEdit, L.btnSend, L.sessionList})
        EXPECT_FALSE(Overlap(b, o)) << std::get<0>(c) << " dpi " << W << "x" << H << " " << Show(b) << " with "
                                    << Show(o);
    EXPECT_EQ(L.sessionList.bottom, H - ScaleDpi(20));
    EXPECT_EQ(L.btnSend.bottom + ScaleDpi(6), L.sessionList.top);
    EXPECT_GE(L.sessionList.Height(), ScaleDpi(30));
  }
  for (int dpi : {96, 120, 144}) {
    DpiScope scope(dpi);
    for (int H : {MainLayoutColumnHeight(), MainLayoutColumnHeight() + 1, ScaleDpi(780), ScaleDpi(1400)}) {
      const MainLayout fit = FitMainLayout(ScaleDpi(1200), H), plain = ComputeMainLayout(ScaleDpi(1200), H);
      for (int i = 0; i < MainLayout::kCount; ++i) EXPECT_EQ(fit[i], plain[i]) << dpi << " " << H << " #" << i;
    }
  }
  // The least height is exactly where the anchor starts following the messages.
  for (int dpi : {96, 144}) {
    DpiScope scope(dpi);
    const int h = MainLayoutColumnHeight();
    EXPECT_EQ(h, dpi == 96 ? 724 : 1086);
    const MainLayout at = ComputeMainLayout(1800, h), below = ComputeMainLayout(1800, h - 1);
    EXPECT_EQ(at.labelDeskCode.top, at.headSession.top - ScaleDpi(62)) << dpi;
    EXPECT_EQ(below.labelDeskCode.top, at.labelDeskCode.top) << dpi;
  }
}

// The About page's title lines sit between the page heading and the version line at any DPI, and where they
// always were at 96 DPI.
TEST(MainLayoutTest, AboutTitleKeepsClearOfHeadingAndVersion) {
  {
    DpiScope scope(96);
    const AboutTitleLayout t = ComputeAboutTitle(ComputeMainLayout(1200, 780), 72, 120);
    EXPECT_EQ(t.name, Rect(918, 112, 1042, 146));
    EXPECT_EQ(t.edition, Rect(1048, 116, 1180, 146));
    EXPECT_EQ(t.tagline, Rect(918, 146, 1180, 164));
  }
  for (int dpi : {96, 120, 144}) {
    DpiScope scope(dpi);
    int minW = 0, minH = 0;
    MinimumTrackSize(std::nullopt, minW, minH);
    for (const auto& size : {std::pair{minW, minH}, std::pair{ScaleDpi(1200), ScaleDpi(780)}}) {
      const MainLayout L = ComputeMainLayout(size.first, size.second);
      const AboutTitleLayout t = ComputeAboutTitle(L, 72 * dpi / 96, ScaleDpi(120));
      const Rect lines[] = {t.name, t.edition, t.tagline};
      for (const Rect& r : lines) {
        EXPECT_FALSE(Overlap(r, L.headPage)) << dpi << " " << Show(r) << " with heading " << Show(L.headPage);
        EXPECT_FALSE(Overlap(r, L.boxVersion)) << dpi << " " << Show(r) << " with version " << Show(L.boxVersion);
      }
      EXPECT_FALSE(Overlap(t.name, t.edition)) << dpi;
      EXPECT_FALSE(Overlap(t.name, t.tagline)) << dpi;
    }
  }
}

// The header texts stay inside the band at any DPI, title above tagline, divider between them and the status.
TEST(MainLayoutTest, HeaderTextsGrowWithTheBand) {
  {
    DpiScope scope(96);
    const HeaderLayout h = ComputeHeaderLayout(72);
    EXPECT_EQ(h.title, Rect(20, 8, 220, 36));
    EXPECT_EQ(h.tagline, Rect(20, 38, 300, 58));
    EXPECT_EQ(h.divider, Rect(304, 16, 305, 56));
    EXPECT_EQ(h.statusDot, Rect(324, 32, 332, 40));
    EXPECT_EQ(h.status, Rect(340, 24, 560, 48));
  }
  for (int dpi : {96, 120, 144}) {
    DpiScope scope(dpi);
    const int hh = 72 * dpi / 96;
    const HeaderLayout h = ComputeHeaderLayout(hh);
    for (const Rect& r : {h.title, h.tagline, h.divider, h.statusDot, h.status}) {
      EXPECT_GE(r.top, 0) << dpi << " " << Show(r);
      EXPECT_LE(r.bottom, hh) << dpi << " " << Show(r);
    }
    EXPECT_LE(h.title.bottom, h.tagline.top) << dpi;
    EXPECT_LE(h.tagline.right, h.divider.left) << dpi;
    EXPECT_LT(h.divider.right, h.statusDot.left) << dpi;
    EXPECT_LE(h.statusDot.right, h.status.left) << dpi;
    // The dot sits on the status line's middle.
    EXPECT_EQ(h.statusDot.top + h.statusDot.bottom, h.status.top + h.status.bottom) << dpi;
  }
}

TEST(MainLayoutTest, APureFunctionOfSizeAndDpi) {
  DpiScope dpi(120);
  const MainLayout a = ComputeMainLayout(1300, 820), b = ComputeMainLayout(1300, 820);
  for (int i = 0; i < MainLayout::kCount; ++i) EXPECT_EQ(a[i], b[i]) << i;
}

}  // namespace
