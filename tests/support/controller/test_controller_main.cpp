// Standalone test controller for demos and manual runs: serves a scripted network until SIGINT or SIGTERM.
//
//   test-controller [--https] [--bind ADDR] [--port N] [--script FILE] [--ca-out FILE] [--url-out FILE]
//                   [--token T]... [--network ID]
//
// The script is a JSON object:
//   {"tokens": ["..."], "offlineAfterMs": 15000, "echoPublicEndpoint": true,
//    "networks": [{"id": "<16 hex>", "name": "...", "subnet": "10.147.20.0/24", "prefix": 24, "index": 1,
//                  "allowManaged": true, "allowInternet": false, "allowLan": true, "maxPeers": 64,
//                  "routes": ["..."], "joinStatus": "authorized",
//                  "relay": {"host": "...", "port": 0, "token": "...", "enabled": true, "highWater": 80,
//                            "list": [{"id": 1, "host": "...", "port": 0, "token": "...", "capacity": 0,
//                                      "weight": 0, "loadPct": 0, "loadSessions": 0, "rtt": 0}]},
//                  "members": [{"address": "<10 hex>", "ip": "...", "name": "...", "platform": "...",
//                               "endpoints": ["..."], "localEndpoints": ["..."], "online": true,
//                               "allowed": true, "status": "authorized", "publicEndpoint": "..."}]}]}
// The URL is printed as one line on standard output once the server listens.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/controller/test_controller.h"

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

int Usage() {
  std::fprintf(stderr,
               "usage: test-controller [--https] [--bind ADDR] [--port N] [--script FILE] [--ca-out FILE]\n"
               "                       [--url-out FILE] [--token T]... [--network ID]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qmtest::TestController::Options options;
  std::string scriptPath, caOut, urlOut;
  std::vector<std::string> networks;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--https") {
      options.https = true;
    } else if (a == "--bind" && value(&v)) {
      options.bindAddress = v;
    } else if (a == "--port" && value(&v)) {
      options.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (a == "--script" && value(&v)) {
      scriptPath = v;
    } else if (a == "--ca-out" && value(&v)) {
      caOut = v;
    } else if (a == "--url-out" && value(&v)) {
      urlOut = v;
    } else if (a == "--token" && value(&v)) {
      options.tokens.push_back(v);
    } else if (a == "--network" && value(&v)) {
      networks.push_back(v);
    } else {
      return Usage();
    }
  }

  // The signals are waited for below; blocked before any thread starts so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  qmtest::TestController controller;
  std::string error;
  if (!controller.Start(options, &error)) {
    std::fprintf(stderr, "test-controller: %s\n", error.c_str());
    return 1;
  }
  if (!scriptPath.empty()) {
    std::string text;
    if (!ReadFile(scriptPath, &text)) {
      std::fprintf(stderr, "test-controller: cannot read %s\n", scriptPath.c_str());
      return 1;
    }
    if (!controller.LoadScript(text, &error)) {
      std::fprintf(stderr, "test-controller: %s: %s\n", scriptPath.c_str(), error.c_str());
      return 1;
    }
  }
  for (const std::string& id : networks) {
    qmtest::TestNetwork net;
    net.id = id;
    net.name = id;
    controller.SetNetwork(net);
  }
  if (!caOut.empty() && options.https && !WriteFile(caOut, controller.CaPem())) {
    std::fprintf(stderr, "test-controller: cannot write %s\n", caOut.c_str());
    return 1;
  }
  if (!urlOut.empty() && !WriteFile(urlOut, controller.Url() + "\n")) {
    std::fprintf(stderr, "test-controller: cannot write %s\n", urlOut.c_str());
    return 1;
  }
  std::printf("%s\n", controller.Url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  controller.Stop();
  return 0;
}
