// Finding a member of a joined network by its node address or virtual IPv4 address.
#pragma once
#include <string>

#include "engine/json/json_value.h"

namespace qm {

class Node;

struct TransferMember {
  std::string address;  // node address text
  std::string ip;       // virtual IPv4 address text
  std::string name;
  bool online = false;
};

// Walks the "members" of a network status document in order; the first entry whose "address" or "ip" (string
// values; other kinds count as empty) equals the non-empty key matches.
bool FindMemberInStatus(const JsonValue& networkStatus, const std::string& key, TransferMember& out);

// The node's network of that id, then FindMemberInStatus on its status document; false when the node has not
// joined the network or no member matches.
bool FindNetworkMember(Node* node, const std::string& networkId, const std::string& key, TransferMember& out);

// The node's own virtual IPv4 address in the network of that id; false when the node has not joined it.
bool FindOwnVirtualIp(Node* node, const std::string& networkId, std::string& ip);

}  // namespace qm
