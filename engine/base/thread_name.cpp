/*
 * Cuts the name to fit first, because pthread_setname_np rejects longer names instead of
 * shortening them.
 */
#include "engine/base/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace qm {

void SetThreadName(const char* name) {
  if (name == nullptr) return;
  char shortName[16] = {};
  std::strncpy(shortName, name, sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
}

}  // namespace qm
