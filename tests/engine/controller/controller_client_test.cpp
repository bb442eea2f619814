// The controller client against the test controller over real loopback sockets: URL parsing, the request's
// headers and body, results for every status and transport failure, time-outs, the body cap, redirects and TLS.
#include "engine/controller/controller_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/controller/controller_constants.h"
#include "tests/support/common/free_port.h"
#include "tests/support/controller/test_controller.h"

namespace {

using qmtest::HttpReply;
using qmtest::RecordedRequest;
using qmtest::TestController;
using qmtest::TestFault;

// Gives each test its own running controller and settings that point at it. A test scripts the
// controller with a route or a fault, sends through the client, and then reads the recorded
// requests back. Since gtest builds a new fixture per test, scripted faults and recorded requests
// do not carry over.
class ControllerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with an
    // empty URL.
    ASSERT_TRUE(controller_.Start(&error)) << error;
    settings_.url = controller_.Url();
    settings_.token = "secret-token";
    settings_.nodeAddress = "0a1b2c3d4e";
  }
  // A route that answers with a fixed status and body.
  void Answer(const std::string& path, int status, const std::string& body) {
    // Status and body are captured by value because the route runs later, when a request arrives,
    // and by then the arguments of this call are gone. Setting the same path again replaces the
    // answer, which the status table below relies on.
    controller_.SetRoute("POST", path, [status, body](const RecordedRequest&) {
      HttpReply r;
      r.status = status;
      r.body = body;
      return r;
    });
  }
  TestController controller_;
  qm::ControllerSettings settings_;
};

// The parser fills its fields even for a URL it refuses, and the table pins those leftovers too.
// An unknown or upper-case scheme leaves the defaults (secure, port 443, empty path), while a URL
// with a good scheme but no host still has its port and path read. In h:81:82 the number ends at
// the second colon, giving port 81.
TEST(ControllerUrlTest, ParsesSchemeHostPortAndPath) {
  struct Case {
    const char* text;
    bool valid;
    bool secure;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://ctl.example", true, true, "ctl.example", 443, "/"},
      {"http://ctl.example:8080/base/", true, false, "ctl.example", 8080, "/base/"},
      {"http://10.0.0.1/", true, false, "10.0.0.1", 80, "/"},
      {"https://h:x/p", true, true, "h", 0, "/p"},    // non-numeric port reads as 0 (the scheme's default)
      {"https://h:/p", true, true, "h", 0, "/p"},
      {"http://h:81:82/a/b", true, false, "h", 81, "/a/b"},
      {"HTTPS://ctl.example", false, true, "", 443, ""},
      {"ftp://ctl.example", false, true, "", 443, ""},
      {"https://", false, true, "", 443, "/"},
      {"https:///path", false, true, "", 443, "/path"},
      {"http://:8080/", false, false, "", 8080, "/"},
      {"", false, true, "", 443, ""},
  };
  for (const Case& c : cases) {
    qm::ControllerUrl u = qm::ParseControllerUrl(c.text);
    EXPECT_EQ(u.valid, c.valid) << c.text;
    EXPECT_EQ(u.secure, c.secure) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
  }
}

TEST_F(ControllerClientTest, PostCarriesHeadersInOrderAndTheBody) {
  // The base path ends in a slash and the request path starts with one; the target expected below
  // has a single slash where they meet.
  settings_.url = controller_.Url() + "/base/";
  Answer("/base/api/v1/network/join", 200, "{\"status\":\"authorized\"}");
  qm::JsonValue body = qm::JsonValue::MakeObject();
  body.SetString("networkId", "0123456789abcdef");
  body.SetString("address", "0a1b2c3d4e");
  qm::ControllerResult r = qm::ControllerPostJson(settings_, "/api/v1/network/join", body);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.GetString("status"), "authorized");
  EXPECT_EQ(r.error, "");

  auto reqs = controller_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/base/api/v1/network/join");
  EXPECT_EQ(req.version, "HTTP/1.1");
  // The body is compared as text, so key order counts: address comes out first although networkId
  // was set first.
  EXPECT_EQ(req.body, "{\"address\":\"0a1b2c3d4e\",\"networkId\":\"0123456789abcdef\"}");
  EXPECT_EQ(req.Header("User-Agent"), "Quelmora/1.0");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
  // An Expect header would ask the server for an interim reply before the body is sent, and a
  // server that does not give one would delay the request.
  EXPECT_FALSE(req.HasHeader("Expect"));
  const char* ordered[][2] = {{"Content-Type", "application/json"},
                              {"Accept", "application/json"},
                              {"Authorization", "Bearer secret-token"},
                              {"X-QM-Node", "0a1b2c3d4e"}};
  // Checks relative order, not exact positions: the index of each header found may not be lower
  // than that of the one before, while other headers may stand in between. Starting at 0 lets the
  // first one be anywhere.
  size_t last = 0;
  for (auto& [name, value] : ordered) {
    auto it = std::find_if(req.headers.begin(), req.headers.end(), [&](const auto& h) { return h.first == name; });
    ASSERT_NE(it, req.headers.end()) << name;
    EXPECT_EQ(it->second, value);
    size_t index = static_cast<size_t>(it - req.headers.begin());
    EXPECT_GE(index, last) << name;
    last = index;
  }
}

TEST_F(ControllerClientTest, EmptyTokenAndAddressSendNoSuchHeaders) {
  settings_.token.clear();
  settings_.nodeAddress.clear();
  // The route is registered without the query string, yet the recorded target keeps it, so
  // matching goes by the path alone.
  controller_.SetRoute("GET", "/api/v1/x", [](const RecordedRequest&) { return HttpReply{200, "{}", "application/json", {}}; });
  qm::ControllerResult r = qm::ControllerGet(settings_, "/api/v1/x?networkId=ab&since=5");
  EXPECT_TRUE(r.ok);
  auto reqs = controller_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/x?networkId=ab&since=5");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("X-QM-Node"));
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

// A full URL given as the path contributes just its path. The host and port in it are dropped, so
// the request and its token stay with the controller from the settings; the .invalid name could
// not have been resolved anyway.
TEST_F(ControllerClientTest, FullUrlPathKeepsTheControllerHost) {
  Answer("/api/v1/network/leave", 200, "{}");
  qm::ControllerResult r =
      qm::ControllerRequest(settings_, "POST", "http://elsewhere.invalid:9/api/v1/network/leave", "{}");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(controller_.RequestCount("/api/v1/network/leave"), 1u);
}

// Whether a result is ok depends on the status alone, so a 200 with an unparsable body is still ok
// and has a Null body. For a failure the error is the body's message if that is a non-empty
// string, and otherwise the status: message 7 is a number, so the 404 row gives "HTTP 404".
TEST_F(ControllerClientTest, StatusAndBodyGiveResultAndError) {
  struct Case {
    int status;
    const char* body;
    bool ok;
    const char* error;
    qm::JsonKind bodyKind;
  } cases[] = {
      {200, "{\"a\":1}", true, "", qm::JsonKind::Object},
      {204, "", true, "", qm::JsonKind::Null},
      {200, "not json", true, "", qm::JsonKind::Null},
      {201, "", true, "", qm::JsonKind::Null},
      {401, "{\"message\":\"token expired\"}", false, "token expired", qm::JsonKind::Object},
      {403, "{\"message\":\"\"}", false, "HTTP 403", qm::JsonKind::Object},
      {404, "{\"message\":7}", false, "HTTP 404", qm::JsonKind::Object},
      {500, "", false, "HTTP 500", qm::JsonKind::Null},
      {502, "<html>bad gateway</html>", false, "HTTP 502", qm::JsonKind::Null},
  };
  for (const Case& c : cases) {
    Answer("/p", c.status, c.body);
    qm::ControllerResult r = qm::ControllerRequest(settings_, "POST", "/p", "{}");
    EXPECT_EQ(r.ok, c.ok) << c.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error) << c.status;
    EXPECT_EQ(r.body.kind, c.bodyKind) << c.status;
  }
}

// Each row breaks one input, and the error text tells at which step the request was given up: the
// URL, the header values, the method and path, or the host and port. Status stays 0 because no
// HTTP reply was received.
TEST_F(ControllerClientTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* url;
    const char* token;
    const char* node;
    const char* method;
    const char* path;
    const char* error;
  } cases[] = {
      {"", "t", "a", "POST", "/x", "controller url not set"},
      {"ftp://127.0.0.1/", "t", "a", "POST", "/x", "invalid controller url"},
      {"http://", "t", "a", "POST", "/x", "invalid controller url"},
      {nullptr, "t\r\nX-Evil: 1", "a", "POST", "/x", "invalid header value"},
      {nullptr, "t\n", "a", "POST", "/x", "invalid header value"},
      {nullptr, "t", "a\r", "POST", "/x", "invalid header value"},
      {nullptr, "t", "a", "POST", "/x HTTP/1.1\r\nX-Evil: 1", "open request failed"},
      {nullptr, "t", "a", "PO ST", "/x", "open request failed"},
      {"http://bad host/", "t", "a", "POST", "/x", "connect failed"},
      {"http://user@127.0.0.1/", "t", "a", "POST", "/x", "connect failed"},
      {"http://127.0.0.1:70000/", "t", "a", "POST", "/x", "connect failed"},
  };
  for (const Case& c : cases) {
    qm::ControllerSettings s;
    // A null URL stands for the running controller, so the rows with a bad header, method or path
    // would reach it if they were not refused. The check for an empty request list after the loop
    // depends on this.
    s.url = c.url ? c.url : controller_.Url();
    s.token = c.token;
    s.nodeAddress = c.node;
    qm::ControllerResult r = qm::ControllerRequest(s, c.method, c.path, "{}");
    EXPECT_FALSE(r.ok) << c.error;
    EXPECT_EQ(r.status, 0) << c.error;
    EXPECT_EQ(r.error, c.error) << (c.url ? c.url : "") << " " << c.token << " " << c.path;
    EXPECT_EQ(r.body.kind, qm::JsonKind::Null);
  }
  // The explicit length keeps the NUL inside the string. Built from the literal alone it would end
  // at "t", a valid token, and the test would prove nothing.
  std::string nul("t\0x", 3);
  settings_.token = nul;
  EXPECT_EQ(qm::ControllerRequest(settings_, "POST", "/x", "{}").error, "invalid header value");
  EXPECT_TRUE(controller_.Requests().empty());
}

TEST_F(ControllerClientTest, UnreachableControllerIsASendFailure) {
  // Nothing listens there.
  settings_.url = "http://127.0.0.1:" + std::to_string(qmtest::FreeTcpPort());
  qm::ControllerResult r = qm::ControllerGet(settings_, "/x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  // Host and port are well formed here, so the failure comes while reaching the server and differs
  // from the "connect failed" that the table above gives for an unusable host or port.
  EXPECT_EQ(r.error, "send failed");
}

TEST_F(ControllerClientTest, ConnectionClosedWithoutReplyIsAReceiveFailure) {
  controller_.AddFault({TestFault::Close, "/x", 1, 200, ""});
  qm::ControllerResult r = qm::ControllerRequest(settings_, "POST", "/x", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "receive failed");
  // The count of one also shows that the client did not send the POST a second time after the
  // connection closed, which could have repeated its effect on the controller.
  EXPECT_EQ(controller_.RequestCount("/x"), 1u);  // the request did arrive
}

TEST_F(ControllerClientTest, SilentServerTimesOutAsReceiveFailure) {
  controller_.AddFault({TestFault::StallBeforeReply, "/x", 1, 200, ""});
  // The steady clock is used because a change of the system time during the wait would spoil the
  // measured span.
  auto start = std::chrono::steady_clock::now();
  qm::ControllerResult r = qm::ControllerRequest(settings_, "POST", "/x", "{}");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "receive failed");
  // A closed connection gives the same error text, so only the elapsed time shows that the client
  // really waited. The lower bound allows a second of timer slack under the receive time-out, the
  // upper one two seconds over the total time-out.
  EXPECT_GE(ms, qm::kControllerReceiveTimeoutMs - 1000);
  EXPECT_LT(ms, qm::kControllerTotalTimeoutMs + 2000);
}

// Once the status has arrived, losing the rest of the body does not turn the result into a
// transport failure. A caller must therefore not take ok as proof that the body is complete.
TEST_F(ControllerClientTest, BodyBrokenOffAfterTheStatusKeepsTheStatus) {
  const std::string body = "{\"members\":[1,2,3],\"tail\":true}";
  controller_.AddFault({TestFault::Truncated, "/x", 1, 200, body});
  qm::ControllerResult r = qm::ControllerRequest(settings_, "POST", "/x", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  // The tail key stands last in the document, so it can be present only if the body was read to
  // its end.
  EXPECT_FALSE(r.body.Has("tail"));

  controller_.AddFault({TestFault::Truncated, "/x", 1, 503, "{\"message\":\"down for maintenance\"}"});
  r = qm::ControllerRequest(settings_, "POST", "/x", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 503);
  // The message stood in the body that broke off and is not available, so the error falls back to
  // the status text.
  EXPECT_EQ(r.error, "HTTP 503");
}

// The counterpart of the broken-off body: the connection stays open but the remaining bytes do not
// come. Running into the time-out at this point also keeps the status already received.
TEST_F(ControllerClientTest, BodyStallingAfterTheStatusKeepsTheStatus) {
  controller_.AddFault({TestFault::StallInBody, "/x", 1, 200, "{\"status\":\"authorized\",\"tail\":1}"});
  qm::ControllerResult r = qm::ControllerRequest(settings_, "POST", "/x", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.Has("tail"));
}

TEST_F(ControllerClientTest, BodyIsCappedAtFourMebibytes) {
  // Puts the tail key behind the padding, so it is seen only when the whole text was read and
  // parsed. The text around the padding takes 19 bytes, so a padding of the cap minus 100 gives a
  // body 81 bytes under the cap.
  auto document = [](size_t padding) { return "{\"pad\":\"" + std::string(padding, 'x') + "\",\"tail\":1}"; };
  controller_.AddFault({TestFault::RawBody, "/x", 1, 200, document(qm::kControllerBodyCapBytes - 100)});
  qm::ControllerResult r = qm::ControllerRequest(settings_, "POST", "/x", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.body.Has("tail"));  // under the cap: whole

  // One mebibyte more than the cap leaves the reply cut inside the padding. The request still
  // counts as ok with status 200, and the loss shows only in the missing key.
  controller_.AddFault({TestFault::RawBody, "/x", 1, 200, document(qm::kControllerBodyCapBytes + (1u << 20))});
  r = qm::ControllerRequest(settings_, "POST", "/x", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body.Has("tail"));  // reading stopped at the cap
}

TEST_F(ControllerClientTest, RedirectsAreFollowedWithoutCarryingTheTokenElsewhere) {
  Answer("/new", 200, "{\"where\":\"new\"}");
  // Each redirect is scripted just before the request that is to meet it, and the target is
  // checked by what the receiving controller recorded, not by the reply alone.
  controller_.AddFault({TestFault::Redirect, "/old", 1, 307, controller_.Url() + "/new"});
  qm::ControllerResult r = qm::ControllerRequest(settings_, "POST", "/old", "{\"k\":1}");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.GetString("where"), "new");
  auto moved = controller_.RequestsFor("/new");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");  // 307 keeps method and body
  EXPECT_EQ(moved[0].body, "{\"k\":1}");
  EXPECT_EQ(moved[0].Header("Authorization"), "Bearer secret-token");  // same host and port

  // A second controller running beside the first has an address of its own and so counts as
  // another origin.
  TestController other;
  std::string error;
  ASSERT_TRUE(other.Start(&error)) << error;
  other.SetRoute("POST", "/there", [](const RecordedRequest&) { return HttpReply{200, "{}", "application/json", {}}; });
  controller_.AddFault({TestFault::Redirect, "/old", 1, 308, other.Url() + "/there"});
  r = qm::ControllerRequest(settings_, "POST", "/old", "{}");
  EXPECT_TRUE(r.ok) << r.error;
  auto there = other.RequestsFor("/there");
  ASSERT_EQ(there.size(), 1u);
  // Crossing to another origin drops the bearer token but keeps the node address header. The
  // redirect is followed at all because the body "{}" does not contain the token.
  EXPECT_FALSE(there[0].HasHeader("Authorization"));
  EXPECT_EQ(there[0].Header("X-QM-Node"), "0a1b2c3d4e");
  // A body holding the token (as joins and heartbeats do) never goes to another origin: neither a 307 or 308,
  // which would post it again, nor any other redirect is followed there; the redirect comes back as it came.
  for (int code : {307, 308, 302}) {
    controller_.AddFault({TestFault::Redirect, "/old", 1, code, other.Url() + "/there"});
    r = qm::ControllerRequest(settings_, "POST", "/old", "{\"token\":\"secret-token\"}");
    EXPECT_FALSE(r.ok) << code;
    EXPECT_EQ(r.status, code);
    // The one request counted here is the 308 followed earlier, so the number must stay at 1
    // through all three codes.
    EXPECT_EQ(other.RequestsFor("/there").size(), 1u) << code << ": the other origin got nothing more";
  }
  // Within its own origin such a request is followed as before.
  controller_.AddFault({TestFault::Redirect, "/old", 1, 307, controller_.Url() + "/new"});
  r = qm::ControllerRequest(settings_, "POST", "/old", "{\"token\":\"secret-token\"}");
  EXPECT_TRUE(r.ok) << r.error;
  // Two requests by now: the one from the first redirect in this test and the one just sent, which
  // is why the body is checked at index 1.
  ASSERT_EQ(controller_.RequestsFor("/new").size(), 2u);
  EXPECT_EQ(controller_.RequestsFor("/new")[1].body, "{\"token\":\"secret-token\"}");

  // With -1 in place of the 1 used elsewhere the redirect repeats without end. The client has to
  // give up by itself, and it then reports a transport failure with status 0 instead of the last
  // 302.
  controller_.AddFault({TestFault::Redirect, "/loop", -1, 302, controller_.Url() + "/loop"});
  r = qm::ControllerRequest(settings_, "POST", "/loop", "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "receive failed");
}

// Uses controllers of its own because the fixture starts its controller without https. Two are
// started with the same options, so that the second one's CA can serve as a valid but wrong one.
TEST(ControllerClientTlsTest, VerifiesTheServerAgainstTheGivenCa) {
  TestController secure;
  TestController stranger;
  std::string error;
  TestController::Options options;
  options.https = true;
  ASSERT_TRUE(secure.Start(options, &error)) << error;
  ASSERT_TRUE(stranger.Start(options, &error)) << error;
  // The route answers 200 only when the request came in over TLS, so an ok result proves the
  // encryption as well as the reply.
  secure.SetRoute("POST", "/x", [](const RecordedRequest& req) { return HttpReply{req.tls ? 200 : 500, "{}", "application/json", {}}; });
  ASSERT_EQ(secure.Url().compare(0, 8, "https://"), 0);

  qm::ControllerSettings s;
  s.url = secure.Url();
  s.caFile = secure.CaFile();
  qm::ControllerResult r = qm::ControllerRequest(s, "POST", "/x", "{}");
  EXPECT_TRUE(r.ok) << r.error;

  s.caFile.clear();  // the system's store does not know the test CA
  r = qm::ControllerRequest(s, "POST", "/x", "{}");
  EXPECT_EQ(r.status, 0);
  // The certificate is refused during the handshake, before any HTTP is exchanged; hence the send
  // error and status 0.
  EXPECT_EQ(r.error, "send failed");

  s.caFile = stranger.CaFile();  // another CA
  r = qm::ControllerRequest(s, "POST", "/x", "{}");
  EXPECT_EQ(r.error, "send failed");

  s.url = "https://localhost:" + std::to_string(secure.Port());  // the name is in the certificate as well
  s.caFile = secure.CaFile();
  r = qm::ControllerRequest(s, "POST", "/x", "{}");
  EXPECT_TRUE(r.ok) << r.error;
  // The two are the requests made with the right CA. Those with no CA file and with the stranger's
  // CA must not have reached the HTTP layer.
  EXPECT_EQ(secure.RequestCount("/x"), 2u);

  // An https request never follows a redirect down to plain http: the redirect comes back as it is.
  TestController plain;
  ASSERT_TRUE(plain.Start(&error)) << error;
  plain.SetRoute("POST", "/x", [](const RecordedRequest&) { return HttpReply{200, "{}", "application/json", {}}; });
  secure.AddFault({TestFault::Redirect, "/down", 1, 302, plain.Url() + "/x"});
  r = qm::ControllerRequest(s, "POST", "/down", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 302);
  // A redirect that is not followed is treated like any other status outside the 2xx range: not
  // ok, and with the status text as error.
  EXPECT_EQ(r.error, "HTTP 302");
  EXPECT_EQ(plain.RequestCount("/x"), 0u);
}

// The threads share one settings object and only read it. They count successes in an atomic, and
// the check is made on the test's own thread after the joins.
TEST_F(ControllerClientTest, RequestsRunConcurrently) {
  Answer("/x", 200, "{\"ok\":true}");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (qm::ControllerRequest(settings_, "POST", "/x", "{}").ok) ++good;
    });
  }
  // All threads must end before the count is read and before the locals and the fixture they refer
  // to are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
