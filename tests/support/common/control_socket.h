// One command to a test peer's control socket: tab-separated fields on one line, one answer line back.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qmtest {

// Every call is a connection of its own, so calls from several test threads run at once inside the peer.
// The answer line without its newline; empty when the peer could not be reached or did not answer in time.
inline std::string CallControlSocket(const std::filesystem::path& socketPath, const std::vector<std::string>& fields,
                                     int timeoutMs) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return {};
  }
  timeval tv{timeoutMs / 1000, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
  line += "\n";
  send(s, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char ch;
  while (recv(s, &ch, 1, 0) == 1 && ch != '\n') answer.push_back(ch);
  close(s);
  return answer;
}

}  // namespace qmtest
