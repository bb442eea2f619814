// A desktop port on loopback that never answers a connect: its accept queue holds one connection that is never
// taken, so the kernel drops every later SYN, as a member whose tunnel does not come up would.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qmtest {

struct DeskSilentListener {
  int listener = -1;
  int filler = -1;  // the one connection in the queue
  int port = 0;

  DeskSilentListener() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler >= 0 && connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) port = ntohs(a.sin_port);
  }
  ~DeskSilentListener() {
    if (filler >= 0) close(filler);
    if (listener >= 0) close(listener);
  }
  DeskSilentListener(const DeskSilentListener&) = delete;
  DeskSilentListener& operator=(const DeskSilentListener&) = delete;
  bool Ready() const { return port != 0; }
};

}  // namespace qmtest
