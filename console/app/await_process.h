// Waiting for another process to end, as a relaunched copy does for the copy that started it.
#pragma once
#include <cstdint>

// Waits up to timeoutMs for the process to end. Does not wait for 0, for the own process id, or for a process
// that cannot be opened (gone already, or not a process id). True when the process is known to have ended
// within the limit.
bool AwaitProcessExit(uint32_t pid, int timeoutMs);
