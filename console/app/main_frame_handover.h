// What the start-up hands over to: the main window class and the message a second start sends it.
#pragma once
#include "console/mainwnd/main_frame.h"
#include "ui/window_handles.h"

// Posted (no parameters) when a later start asks the running console to show itself.
constexpr int WM_APP_SHOW_CONSOLE = mainwnd::WM_APP_SHOW_CONSOLE;

using MainFrameWindow = CMainFrame;
