// A host process that drives one node through the exported C interface only (quelmora.h and libquelmora.so),
// for the end-to-end tests: it answers one command per connection on a Unix socket and appends every engine log
// line to a file.
//
//   capi-peer CONTROL_SOCKET LOG_FILE
//
// A command is one line of tab-separated fields, the function's name without "qm_node_" and its arguments; the
// answer is one line: the int result or the returned text. A field writes line feeds and carriage returns as
// \n and \r. "exit" ends the process.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "quelmora.h"

namespace {

std::mutex g_logMutex;
FILE* g_log = nullptr;

void OnLog(int level, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (!g_log) return;
  std::fprintf(g_log, "%d %s\n", level, text);
  std::fflush(g_log);
}

// A field writes a line feed as \n and a carriage return as \r, so that a command stays on one line.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size() && (field[i + 1] == 'n' || field[i + 1] == 'r')) {
      out.push_back(field[i + 1] == 'n' ? '\n' : '\r');
      ++i;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(Unescape(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at)));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// "-" stands for a null pointer.
const char* Arg(const std::vector<std::string>& f, size_t i) {
  if (i >= f.size() || f[i] == "-") return nullptr;
  return f[i].c_str();
}
int IntArg(const std::vector<std::string>& f, size_t i) { return i < f.size() ? std::atoi(f[i].c_str()) : 0; }

NodeHandle* g_node = nullptr;

std::string Run(const std::vector<std::string>& f, bool& exit) {
  const std::string& c = f[0];
  auto n = [](int v) { return std::to_string(v); };
  auto t = [](const char* s) { return std::string(s ? s : "(null)"); };
  if (c == "exit") {
    exit = true;
    return "0";
  }
  if (c == "version") return t(qm_version());
  if (c == "create") {
    g_node = qm_node_create(Arg(f, 1));
    return g_node ? "1" : "0";
  }
  if (c == "destroy") {
    qm_node_destroy(g_node);
    g_node = nullptr;
    return "0";
  }
  if (c == "start") return n(qm_node_start(g_node, IntArg(f, 1)));
  if (c == "stop") {
    qm_node_stop(g_node);
    return "0";
  }
  if (c == "is_running") return n(qm_node_is_running(g_node));
  if (c == "address") return t(qm_node_address(g_node));
  if (c == "public_key") return t(qm_node_public_key(g_node));
  if (c == "last_error") return t(qm_node_last_error(g_node));
  if (c == "status") return t(qm_node_status(g_node));
  if (c == "set_controller") return n(qm_node_set_controller(g_node, Arg(f, 1)));
  if (c == "set_token") return n(qm_node_set_token(g_node, Arg(f, 1)));
  if (c == "join") return n(qm_node_join(g_node, Arg(f, 1), Arg(f, 2)));
  if (c == "leave") return n(qm_node_leave(g_node, Arg(f, 1)));
  if (c == "enable_tun") return n(qm_node_enable_tun(g_node, Arg(f, 1), IntArg(f, 2)));
  if (c == "ping") return n(qm_node_ping(g_node, Arg(f, 1), Arg(f, 2)));
  if (c == "set_permission")
    return n(qm_node_set_permission(g_node, Arg(f, 1), IntArg(f, 2), IntArg(f, 3), IntArg(f, 4), Arg(f, 5)));
  if (c == "set_relay_options")
    return n(qm_node_set_relay_options(g_node, Arg(f, 1), IntArg(f, 2), IntArg(f, 3), IntArg(f, 4), IntArg(f, 5),
                                       IntArg(f, 6), IntArg(f, 7)));
  if (c == "set_path_options")
    return n(qm_node_set_path_options(g_node, Arg(f, 1), IntArg(f, 2), IntArg(f, 3), IntArg(f, 4), IntArg(f, 5),
                                      IntArg(f, 6)));
  if (c == "set_force_relay") return n(qm_node_set_force_relay(g_node, Arg(f, 1), Arg(f, 2)));
  if (c == "diagnostics") return t(qm_node_diagnostics(g_node, Arg(f, 1)));
  if (c == "file_server") return n(qm_node_file_server(g_node, Arg(f, 1), Arg(f, 2), IntArg(f, 3), IntArg(f, 4)));
  if (c == "send_file") return n(qm_node_send_file(g_node, Arg(f, 1), Arg(f, 2), Arg(f, 3)));
  if (c == "broadcast") return n(qm_node_broadcast(g_node, Arg(f, 1), Arg(f, 2)));
  if (c == "broadcasts") return t(qm_node_broadcasts(g_node, Arg(f, 1), f.size() > 2 ? std::atoll(f[2].c_str()) : 0));
  if (c == "share_state") return t(qm_node_share_state(g_node));
  return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: capi-peer CONTROL_SOCKET LOG_FILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  g_log = std::fopen(argv[2], "ae");
  qm_set_log(&OnLog, nullptr);
  qm_set_event(nullptr, nullptr);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    std::perror("control socket");
    return 1;
  }
  bool exit = false;
  while (!exit) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string line;
    char ch;
    while (recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
    std::string answer = Run(Split(line), exit) + "\n";
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }
  close(listener);
  unlink(argv[1]);
  qm_set_log(nullptr, nullptr);
  return 0;
}
