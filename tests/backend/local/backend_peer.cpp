// A console stand-in for the end-to-end tests: one ServiceBackend that settles its mode as the main window does
// (here always the in-process engine) and carries out one command per connection on a control socket, each
// connection on a thread of its own, so that several commands run at once as the console's workers run them.
// Engine log lines are appended to a file.
//
//   backend-peer CONTROL_SOCKET LOG_FILE
//
// A command is one line of tab-separated fields; the answer is one line. Line feeds in a field are written \n.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/service_backend.h"
#include "quelmora.h"

namespace {

std::mutex g_logMutex;
FILE* g_log = nullptr;
std::atomic<bool> g_exit{false};
int g_listen = -1;

void OnLog(int level, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (!g_log) return;
  std::fprintf(g_log, "%d %s\n", level, text);
  std::fflush(g_log);
}

std::vector<QString> Split(const std::string& line) {
  std::vector<QString> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    std::string field = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
    std::string plain;
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == 'n') {
        plain.push_back('\n');
        ++i;
      } else {
        plain.push_back(field[i]);
      }
    }
    out.push_back(QString::fromUtf8(plain));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

std::string OneLine(const QString& text) {
  std::string out;
  for (char c : text.toUtf8().toStdString()) {
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

std::string Run(ServiceBackend& b, const std::vector<QString>& f) {
  auto arg = [&f](size_t i) { return i < f.size() ? f[i] : QString(); };
  const QString cmd = arg(0);
  if (cmd == "select") return b.SelectMode() ? "1" : "0";
  if (cmd == "mode") return b.HasBackend() ? (b.IsServiceMode() ? "2" : "1") : "0";
  if (cmd == "address") return OneLine(b.Address());
  if (cmd == "last_error") return OneLine(b.LastError());
  if (cmd == "token") {
    b.SetToken(arg(1));
    return "0";
  }
  if (cmd == "status") return OneLine(b.GetStatus());
  if (cmd == "join") return std::to_string(b.Join(arg(1), arg(2)));
  if (cmd == "tun") return std::to_string(b.SetTun(arg(1), arg(2) == "1"));
  if (cmd == "ping") return std::to_string(b.Ping(arg(1), arg(2)));
  if (cmd == "broadcast") return std::to_string(b.Broadcast(arg(1), arg(2)));
  if (cmd == "feed") return OneLine(b.GetBroadcastFeed(arg(1), arg(2).toLongLong()));
  if (cmd == "sendfile") {
    QString error;
    bool ok = b.SendFile(arg(1), arg(2), arg(3), error);
    return ok ? "1" : "0\t" + OneLine(error);
  }
  if (cmd == "receiver") {
    b.StartFileReceiver(arg(1));
    return "0";
  }
  if (cmd == "logs") return OneLine(b.FetchLogs());
  if (cmd == "rename") {
    QString error;
    return b.Rename(arg(1), error) ? "1" : "0\t" + OneLine(error);
  }
  if (cmd == "stop") {
    b.StopLocalEngine();
    return "0";
  }
  if (cmd == "exit") {
    g_exit = true;
    shutdown(g_listen, SHUT_RDWR);  // wakes the accept loop
    return "0";
  }
  return "?";
}

void Serve(ServiceBackend* b, int conn) {
  std::string line;
  char ch;
  while (recv(conn, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
  std::string answer = Run(*b, Split(line)) + "\n";
  send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  close(conn);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: backend-peer CONTROL_SOCKET LOG_FILE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  g_log = std::fopen(argv[2], "a");
  qm_set_log(OnLog, nullptr);

  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) return 1;
  g_listen = s;

  std::vector<std::thread> workers;
  {
    ServiceBackend backend;
    while (!g_exit) {
      int conn = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      workers.emplace_back(Serve, &backend, conn);
    }
    for (std::thread& t : workers) t.join();
  }  // the backend stops its engine here, as the main window's teardown does
  close(s);
  unlink(argv[1]);
  qm_set_log(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
  return 0;
}
