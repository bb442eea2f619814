// Member file transfer: the process-wide transfer state, the file server on TCP 9740 with its accept thread and
// connection threads, and the sender that delivers one file per connection.
#pragma once
#include <cstdint>
#include <string>

#include "engine/json/json_value.h"

namespace qm {

class Node;

// Starts the file server for the node's network and receive directory, or, when it already runs, moves it to
// them (the port of a running server stays). False with the error text when no server could be started.
bool StartFileServer(Node* node, const std::string& networkId, const std::string& dir, uint16_t port,
                     std::string& error);

// Stops the server: the listening socket is closed, the accept thread joined and every open transfer connection
// shut down (its own thread then removes the partial file and ends); once it returns no thread of the server
// touches the node. No effect when the server does not run. Must not be called from a connection or the accept
// thread.
void StopFileServer();

// Stops the server when it serves this node; called before a node is destroyed, so that nothing of the server
// outlives it.
void DetachFileServerNode(Node* node);

// Sends the file to the member (its node address or virtual IPv4 text; a loopback host skips the lookup). True
// when the receiver confirmed the whole file with "OK"; false with the error text otherwise. Blocks for the whole
// transfer.
bool SendFileToMember(Node* node, const std::string& networkId, const std::string& member, const std::string& path,
                      std::string& error);

// Shuts down the connections of the node's sends under way: each returns false at once, and its receiver, which
// sees the connection end before the whole file, removes what it stored.
void CancelFileSends(Node* node);

// The transfer state document: server, port, dir, networkId and the last delivered and received files.
JsonValue MakeShareStateJson();

// A connected TCP socket to the virtual IPv4 address on the transfer port, or -1 with the error text.
int ConnectToPeer(const std::string& ip, std::string& error);

// Receives one frame on an accepted connection and stores the file; never closes the socket. Only connections
// addressed to loopback or to the node's own virtual address in the served network are read.
void ReceiveTransfer(int socket);

// All bytes received or sent; any receive or send that returns 0 or less ends with false.
bool RecvAll(int socket, void* buffer, size_t count);
bool SendAll(int socket, const void* buffer, size_t count);

// The progress rule of both sides: true with the percentage to report when this chunk reaches a further quarter
// than the last line (`lastPercent` starts at -1 and is updated).
bool NextProgressLine(int64_t done, int64_t total, int& lastPercent, int& percent);

}  // namespace qm
