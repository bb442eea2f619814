// The engine's one client for the controller: settings, the parsed base URL, the request and its result.
#pragma once
#include <cstdint>
#include <string>

#include "engine/json/json_value.h"

namespace qm {

struct ControllerSettings {
  std::string url;          // "https://" or "http://", host, optional ":port", optional base path; empty = not set
  std::string token;        // bearer token; empty = no Authorization header
  std::string nodeAddress;  // 10 hexadecimal characters; empty = no X-QM-Node header
  // PEM file of the certificate authorities that vouch for an https controller, used in place of the system's
  // store (a controller with a private CA, and tests). Empty = the system's store. Verification is always on.
  std::string caFile;
};

struct ControllerUrl {
  bool secure = true;
  std::string host;
  int32_t port = 443;
  std::string path;
  bool valid = false;
};

struct ControllerResult {
  bool ok = false;     // an HTTP status from 200 to 299 arrived
  int32_t status = 0;  // 0 when no response arrived
  JsonValue body;      // Null when the body was empty or no response arrived
  std::string error;   // empty when ok
};

ControllerUrl ParseControllerUrl(const std::string& text);

// Blocking; keeps no state between calls, so it may run on several threads at once.
ControllerResult ControllerRequest(const ControllerSettings& settings, const std::string& method,
                                   const std::string& path, const std::string& body);
ControllerResult ControllerPostJson(const ControllerSettings& settings, const std::string& path,
                                    const JsonValue& body);
ControllerResult ControllerGet(const ControllerSettings& settings, const std::string& path);

}  // namespace qm
