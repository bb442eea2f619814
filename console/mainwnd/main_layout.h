// The main window's arrangement as one pure computation: the 56 rectangles of the three columns and the four pages
// for a client size, at the DPI of the moment.
#pragma once
#include <array>

#include "ui/rect.h"

// Client coordinates; the header strip above the columns is not part of the record.
struct MainLayout {
  Rect headNetworks, networkList, cardSelf, labelSelfName, boxSelfName, labelSelfIp, boxSelfIp;
  Rect headMembers, memberList, headLog, logEdit, btnRefresh, headPage;
  Rect tileDesktop, tileRemoteDesktop, tileShutdown, tileFileShare, tileNas, tileConference;
  Rect headConference, hintConference, editConferenceCode, btnJoinConference, labelDeskCode, boxDeskCode,
      btnNewDeskCode;
  Rect headSession, sessionEdit, btnSend, sessionList;
  Rect btnPing, btnJoin, btnConnect, btnDisconnect;
  Rect labelName, hintName, editName, btnRename, labelReceiveDir, editReceiveDir, btnBrowseDir, hintReceiveDir;
  Rect labelRdpPort, editRdpPort, btnFullscreen, labelAutoStart, btnAutoStart, labelTheme, btnDark, btnLight;
  Rect lineSettings, btnApplySettings;
  Rect lineAbout, boxVersion, btnCheckUpdate, btnWebConsole;

  static constexpr int kCount = 56;
  // The rectangles in the record's order, 0 to 55.
  const Rect& operator[](int index) const { return reinterpret_cast<const Rect*>(this)[index]; }
  Rect& operator[](int index) { return reinterpret_cast<Rect*>(this)[index]; }
};
static_assert(sizeof(MainLayout) == MainLayout::kCount * sizeof(Rect), "MainLayout holds exactly its rectangles");

// Depends only on the size and ScreenDpi: every 96-DPI length is scaled on its own and the scaled terms added.
MainLayout ComputeMainLayout(int width, int height);
// The layout as the window uses it: where the window is shorter than the right column needs (a screen too short for
// the least height), the message list gives up height so the conference block above it never covers the messages.
MainLayout FitMainLayout(int width, int height);
// The least client height at which the right column's conference block sits between the tiles and the messages
// without touching either, at the DPI of the moment.
int MainLayoutColumnHeight();

// The About page's title lines under the header strip: the product name as wide as it measures, the edition beside
// it, the tagline below.
struct AboutTitleLayout {
  Rect name, edition, tagline;
};
AboutTitleLayout ComputeAboutTitle(const MainLayout& layout, int headerHeight, int nameWidth);

// The header strip's texts left of the navigation: they grow with the band, which grows with the DPI.
struct HeaderLayout {
  Rect title, tagline, divider, statusDot, status;
};
HeaderLayout ComputeHeaderLayout(int headerHeight);
