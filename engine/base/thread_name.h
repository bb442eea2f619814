// Names the calling thread (at most 15 characters are kept), so that per-thread CPU figures and profiles say
// which of the engine's threads the time went to.
#pragma once

namespace qm {

void SetThreadName(const char* name);

}  // namespace qm
