// Command ids, timer ids, private messages and the fixed texts and numbers of the main window.
#pragma once
#include <QEvent>
#include <cstddef>
#include <cstdint>

#include "ui/window_handles.h"

namespace mainwnd {

// Timers.
inline constexpr int kStatusTimerId = 1;
inline constexpr int kStatusTimerPeriodMs = 1000;
inline constexpr int kUpgradeCloseTimerId = 2;
// After an upgrade hand-over the window ends itself this long after, so the helper scripts find it gone.
inline constexpr int kUpgradeCloseDelayMs = 500;

// The pipe watch retries hello on every fifth tick of a lost pipe.
inline constexpr int kHelloRetryTicks = 5;
// The broadcast feed is polled every fifth tick.
inline constexpr int kFeedPollTicks = 5;
// The automatic update check and the report of the last upgrade run once, on these ticks after creation.
inline constexpr int kUpdateCheckTick = 8;
inline constexpr int kUpgradeReportTick = 3;

// Broadcast feed: rows kept, rows dropped when over, the gap between new-message balloons (ms), the balloon text's
// length before it is cut, and the longest message that may be posted (UTF-16 units).
inline constexpr size_t kFeedMaxRows = 300;
inline constexpr size_t kFeedTrimRows = 100;
inline constexpr uint64_t kMessageBalloonGapMs = 3000;
inline constexpr int kBalloonTextMax = 90;
inline constexpr int kBroadcastMaxChars = 500;

// Run log: a text above this many characters loses its first half before the next append.
inline constexpr int kLogCutThreshold = 60000;

// How long the teardown waits for worker threads still running (ms). A join may take the backend's 15 s; what is
// left after the bound holds only shared state (the backend and the window's handle), never the window.
inline constexpr int kWorkerTeardownBoundMs = 3000;

// Header metrics at 96 DPI.
inline constexpr int kHeaderHeight = 72;
inline constexpr int kNavButtonWidth = 68;
inline constexpr int kNavButtonHeight = 58;

// Control and command ids.
enum : int {
  kIdNetworkList = 1100,
  kIdMemberList = 1101,
  kIdLogEdit = 1102,
  kIdChatList = 1103,
  kIdBroadcastEdit = 1104,
  kIdReceiveDirEdit = 1105,
  kIdRdpPortEdit = 1106,
  kIdRdpFullscreen = 1107,
  kIdAutoStart = 1108,
  kIdNameEdit = 1109,
  kIdConfCodeEdit = 1110,
  kIdJoinNetwork = 1200,
  kIdDisconnect = 1201,
  kIdConnect = 1202,
  kIdPing = 1203,
  kIdCheckUpdate = 1204,
  kIdJoinButton = 1205,
  kIdFileShareButton = 1206,
  kIdSend = 1207,
  kIdBrowse = 1208,
  kIdSaveSettings = 1209,
  kIdNavDesktop = 1210,
  kIdNavNetwork = 1211,
  kIdNavSettings = 1212,
  kIdNavAbout = 1213,
  kIdTogglePin = 1214,
  kIdWebConsole = 1215,
  kIdRegenerateCode = 1216,
  kIdRefreshMembers = 1217,
  kIdRename = 1218,
  kIdDarkTheme = 1219,
  kIdViewDesktop = 1220,
  kIdRemoteDesktop = 1221,
  kIdRemoteShutdown = 1222,
  kIdRemoteFileShare = 1223,
  kIdLightTheme = 1224,
  kIdStartConference = 1225,
  kIdDeskView = 1230,
  kIdJoinConference = 1231,
  kIdFileShareTile = 1240,
  kIdNasTile = 1270,
};

// Private messages handled by the main window (the log line and the update result are declared with their
// posters).
inline constexpr int WM_APP_TRAY_NOTIFY = WM_APP + 4;
inline constexpr int WM_APP_SHOW_CONSOLE = WM_APP + 5;
inline constexpr int WM_APP_CONF_CLOSED = WM_APP + 0x1F;
// A broadcast went out: poll the feed at the next tick.
inline constexpr int WM_APP_FEED_POLL = WM_APP + 0x21;
// The desktop server made a new code because many addresses guessed: show it and say so once.
inline constexpr int WM_APP_DESK_CODE_REPLACED = WM_APP + 0x22;

// Pages.
enum MainPage : int { kPageDesktop = 0, kPageNetwork = 1, kPageSettings = 2, kPageAbout = 3 };

}  // namespace mainwnd
