// Firewall rules on nftables: every replacement is one `nft -f -` transaction that creates the table and its two
// chains when missing, deletes the rules carrying the name (found by handle) and adds the new rule.
#include "engine/firewall/firewall_rules.h"

#include <cstdio>
#include <mutex>

#include "engine/base/endpoint.h"
#include "engine/json/json_value.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"

namespace qm {
namespace {

constexpr const char* kTable = "quelmora";
constexpr const char* kInChain = "input";
constexpr const char* kOutChain = "output";

std::mutex& TargetMutex() {
  static std::mutex m;
  return m;
}
FirewallTarget& Target() {
  static FirewallTarget target;
  return target;
}

// Listing the handles and replacing the rules must not interleave with another replacement in this process, or
// the second would try to delete a handle that the first has just removed.
std::mutex& ReplaceMutex() {
  static std::mutex m;
  return m;
}

struct RuleRef {
  std::string chain;
  int64_t handle = 0;
};

std::vector<RuleRef> RulesNamed(const std::string& name) {
  std::vector<RuleRef> found;
  std::string out;
  // A missing table fails the listing: then there is nothing to delete.
  if (!RunNft({"-j", "list", "table", "inet", kTable}, nullptr, &out)) return found;
  JsonValue doc;
  if (!ParseJson(out, doc)) return found;
  for (const JsonValue& item : doc.Get("nftables").items) {
    const JsonValue& rule = item.Get("rule");
    if (!rule.IsObject() || rule.GetString("table") != kTable || rule.GetString("family") != "inet") continue;
    if (rule.GetString("comment") != name) continue;
    const JsonValue& handle = rule.Get("handle");
    if (handle.kind != JsonKind::Number) continue;
    found.push_back({rule.GetString("chain"), handle.AsInt64()});
  }
  return found;
}

std::string Port(int port) { return std::to_string(port); }

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

}  // namespace

void SetFirewallTarget(const FirewallTarget& target) {
  std::lock_guard<std::mutex> lock(TargetMutex());
  Target() = target;
}

FirewallTarget GetFirewallTarget() {
  std::lock_guard<std::mutex> lock(TargetMutex());
  return Target();
}

bool RunNft(const std::vector<std::string>& args, const std::string* input, std::string* output) {
  FirewallTarget target = GetFirewallTarget();
  std::string nft = target.nftPath.empty() ? platform::ProgramPath("nft") : target.nftPath;
  if (nft.empty() || nft[0] != '/') return false;  // no nft on this machine: the command failed
  if (target.netns.empty()) {
    return platform::RunHidden(nft, args, input, platform::kRunHiddenTimeoutMs, output, /*netAdmin=*/true);
  }
  std::string ip = platform::ProgramPath("ip");
  if (ip.empty()) return false;
  std::vector<std::string> full = {"netns", "exec", target.netns, nft};
  full.insert(full.end(), args.begin(), args.end());
  return platform::RunHidden(ip, full, input, platform::kRunHiddenTimeoutMs, output, /*netAdmin=*/true);
}

namespace {

// The transaction for one replacement: create what is missing, delete the rules of that name, add the rule.
std::string ReplaceScript(const FirewallRule& rule) {
  std::string script;
  script += std::string("add table inet ") + kTable + "\n";
  script += std::string("add chain inet ") + kTable + " " + kInChain +
            " { type filter hook input priority filter ; policy accept ; }\n";
  script += std::string("add chain inet ") + kTable + " " + kOutChain +
            " { type filter hook output priority filter ; policy accept ; }\n";
  for (const RuleRef& old : RulesNamed(rule.name)) {
    if (old.chain != kInChain && old.chain != kOutChain) continue;
    script += std::string("delete rule inet ") + kTable + " " + old.chain + " handle " + std::to_string(old.handle) + "\n";
  }
  script += std::string("add rule inet ") + kTable + " " + (rule.inbound ? kInChain : kOutChain) + " " + rule.match +
            " accept comment \"" + rule.name + "\"\n";
  return script;
}

}  // namespace

bool ReplaceFirewallRule(const FirewallRule& rule) {
  // Names and matches are built here from fixed texts and numbers; a quote would end the comment early.
  if (rule.name.find_first_of("\"\\\r\n") != std::string::npos || rule.match.find_first_of("\"\\\r\n;#") != std::string::npos) {
    return false;
  }
  std::lock_guard<std::mutex> lock(ReplaceMutex());
  // Another process may remove a listed rule before the transaction runs; the transaction then fails on its
  // handle. The rules are listed again and the transaction tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string script = ReplaceScript(rule);
    if (RunNft({"-f", "-"}, &script)) return true;
  }
  return false;
}

int AllowUdpPort(int port) {
  if (!ValidPort(port)) return -1;
  bool in = ReplaceFirewallRule({"Quelmora P2P UDP " + Port(port) + " In", true, "udp dport " + Port(port)});
  ReplaceFirewallRule({"Quelmora P2P UDP " + Port(port) + " Out", false, "udp sport " + Port(port)});
  return in ? 0 : -1;
}

int AllowTcpPort(int port) {
  if (!ValidPort(port)) return -1;
  return ReplaceFirewallRule({"Quelmora P2P TCP " + Port(port) + " In", true, "tcp dport " + Port(port)}) ? 0 : -1;
}

int AllowTunnelSubnet(const char* overlayAddress, int prefix) {
  if (!overlayAddress || !overlayAddress[0] || prefix < 1 || prefix > 32) return -1;
  uint32_t address = 0;
  if (!ParseIpv4(overlayAddress, address)) return -1;
  uint32_t mask = prefix == 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1u);
  // Both texts are written again from the numbers: the text as it arrived never reaches nft.
  std::string local = FormatIpv4(address);
  std::string subnet = FormatIpv4(address & mask) + "/" + std::to_string(prefix);
  bool in = ReplaceFirewallRule({"Quelmora Tunnel In", true, "ip daddr " + local + " ip saddr " + subnet});
  bool out = ReplaceFirewallRule({"Quelmora Tunnel Out", false, "ip saddr " + local + " ip daddr " + subnet});
  return in && out ? 0 : -1;
}

}  // namespace qm
