// The system's remote-desktop client towards a member: xfreerdp with "/v:<address>" and "/f" for full screen,
// started without waiting. Only a dotted IPv4 address, re-formatted from its numbers, reaches the command line.
#pragma once
#include <string>
#include <vector>

struct DeskRdpLaunch {
  std::string program;  // absolute path, empty when the client is not installed
  std::vector<std::string> args;
};

// False when the address is not an IPv4 literal.
bool BuildRemoteDesktopLaunch(const std::string& ip, bool fullScreen, DeskRdpLaunch& out);
// Starts the client; above 32 when it started (as the shell reports success), 2 when it is not installed, 0 when
// the address is refused or the program could not be started.
long long StartRemoteDesktop(const std::string& ip, bool fullScreen);
