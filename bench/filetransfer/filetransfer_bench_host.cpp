// One node behind the C interface for bench/filetransfer.sh: sends a file to its own receiver over loopback, or
// joins a network and serves files or sends one file to a member through the tunnel. Prints "seconds N" for a
// timed send; the tunnel modes run until SIGTERM.
//
//   filetransfer_bench_host loopback DATA_DIR RECEIVE_DIR PORT FILE
//   filetransfer_bench_host serve DATA_DIR RECEIVE_DIR CONTROLLER NETWORK TOKEN NAME READY_FILE
//   filetransfer_bench_host send DATA_DIR RECEIVE_DIR CONTROLLER NETWORK TOKEN NAME MEMBER_NAME FILE
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/json/json_value.h"
#include "quelmora.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The member named `name` once it is online with an overlay address and this node's adapter is up.
std::string WaitForMember(NodeHandle* node, const std::string& network, const std::string& name) {
  for (int i = 0; i < 600 && !g_stop.load(); ++i) {
    qm::JsonValue status;
    if (qm::ParseJson(qm_node_status(node), status)) {
      const qm::JsonValue& networks = status.Get("networks");
      for (size_t n = 0; n < networks.Size(); ++n) {
        const qm::JsonValue& net = networks.At(n);
        if (net.GetString("id") != network || !net.GetBool("tun")) continue;
        const qm::JsonValue& members = net.Get("members");
        for (size_t m = 0; m < members.Size(); ++m) {
          const qm::JsonValue& e = members.At(m);
          if (e.GetString("name") == name && e.GetBool("online") && !e.GetString("ip").empty())
            return e.GetString("address");
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

NodeHandle* Join(char** argv) {
  NodeHandle* node = qm_node_create(argv[2]);
  if (!node) return nullptr;
  qm_node_set_controller(node, argv[4]);
  qm_node_set_token(node, argv[6]);
  if (qm_node_start(node, 0) != 0 || qm_node_join(node, argv[5], argv[7]) != 0 ||
      qm_node_file_server(node, argv[5], argv[3], 0, 1) != 0) {
    std::fprintf(stderr, "start: %s\n", qm_node_last_error(node));
    qm_node_destroy(node);
    return nullptr;
  }
  return node;
}

int Usage() {
  std::fprintf(stderr,
               "usage: filetransfer_bench_host loopback DATA RECEIVE PORT FILE\n"
               "       filetransfer_bench_host serve DATA RECEIVE CONTROLLER NETWORK TOKEN NAME READY_FILE\n"
               "       filetransfer_bench_host send DATA RECEIVE CONTROLLER NETWORK TOKEN NAME MEMBER FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "loopback" && argc == 6) {
    NodeHandle* node = qm_node_create(argv[2]);
    if (!node || qm_node_file_server(node, "0000000000000000", argv[3], std::atoi(argv[4]), 1) != 0) {
      std::fprintf(stderr, "file server: %s\n", node ? qm_node_last_error(node) : "no node");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    int rc = qm_node_send_file(node, "0000000000000000", "127.0.0.1", argv[5]);
    double took = Seconds(start);
    if (rc != 0) std::fprintf(stderr, "send: %s\n", qm_node_last_error(node));
    else std::printf("seconds %.3f\n", took);
    qm_node_file_server(node, "0000000000000000", nullptr, 0, 0);
    qm_node_destroy(node);
    return rc == 0 ? 0 : 1;
  }
  if (mode == "serve" && argc == 9) {
    NodeHandle* node = Join(argv);
    if (!node) return 1;
    // Ready once the adapter carries the overlay address: "address ip" goes to the ready file.
    std::string ip;
    for (int i = 0; i < 600 && ip.empty() && !g_stop.load(); ++i) {
      qm::JsonValue status;
      if (qm::ParseJson(qm_node_status(node), status)) {
        const qm::JsonValue& net = status.Get("networks").At(0);
        if (net.GetBool("tun")) ip = net.GetString("ip");
      }
      if (ip.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string temporary = std::string(argv[8]) + ".tmp";
    if (FILE* ready = std::fopen(temporary.c_str(), "w")) {
      std::fprintf(ready, "%s %s\n", qm_node_address(node), ip.c_str());
      std::fclose(ready);
      std::rename(temporary.c_str(), argv[8]);
    }
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    qm_node_file_server(node, argv[5], nullptr, 0, 0);
    qm_node_destroy(node);
    return 0;
  }
  if (mode == "send" && argc == 10) {
    NodeHandle* node = Join(argv);
    if (!node) return 1;
    std::string member = WaitForMember(node, argv[5], argv[8]);
    int rc = 1;
    if (member.empty()) {
      std::fprintf(stderr, "member %s did not come online\n", argv[8]);
    } else {
      // The first ping opens the session, so the timed send starts on an established link.
      for (int i = 0; i < 10 && qm_node_ping(node, argv[5], member.c_str()) < 0; ++i) {
      }
      auto start = std::chrono::steady_clock::now();
      rc = qm_node_send_file(node, argv[5], member.c_str(), argv[9]);
      double took = Seconds(start);
      if (rc != 0) std::fprintf(stderr, "send: %s\n", qm_node_last_error(node));
      else std::printf("seconds %.3f\n", took);
    }
    std::fflush(stdout);
    // The tunnel stays up for the side-by-side run until the script ends this process.
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    qm_node_file_server(node, argv[5], nullptr, 0, 0);
    qm_node_destroy(node);
    return rc == 0 ? 0 : 1;
  }
  return Usage();
}
