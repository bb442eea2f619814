// Standalone relay server double for tests that run members as processes inside namespaces:
//   test_relay_server <bind-ip> <port> [forward|refuse|silent] [forward-delay-ms]
// Serves until SIGTERM or SIGINT; prints "listening <ip>:<port>" once bound.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/relay/test_relay_server.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <bind-ip> <port> [forward|refuse|silent] [forward-delay-ms]\n", argv[0]);
    return 2;
  }
  qmtest::TestRelayServer relay;
  if (argc > 3) {
    if (!std::strcmp(argv[3], "refuse")) relay.SetMode(qmtest::TestRelayServer::Mode::Refuse);
    else if (!std::strcmp(argv[3], "silent")) relay.SetMode(qmtest::TestRelayServer::Mode::Silent);
  }
  if (argc > 4) relay.SetForwardDelayMs(std::atoi(argv[4]));
  std::string error;
  if (!relay.Start(argv[1], static_cast<uint16_t>(std::atoi(argv[2])), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s:%u\n", argv[1], relay.port());
  std::fflush(stdout);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  while (!g_stop) usleep(100000);
  relay.Stop();
  return 0;
}
