// The object behind every handle of the C interface: the node, its fixed texts, the last error and the text
// buffers of the calls that return text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/node/node.h"

struct NodeHandle {
  qm::Node node;
  // Filled at creation, never changed: safe to hand to any thread.
  std::string addressText;
  std::string publicKeyText;
  // Message of the last failed call that reports one. Written and copied out under its lock, since joins,
  // broadcasts and file sends of one handle may fail on several host threads at once.
  std::mutex lastErrorMutex;
  std::string lastErrorText;
  // Identifies the handle's buffers in each thread's table (an address may be reused by a later handle).
  uint64_t serial = 0;
};

namespace qm {

// The buffers of one handle for one host thread: what the text calls return points into them, so a text stays
// valid until the same thread asks for the same text again, whatever other threads do meanwhile.
struct HandleTexts {
  std::string statusText;
  std::string broadcastsText;
  std::string shareStateText;
  std::string lastErrorText;
  std::string diagnosticsText;
  // The message of this thread's own last failed call on the handle, so that a thread reading the last error right
  // after its call gets that call's message even when another thread failed in between.
  bool hasOwnError = false;
  std::string ownErrorText;
};

// The calling thread's buffers for the handle, created on first use.
HandleTexts& TextsOf(const NodeHandle* handle);
// Drops the buffers of a handle that is being destroyed, in every thread that holds some: a host whose pool
// threads outlive its handles keeps no text of a handle that is gone.
void DropTextsOf(const NodeHandle* handle);
// How many (thread, handle) buffer sets the process holds now.
size_t HeldTextBuffers();

}  // namespace qm
