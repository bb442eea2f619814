// Stopping the background service on leaving it: the stop request through systemctl, then a bounded wait for
// the unit to be stopped.
#pragma once

// Asks for the stop without waiting for it, then looks at the state `looks` times, `pauseMs` apart, until it
// is stopped; a failing look ends the wait. True when the unit reached stopped.
bool StopBackgroundService(int looks = 60, int pauseMs = 200);
