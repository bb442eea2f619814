// The node's long-lived identity: its P-256 key pair as key blobs, the address hashed from the public blob, and
// the identity.json file that keeps them.
#pragma once
#include <string>
#include <vector>

#include "engine/base/node_address.h"

namespace qm {

struct NodeIdentity {
  NodeAddress address;                // bytes 0..4 of SHA-256 of the 72-byte public blob
  std::string addressText;            // FormatNodeAddress(address)
  std::vector<uint8_t> privateKey;    // "ECS2" private blob, 104 bytes when generated here
  std::vector<uint8_t> publicKey;     // "ECS1" public blob, 72 bytes
};

// The address a public key blob stands for: the first 5 bytes of SHA-256 over the whole blob, header included.
// False when hashing fails.
bool AddressFromPublicKey(const std::vector<uint8_t>& publicKey, NodeAddress& address);

// Loads <dataDirectory>/identity.json, or creates a new key pair and saves it when the file is missing or
// damaged (a damaged file is logged and replaced). True when the identity is usable; on failure `error` holds the
// reason when there is one to give.
bool LoadOrCreateIdentity(NodeIdentity& identity, const std::string& dataDirectory, std::string& error);

// Writes the identity file (compact JSON with "address", "created", "private", "public"), readable and writable
// only by the running account, replacing any old file atomically. False when it cannot be written.
bool SaveIdentity(const NodeIdentity& identity, const std::string& filePath);

}  // namespace qm
