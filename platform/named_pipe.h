// Client side of a local named pipe: a Unix domain stream socket standing where the Windows named pipe stood,
// with the wait for a free instance, the open, the owner check of the server and bounded transfers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using PipeHandle = int;
constexpr PipeHandle kInvalidPipe = -1;

enum class PipeOpenResult : int32_t {
  Opened = 0,
  // The wait for an instance failed: no socket at the path, no server listening on it, or its queue of
  // pending connections stayed full for the whole wait.
  NoInstance = 1,
  // An instance was there but could not be opened (access denied, out of descriptors, path too long).
  OpenFailed = 2,
};

// Waits up to waitMs for a free instance of the pipe at `path` and opens it for reading and writing.
// The handle is close-on-exec and non-blocking; transfers go through PipeTransfer.
PipeOpenResult OpenNamedPipe(const std::string& path, uint32_t waitMs, PipeHandle& pipe);

// The user id of the process that serves the other end (SO_PEERCRED, taken when the server listened).
bool PipeServerUid(PipeHandle pipe, uint32_t& uid);

// True when the other end is served by root or by this process's own effective user: nobody else may receive
// what the client writes.
bool PipeServerTrusted(PipeHandle pipe);

// Writes or reads `count` bytes until all are moved or the monotonic clock passes deadlineNs
// (platform::MonotonicNs). `transferred` tells how many bytes moved. A closed other end, an error or the
// deadline ends the transfer early and returns false. Writes never raise SIGPIPE.
bool PipeTransfer(PipeHandle pipe, void* buffer, size_t count, bool write, uint64_t deadlineNs, size_t& transferred);

void ClosePipe(PipeHandle pipe);

}  // namespace platform
