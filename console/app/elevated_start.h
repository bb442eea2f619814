// How a copy started through the elevation prompt begins. A copy for the local engine becomes the user who asked
// at once, before any window or thread exists, and keeps only the network-administration capability the engine
// needs; so the display, the user's files and every program it starts for the user (openers, the browser, a
// terminal, the remote-desktop client) are the user's. The copies that install or start the background service
// stay root until they end and start the installed console as the user.
#pragma once
#include <string>

#include "console/app/start_switches.h"

// True when the copy may go on (it became the user, or it is a copy that stays root); false with the reason when
// the change failed, and the copy must then end before it announces itself, so that the prompt counts as refused.
bool PrepareElevatedCopy(const StartSwitches& switches, std::string& error);
