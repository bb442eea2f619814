// Numbers and texts of the controller client: agent, time-outs, body cap and the transport error texts.
#pragma once
#include <cstddef>

namespace qm {

inline constexpr const char* kControllerAgent = "Quelmora/1.0";

// Phase limits of one request. libcurl's connect limit covers name resolution and the TCP connect (and the TLS
// handshake), so it gets both phase budgets; the send and receive limits stay idle limits (no byte moving for that
// long while sending, or while waiting for and reading the reply, aborts), and the total bounds the whole request
// to the sum of all four phases.
inline constexpr long kControllerResolveTimeoutMs = 3000;
inline constexpr long kControllerConnectTimeoutMs = 3000;
inline constexpr long kControllerSendTimeoutMs = 4000;
inline constexpr long kControllerReceiveTimeoutMs = 6000;
inline constexpr long kControllerTotalTimeoutMs =
    kControllerResolveTimeoutMs + kControllerConnectTimeoutMs + kControllerSendTimeoutMs + kControllerReceiveTimeoutMs;

// Reading stops as soon as more than this many bytes have arrived; the piece that crossed it stays.
inline constexpr size_t kControllerBodyCapBytes = 4194304;  // 4 MiB

// Redirects followed at most before the request counts as failed.
inline constexpr long kControllerMaxRedirects = 10;

// Transport error texts (English; they reach the user inside the callers' messages).
inline constexpr const char* kErrUrlNotSet = "controller url not set";
inline constexpr const char* kErrInvalidUrl = "invalid controller url";
inline constexpr const char* kErrSessionOpen = "curl_easy_init failed";
inline constexpr const char* kErrConnect = "connect failed";
inline constexpr const char* kErrOpenRequest = "open request failed";
inline constexpr const char* kErrSend = "send failed";
inline constexpr const char* kErrReceive = "receive failed";
// A token or node address holding CR, LF or NUL would add header lines of its own; such a request is refused.
inline constexpr const char* kErrHeaderValue = "invalid header value";

}  // namespace qm
