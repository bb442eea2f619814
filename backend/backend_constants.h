// Constants of the backend link: where the background service listens, the framing limit and the time-out of
// every pipe command.
#pragma once
#include <cstdint>

namespace backend {

// The background service's socket (the named pipe of the Windows build). The environment variable names another
// path; tests point it into their own temporary folder.
inline constexpr const char* kServicePipePath = "/run/quelmora/service.sock";
inline constexpr const char* kServicePipePathVariable = "QUELMORA_SERVICE_SOCKET";

// Wait for a free instance of the pipe before an exchange, in ms.
inline constexpr uint32_t kPipeWaitMs = 300;
// Largest reply body the console reads, in bytes (4 MiB); a longer or empty one fails the exchange.
inline constexpr uint32_t kMaxReplyBytes = 4194304;

// Time-out of each of the three transfers of one exchange, per command, in ms. Status runs every second on the
// window's thread, so it is short; join, rename and the upgrade hand-over run on workers or on explicit commands.
inline constexpr uint32_t kHelloTimeoutMs = 800;
inline constexpr uint32_t kStatusTimeoutMs = 1200;
inline constexpr uint32_t kLogsTimeoutMs = 1500;
inline constexpr uint32_t kConfigTimeoutMs = 3000;
inline constexpr uint32_t kTunTimeoutMs = 3000;
inline constexpr uint32_t kBroadcastTimeoutMs = 10000;
inline constexpr uint32_t kBroadcastFeedTimeoutMs = 6000;
inline constexpr uint32_t kSendFileTimeoutMs = 8000;
inline constexpr uint32_t kPingTimeoutMs = 8000;
inline constexpr uint32_t kConfigSetTimeoutMs = 6000;
inline constexpr uint32_t kJoinTimeoutMs = 15000;
inline constexpr uint32_t kRenameTimeoutMs = 20000;
inline constexpr uint32_t kUpdateTimeoutMs = 60000;

// The in-process engine: its UDP port (the firewall rules are named after it) and the TCP port of the receive
// directory's file receiver.
inline constexpr int kLocalEnginePort = 19972;
inline constexpr int kFileReceiverPort = 9740;

// The console's controller setting: the environment variable names another base URL (a test controller) and a
// PEM file of private certificate authorities; the default is the controller service itself.
inline constexpr const char* kDefaultControllerBaseUrl = "https://controller.quelmora.net";
inline constexpr const char* kControllerUrlVariable = "QUELMORA_CONTROLLER_URL";
inline constexpr const char* kControllerCaFileVariable = "QUELMORA_CONTROLLER_CA";

}  // namespace backend
