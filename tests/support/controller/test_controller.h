// The test controller: the controller side of the membership API (join, leave, heartbeat) over a real HTTP or
// HTTPS server, scripted per test and recording every request it receives.
//
//   qmtest::TestController controller;
//   controller.Start(options, &error);          // 127.0.0.1, an ephemeral port; options.https for TLS
//   controller.SetNetwork(network);             // the network nodes may join; members join over HTTP or are set
//   settings.url = controller.Url();            // settings.caFile = controller.CaFile() for https
//   controller.AddFault({qmtest::TestFault::Status, qmtest::kHeartbeatPath, 1, 401, qmtest::MessageBody("no")});
//   controller.WaitForRequests(qmtest::kHeartbeatPath, 2, 15000);
//   RequestJson(controller.RequestsFor(qmtest::kJoinPath).at(0)).GetString("publicKey");
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/json/json_value.h"
#include "tests/support/controller/test_http_server.h"

namespace qmtest {

inline constexpr const char* kJoinPath = "/api/v1/network/join";
inline constexpr const char* kLeavePath = "/api/v1/network/leave";
inline constexpr const char* kHeartbeatPath = "/api/v1/network/heartbeat";
inline constexpr const char* kBroadcastPath = "/api/v1/network/broadcast";
inline constexpr const char* kBroadcastsPath = "/api/v1/network/broadcasts";
inline constexpr const char* kUpdateCheckPath = "/api/v1/update/check";

struct TestMember {
  std::string address;  // 10 hexadecimal characters
  std::string ip;       // overlay address; empty = assigned from the subnet at the join
  std::string name;
  std::string platform;
  std::string publicKey;                    // as the member sent it at its join
  std::vector<std::string> endpoints;       // listed to the other members
  std::vector<std::string> localEndpoints;  // listed to the other members
  bool online = true;
  bool allowed = true;
  // The member's status: the join reply's "status" and "network"."status" of every reply to it.
  std::string status = "authorized";
  // "you"."endpoint" in the heartbeat replies to this member; empty = the echo (see TestController::Options).
  std::string publicEndpoint;
  uint64_t lastSeenMs = 0;  // steady ms of its last join or heartbeat; 0 = scripted, never timed out
};

struct TestRelay {
  int id = 0;
  std::string host;
  int port = 0;
  std::string token;
  int capacity = 0;
  int weight = 0;
  int loadPct = 0;
  int loadSessions = 0;
  int rtt = -1;  // -1 = no "rtt" key
};

// The "relay" object of heartbeat replies.
struct TestRelayPart {
  bool present = false;  // false = replies carry no "relay" object
  std::string host;      // the single relay, used by nodes when the list is absent or empty
  int port = 0;
  std::string token;
  bool enabled = false;
  bool hasList = false;  // "list" key present (even when empty)
  std::vector<TestRelay> list;
  int highWater = -1;  // -1 = no "highWater" key
};

struct TestNetwork {
  std::string id;  // 16 hexadecimal characters
  std::string name;
  std::string subnet = "10.147.20.0/24";
  int prefix = 24;
  int index = 1;
  bool allowManaged = true;
  bool allowInternet = false;
  bool allowLan = true;
  int maxPeers = 64;
  std::vector<std::string> routes;
  // Status given to a member at its first join ("authorized", "pending", ...).
  std::string joinStatus = "authorized";
  TestRelayPart relay;
};

// One stored entry of a network's broadcast feed, as the feed lists it.
struct TestBroadcast {
  int64_t id = 0;    // 1, 2, ... per controller
  std::string from;  // the poster's node address
  std::string name;  // the poster's display name at the time
  std::string body;  // the message
  std::string ts;    // "YYYY-MM-DD HH:MM:SS" (UTC)
};

// A fault for requests to one path (empty = every path); it serves `times` requests (-1 = until cleared), newest
// faults first. The request is recorded either way.
struct TestFault {
  enum Kind {
    Status,     // `status` with `body` as the reply
    RawBody,    // `status` with `body` sent as it stands (bad JSON, huge bodies, ...)
    Truncated,  // the normal reply announced in full and broken off after half of it
    StallBeforeReply,  // nothing for `stallMs` (-1 = until stop), then the normal reply
    StallInBody,       // the head and half of the normal reply, then nothing for `stallMs`, then closed
    Close,             // closed without any reply
    Redirect,          // `status` (3xx) with Location: `body`
  };
  Kind kind = Status;
  std::string path;
  int times = 1;
  int status = 500;
  std::string body;
  int stallMs = -1;
};

// One entry of the update manifest's "components", as listed.
struct TestUpdateComponent {
  std::string name;
  std::string version;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string notes;
  bool mandatory = false;
};

// The reply to GET /api/v1/update/check ("ok" true); without one the route answers 404.
struct TestUpdateManifest {
  std::string latest;
  bool available = false;
  bool mandatory = false;
  std::string channel;  // empty = no "channel" key
  std::vector<TestUpdateComponent> components;
};

// How a package served by the controller goes wrong (see TestController::AddUpdatePackage).
enum class TestPackageCase {
  Good,            // listed with its true size and lower-case SHA-256
  WrongSize,       // listed one byte larger than it is
  WrongHash,       // listed with the hash of other content
  UpperCaseHash,   // listed with its hash in upper case
  NotFound,        // listed, but its URL answers 404
  TruncatedBody,   // announced in full, broken off after half
  StalledBody,     // half the body, then nothing until the controller stops
  HttpUrl,         // listed with an http:// URL to this controller
  RedirectToHttp,  // its URL answers 302 towards the same file over http://
};

using RecordedRequest = HttpRequest;

class TestController {
 public:
  struct Options {
    bool https = false;
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;
    // Tokens accepted as "Authorization: Bearer" and as the body's "token"; empty = any token, even none.
    std::vector<std::string> tokens;
    // A member that joined over HTTP and sent nothing for this long is listed offline; 0 = never.
    uint64_t offlineAfterMs = 15000;
    // Without a scripted public endpoint, "you"."endpoint" echoes the address the request came from with the port
    // of the member's first reported local endpoint (what the controller can see of a member without NAT).
    bool echoPublicEndpoint = true;
  };
  using RouteHandler = std::function<HttpReply(const RecordedRequest&)>;

  TestController() = default;
  ~TestController();
  TestController(const TestController&) = delete;
  TestController& operator=(const TestController&) = delete;

  bool Start(const Options& options, std::string* error);
  bool Start(std::string* error) { return Start(Options(), error); }
  void Stop();
  uint16_t Port() const { return server_.Port(); }
  std::string Url() const { return server_.Url(); }
  std::string CaFile() const { return server_.CaFile(); }
  std::string CaPem() const { return server_.CaPem(); }

  // Script. Every call may come at any time, also while requests are being served.
  void AddToken(const std::string& token);
  void SetNetwork(const TestNetwork& network);  // adds or replaces the settings; members stay
  bool GetNetwork(const std::string& networkId, TestNetwork* out) const;
  void SetRelay(const std::string& networkId, const TestRelayPart& relay);
  void SetMember(const std::string& networkId, const TestMember& member);  // adds or replaces
  bool GetMember(const std::string& networkId, const std::string& address, TestMember* out) const;
  std::vector<TestMember> Members(const std::string& networkId) const;
  bool RemoveMember(const std::string& networkId, const std::string& address);
  bool SetMemberStatus(const std::string& networkId, const std::string& address, const std::string& status);
  bool SetMemberOnline(const std::string& networkId, const std::string& address, bool online);
  bool SetMemberAllowed(const std::string& networkId, const std::string& address, bool allowed);
  void AddFault(const TestFault& fault);
  void ClearFaults();
  // A handler of its own for one method and path, ahead of the built-in endpoints.
  void SetRoute(const std::string& method, const std::string& path, RouteHandler handler);
  // Loads options' tokens, networks, members and relays from a JSON script (see test_controller_main.cpp).
  bool LoadScript(const std::string& jsonText, std::string* error);

  // The broadcast feed of a network, oldest first; AddBroadcast stores a scripted entry (its id is assigned).
  std::vector<TestBroadcast> Broadcasts(const std::string& networkId) const;
  int64_t AddBroadcast(const std::string& networkId, TestBroadcast entry);

  // The update manifest and the package files served under their paths (GET). AddUpdatePackage serves the
  // content under /packages/<version>/<name>, lists it in the manifest (replacing a component of that name) as
  // the case wants, and returns the entry as listed.
  void SetUpdateManifest(const TestUpdateManifest& manifest);
  void SetPackageFile(const std::string& path, std::string content);
  TestUpdateComponent AddUpdatePackage(const std::string& name, const std::string& version,
                                       const std::string& content, TestPackageCase packageCase);

  // What arrived, in order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
  size_t RequestCount(const std::string& path) const;
  bool WaitForRequests(const std::string& path, size_t count, int timeoutMs) const;
  void ClearRequests();

 private:
  struct NetworkState {
    TestNetwork settings;
    std::map<std::string, TestMember> members;  // by address
  };
  HttpReply Handle(const RecordedRequest& req);
  HttpReply Join(const RecordedRequest& req, const qm::JsonValue& body);
  HttpReply Leave(const qm::JsonValue& body);
  HttpReply Heartbeat(const RecordedRequest& req, const qm::JsonValue& body);
  HttpReply PostBroadcast(const RecordedRequest& req);
  HttpReply ListBroadcasts(const RecordedRequest& req);
  HttpReply UpdateCheck() const;
  bool TokenAccepted(const RecordedRequest& req, const qm::JsonValue& body, HttpReply* refusal) const;
  qm::JsonValue NetworkObject(const NetworkState& net, const TestMember& member) const;
  qm::JsonValue MemberList(const NetworkState& net, uint64_t now) const;
  std::string AssignIp(const NetworkState& net) const;

  TestHttpServer server_;
  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable requestCv_;
  std::map<std::string, NetworkState> networks_;
  std::vector<TestFault> faults_;
  std::map<std::string, RouteHandler> routes_;  // "METHOD path"
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::vector<TestBroadcast>> broadcasts_;  // by network id
  int64_t nextBroadcastId_ = 1;
  std::optional<TestUpdateManifest> updateManifest_;
  std::map<std::string, std::string> packageFiles_;  // by path
};

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);

// The request's body parsed as JSON (Null when it does not parse).
qm::JsonValue RequestJson(const RecordedRequest& request);

// JSON text of a reply object ({"message": text}) as the controller sends it with an error status.
std::string MessageBody(const std::string& message);

// A reply with the JSON object as its body.
HttpReply JsonReply(int status, const qm::JsonValue& body);

// A reply with a {"message": text} body.
HttpReply Refuse(int status, const std::string& message);

}  // namespace qmtest
