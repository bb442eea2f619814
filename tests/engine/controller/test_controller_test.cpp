// The test controller's membership endpoints, driven through the engine's controller client: what join,
// heartbeat and leave answer, how the script changes the answers, the token checks, and the standalone wrapper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/controller/controller_client.h"
#include "tests/support/controller/test_controller.h"

// Plays network members against the test controller through the engine's own client, then compares
// the replies with the state the controller keeps. The body helpers build requests, and the
// fixture registers one token and one empty network before each test. A member has to join before
// its heartbeats are accepted, so the heartbeat tests start with a join. Scripted changes are made
// between requests and show in the next reply. The last test starts the controller as a separate
// process and hands it this environment.
extern char** environ;

namespace {

using qmtest::TestController;

// The network the fixture registers. The join and heartbeat helpers write it into their bodies, so
// a test about another network has to overwrite the field afterwards.
constexpr const char* kNet = "0123456789abcdef";

// The token in the body is separate from the bearer token, which comes from the settings. Keeping
// it a parameter lets a test make the two differ and reach the mismatch check.
qm::JsonValue JoinBody(const std::string& address, const std::string& token) {
  qm::JsonValue b = qm::JsonValue::MakeObject();
  b.SetString("address", address);
  b.SetString("displayName", "node " + address);
  b.SetString("networkId", kNet);
  b.SetString("platform", "linux");
  b.SetString("publicKey", "45434b31");
  b.SetString("token", token);
  return b;
}

qm::JsonValue HeartbeatBody(const std::string& address, const std::string& token) {
  qm::JsonValue b = qm::JsonValue::MakeObject();
  b.SetString("address", address);
  qm::JsonValue eps = qm::JsonValue::MakeArray();
  // An empty endpoint is sent on purpose: the heartbeat test checks that it does not turn up in
  // the member list, while the local endpoint does.
  eps.Push(qm::JsonValue(""));
  b.Set("endpoints", eps);
  qm::JsonValue local = qm::JsonValue::MakeArray();
  local.Push(qm::JsonValue("192.168.7.2:19972"));
  b.Set("localEndpoints", local);
  b.SetString("networkId", kNet);
  b.SetNumber("rxBytes", int64_t{10});
  b.SetString("token", token);
  b.SetNumber("txBytes", int64_t{20});
  return b;
}

// A body with a valid token and nothing else, so that a join gets past the token checks and fails
// at the missing address.
qm::JsonValue TokenOnly(const std::string& token) {
  qm::JsonValue b = qm::JsonValue::MakeObject();
  b.SetString("token", token);
  return b;
}

// Starts a controller that knows the single token "tok" and a network without members. Tests that
// need a different network or member read the current one, change it and set it again.
class TestControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestController::Options o;
    o.tokens = {"tok"};
    std::string error;
    ASSERT_TRUE(controller_.Start(o, &error)) << error;
    settings_.url = controller_.Url();
    settings_.token = "tok";
    settings_.nodeAddress = "0a0a0a0a0a";
    qmtest::TestNetwork net;
    net.id = kNet;
    net.name = "lab";
    net.subnet = "10.147.30.0/24";
    net.routes = {"10.147.30.0/24"};
    controller_.SetNetwork(net);
  }
  TestController controller_;
  qm::ControllerSettings settings_;
};

TEST_F(TestControllerTest, JoinAdmitsAndListsMembers) {
  qm::ControllerResult a = qm::ControllerPostJson(settings_, qmtest::kJoinPath, JoinBody("0a0a0a0a0a", "tok"));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.body.GetString("status"), "authorized");
  const qm::JsonValue& net = a.body.Get("network");
  EXPECT_EQ(net.GetString("name"), "lab");
  EXPECT_EQ(net.GetString("ip"), "10.147.30.1");
  EXPECT_EQ(net.GetString("subnet"), "10.147.30.0/24");
  EXPECT_EQ(net.GetInt("prefix"), 24);
  EXPECT_EQ(net.GetInt("index"), 1);
  // SetUp does not set maxPeers, allowLan or allowInternet, so these three checks pin the defaults
  // of a test network.
  EXPECT_EQ(net.GetInt("maxPeers"), 64);
  EXPECT_TRUE(net.GetBool("allowLan"));
  EXPECT_FALSE(net.GetBool("allowInternet"));
  EXPECT_EQ(net.Get("routes").Size(), 1u);

  // The node header comes from the settings and the address from the body, so both must change for
  // the client to act as a second node.
  settings_.nodeAddress = "0b0b0b0b0b";
  qm::ControllerResult b = qm::ControllerPostJson(settings_, qmtest::kJoinPath, JoinBody("0b0b0b0b0b", "tok"));
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.body.Get("network").GetString("ip"), "10.147.30.2");
  const qm::JsonValue& members = b.body.Get("members");
  // The list a joining node gets includes the node itself, hence two entries after the second
  // join.
  ASSERT_EQ(members.Size(), 2u);
  EXPECT_EQ(members.At(0).GetString("address"), "0a0a0a0a0a");
  EXPECT_EQ(members.At(0).GetString("name"), "node 0a0a0a0a0a");
  EXPECT_EQ(members.At(0).GetString("platform"), "linux");
  EXPECT_TRUE(members.At(0).GetBool("online"));
  EXPECT_TRUE(members.At(0).GetBool("allowed"));

  qmtest::TestMember m;
  ASSERT_TRUE(controller_.GetMember(kNet, "0b0b0b0b0b", &m));
  EXPECT_EQ(m.publicKey, "45434b31");
  auto joins = controller_.RequestsFor(qmtest::kJoinPath);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(qmtest::RequestJson(joins[1]).GetString("address"), "0b0b0b0b0b");
  EXPECT_EQ(joins[1].Header("X-QM-Node"), "0b0b0b0b0b");
}

TEST_F(TestControllerTest, PendingMembersAreAuthorisedByTheScript) {
  qmtest::TestNetwork net;
  // The network is read first so that changing the join status keeps the name, subnet and routes
  // from SetUp when it is set again.
  ASSERT_TRUE(controller_.GetNetwork(kNet, &net));
  net.joinStatus = "pending";
  controller_.SetNetwork(net);
  qm::ControllerResult r = qm::ControllerPostJson(settings_, qmtest::kJoinPath, JoinBody("0a0a0a0a0a", "tok"));
  EXPECT_EQ(r.body.GetString("status"), "pending");
  EXPECT_EQ(r.body.Get("network").GetString("status"), "pending");
  ASSERT_TRUE(controller_.SetMemberStatus(kNet, "0a0a0a0a0a", "authorized"));
  // The pending member is already stored, so the new status reaches it with the next heartbeat and
  // no second join is needed.
  r = qm::ControllerPostJson(settings_, qmtest::kHeartbeatPath, HeartbeatBody("0a0a0a0a0a", "tok"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.Get("network").GetString("status"), "authorized");
}

TEST_F(TestControllerTest, HeartbeatAnswersRelayEndpointAndMembers) {
  qmtest::TestRelayPart relay;
  relay.present = true;
  relay.host = "127.0.0.1";
  relay.port = 19980;
  relay.enabled = true;
  relay.hasList = true;
  // The values follow the order of the checks below: id, host, port, token, capacity, weight, load
  // percent, load sessions, round-trip time. They all differ, so two swapped fields would be
  // noticed.
  relay.list.push_back({7, "127.0.0.1", 19981, "rt", 100, 5, 10, 3, 12});
  relay.highWater = 75;
  controller_.SetRelay(kNet, relay);
  // Without this join the heartbeat would be answered with 404, as for any address that is not a
  // member.
  ASSERT_TRUE(qm::ControllerPostJson(settings_, qmtest::kJoinPath, JoinBody("0a0a0a0a0a", "tok")).ok);
  qm::ControllerResult r = qm::ControllerPostJson(settings_, qmtest::kHeartbeatPath, HeartbeatBody("0a0a0a0a0a", "tok"));
  ASSERT_TRUE(r.ok) << r.error;
  const qm::JsonValue& rel = r.body.Get("relay");
  EXPECT_EQ(rel.GetString("host"), "127.0.0.1");
  EXPECT_EQ(rel.GetInt("port"), 19980);
  EXPECT_TRUE(rel.GetBool("enabled"));
  EXPECT_EQ(rel.GetInt("highWater"), 75);
  ASSERT_EQ(rel.Get("list").Size(), 1u);
  const qm::JsonValue& e = rel.Get("list").At(0);
  EXPECT_EQ(e.GetInt("id"), 7);
  EXPECT_EQ(e.GetInt("port"), 19981);
  EXPECT_EQ(e.GetString("token"), "rt");
  EXPECT_EQ(e.GetInt("capacity"), 100);
  EXPECT_EQ(e.GetInt("weight"), 5);
  EXPECT_EQ(e.GetInt("loadPct"), 10);
  EXPECT_EQ(e.GetInt("loadSessions"), 3);
  EXPECT_EQ(e.GetInt("rtt"), 12);
  EXPECT_EQ(r.body.Get("you").GetString("endpoint"), "127.0.0.1:19972");  // the echo
  ASSERT_EQ(r.body.Get("members").Size(), 1u);
  EXPECT_EQ(r.body.Get("members").At(0).Get("localEndpoints").At(0).AsString(), "192.168.7.2:19972");
  EXPECT_EQ(r.body.Get("members").At(0).Get("endpoints").Size(), 0u);  // the empty endpoint is not listed

  // Without a relay the reply has no "relay" object; a scripted public endpoint replaces the echo.
  controller_.SetRelay(kNet, qmtest::TestRelayPart());
  qmtest::TestMember m;
  // Reading the stored member first keeps what the join and heartbeat recorded; only the public
  // endpoint is changed before it is set again.
  ASSERT_TRUE(controller_.GetMember(kNet, "0a0a0a0a0a", &m));
  m.publicEndpoint = "203.0.113.9:40000";
  controller_.SetMember(kNet, m);
  r = qm::ControllerPostJson(settings_, qmtest::kHeartbeatPath, HeartbeatBody("0a0a0a0a0a", "tok"));
  EXPECT_FALSE(r.body.Has("relay"));
  EXPECT_EQ(r.body.Get("you").GetString("endpoint"), "203.0.113.9:40000");
}

// The rows separate the checks. A bearer token the controller does not know is invalid, a known
// one that differs from the body's token is a mismatch, and a valid pair from an address that
// never joined gives 404. An address of eight digits instead of ten is refused in the same way as
// a missing one.
TEST_F(TestControllerTest, RefusesBadTokensStrangersAndMalformedBodies) {
  struct Case {
    const char* bearer;
    const char* path;
    qm::JsonValue body;
    int status;
    const char* error;
  } cases[] = {
      {"wrong", qmtest::kJoinPath, JoinBody("0a0a0a0a0a", "wrong"), 401, "invalid token"},
      {"tok", qmtest::kJoinPath, JoinBody("0a0a0a0a0a", "other"), 401, "token mismatch"},
      {"tok", qmtest::kHeartbeatPath, HeartbeatBody("0c0c0c0c0c", "tok"), 404, "not a member"},
      {"tok", qmtest::kJoinPath, JoinBody("0a0a0a0a", "tok"), 400, "bad join request: address"},
      {"tok", qmtest::kJoinPath, TokenOnly("tok"), 400, "bad join request: address"},
  };
  for (Case& c : cases) {
    settings_.token = c.bearer;
    qm::ControllerResult r = qm::ControllerPostJson(settings_, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
  settings_.token = "tok";
  qm::JsonValue unknown = JoinBody("0a0a0a0a0a", "tok");
  unknown.SetString("networkId", "ffffffffffffffff");
  // The id is well formed but not registered, so the answer is 404 and not the 400 given for a
  // malformed field.
  EXPECT_EQ(qm::ControllerPostJson(settings_, qmtest::kJoinPath, unknown).status, 404);
}

TEST_F(TestControllerTest, LeaveDropsTheMemberAndScriptsLoad) {
  ASSERT_TRUE(qm::ControllerPostJson(settings_, qmtest::kJoinPath, JoinBody("0a0a0a0a0a", "tok")).ok);
  qm::JsonValue leave = qm::JsonValue::MakeObject();
  leave.SetString("address", "0a0a0a0a0a");
  leave.SetString("networkId", kNet);
  leave.SetString("token", "tok");
  EXPECT_TRUE(qm::ControllerPostJson(settings_, qmtest::kLeavePath, leave).ok);
  EXPECT_TRUE(controller_.Members(kNet).empty());

  std::string error;
  ASSERT_TRUE(controller_.LoadScript(
      R"({"tokens":["t2"],"networks":[{"id":"00000000000000aa","name":"scripted","relay":{"host":"r","port":1},
          "members":[{"address":"0d0d0d0d0d","endpoints":["10.0.0.1:5"],"online":false,"allowed":false}]}]})",
      &error))
      << error;
  qmtest::TestMember m;
  ASSERT_TRUE(controller_.GetMember("00000000000000aa", "0d0d0d0d0d", &m));
  // A member that joins is online and allowed, so finding both false shows that the values came
  // from the script.
  EXPECT_FALSE(m.online);
  EXPECT_FALSE(m.allowed);
  // The script gives neither a subnet nor an address, so the member gets the first address of the
  // default range, not of the range set in SetUp.
  EXPECT_EQ(m.ip, "10.147.20.1");
  // A network id that is not valid makes the load fail, just as JSON that breaks off does in the
  // next line.
  EXPECT_FALSE(controller_.LoadScript("{\"networks\":[{\"id\":\"zz\"}]}", &error));
  EXPECT_FALSE(controller_.LoadScript("[", &error));
}

// Without a manifest the update check answers 404; a script's "update" object is the manifest it answers with.
TEST_F(TestControllerTest, AScriptedUpdateManifestAnswersTheUpdateCheck) {
  EXPECT_EQ(qm::ControllerRequest(settings_, "GET", qmtest::kUpdateCheckPath, "").status, 404);
  std::string error;
  ASSERT_TRUE(controller_.LoadScript(R"({"update":{"latest":"1.1.86","available":false,"channel":"stable"}})", &error))
      << error;
  const qm::ControllerResult r = qm::ControllerRequest(settings_, "GET", qmtest::kUpdateCheckPath, "");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.GetString("latest"), "1.1.86");
  EXPECT_FALSE(r.body.Get("available").boolean);
  // The script does not mention this field; it must read as false and not turn a harmless update
  // into a mandatory one.
  EXPECT_FALSE(r.body.Get("mandatory").boolean);
  EXPECT_EQ(r.body.GetString("channel"), "stable");
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. The polling loop
// below uses this to wait for a file that the other process has yet to create.
std::string ReadWhole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(TestControllerMainTest, ServesAScriptedNetworkUntilTerminated) {
  std::string dir = (std::filesystem::temp_directory_path() / "qm-tc-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // dir holds the real name afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string script = dir + "/script.json", urlFile = dir + "/url", caFile = dir + "/ca.pem";
  {
    // The stream lives in a block of its own so that it is flushed and closed before the child
    // process reads the script.
    std::ofstream s(script);
    s << R"({"tokens":["tok"],"networks":[{"id":"0123456789abcdef","name":"demo",
             "members":[{"address":"0e0e0e0e0e","ip":"10.147.20.9","name":"scripted"}]}]})";
  }
  std::vector<std::string> args = {QM_TEST_CONTROLLER_EXE, "--https", "--script", script, "--url-out", urlFile,
                                   "--ca-out", caFile};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must therefore stay unchanged until the
  // process has been started. The list ends with a null pointer, as posix_spawn requires.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is standard output; the child's output is discarded so that it does not mix with
  // the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, so 0 is the one value that means
  // success.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string url;
  // Waits at most 100 * 50 ms, about five seconds. The closing newline marks the URL as complete;
  // without that check a half-written URL could be used.
  for (int i = 0; i < 100 && url.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    url = ReadWhole(urlFile);
    if (!url.empty() && url.back() != '\n') url.clear();  // not completely written yet
  }
  ASSERT_FALSE(url.empty());
  url.pop_back();
  qm::ControllerSettings s;
  s.url = url;
  s.token = "tok";
  // The wait above covers only the URL file, so the CA file has to be there by the time the URL is
  // complete.
  s.caFile = caFile;
  qm::JsonValue join = qm::JsonValue::MakeObject();
  join.SetString("address", "0a0a0a0a0a");
  join.SetString("displayName", "me");
  join.SetString("networkId", "0123456789abcdef");
  join.SetString("platform", "linux");
  join.SetString("publicKey", "00");
  join.SetString("token", "tok");
  qm::ControllerResult r = qm::ControllerPostJson(s, qmtest::kJoinPath, join);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.Get("network").GetString("name"), "demo");
  // The two are the member from the script and the one that has just joined.
  EXPECT_EQ(r.body.Get("members").Size(), 2u);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFEXITED is false for a process killed by the signal itself, so this requires the controller
  // to handle SIGTERM and return normally, with exit code 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
