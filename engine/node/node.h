// One engine instance: identity, controller settings, one UDP port on an IPv4 and an IPv6 socket, the joined
// networks and the receive, tick and heartbeat threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "engine/base/endpoint.h"
#include "engine/base/parallel_jobs.h"
#include "engine/connectivity/nat_pmp.h"
#include "engine/controller/controller_client.h"
#include "engine/crypto/node_identity.h"
#include "engine/json/json_value.h"
#include "engine/network/relay_server.h"
#include "engine/session/send_counter_table.h"

namespace qm {

class Network;

class Node {
 public:
  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool Init(const std::string& dataDirectory, std::string& error);
  bool Start(uint32_t port);
  void Stop();
  bool IsRunning() const { return running.load(); }

  std::shared_ptr<Network> FindNetwork(const std::string& networkId);
  std::shared_ptr<Network> Join(const std::string& networkId, const std::string& displayName, std::string& error);
  bool Leave(const std::string& networkId);
  JsonValue StatusJson();

  // One received datagram, checked and handed to the network whose number it carries (the receive thread's step
  // for each datagram; takes the node mutex).
  void HandleDatagram(const uint8_t* data, size_t length, const sockaddr* from, socklen_t fromLength);
  // Writes the adapter packets the receive thread collected while handling one read.
  void FlushTunBatch();
  // One datagram to the endpoint on the socket of its family; true when the socket took all bytes, and also when
  // its buffer was full (EAGAIN, ENOBUFS): that is congestion, the datagram is dropped as the path would drop it
  // and counted in congestionDrops, and no caller diverts to the relay or fails over for it.
  bool SendRaw(const uint8_t* data, size_t length, const Endpoint& to);
  // An ICMP error came back for a datagram this node sent to `destination` (answered by `answeredBy`, the host
  // itself or a router on the way, invalid when unknown); each network checks whether its relay is gone.
  void OnUnreachable(const Endpoint& destination, const Endpoint& answeredBy, int error);
  std::atomic<uint64_t> congestionDrops{0};
  // Workers that open received datagrams and seal sent ones beside the receive and TUN threads; started with
  // the node, stopped after its networks.
  ParallelJobs cryptoJobs{"qm-crypto"};

  void TickAll();
  void HeartbeatAll();

  // Shared records: copies out, replacements in, under one lock of their own that is safe to take from any
  // engine context (a network's mutex may be held).
  uint16_t UdpPort() const { return udpPort.load(); }
  Endpoint PublicEndpoint() const;
  void SetPublicEndpoint(const Endpoint& endpoint);
  RelayServer Relay() const;
  void SetRelay(const RelayServer& relay);
  ControllerSettings Controller() const;
  void SetControllerUrl(const std::string& url);
  void SetToken(const std::string& token);
  // The certificate authorities that vouch for an https controller with a private CA (empty: the system's store).
  void SetControllerCaFile(const std::string& path);
  std::string LastError() const;
  std::string DisplayName() const;
  void SetDisplayName(const std::string& name);
  bool HasIpv6() const { return socket6 >= 0; }

  std::string dataDir;
  NodeIdentity identity;
  // Descriptors are read by every sending thread while a stop may close them: atomic, -1 when closed.
  std::atomic<int> socket4{-1};
  std::atomic<int> socket6{-1};
  std::atomic<uint16_t> udpPort{0};
  std::atomic<bool> running{false};
  // The node mutex: guards `networks`. Taken before any network's mutex.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Network>> networks;
  // One sending counter per peer for the whole node (see SendCounterTable).
  SendCounterTable sendCounters;
  std::string platform = "linux";
  // The one-time NAT-PMP mapping: whether it may run at all and which gateway it asks (tests point it at a
  // gateway of their own or switch it off, so that nothing ever reaches the machine's real gateway).
  bool natPmpAllowed = true;
  NatPmpOptions natPmpOptions;

 private:
  void ReceiveLoop();
  // One read of the receive loop and its way through it (defined with the loop).
  struct ReceiveSlot;
  struct PlainBuffer;
  // Reads one datagram (or one run the kernel coalesced) into the slot: 1, 0 when nothing is queued or the
  // socket failed, -1 when a pending send error was reported instead (try again).
  int ReadInto(int fd, ReceiveSlot& slot);
  // Parses the slot's datagrams and takes the keys of those that are to be opened ahead (by a worker); true when
  // any is.
  bool PrepareOpening(ReceiveSlot& slot);
  // Hands the slot's datagrams, in order, to their networks and writes what they collected for the adapters.
  void CommitSlot(ReceiveSlot& slot);
  // Reads the socket's queue of ICMP errors for sent datagrams and reports the unreachable destinations.
  void DrainSendErrors(int fd);
  void TickLoop();
  void HeartbeatLoop();
  void CloseSockets();
  void SetLastError(const std::string& text);

  // Serialises Start, Stop and the part of Join and Leave that changes `networks`: a join that was in flight when
  // the node stopped finds it stopped and adds nothing. Taken before `mutex`.
  std::mutex lifecycleMutex_;
  std::thread receiveThread_;
  std::thread tickThread_;
  std::thread heartbeatThread_;
  // Guards the records below; a leaf lock (nothing else is taken while it is held).
  mutable std::mutex recordMutex_;
  ControllerSettings controller_;
  Endpoint publicEndpoint_;
  RelayServer relay_;
  std::string lastError_;
  std::string displayName_ = "Linux 节点";
  friend class Network;
};

}  // namespace qm
