// Runs the NAS server on a folder and a loopback port until SIGTERM or SIGINT, for bench/nas.sh.
// Usage: nas_bench_server ROOT [PORT]; prints "port N" once it listens (PORT 0 or none: the system chooses).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/nas/nas_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ROOT [PORT]\n", argv[0]);
    return 2;
  }
  // The signals are taken with sigwait; block them before any thread starts so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  qm::NasConfig config;
  config.root = argv[1];
  config.name = "bench";
  config.templateLabel = "办公型";
  config.port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  config.bindAddress = "127.0.0.1";
  std::string error;
  if (!qm::StartNas(config, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  printf("port %d\n", qm::MakeNasStatusJson().GetInt("port"));
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  qm::StopNas();
  return 0;
}
