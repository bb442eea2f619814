// A stand-in for the background service of one member, for the demo: it answers the console's pipe requests on a
// Unix socket from that member's status document (read once at start) until SIGINT or SIGTERM.
//
//   qm-service-standin --socket PATH --status FILE [--name NAME]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/json/json_value.h"
#include "tests/support/service/fake_service.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, statusPath, name;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--socket") socketPath = argv[i + 1];
    else if (a == "--status") statusPath = argv[i + 1];
    else if (a == "--name") name = argv[i + 1];
  }
  if (socketPath.empty() || statusPath.empty()) {
    std::fprintf(stderr, "usage: qm-service-standin --socket PATH --status FILE [--name NAME]\n");
    return 2;
  }
  std::ifstream in(statusPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  qm::JsonValue document;
  if (!in || !qm::ParseJson(text.str(), document)) {
    std::fprintf(stderr, "qm-service-standin: %s holds no status document\n", statusPath.c_str());
    return 1;
  }

  qmtest::FakeService service;
  qm::JsonValue hello;
  hello.SetBool("ok", true);
  hello.SetString("address", document.GetString("address"));
  service.Script("hello", qmtest::ServiceAction::Reply(hello.Dump()));
  qm::JsonValue status;
  status.SetBool("ok", true);
  status.SetString("status", text.str());
  service.Script("status", qmtest::ServiceAction::Reply(status.Dump()));
  qm::JsonValue config;
  config.SetBool("ok", true);
  if (!name.empty()) config.SetString("deviceName", name);
  service.Script("config", qmtest::ServiceAction::Reply(config.Dump()));
  service.Script("logs", qmtest::ServiceAction::Reply(R"({"ok":true,"lines":"[]","seq":0})"));

  std::string error;
  if (!service.Start(socketPath, error)) {
    std::fprintf(stderr, "qm-service-standin: %s\n", error.c_str());
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  while (!g_stop) pause();
  service.Stop();
  return 0;
}
