// The NAS server: one HTTP/1.1 server per process that shares a local folder with the members' browsers, its
// start and stop, the accept loop, the access rule, the request routing and the status document.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/json/json_value.h"
#include "services/nas/nas_constants.h"

namespace qm {

// The argument of StartNas, filled by the console.
struct NasConfig {
  std::string root;           // UTF-8 path of the shared folder
  std::string templateLabel;  // label of the site's template, shown on the page
  std::string name;           // display name of the site, shown on the page
  std::string networkId;      // stored and reported only
  uint16_t port = kNasDefaultPort;  // 0 lets the system choose; the status document then reports the port in use
  std::string bindAddress = "0.0.0.0";  // IPv4 address the listener binds to
};

// The configuration one run of the server serves. Each connection holds its own reference, so a restart that
// replaces the configuration never changes what a running connection reads.
struct NasSite {
  std::string root;
  std::string templateLabel;
  std::string name;
  std::string networkId;
  uint16_t port = kNasDefaultPort;
};

// Starts the server or keeps a running one with the same root and port; on failure fills error and returns false
// (the server is then stopped, also when one was running before).
bool StartNas(const NasConfig& config, std::string& error);
// Stops the server when it runs and joins its accept thread; connections in progress go on to their end.
void StopNas();
// The running flag.
bool IsNasRunning();
// Replaces the list of member addresses (dotted IPv4 text) that may use the server.
void SetNasAllowedIps(const std::vector<std::string>& ips);
// The status document: running, root, template, name, networkId, port, hits, sentBytes, and diskFree/diskTotal
// of the root's volume when it can be queried.
JsonValue MakeNasStatusJson();

// The access rule: the machine itself, then the allowed list.
bool IsAllowedClient(const std::string& client);
// Whether the text is one of this machine's own IPv4 interface addresses.
bool IsLocalAddress(const std::string& address);

// Whether a request's Host value (with or without a port) may be served: an IPv4 or bracketed IPv6 literal,
// "localhost" or this machine's own name. Any other name may be one that a web page's DNS points at this machine
// to read the share from the browser of someone on it.
bool IsAcceptedHost(const std::string& hostValue);
// Whether a "/ctl/stop" request (its head in lower case) comes from the site's own page: Sec-Fetch-Site
// "same-origin" or an Origin equal to the site itself, and neither header saying anything else.
bool IsSameSiteStop(const std::string& lowerHead);
// Whether the request line's HTTP version requires a Host header (HTTP/1.1 and later).
bool NeedsHostHeader(const std::string& requestLine);

// Reads, checks and answers one request on a connected socket, for the given run's site. The caller closes the
// socket afterwards. stopRequested is set when the machine itself asked the server to stop.
void HandleNasRequest(int socket, const NasSite& site, bool* stopRequested);

// Counters of the process, kept across restarts.
void AddNasSentBytes(uint64_t bytes);
void AddNasHit();

}  // namespace qm
