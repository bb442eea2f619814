// ConsoleLab: two console main windows, each in its own network namespace and on its own Xvfb, both in local engine
// mode and joined to one network of the test controller, driven by line commands (qm-console-peer). Everything
// it starts (namespaces with their firewall tables, X servers, peers, the temporary folder) goes with Stop().
// Tests using it link qm_console_lab and depend on qm_console_peer.
#pragma once
#include "tests/support/common/control_socket.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/common/stack_dump.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/xvfb.h"
#include "tests/support/netns/controller_lab.h"

namespace qmtest {

// Empty when the lab can run here; otherwise why not.
inline std::string ConsoleLabUnavailableReason() {
  std::string why = NetnsUnavailableReason();
  if (!why.empty()) return why;
  if (access("/usr/bin/Xvfb", X_OK) != 0) return "no /usr/bin/Xvfb";
  return {};
}

#define QM_SKIP_UNLESS_CONSOLE_LAB()                                          \
  do {                                                                        \
    const std::string qmConsoleWhy = ::qmtest::ConsoleLabUnavailableReason(); \
    if (!qmConsoleWhy.empty()) GTEST_SKIP() << qmConsoleWhy;                  \
  } while (0)

// One console of the lab.
struct ConsolePeer {
  std::string tag;                 // "a" or "b"
  std::string name;                // its member name
  std::string ns;                  // its namespace
  std::string address;             // its node address (known after Start)
  std::string ip;                  // its virtual IP (known after WaitBothOnline)
  std::filesystem::path root;      // its folder: the folder overrides, the socket and its output
  std::filesystem::path control;   // its command socket
  std::filesystem::path out;       // its standard output and error
  std::unique_ptr<Xvfb> xvfb;      // its X server
  std::shared_ptr<NsProcess> process;

  // The answer line; empty when the peer did not answer in time.
  std::string Call(const std::vector<std::string>& fields, int timeoutMs = 60000) const {
    return CallControlSocket(control, fields, timeoutMs);
  }
  // True when the answer is "ok" or starts with "ok "; the answer (or the failure) in *answer.
  bool Ok(const std::vector<std::string>& fields, std::string* answer = nullptr, int timeoutMs = 60000) const {
    std::string line = Call(fields, timeoutMs);
    const bool ok = line == "ok" || line.rfind("ok ", 0) == 0;
    if (answer) *answer = line.empty() ? "no answer from " + tag : line;
    return ok;
  }
  std::string Output() const { return ReadText(out); }
  const std::string& display() const { return xvfb->display; }
};

class ConsoleLab {
 public:
  struct Options {
    std::string prefix = "10.86.0";  // the bridge's /24: controller .1, a .2, b .3
    std::string networkId = "5a1c00e2b4d6f802";
    std::string networkName = "办公网";
    std::string subnet = "10.147.40.0/24";
    std::string token = "console-lab-token";
    std::string nameA = "甲机";
    std::string nameB = "乙机";
    std::string screen = "1280x800x24";    // each Xvfb's screen
    std::vector<std::string> extraEnv;     // given to both peers after the lab's own
    std::string tempName = "qm-consoles";  // the temporary folder's name without its random tail
  };

  ConsoleLab() = default;
  ~ConsoleLab() { Stop(); }
  ConsoleLab(const ConsoleLab&) = delete;
  ConsoleLab& operator=(const ConsoleLab&) = delete;

  bool Start(std::string* error) { return Start(Options(), error); }

  // Controller, two X servers, two peers; true once both peers answer "ping" (their joins are under way).
  bool Start(const Options& options, std::string* error) {
    options_ = options;
    TestNetwork network;
    network.id = options.networkId;
    network.name = options.networkName;
    network.subnet = options.subnet;
    network.index = 1;
    if (!net.Start(options.prefix, {network}, options.token, options.tempName, error)) return false;
    a.tag = "a";
    a.name = options.nameA;
    a.ns = net.a;
    b.tag = "b";
    b.name = options.nameB;
    b.ns = net.b;
    for (ConsolePeer* peer : {&a, &b})
      if (!StartPeer(*peer, error)) return false;
    for (ConsolePeer* peer : {&a, &b}) {
      std::string answer;
      const bool up = WaitFor(30000, [&] { return peer->Ok({"ping"}, &answer, 5000) || !peer->process->Running(); });
      if (!up || !peer->Ok({"self"}, &answer, 5000)) {
        if (error) *error = "console " + peer->tag + " did not come up: " + answer + "\n" + peer->Output();
        return false;
      }
      // "ok <address> <ip>"
      const std::string rest = answer.substr(3);
      peer->address = rest.substr(0, rest.find(' '));
    }
    return true;
  }

  // Each console shows the other online; their virtual IPs are then in a.ip and b.ip.
  bool WaitBothOnline(std::string* error, int timeoutMs = 60000) {
    const std::string ms = std::to_string(timeoutMs);
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      std::string answer;
      if (!self->Ok({"wait-online", other->name, ms}, &answer, timeoutMs + 5000)) {
        if (error) *error = "console " + self->tag + " never showed " + other->name + " online: " + answer;
        return false;
      }
      other->ip = answer.substr(3, answer.find(' ', 3) - 3);
    }
    return true;
  }

  // Asks both peers to quit, ends what is left, stops the X servers, and removes the namespaces and the folder.
  // Safe to call twice.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    for (ConsolePeer* peer : {&a, &b})
      if (peer->process && peer->process->Running()) peer->Call({"quit"}, 5000);
    for (ConsolePeer* peer : {&a, &b}) {
      if (!peer->process) continue;
      int code = peer->process->Wait(15000);
      if (code == -1) {
        qmtest::PrintStacks(peer->process->pid(), "console " + peer->tag, "did not quit within 15000 ms");
        code = peer->process->Stop(3000);
      }
      exitCodes_[peer == &a ? 0 : 1] = code;
      // Its output goes with the folder: a console that did not end cleanly leaves it in the test's log.
      if (code != 0) std::fprintf(stderr, "console %s ended with %d:\n%s\n", peer->tag.c_str(), code, peer->Output().c_str());
      peer->process.reset();
    }
    for (ConsolePeer* peer : {&a, &b}) peer->xvfb.reset();
    net.Stop();
  }

  // The peers' exit codes after Stop (0 after a clean quit; -1 when never started).
  int ExitCode(const ConsolePeer& peer) const { return exitCodes_[&peer == &a ? 0 : 1]; }
  const std::filesystem::path& dir() const { return net.dir; }
  const Options& options() const { return options_; }

  ControllerLab net;
  ConsolePeer a, b;

 private:
  bool StartPeer(ConsolePeer& peer, std::string* error) {
    namespace fs = std::filesystem;
    peer.root = net.dir / peer.tag;
    peer.control = peer.root / "control.sock";
    peer.out = peer.root / "out.txt";
    std::error_code ec;
    for (const char* sub : {"appdata", "local", "programdata", "state", "home", "config", "cache", "data"})
      fs::create_directories(peer.root / sub, ec);
    fs::create_directories(peer.root / "run", ec);
    chmod((peer.root / "run").c_str(), 0700);
    peer.xvfb = std::make_unique<Xvfb>();
    if (!peer.xvfb->Start(options_.screen)) {
      if (error) *error = "Xvfb did not start for " + peer.tag;
      return false;
    }
    std::vector<std::string> env = {
        "QUELMORA_APPDATA=" + (peer.root / "appdata").string(),
        "QUELMORA_LOCALAPPDATA=" + (peer.root / "local").string(),
        "QUELMORA_PROGRAMDATA=" + (peer.root / "programdata").string(),
        "XDG_STATE_HOME=" + (peer.root / "state").string(),
        "XDG_RUNTIME_DIR=" + (peer.root / "run").string(),
        "XDG_CONFIG_HOME=" + (peer.root / "config").string(),
        "XDG_CACHE_HOME=" + (peer.root / "cache").string(),
        "XDG_DATA_HOME=" + (peer.root / "data").string(),
        "HOME=" + (peer.root / "home").string(),
        "QUELMORA_SERVICE_SOCKET=" + (peer.root / "no-service.sock").string(),
        "QUELMORA_CONTROLLER_URL=" + net.url,
        "QT_QPA_PLATFORM=xcb",
        "DISPLAY=" + peer.xvfb->display,
    };
    env.insert(env.end(), options_.extraEnv.begin(), options_.extraEnv.end());
    peer.process = net.lab.Spawn(peer.ns, QM_CONSOLE_PEER,
                                 {peer.control.string(), options_.networkId, options_.token, peer.name},
                                 peer.out.string(), env);
    if (!peer.process) {
      if (error) *error = "console " + peer.tag + " could not be started";
      return false;
    }
    return true;
  }

  Options options_;
  bool stopped_ = false;
  int exitCodes_[2] = {-1, -1};
};

}  // namespace qmtest
