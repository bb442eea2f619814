// Constants of the update check and the package download: the agent, the time-outs and the size limits.
#pragma once
#include <cstdint>

namespace qm {

inline constexpr const char* kUpdateAgent = "Quelmora/1.1";
inline constexpr const char* kUpdateCheckPath = "/api/v1/update/check";
// The only channel asked for; the reply may name another.
inline constexpr const char* kUpdateChannel = "stable";

// Phase time-outs in ms. Name resolution and connecting share one libcurl limit (their sum); the receive limit
// is an idle limit from the connection on: no byte arriving for that long fails the transfer (the request itself
// is a few hundred bytes, so no limit of its own is kept for sending it).
inline constexpr uint32_t kUpdateResolveTimeoutMs = 8000;
inline constexpr uint32_t kUpdateConnectTimeoutMs = 8000;
inline constexpr uint32_t kUpdateReceiveTimeoutMs = 60000;

// Redirects followed, https to https only.
inline constexpr long kUpdateMaxRedirects = 10;

// The manifest is read up to this many bytes (2 MiB); what was read by then is parsed.
inline constexpr size_t kManifestBodyCapBytes = 2097152;
// A package above 512 MiB is refused while it downloads.
inline constexpr int64_t kPackageSizeCapBytes = 536870912;
// Block size of the hash pass over a package file, in bytes.
inline constexpr size_t kHashBlockBytes = 65536;

// A version text names a folder: at most this many bytes.
inline constexpr size_t kMaxVersionTextBytes = 64;

}  // namespace qm
