// The main window's layout computation.
#include "console/mainwnd/main_layout.h"

#include <algorithm>

#include "ui/theme.h"

MainLayout ComputeMainLayout(int W, int H) {
  auto s = [](int v) { return ScaleDpi(v); };
  MainLayout L;

  const int m = s(20);
  const int R = W - m;
  const int B = H - m;
  const int yH = s(72) + s(14);
  const int yHb = yH + s(22);
  const int yC = s(72) + s(40);
  const int xL = m + s(252);
  const int xM = xL + s(16);
  const int xR = R - s(262);
  const int xMr = xR - s(16);

  // Left column: the network list above the card of this machine.
  L.cardSelf = Rect(m, B - s(92), xL, B);
  const int t2 = L.cardSelf.top;
  L.headNetworks = Rect(m, yH, xL, yHb);
  L.networkList = Rect(m, yC, xL, t2 - s(12));
  L.labelSelfName = Rect(m + s(12), t2 + s(34), s(72) + m, t2 + s(52));
  L.boxSelfName = Rect(m + s(76), t2 + s(32), xL - s(12), t2 + s(54));
  L.labelSelfIp = Rect(m + s(12), t2 + s(58), s(72) + m, t2 + s(76));
  L.boxSelfIp = Rect(m + s(76), t2 + s(56), xL - s(12), t2 + s(78));

  // Middle column: two thirds for the members, the rest for the run log.
  L.headMembers = Rect(xM, yH, xMr, yHb);
  const int P = yC + (B - s(30) - yC) * 2 / 3;
  L.memberList = Rect(xM, yC, xMr, P);
  L.headLog = Rect(xM, P + s(8), xMr, P + s(30));
  L.logEdit = Rect(xM, L.headLog.bottom + s(4), xMr, B);
  L.btnRefresh = Rect(xMr - s(52), yH + s(1), xMr, yH + s(21));

  L.headPage = Rect(xR, yH, R, yHb);

  // Desktop page: two columns of three tiles.
  const int tw = (s(262) - s(12)) / 2;
  const int rows[3][2] = {{yC, yC + s(88)},
                          {s(10) + s(88) + yC, s(10) + 2 * s(88) + yC},
                          {m + 2 * s(88) + yC, m + 3 * s(88) + yC}};
  Rect* tiles[6] = {&L.tileDesktop, &L.tileRemoteDesktop, &L.tileShutdown,
                    &L.tileFileShare, &L.tileNas, &L.tileConference};
  for (int i = 0; i < 6; ++i) {
    const int* r = rows[i / 2];
    *tiles[i] = (i % 2 == 0) ? Rect(xR, r[0], xR + tw, r[1]) : Rect(xR + s(12) + tw, r[0], R, r[1]);
  }

  // The message area follows the bottom edge.
  L.sessionList = Rect(xR, B - 2 * s(50), R, B);
  const int top29 = L.sessionList.top;
  L.btnSend = Rect(R - s(68), top29 - s(6) - s(32), R, top29 - s(6));
  const int top28 = L.btnSend.top;
  L.sessionEdit = Rect(xR, top28, R - s(68) - s(10), top29 - s(6));
  L.headSession = Rect(xR, top28 - s(26), R, top28 - s(6));

  // The conference and code block stays above the messages and below the tiles, whichever is lower.
  const int a = std::max(L.headSession.top - s(62), L.tileConference.bottom + s(82));
  L.headConference = Rect(xR, a - s(64), R - s(120), a - s(46));
  L.hintConference = Rect(xR + s(112), a - s(64), R, a - s(46));
  L.editConferenceCode = Rect(xR, a - s(42), xR + s(96), a - s(10));
  L.btnJoinConference = Rect(xR + s(104), a - s(42), R, a - s(10));
  L.labelDeskCode = Rect(xR, a, xR + s(110), a + s(18));
  L.boxDeskCode = Rect(xR, a + s(24), xR + s(150), a + s(54));
  L.btnNewDeskCode = Rect(R - s(96), a + s(26), R, a + s(56));

  // Network page.
  const int hw = (s(262) - s(8)) / 2;
  L.btnPing = Rect(xR, yC, xR + hw, yC + s(34));
  L.btnJoin = Rect(xR + hw + s(8), yC, R, yC + s(34));
  L.btnConnect = Rect(xR, B - s(34), xR + hw, B);
  L.btnDisconnect = Rect(xR + hw + s(8), B - s(34), R, B);

  // Settings page, each row below the previous.
  L.labelName = Rect(xR, yC, xR + s(90), yC + m);
  L.hintName = Rect(xR + s(94), yC + s(1), R, yC + s(19));
  const int y1 = yC + s(24);
  L.editName = Rect(xR, y1, R - s(70), y1 + s(34));
  L.btnRename = Rect(R - s(62), y1, R, y1 + s(34));
  const int y2 = y1 + s(44);
  L.labelReceiveDir = Rect(xR, y2, R, y2 + m);
  const int y3 = s(24) + y2;
  L.editReceiveDir = Rect(xR, y3, R - s(70), y3 + s(34));
  L.btnBrowseDir = Rect(R - s(62), y3, R, y3 + s(34));
  L.hintReceiveDir = Rect(xR, y3 + s(42), R, y3 + s(56));
  const int y4 = s(64) + s(24) + y2;
  L.labelRdpPort = Rect(xR, y4, R, m + y4);
  L.editRdpPort = Rect(xR, s(24) + y4, xR + s(110), s(34) + s(24) + y4);
  // Reaches a little beyond the panel's right edge; the toggle is never shown.
  L.btnFullscreen = Rect(xR + s(120), s(24) + y4, xR + s(266), s(34) + s(24) + y4);
  const int y5 = s(24) + y4 + s(46);
  L.labelAutoStart = Rect(xR, y5, R, m + y5);
  L.btnAutoStart = Rect(xR, s(24) + y5, xR + s(190), s(34) + s(24) + y5);
  const int y6 = s(24) + y5 + s(46);
  L.labelTheme = Rect(xR, y6, R, m + s(46) + s(24) + y5);
  L.btnDark = Rect(xR, s(24) + y6, xR + s(88), s(34) + s(24) + y6);
  L.btnLight = Rect(xR + s(96), s(24) + y6, xR + s(184), s(34) + s(24) + y6);
  L.lineSettings = Rect(xR, B - s(53), R, B - s(52));
  L.btnApplySettings = Rect(R - s(132), B - s(38), R, B);

  // About page.
  L.boxVersion = Rect(xR, yC + s(56), xR + s(150), yC + s(80));
  L.lineAbout = Rect(xR, yC + s(88), R, yC + s(89));
  const int y7 = s(204) + yC + s(89);
  L.btnCheckUpdate = Rect(xR, y7, xR + hw, y7 + s(36));
  L.btnWebConsole = Rect(xR + hw + s(8), y7, R, y7 + s(36));
  return L;
}

MainLayout FitMainLayout(int W, int H) {
  MainLayout L = ComputeMainLayout(W, H);
  // The block reaches s(56) below its anchor and keeps the same s(6) gap the tall layout keeps.
  const int need = L.labelDeskCode.top + ScaleDpi(62);
  const int shift = std::min(need - L.headSession.top, L.sessionList.Height() - ScaleDpi(30));
  if (shift <= 0) return L;
  for (Rect* r : {&L.headSession, &L.sessionEdit, &L.btnSend}) *r = r->Offset(0, shift);
  L.sessionList.top += shift;
  return L;
}

int MainLayoutColumnHeight() {
  auto s = [](int v) { return ScaleDpi(v); };
  // Margins, header band, three tile rows, the block's reach above and below its anchor, then the message area.
  const int tilesBottom = s(20) + 3 * s(88) + s(72) + s(40);
  return tilesBottom + s(82) + s(62) + s(26) + s(32) + s(6) + 2 * s(50) + s(20);
}

AboutTitleLayout ComputeAboutTitle(const MainLayout& L, int hh, int nameWidth) {
  auto s = [](int v) { return ScaleDpi(v); };
  const int left = L.headPage.left, right = L.headPage.right;
  AboutTitleLayout t;
  t.name = Rect(left, hh + s(40), left + nameWidth + s(4), hh + s(74));
  t.edition = Rect(left + nameWidth + s(10), hh + s(44), right, hh + s(74));
  t.tagline = Rect(left, hh + s(74), right, hh + s(92));
  return t;
}

HeaderLayout ComputeHeaderLayout(int hh) {
  auto s = [](int v) { return ScaleDpi(v); };
  HeaderLayout h;
  h.title = Rect(s(20), s(8), s(220), s(36));
  h.tagline = Rect(s(20), s(38), s(300), s(58));
  h.divider = Rect(s(304), s(16), s(304) + 1, hh - s(16));
  h.statusDot = Rect(s(324), s(32), s(332), s(40));
  h.status = Rect(s(340), s(24), s(560), s(48));
  return h;
}
