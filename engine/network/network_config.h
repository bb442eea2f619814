// The settings of one joined network (from the controller's replies and the tuning setters) and the strict
// readers that every controller-given address, prefix and route passes before it is used.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

struct NetworkConfig {
  std::string id;
  std::string name;
  std::string subnet = "10.147.20.0/24";
  std::string ip;
  int32_t prefix = 24;
  uint16_t index = 1;
  std::string controller;
  bool allowManaged = true;
  bool allowInternet = false;
  bool allowLan = true;
  int32_t maxPeers = 64;
  std::vector<std::string> routes;
  int32_t directWaitMs = 3000;
  int32_t relayRateKbps = 1200;
  int32_t relayBurstMs = 2000;
  int32_t relaySlots = 4;
  bool proxyEnabled = true;
  int32_t proxyRateKbps = 2000;
  int32_t proxyPeers = 2;
  std::vector<std::string> forceRelay;
  int32_t idleCloseMs = 600000;
  int32_t directMarginMs = 40;
  int32_t relayCooldownMs = 1200000;
  int32_t punchWindowMs = 35;
  int32_t punchRounds = 5;
  int32_t punchIntervalMs = 40;
  bool natPmpEnabled = true;
  int32_t natPmpLeaseSec = 7200;
};

// Exactly four decimal numbers of at most 255 separated by dots, nothing before or after (no blanks, signs or
// trailing text).
bool ParseIpv4Exact(const std::string& text, uint32_t& hostOrder);
// "a.b.c.d/n" with a strict address and a prefix of 0..32 in plain decimal; nothing else.
bool ParseCidrStrict(const std::string& text, uint32_t& address, int32_t& prefix);
// The strict forms re-formatted from their numbers; empty when the text does not pass.
std::string CanonicalIpv4(const std::string& text);
std::string CanonicalCidr(const std::string& text);
// A network id as the engine accepts it: exactly 16 hexadecimal digits (it becomes part of a file name).
bool IsValidNetworkId(const std::string& id);
// Splits at each line feed (only the line feed goes; a carriage return stays part of its line); a last line
// without a line feed counts.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace qm
