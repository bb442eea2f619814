// The remote-desktop client launch.
#include "desk/window/desk_remote_launch.h"

#include <arpa/inet.h>

#include "platform/process_runner.h"
#include "platform/program_paths.h"

bool BuildRemoteDesktopLaunch(const std::string& ip, bool fullScreen, DeskRdpLaunch& out) {
  in_addr address{};
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address, text, sizeof(text))) return false;
  out.program = platform::ProgramPath("xfreerdp");
  out.args = {std::string("/v:") + text};
  if (fullScreen) out.args.push_back("/f");
  return true;
}

long long StartRemoteDesktop(const std::string& ip, bool fullScreen) {
  DeskRdpLaunch launch;
  if (!BuildRemoteDesktopLaunch(ip, fullScreen, launch)) return 0;
  if (launch.program.empty()) return 2;
  platform::ProcessRequest request;
  request.program = launch.program;
  request.args = launch.args;
  // The client runs as long as the user keeps it; the short wait only lets a quick exit be reaped at once.
  request.timeoutMs = 300;
  platform::ProcessResult result;
  platform::RunProcess(request, &result);
  // What the client does with the connection afterwards is its own to show, as the shell's open would leave it.
  return result.started ? 33 : 0;
}
