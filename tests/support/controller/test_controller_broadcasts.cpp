// The test controller's broadcast endpoints, written from the request and reply field lists of the feed: a
// member posts a message to its network's feed, and anyone with a valid token fetches the entries after an id.
#include <cstdlib>
#include <ctime>

#include "engine/base/clock.h"
#include "tests/support/controller/test_controller.h"

namespace qmtest {
namespace {

// A refusal the feed reports inside a 200 reply, as {"ok": false, "error": reason}; Refuse is used
// instead where the HTTP status itself carries the error.
HttpReply NotOk(const std::string& reason) {
  qm::JsonValue body = qm::JsonValue::MakeObject();
  body.SetBool("ok", false);
  body.SetString("error", reason);
  return JsonReply(200, body);
}

// Returns -1 for anything but a hex digit, which PercentDecode relies on to tell an escape from a
// plain '%'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "a%2Fb+c" becomes "a/b c". A '%' without two hex digits after it is
// kept as it stands, so "5%" stays "5%".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The first pair with the key wins. A missing key and an empty value both give an empty string,
// and a pair without '=' is skipped.
std::string QueryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    size_t eq = pair.find('=');
    // Decoding comes after the split at '&' and '=', so an escaped separator stays part of its
    // value: "k=a%26b" gives "a&b".
    if (eq != std::string::npos && PercentDecode(pair.substr(0, eq)) == key) return PercentDecode(pair.substr(eq + 1));
    at = end + 1;
  }
  return std::string();
}

std::string UtcStamp() {
  time_t now = time(nullptr);
  struct tm parts {};
  // The _r form fills the caller's struct rather than a shared static one, so concurrent calls
  // don't overwrite each other.
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

qm::JsonValue EntryObject(const TestBroadcast& b) {
  qm::JsonValue o = qm::JsonValue::MakeObject();
  o.SetNumber("id", b.id);
  o.SetString("from", b.from);
  o.SetString("name", b.name);
  o.SetString("body", b.body);
  o.SetString("ts", b.ts);
  return o;
}

}  // namespace

// Returns a copy taken under the lock, so later posts don't change it; an unknown network gives an
// empty list.
std::vector<TestBroadcast> TestController::Broadcasts(const std::string& networkId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = broadcasts_.find(networkId);
  return it == broadcasts_.end() ? std::vector<TestBroadcast>() : it->second;
}

int64_t TestController::AddBroadcast(const std::string& networkId, TestBroadcast entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Overwrites any id the caller set. The counter is shared by all networks, so ids within one
  // feed rise but may have gaps.
  entry.id = nextBroadcastId_++;
  if (entry.ts.empty()) entry.ts = UtcStamp();
  broadcasts_[networkId].push_back(entry);
  return entry.id;
}

// Called with mutex_ held. The post body carries no token, so only the bearer token is checked.
HttpReply TestController::PostBroadcast(const RecordedRequest& req) {
  if (!options_.tokens.empty()) {
    std::string auth = req.Header("Authorization");
    const std::string prefix = "Bearer ";
    std::string bearer = auth.compare(0, prefix.size(), prefix) == 0 ? auth.substr(prefix.size()) : std::string();
    bool known = false;
    for (const std::string& t : options_.tokens) known = known || t == bearer;
    if (!known) return Refuse(401, "invalid token");
  }
  qm::JsonValue body;
  if (!qm::ParseJson(req.body, body) || !body.IsObject()) return Refuse(400, "body is not a JSON object");
  for (const char* field : {"address", "message", "networkId"}) {
    if (body.Get(field).kind != qm::JsonKind::String) return Refuse(400, std::string("bad broadcast: ") + field);
  }
  auto n = networks_.find(body.GetString("networkId"));
  if (n == networks_.end()) return Refuse(404, "network not found");
  auto m = n->second.members.find(body.GetString("address"));
  // An unknown network is a 404 above, but a non-member or an empty message gets a 200 with "ok"
  // false.
  if (m == n->second.members.end()) return NotOk("not a member of this network");
  if (body.GetString("message").empty()) return NotOk("empty message");
  TestBroadcast entry;
  // Stored here rather than through AddBroadcast, which would lock mutex_ again while this thread
  // already holds it.
  entry.id = nextBroadcastId_++;
  entry.from = m->second.address;
  // Copied at posting time, so a later rename of the member leaves old entries unchanged.
  entry.name = m->second.name;
  entry.body = body.GetString("message");
  entry.ts = UtcStamp();
  broadcasts_[n->first].push_back(entry);
  qm::JsonValue reply = qm::JsonValue::MakeObject();
  reply.SetBool("ok", true);
  reply.SetNumber("id", entry.id);
  return JsonReply(200, reply);
}

// Called with mutex_ held.
HttpReply TestController::ListBroadcasts(const RecordedRequest& req) {
  if (!options_.tokens.empty()) {
    std::string auth = req.Header("Authorization");
    bool known = false;
    for (const std::string& t : options_.tokens) known = known || auth == "Bearer " + t;
    if (!known) return Refuse(401, "invalid token");
  }
  std::string networkId = QueryValue(req.query, "networkId");
  if (networks_.find(networkId) == networks_.end()) return Refuse(404, "network not found");
  // A missing or non-numeric "since" becomes 0, which lists the whole feed because ids start at 1.
  int64_t since = std::atoll(QueryValue(req.query, "since").c_str());
  qm::JsonValue items = qm::JsonValue::MakeArray();
  int64_t lastId = 0;
  auto it = broadcasts_.find(networkId);
  if (it != broadcasts_.end()) {
    for (const TestBroadcast& b : it->second) {
      if (b.id > since) items.Push(EntryObject(b));
      // Set for skipped entries too, so it ends as the newest id in the feed: with ids 2, 3, 5 and
      // since=5, items is empty and lastId is 5. An empty feed gives 0.
      lastId = b.id;
    }
  }
  qm::JsonValue reply = qm::JsonValue::MakeObject();
  reply.SetBool("ok", true);
  reply.Set("items", items);
  reply.SetNumber("lastId", lastId);
  return JsonReply(200, reply);
}

}  // namespace qmtest
