// IPv4 packets held for a member until its link is ready: first in, first out, bounded in count and bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qm {

// No lock of its own: it lives inside a peer session and is used under the network mutex.
class PeerPacketQueue {
 public:
  // Takes a packet of 1 to 1,600 bytes, dropping the oldest packets while it would exceed 64 packets or
  // 65,536 bytes; any other length is not taken.
  void Push(const uint8_t* packet, size_t length);
  void Clear();
  // Hands over every held packet in order and leaves the queue empty.
  std::deque<std::vector<uint8_t>> TakeAll();

  bool Empty() const { return packets_.empty(); }
  size_t Count() const { return packets_.size(); }
  uint64_t TotalBytes() const { return totalBytes_; }
  const std::deque<std::vector<uint8_t>>& Packets() const { return packets_; }

 private:
  std::deque<std::vector<uint8_t>> packets_;
  uint64_t totalBytes_ = 0;
};

}  // namespace qm
