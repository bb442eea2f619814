// A member host for end-to-end tests, benchmarks and the demo: one node in its own process that joins one
// network through a controller, keeps its status document in a file and runs until SIGINT or SIGTERM.
//
//   qm-member --data DIR --controller URL [--ca FILE] --network ID [--token T] [--name NAME] [--port N]
//             [--status FILE] [--log FILE] [--no-natpmp]
//
// --ca names the PEM file of the CA that vouches for an https controller (the test controller's --ca-out).
// The status file is rewritten (whole, through a rename) about every 500 ms; the log file gets every engine log
// line as "level text".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/base/engine_log.h"
#include "engine/json/json_value.h"
#include "engine/network/network.h"
#include "engine/node/node.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

struct LogFile {
  std::mutex mutex;
  FILE* file = nullptr;
};

void LogToFile(uint32_t level, const char* text, void* user) {
  auto* log = static_cast<LogFile*>(user);
  std::lock_guard<std::mutex> lock(log->mutex);
  if (!log->file) return;
  std::fprintf(log->file, "%u %s\n", level, text);
  std::fflush(log->file);
}

bool WriteWhole(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "wbe");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qm-member --data DIR --controller URL [--ca FILE] --network ID [--token T] [--name NAME]\n"
               "                 [--port N] [--status FILE] [--log FILE] [--no-natpmp]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir, controller, caFile, networkId, token, name, statusPath, logPath;
  long port = 0;
  bool natPmp = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--data" && value(dataDir)) {
    } else if (a == "--controller" && value(controller)) {
    } else if (a == "--ca" && value(caFile)) {
    } else if (a == "--network" && value(networkId)) {
    } else if (a == "--token" && value(token)) {
    } else if (a == "--name" && value(name)) {
    } else if (a == "--status" && value(statusPath)) {
    } else if (a == "--log" && value(logPath)) {
    } else if (a == "--port" && value(v)) {
      char* end = nullptr;
      port = std::strtol(v.c_str(), &end, 10);
      if (!end || *end != '\0' || port < 0 || port > 65535) return Usage();
    } else if (a == "--no-natpmp") {
      natPmp = false;
    } else {
      return Usage();
    }
  }
  if (dataDir.empty() || controller.empty() || networkId.empty()) return Usage();

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  LogFile log;
  if (!logPath.empty()) {
    log.file = std::fopen(logPath.c_str(), "ae");
    if (!log.file) {
      std::fprintf(stderr, "qm-member: cannot open log file %s\n", logPath.c_str());
      return 1;
    }
    qm::SetLogSink(LogToFile, &log);
  }

  auto node = std::make_unique<qm::Node>();
  std::string error;
  if (!node->Init(dataDir, error)) {
    std::fprintf(stderr, "qm-member: init failed: %s\n", error.c_str());
    return 1;
  }
  node->natPmpAllowed = natPmp;
  node->SetControllerUrl(controller);
  node->SetControllerCaFile(caFile);
  if (!token.empty()) node->SetToken(token);
  if (!node->Start(static_cast<uint32_t>(port))) {
    std::fprintf(stderr, "qm-member: start failed: %s\n", node->LastError().c_str());
    return 1;
  }
  // The controller may not answer at once (it can start after the members): the join is retried every two
  // seconds until it works.
  bool joined = false;
  int pass = 0;
  while (!g_stop.load()) {
    if (!joined && pass++ % 4 == 0) {
      error.clear();
      joined = node->Join(networkId, name, error) != nullptr;
      if (!joined) std::fprintf(stderr, "qm-member: join failed: %s\n", error.c_str());
    }
    if (!statusPath.empty()) {
      std::string text;
      node->StatusJson().Serialize(text);
      WriteWhole(statusPath, text);
    }
    for (int i = 0; i < 5 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  node->Stop();
  node.reset();
  if (log.file) {
    qm::SetLogSink(nullptr, nullptr);
    std::fclose(log.file);
  }
  return 0;
}
