// Peer packet queue: bounded push with the oldest packets giving way, clear and hand-over.
#include "engine/session/peer_packet_queue.h"

#include "engine/session/relay_constants.h"

namespace qm {

void PeerPacketQueue::Push(const uint8_t* packet, size_t length) {
  if (!packet || length == 0 || length > kPeerQueueMaxPacketBytes) return;
  while (!packets_.empty() && (totalBytes_ + length > kPeerQueueMaxBytes || packets_.size() >= kPeerQueueMaxPackets)) {
    totalBytes_ -= packets_.front().size();
    packets_.pop_front();
  }
  packets_.emplace_back(packet, packet + length);
  totalBytes_ += length;
}

void PeerPacketQueue::Clear() {
  packets_.clear();
  totalBytes_ = 0;
}

std::deque<std::vector<uint8_t>> PeerPacketQueue::TakeAll() {
  std::deque<std::vector<uint8_t>> out;
  out.swap(packets_);
  totalBytes_ = 0;
  return out;
}

}  // namespace qm
