// The test controller's endpoints, written from the request and reply field lists of the membership API: join
// admits a member and hands out its address and the network, heartbeat refreshes its endpoints and answers with
// relays, public endpoint, members and settings, leave drops the member.
#include "tests/support/controller/test_controller.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "engine/base/clock.h"

namespace qmtest {
namespace {

// Plays the membership server for a test: it answers requests from in-memory networks and members,
// which the test scripts and inspects. Requests enter through Handle, which records the request,
// looks for a matching fault, then tries a custom route before the built-in endpoints. Public
// calls that touch this state lock mutex_ themselves, whereas Join, Leave, Heartbeat and their
// helpers run with it already held and must not lock it again. Start overwrites the options, so
// tokens and script options have to be added after it.
bool IsHexText(const std::string& s, size_t length) {
  if (s.size() != length && length != 0) return false;
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsStringArray(const qm::JsonValue& v) {
  if (!v.IsArray()) return false;
  for (const qm::JsonValue& item : v.items) {
    if (item.kind != qm::JsonKind::String) return false;
  }
  return true;
}

// Skips items that are not strings instead of failing; callers that must refuse such a list check
// IsStringArray first.
std::vector<std::string> Strings(const qm::JsonValue& v) {
  std::vector<std::string> out;
  for (const qm::JsonValue& item : v.items) {
    if (item.kind == qm::JsonKind::String) out.push_back(item.text);
  }
  return out;
}

qm::JsonValue StringArray(const std::vector<std::string>& list) {
  qm::JsonValue a = qm::JsonValue::MakeArray();
  for (const std::string& s : list) a.Push(qm::JsonValue(s));
  return a;
}

// A missing or mistyped field of a request is the client's fault: 400 with the field's name.
const char* MissingField(const qm::JsonValue& body, const std::vector<std::pair<const char*, qm::JsonKind>>& fields) {
  // Fields are checked in list order, so the first bad one is named. The returned pointer must
  // outlive the temporary vector, which holds for the string literals passed here.
  for (const auto& [name, kind] : fields) {
    if (!body.Has(name) || body.Get(name).kind != kind) return name;
  }
  return nullptr;
}

// Negative highWater and rtt mean "not set" and are left out of the JSON. hasList separates a
// missing list from an empty one, which is sent as an empty array.
qm::JsonValue RelayObject(const TestRelayPart& relay) {
  qm::JsonValue o = qm::JsonValue::MakeObject();
  o.SetString("host", relay.host);
  o.SetNumber("port", relay.port);
  o.SetString("token", relay.token);
  o.SetBool("enabled", relay.enabled);
  if (relay.highWater >= 0) o.SetNumber("highWater", relay.highWater);
  if (relay.hasList) {
    qm::JsonValue list = qm::JsonValue::MakeArray();
    for (const TestRelay& r : relay.list) {
      qm::JsonValue e = qm::JsonValue::MakeObject();
      e.SetNumber("id", r.id);
      e.SetString("host", r.host);
      e.SetNumber("port", r.port);
      e.SetString("token", r.token);
      e.SetNumber("capacity", r.capacity);
      e.SetNumber("weight", r.weight);
      e.SetNumber("loadPct", r.loadPct);
      e.SetNumber("loadSessions", r.loadSessions);
      if (r.rtt >= 0) e.SetNumber("rtt", r.rtt);
      list.Push(e);
    }
    o.Set("list", list);
  }
  return o;
}

// Takes the digits after the last colon, so "[fe80::1]:9000" gives "9000". No colon, nothing after
// it, or a non-digit gives an empty string, which callers treat as no valid port.
std::string PortOfEndpointText(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return {};
  std::string port = text.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos) return {};
  return port;
}

// The counterpart of RelayObject for scripts: absent highWater and rtt become -1, so they are left
// out again when sent. An object counts as present even when it is empty; a non-object leaves the
// default part.
TestRelayPart RelayFromJson(const qm::JsonValue& v) {
  TestRelayPart relay;
  if (!v.IsObject()) return relay;
  relay.present = true;
  relay.host = v.GetString("host");
  relay.port = v.GetInt("port");
  relay.token = v.GetString("token");
  relay.enabled = v.GetBool("enabled");
  relay.highWater = v.Has("highWater") ? v.GetInt("highWater") : -1;
  if (v.Get("list").IsArray()) {
    relay.hasList = true;
    for (const qm::JsonValue& e : v.Get("list").items) {
      TestRelay r;
      r.id = e.GetInt("id");
      r.host = e.GetString("host");
      r.port = e.GetInt("port");
      r.token = e.GetString("token");
      r.capacity = e.GetInt("capacity");
      r.weight = e.GetInt("weight");
      r.loadPct = e.GetInt("loadPct");
      r.loadSessions = e.GetInt("loadSessions");
      r.rtt = e.Has("rtt") ? e.GetInt("rtt") : -1;
      relay.list.push_back(r);
    }
  }
  return relay;
}

}  // namespace

std::string MessageBody(const std::string& message) {
  qm::JsonValue o = qm::JsonValue::MakeObject();
  o.SetString("message", message);
  return o.Dump();
}

HttpReply JsonReply(int status, const qm::JsonValue& body) {
  HttpReply r;
  r.status = status;
  r.body = body.Dump();
  return r;
}

HttpReply Refuse(int status, const std::string& message) {
  HttpReply r;
  r.status = status;
  r.body = MessageBody(message);
  return r;
}

qm::JsonValue RequestJson(const RecordedRequest& request) {
  qm::JsonValue v;
  // A failed parse may have filled v in part, so a fresh value is returned instead.
  if (!qm::ParseJson(request.body, v)) return qm::JsonValue();
  return v;
}

// The server's handler captures this, so the server is stopped before the members it uses are
// destroyed.
TestController::~TestController() { Stop(); }

bool TestController::Start(const Options& options, std::string* error) {
  {
    // Stored before the server starts, so the first request already sees these options. The lock
    // is released before server_.Start. Tokens added earlier are replaced along with the other
    // options.
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
  }
  TestHttpServer::Options so;
  so.bindAddress = options.bindAddress;
  so.port = options.port;
  so.https = options.https;
  return server_.Start(so, [this](const HttpRequest& req) { return Handle(req); }, error);
}

void TestController::Stop() { server_.Stop(); }

void TestController::AddToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_.tokens.push_back(token);
}

void TestController::SetNetwork(const TestNetwork& network) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the settings, including a relay set earlier through SetRelay, but keeps the members.
  // An unknown id creates the network.
  networks_[network.id].settings = network;
}

// Copies the settings under the lock, so the caller's copy does not follow later changes. On
// false, out is left untouched.
bool TestController::GetNetwork(const std::string& networkId, TestNetwork* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = networks_.find(networkId);
  if (it == networks_.end()) return false;
  *out = it->second.settings;
  return true;
}

void TestController::SetRelay(const std::string& networkId, const TestRelayPart& relay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the network when it is unknown, with default settings apart from the relay and id. A
  // relay whose present flag is false stops heartbeats from carrying one.
  networks_[networkId].settings.relay = relay;
  networks_[networkId].settings.id = networkId;
}

void TestController::SetMember(const std::string& networkId, const TestMember& member) {
  std::lock_guard<std::mutex> lock(mutex_);
  networks_[networkId].settings.id = networkId;
  // Replaces the whole record under that address, including status and IP; nothing is merged and
  // no IP is assigned here.
  networks_[networkId].members[member.address] = member;
}

bool TestController::GetMember(const std::string& networkId, const std::string& address, TestMember* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto n = networks_.find(networkId);
  if (n == networks_.end()) return false;
  auto m = n->second.members.find(address);
  if (m == n->second.members.end()) return false;
  *out = m->second;
  return true;
}

std::vector<TestMember> TestController::Members(const std::string& networkId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TestMember> out;
  auto n = networks_.find(networkId);
  if (n != networks_.end()) {
    for (const auto& [address, member] : n->second.members) out.push_back(member);
  }
  return out;
}

// The removed member's next heartbeat gets 404, while a new join admits it again as a new member.
bool TestController::RemoveMember(const std::string& networkId, const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto n = networks_.find(networkId);
  return n != networks_.end() && n->second.members.erase(address) > 0;
}

bool TestController::SetMemberStatus(const std::string& networkId, const std::string& address,
                                     const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto n = networks_.find(networkId);
  if (n == networks_.end()) return false;
  auto m = n->second.members.find(address);
  if (m == n->second.members.end()) return false;
  m->second.status = status;
  return true;
}

// Sets the stored flag. MemberList can still report an online member as offline once its last
// contact is too old, and the next join or heartbeat sets the flag back to true.
bool TestController::SetMemberOnline(const std::string& networkId, const std::string& address, bool online) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto n = networks_.find(networkId);
  if (n == networks_.end()) return false;
  auto m = n->second.members.find(address);
  if (m == n->second.members.end()) return false;
  m->second.online = online;
  return true;
}

bool TestController::SetMemberAllowed(const std::string& networkId, const std::string& address, bool allowed) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto n = networks_.find(networkId);
  if (n == networks_.end()) return false;
  auto m = n->second.members.find(address);
  if (m == n->second.members.end()) return false;
  m->second.allowed = allowed;
  return true;
}

void TestController::AddFault(const TestFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handle searches from the back, so a fault added later wins over an earlier one for the same
  // path.
  faults_.push_back(fault);
}

void TestController::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void TestController::SetRoute(const std::string& method, const std::string& path, RouteHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key is method, space, path, for example "GET /x", and must equal the request's exactly. A
  // route takes precedence over a built-in endpoint, and setting it again replaces the handler.
  routes_[method + " " + path] = std::move(handler);
}

std::vector<RecordedRequest> TestController::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestController::RequestsFor(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t TestController::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

// Counts requests since the last ClearRequests, so earlier ones satisfy it at once. Handle keeps
// the lock through the built-in membership endpoints, so their state changes are done when this
// returns true. A custom route releases the lock first, so its handler may still be running.
bool TestController::WaitForRequests(const std::string& path, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return requestCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const RecordedRequest& r) { return r.path == path; })) >= count;
  });
}

void TestController::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

HttpReply TestController::Handle(const RecordedRequest& req) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before faults and checks, so refused and broken-off requests are counted as well.
  requests_.push_back(req);
  requestCv_.notify_all();

  std::optional<TestFault> fault;
  // The newest matching fault is used, and just one per request. An empty path matches any
  // request.
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (!it->path.empty() && it->path != req.path) continue;
    // Copied because the list entry may be erased next; the copy is applied after the reply is
    // built.
    fault = *it;
    // A positive times counts down and removes the fault after its last use; zero or less keeps it
    // until ClearFaults. A reverse iterator's base() is one element further on, so
    // std::next(it).base() points at the same element as it.
    if (it->times > 0 && --it->times == 0) faults_.erase(std::next(it).base());
    break;
  }
  // These kinds, like the redirect and close below, return before any endpoint runs, so a failed
  // join admits nobody.
  if (fault && (fault->kind == TestFault::Status || fault->kind == TestFault::RawBody)) {
    HttpReply r;
    r.status = fault->status;
    r.body = fault->body;
    return r;
  }
  if (fault && fault->kind == TestFault::Redirect) {
    HttpReply r;
    r.status = fault->status;
    r.headers.emplace_back("Location", fault->body);
    return r;
  }
  if (fault && fault->kind == TestFault::Close) {
    HttpReply r;
    r.mode = ReplyMode::CloseWithoutReply;
    return r;
  }

  HttpReply reply;
  auto route = routes_.find(req.method + " " + req.path);
  if (route != routes_.end()) {
    // The handler is copied and the lock released while it runs, so it may call the controller's
    // own methods, even SetRoute, without a deadlock.
    RouteHandler handler = route->second;
    lock.unlock();
    reply = handler(req);
    lock.lock();
  } else if (req.path == kJoinPath || req.path == kLeavePath || req.path == kHeartbeatPath) {
    qm::JsonValue body;
    if (req.method != "POST") {
      reply = Refuse(405, "method not allowed");
    } else if (!qm::ParseJson(req.body, body) || !body.IsObject()) {
      reply = Refuse(400, "body is not a JSON object");
    } else {
      HttpReply refusal;
      // The token is checked before the fields, so a request with an unknown token gets 401 even
      // when its fields are bad too.
      if (!TokenAccepted(req, body, &refusal)) {
        reply = refusal;
      } else if (req.path == kJoinPath) {
        reply = Join(req, body);
      } else if (req.path == kLeavePath) {
        reply = Leave(body);
      } else {
        reply = Heartbeat(req, body);
      }
    }
  } else if (req.path == kBroadcastPath) {
    reply = req.method == "POST" ? PostBroadcast(req) : Refuse(405, "method not allowed");
  } else if (req.path == kBroadcastsPath) {
    reply = req.method == "GET" ? ListBroadcasts(req) : Refuse(405, "method not allowed");
  } else if (req.path == kUpdateCheckPath) {
    // Package paths are looked up after the fixed endpoints. For them a method other than GET
    // falls through to the 404 below.
    reply = req.method == "GET" ? UpdateCheck() : Refuse(405, "method not allowed");
  } else if (packageFiles_.count(req.path) != 0 && req.method == "GET") {
    reply.body = packageFiles_[req.path];
    reply.contentType = "application/octet-stream";
  } else {
    reply = Refuse(404, "not found");
  }

  // The remaining kinds act on a finished reply, so the endpoint has already changed its state: a
  // join whose answer is truncated still admits the member.
  if (fault) {
    // The fault's status is used just together with a body; with an empty body the endpoint's own
    // status and body are kept.
    if (!fault->body.empty()) {
      reply.status = fault->status;
      reply.body = fault->body;
    }
    reply.stallMs = fault->stallMs;
    if (fault->kind == TestFault::Truncated) reply.mode = ReplyMode::Truncated;
    if (fault->kind == TestFault::StallBeforeReply) reply.mode = ReplyMode::StallBeforeReply;
    if (fault->kind == TestFault::StallInBody) reply.mode = ReplyMode::StallInBody;
  }
  return reply;
}

bool TestController::TokenAccepted(const RecordedRequest& req, const qm::JsonValue& body, HttpReply* refusal) const {
  // With no tokens configured, any request passes, with or without an Authorization header.
  if (options_.tokens.empty()) return true;
  std::string auth = req.Header("Authorization");
  const std::string prefix = "Bearer ";
  // compare copes with a header shorter than the prefix. A header without "Bearer " gives an empty
  // token, which is then looked up like any other.
  std::string bearer = auth.compare(0, prefix.size(), prefix) == 0 ? auth.substr(prefix.size()) : std::string();
  bool known = std::find(options_.tokens.begin(), options_.tokens.end(), bearer) != options_.tokens.end();
  if (!known) {
    *refusal = Refuse(401, "invalid token");
    return false;
  }
  // The token travels twice, in the header and in the body, and both must agree; a known header
  // token alone is not enough.
  if (body.GetString("token") != bearer) {
    *refusal = Refuse(401, "token mismatch");
    return false;
  }
  return true;
}

// Returns the lowest free host address, or an empty string when the subnet is malformed, its
// prefix lies outside 1 to 30, or no address is left. It reserves nothing: the caller must store
// the result before asking again.
std::string TestController::AssignIp(const NetworkState& net) const {
  const std::string& subnet = net.settings.subnet;
  size_t slash = subnet.find('/');
  in_addr base{};
  if (slash == std::string::npos || inet_pton(AF_INET, subnet.substr(0, slash).c_str(), &base) != 1) return {};
  int prefix = std::atoi(subnet.c_str() + slash + 1);
  if (prefix < 1 || prefix > 30) return {};
  uint32_t mask = prefix == 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
  uint32_t net0 = ntohl(base.s_addr) & mask;
  uint32_t hosts = (1u << (32 - prefix)) - 2;
  std::set<std::string> used;
  for (const auto& [address, m] : net.members) used.insert(m.ip);
  for (uint32_t i = 1; i <= hosts; ++i) {
    in_addr a{};
    a.s_addr = htonl(net0 + i);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    // Addresses are compared as text, so a member's stored IP blocks its address when it is
    // written in inet_ntop's form, without leading zeros.
    if (!used.count(text)) return text;
  }
  return {};
}

// Combines the network's shared settings with the asking member's own IP and status, so two
// members get different objects for the same network.
qm::JsonValue TestController::NetworkObject(const NetworkState& net, const TestMember& member) const {
  const TestNetwork& s = net.settings;
  qm::JsonValue o = qm::JsonValue::MakeObject();
  o.SetString("name", s.name);
  o.SetString("ip", member.ip);
  o.SetString("subnet", s.subnet);
  o.SetNumber("index", s.index);
  o.SetNumber("prefix", s.prefix);
  o.SetBool("allowManaged", s.allowManaged);
  o.SetBool("allowInternet", s.allowInternet);
  o.SetBool("allowLan", s.allowLan);
  o.SetNumber("maxPeers", s.maxPeers);
  o.Set("routes", StringArray(s.routes));
  o.SetString("status", member.status);
  return o;
}

// Lists the members in the map's order, the asking one included. Age is worked out for the reply
// alone; the stored online flag is not changed.
qm::JsonValue TestController::MemberList(const NetworkState& net, uint64_t now) const {
  qm::JsonValue list = qm::JsonValue::MakeArray();
  for (const auto& [address, m] : net.members) {
    bool online = m.online;
    // A lastSeenMs of 0 marks a member that has not made contact, such as one from a script, and
    // it does not age. An offlineAfterMs of 0 turns ageing off. With 5000, a member last seen at
    // 1000 is offline from 6000 on.
    if (online && m.lastSeenMs != 0 && options_.offlineAfterMs != 0 && now - m.lastSeenMs >= options_.offlineAfterMs) {
      online = false;
    }
    qm::JsonValue e = qm::JsonValue::MakeObject();
    e.SetString("address", m.address);
    e.SetString("ip", m.ip);
    e.SetString("name", m.name);
    e.SetString("platform", m.platform);
    e.Set("endpoints", StringArray(m.endpoints));
    e.Set("localEndpoints", StringArray(m.localEndpoints));
    e.SetBool("online", online);
    e.SetBool("allowed", m.allowed);
    list.Push(e);
  }
  return list;
}

HttpReply TestController::Join(const RecordedRequest&, const qm::JsonValue& body) {
  using K = qm::JsonKind;
  if (const char* f = MissingField(body, {{"address", K::String},
                                          {"displayName", K::String},
                                          {"networkId", K::String},
                                          {"platform", K::String},
                                          {"publicKey", K::String},
                                          {"token", K::String}})) {
    return Refuse(400, std::string("bad join request: ") + f);
  }
  std::string address = body.GetString("address");
  if (!IsHexText(address, 10)) return Refuse(400, "bad join request: address");
  // Length 0 accepts any non-empty hexadecimal text, unlike the address above, which must have
  // exactly 10 characters.
  if (!IsHexText(body.GetString("publicKey"), 0)) return Refuse(400, "bad join request: publicKey");
  auto n = networks_.find(body.GetString("networkId"));
  if (n == networks_.end()) return Refuse(404, "network not found");
  NetworkState& net = n->second;
  uint64_t now = qm::SteadyMs();
  auto it = net.members.find(address);
  // A first join creates the member with the network's joinStatus. A repeated join keeps status,
  // IP and allowed flag, so a status set by the test survives a reconnect.
  if (it == net.members.end()) {
    TestMember m;
    m.address = address;
    m.status = net.settings.joinStatus;
    // Assigned before the member enters the map; the result is empty when the subnet has no usable
    // address.
    m.ip = AssignIp(net);
    it = net.members.emplace(address, m).first;
  }
  TestMember& m = it->second;
  // Tries again for a member stored without an IP, for instance after the subnet was corrected or
  // an address became free.
  if (m.ip.empty()) m.ip = AssignIp(net);
  m.name = body.GetString("displayName");
  m.platform = body.GetString("platform");
  m.publicKey = body.GetString("publicKey");
  m.online = true;
  // Zero is reserved for "not seen yet", so a clock reading of 0 is stored as 1.
  m.lastSeenMs = now ? now : 1;
  qm::JsonValue reply = qm::JsonValue::MakeObject();
  // The network and member list are sent whatever the status is, so the client has to look at the
  // status itself.
  reply.SetString("status", m.status);
  reply.Set("network", NetworkObject(net, m));
  reply.Set("members", MemberList(net, now));
  return JsonReply(200, reply);
}

HttpReply TestController::Leave(const qm::JsonValue& body) {
  using K = qm::JsonKind;
  if (const char* f = MissingField(body, {{"address", K::String}, {"networkId", K::String}, {"token", K::String}})) {
    return Refuse(400, std::string("bad leave request: ") + f);
  }
  auto n = networks_.find(body.GetString("networkId"));
  // An unknown network or address is not an error: the reply is still 200, so leaving twice is
  // harmless.
  bool removed = n != networks_.end() && n->second.members.erase(body.GetString("address")) > 0;
  qm::JsonValue reply = qm::JsonValue::MakeObject();
  reply.SetString("status", removed ? "left" : "not a member");
  return JsonReply(200, reply);
}

HttpReply TestController::Heartbeat(const RecordedRequest& req, const qm::JsonValue& body) {
  using K = qm::JsonKind;
  if (const char* f = MissingField(body, {{"address", K::String},
                                          {"endpoints", K::Array},
                                          {"localEndpoints", K::Array},
                                          {"networkId", K::String},
                                          {"rxBytes", K::Number},
                                          {"token", K::String},
                                          {"txBytes", K::Number}})) {
    return Refuse(400, std::string("bad heartbeat: ") + f);
  }
  // Exactly one entry is required, though it may be an empty string, which is dropped when the
  // endpoints are stored.
  if (!IsStringArray(body.Get("endpoints")) || body.Get("endpoints").Size() != 1) {
    return Refuse(400, "bad heartbeat: endpoints");
  }
  if (!IsStringArray(body.Get("localEndpoints"))) return Refuse(400, "bad heartbeat: localEndpoints");
  // The relay field is optional and is checked just for a trailing port, such as "host:9000"; its
  // value is not stored.
  if (body.Has("relay") && (body.Get("relay").kind != K::String || PortOfEndpointText(body.GetString("relay")).empty())) {
    return Refuse(400, "bad heartbeat: relay");
  }
  auto n = networks_.find(body.GetString("networkId"));
  if (n == networks_.end()) return Refuse(404, "network not found");
  NetworkState& net = n->second;
  auto it = net.members.find(body.GetString("address"));
  // Unlike Join, a heartbeat does not create a member. The changes start below this point, so a
  // refused heartbeat leaves the record as it was.
  if (it == net.members.end()) return Refuse(404, "not a member");
  TestMember& m = it->second;
  uint64_t now = qm::SteadyMs();
  // The lists are replaced, not merged, so an endpoint the client no longer reports disappears
  // from the next member list.
  m.endpoints.clear();
  for (const std::string& e : Strings(body.Get("endpoints"))) {
    if (!e.empty()) m.endpoints.push_back(e);
  }
  m.localEndpoints = Strings(body.Get("localEndpoints"));
  m.online = true;
  m.lastSeenMs = now ? now : 1;

  qm::JsonValue reply = qm::JsonValue::MakeObject();
  reply.Set("network", NetworkObject(net, m));
  reply.Set("members", MemberList(net, now));
  if (net.settings.relay.present) reply.Set("relay", RelayObject(net.settings.relay));
  std::string you = m.publicEndpoint;
  if (you.empty() && options_.echoPublicEndpoint && !m.localEndpoints.empty()) {
    std::string port = PortOfEndpointText(m.localEndpoints.front());
    if (!port.empty()) you = req.peerAddress + ":" + port;
  }
  // Without an endpoint the "you" object is left out altogether, not sent empty.
  if (!you.empty()) {
    qm::JsonValue y = qm::JsonValue::MakeObject();
    y.SetString("endpoint", you);
    reply.Set("you", y);
  }
  return JsonReply(200, reply);
}

// Adds to the present state under one lock, so a request sees the script applied as a whole.
// Entries are applied while they are read: when a later network or member is refused, the earlier
// ones stay.
bool TestController::LoadScript(const std::string& jsonText, std::string* error) {
  qm::JsonValue doc;
  if (!qm::ParseJson(jsonText, doc) || !doc.IsObject()) {
    *error = "script is not a JSON object";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens are added to those already accepted, while the two options below change just when the
  // script gives them with the right type.
  for (const std::string& t : Strings(doc.Get("tokens"))) options_.tokens.push_back(t);
  if (doc.Get("offlineAfterMs").kind == qm::JsonKind::Number) {
    options_.offlineAfterMs = static_cast<uint64_t>(doc.Get("offlineAfterMs").AsInt64());
  }
  if (doc.Get("echoPublicEndpoint").kind == qm::JsonKind::Bool) {
    options_.echoPublicEndpoint = doc.Get("echoPublicEndpoint").boolean;
  }
  // "update": the manifest of the update check (without packages), e.g. {"latest": "1.0.0", "available": false}.
  if (const qm::JsonValue& u = doc.Get("update"); u.IsObject()) {
    TestUpdateManifest m;
    m.latest = u.GetString("latest");
    if (u.Get("available").kind == qm::JsonKind::Bool) m.available = u.Get("available").boolean;
    if (u.Get("mandatory").kind == qm::JsonKind::Bool) m.mandatory = u.Get("mandatory").boolean;
    m.channel = u.GetString("channel");
    // The manifest is replaced as a whole, so fields missing from the script return to their
    // defaults.
    updateManifest_ = m;
  }
  for (const qm::JsonValue& n : doc.Get("networks").items) {
    TestNetwork net;
    net.id = n.GetString("id");
    if (!IsHexText(net.id, 16)) {
      *error = "network id must be 16 hexadecimal characters: " + net.id;
      return false;
    }
    // A missing name falls back to the id; the other missing settings keep TestNetwork's defaults,
    // not the values of a network already stored under that id.
    net.name = n.GetString("name", net.id);
    net.subnet = n.GetString("subnet", net.subnet);
    net.prefix = n.GetInt("prefix", net.prefix);
    net.index = n.GetInt("index", net.index);
    if (n.Get("allowManaged").kind == qm::JsonKind::Bool) net.allowManaged = n.Get("allowManaged").boolean;
    if (n.Get("allowInternet").kind == qm::JsonKind::Bool) net.allowInternet = n.Get("allowInternet").boolean;
    if (n.Get("allowLan").kind == qm::JsonKind::Bool) net.allowLan = n.Get("allowLan").boolean;
    net.maxPeers = n.GetInt("maxPeers", net.maxPeers);
    net.routes = Strings(n.Get("routes"));
    net.joinStatus = n.GetString("joinStatus", net.joinStatus);
    net.relay = RelayFromJson(n.Get("relay"));
    NetworkState& state = networks_[net.id];
    // Stored before the members are read, because AssignIp below needs this network's subnet.
    // Members already present stay, and those with the same address are overwritten.
    state.settings = net;
    for (const qm::JsonValue& e : n.Get("members").items) {
      TestMember m;
      m.address = e.GetString("address");
      if (!IsHexText(m.address, 10)) {
        *error = "member address must be 10 hexadecimal characters: " + m.address;
        return false;
      }
      m.ip = e.GetString("ip");
      m.name = e.GetString("name");
      m.platform = e.GetString("platform");
      m.endpoints = Strings(e.Get("endpoints"));
      m.localEndpoints = Strings(e.Get("localEndpoints"));
      // Scripted members count as online, allowed and authorized unless the script says otherwise.
      // Their lastSeenMs is not set here.
      m.online = e.Get("online").kind == qm::JsonKind::Bool ? e.Get("online").boolean : true;
      m.allowed = e.Get("allowed").kind == qm::JsonKind::Bool ? e.Get("allowed").boolean : true;
      m.status = e.GetString("status", "authorized");
      m.publicEndpoint = e.GetString("publicEndpoint");
      // Considers just the members stored so far, so the order in the script matters: entries with
      // a fixed IP belong before those that leave it to be assigned.
      if (m.ip.empty()) m.ip = AssignIp(state);
      state.members[m.address] = m;
    }
  }
  return true;
}

}  // namespace qmtest
