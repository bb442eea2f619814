// What the start-up hands over to: the main window class and the message a second start sends it. The main
// window's own issue replaces CMainFrameStandIn here with CMainFrame.
#pragma once
#include "console/app/main_frame_stand_in.h"
#include "console/ui/window_handles.h"

// Posted (no parameters) when a later start asks the running console to show itself.
constexpr int WM_APP_SHOW_CONSOLE = WM_APP + 5;

using MainFrameWindow = CMainFrameStandIn;
