// Firewall rules for the system's own traffic on nftables: the nft runner and the delete-then-add rule
// builders. Rules live in table "inet quelmora", each carrying its rule name as comment.
#pragma once
#include <string>
#include <vector>

namespace qm {

// Where nft runs. Tests point it into a network namespace of their own or at a wrapper around nft.
struct FirewallTarget {
  std::string nftPath;  // absolute path of nft; empty = the program table's "nft"
  std::string netns;    // run inside this network namespace (through `ip netns exec`); empty = our own
};
void SetFirewallTarget(const FirewallTarget& target);
FirewallTarget GetFirewallTarget();

// One nft run through the current target. False when nft is missing, fails or overruns.
bool RunNft(const std::vector<std::string>& args, const std::string* input, std::string* output = nullptr);

// One allow rule: its name (the rule's comment), its direction and its nft match, formatted from numbers only.
struct FirewallRule {
  std::string name;
  bool inbound = true;
  std::string match;
};

// Removes every rule of that name and adds the rule, in one nft transaction. True when the transaction went in.
bool ReplaceFirewallRule(const FirewallRule& rule);

// "Quelmora P2P UDP %d In" then "Quelmora P2P UDP %d Out"; 0 when the In rule went in, else -1.
int AllowUdpPort(int port);
// "Quelmora P2P TCP %d In"; 0 when it went in, else -1.
int AllowTcpPort(int port);
// "Quelmora Tunnel In" and "Quelmora Tunnel Out" between the member's address and its subnet; 0 when both went
// in, -1 for a missing or unreadable address, a prefix outside 1..32, or a failed rule (both are always tried).
int AllowTunnelSubnet(const char* overlayAddress, int prefix);

}  // namespace qm
