// libquelmora.so loaded with dlopen: exactly the 28 names are exported and resolve, and the conventions hold:
// null handles and strings, fixed texts, codes, the last error, the log callback, start, status and text buffers
// used from several threads at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/json/json_value.h"
#include "platform/process_runner.h"
#include "quelmora.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Loads the shared library and calls it through function pointers, as a host program would. kNames
// is the list of exports expected, Api holds a pointer for each of them, and TheApi loads the
// library once and hands the same object to each test. The tests compare the list with the
// library's symbol table, call the functions with null, missing and unknown arguments, take nodes
// from create to destroy, and finally call one node from several threads. The log callback is set
// for the library and not for a node, so the test that sets it also clears it.
const char* const kNames[] = {
    "qm_node_address",        "qm_node_broadcast",         "qm_node_broadcasts",     "qm_node_create",
    "qm_node_destroy",        "qm_node_diagnostics",       "qm_node_enable_tun",     "qm_node_file_server",
    "qm_node_is_running",     "qm_node_join",              "qm_node_last_error",     "qm_node_leave",
    "qm_node_ping",           "qm_node_public_key",        "qm_node_send_file",      "qm_node_set_controller",
    "qm_node_set_force_relay", "qm_node_set_path_options", "qm_node_set_permission", "qm_node_set_relay_options",
    "qm_node_set_token",      "qm_node_share_state",       "qm_node_start",          "qm_node_status",
    "qm_node_stop",           "qm_set_event",              "qm_set_log",             "qm_version",
};

// The library's functions, resolved by name at run time as a host would.
struct Api {
  // Stays open until the process ends; nothing calls dlclose, so the pointers below remain valid
  // for all tests.
  void* lib = nullptr;
// The type comes from the declaration in quelmora.h, so a changed signature reaches these pointers
// by itself. The :: is needed because the member has the same name as the function. decltype does
// not evaluate its operand, so the test needs no link to the library.
#define QM_FN(name) decltype(&::name) name = nullptr;
  QM_FN(qm_version) QM_FN(qm_set_log) QM_FN(qm_set_event) QM_FN(qm_node_create) QM_FN(qm_node_destroy)
  QM_FN(qm_node_start) QM_FN(qm_node_stop) QM_FN(qm_node_is_running) QM_FN(qm_node_address)
  QM_FN(qm_node_public_key) QM_FN(qm_node_last_error) QM_FN(qm_node_status) QM_FN(qm_node_set_controller)
  QM_FN(qm_node_set_token) QM_FN(qm_node_join) QM_FN(qm_node_leave) QM_FN(qm_node_enable_tun) QM_FN(qm_node_ping)
  QM_FN(qm_node_set_permission) QM_FN(qm_node_set_relay_options) QM_FN(qm_node_set_path_options)
  QM_FN(qm_node_set_force_relay) QM_FN(qm_node_diagnostics) QM_FN(qm_node_file_server) QM_FN(qm_node_send_file)
  QM_FN(qm_node_broadcast) QM_FN(qm_node_broadcasts) QM_FN(qm_node_share_state)
#undef QM_FN
  bool Load() {
    // RTLD_NOW makes a function the library needs and cannot find fail here rather than at its
    // first call. RTLD_LOCAL keeps the library's names out of the lookups of other objects.
    lib = dlopen(QM_LIBQUELMORA, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
// The result of Load speaks for dlopen alone. A name that does not resolve leaves its pointer
// null, and the first test reports it by name.
#define QM_LOAD(name) name = reinterpret_cast<decltype(name)>(dlsym(lib, #name));
    QM_LOAD(qm_version) QM_LOAD(qm_set_log) QM_LOAD(qm_set_event) QM_LOAD(qm_node_create) QM_LOAD(qm_node_destroy)
    QM_LOAD(qm_node_start) QM_LOAD(qm_node_stop) QM_LOAD(qm_node_is_running) QM_LOAD(qm_node_address)
    QM_LOAD(qm_node_public_key) QM_LOAD(qm_node_last_error) QM_LOAD(qm_node_status) QM_LOAD(qm_node_set_controller)
    QM_LOAD(qm_node_set_token) QM_LOAD(qm_node_join) QM_LOAD(qm_node_leave) QM_LOAD(qm_node_enable_tun)
    QM_LOAD(qm_node_ping) QM_LOAD(qm_node_set_permission) QM_LOAD(qm_node_set_relay_options)
    QM_LOAD(qm_node_set_path_options) QM_LOAD(qm_node_set_force_relay) QM_LOAD(qm_node_diagnostics)
    QM_LOAD(qm_node_file_server) QM_LOAD(qm_node_send_file) QM_LOAD(qm_node_broadcast)
    QM_LOAD(qm_node_broadcasts) QM_LOAD(qm_node_share_state)
#undef QM_LOAD
    return true;
  }
};

// The two statics are set up on the first call only, in the order written. The check after them
// runs on each call, so a library that did not load is reported in each test that asks for it.
Api& TheApi() {
  // The file server opens its firewall port on start; here it must not touch this machine's rules.
  setenv("QUELMORA_PROGRAM_NFT", "/bin/true", 1);
  static Api api;
  static bool loaded = api.Load();
  EXPECT_TRUE(loaded) << dlerror();
  return api;
}

struct TempDir : qmtest::TempDir {
  TempDir() : qmtest::TempDir("qm-capi") {}
};

// The library holds a plain pointer to this object, so the callback has to be cleared before the
// object goes out of scope. The mutex covers lines arriving from the engine's threads. Has wants
// the level and the whole text to match.
struct HostLog {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  static void Callback(int level, const char* text, void* user) {
    auto* self = static_cast<HostLog*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(level, text);
  }
  bool Has(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(lines.begin(), lines.end(), std::make_pair(level, text)) != lines.end();
  }
};

TEST(CapiExports, ExactlyTheTwentyEightNamesLeaveTheLibrary) {
  Api& api = TheApi();
  ASSERT_NE(api.lib, nullptr);
  // dlsym on a handle also searches the libraries it depends on, so a hit does not prove that the
  // name is this library's own. The nm listing below settles that.
  for (const char* name : kNames) EXPECT_NE(dlsym(api.lib, name), nullptr) << name;
  EXPECT_EQ(std::size(kNames), 28u);
  // The comparison goes through std::string because comparing two const char* would order them by
  // address.
  EXPECT_TRUE(std::is_sorted(std::begin(kNames), std::end(kNames),
                             [](const char* a, const char* b) { return std::string(a) < b; }));
  // Nothing of the engine resolves from outside, nor the in-process host's own call.
  for (const char* hidden : {"qm_inprocess_cancel_file_sends", "_ZN2qm9EngineLogENS_8LogLevelEPKcz", "_ZN2qm15StartFileServerEPNS_4NodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES9_tRS7_"})
    EXPECT_EQ(dlsym(api.lib, hidden), nullptr) << hidden;

  platform::ProcessRequest request;
  // Written out as a full path because RunProcess refuses a program that is not absolute.
  request.program = "/usr/bin/nm";
  // -D reads the dynamic symbols, the ones a host can resolve. Without --defined-only the
  // functions the library imports would be listed too and end up in the set.
  request.args = {"-D", "--defined-only", QM_LIBQUELMORA};
  request.captureOutput = true;
  platform::ProcessResult result;
  ASSERT_TRUE(platform::RunProcess(request, &result)) << result.error;
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::set<std::string> exported;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    // A line such as "0000000000001230 T qm_version" is cut after its last space. A version suffix
    // goes next, so "name@@V1" gives "name"; without an @ the whole name is kept.
    std::string symbol = line.substr(line.find_last_of(' ') + 1);
    exported.insert(symbol.substr(0, symbol.find('@')));
  }
  // Equal sets rule out a missing name as well as an extra one. The captured output includes the
  // error stream, so a warning from nm would also count as a name and make this fail.
  EXPECT_EQ(exported, std::set<std::string>(std::begin(kNames), std::end(kNames))) << result.output;
}

TEST(CapiExports, NullHandlesAndNullStringsGiveTheFixedResults) {
  Api& api = TheApi();
  EXPECT_STREQ(api.qm_version(), "1.1.86");
  api.qm_set_event(nullptr, nullptr);
  // This call and the next return nothing to compare; the check is that they come back.
  api.qm_node_destroy(nullptr);
  api.qm_node_stop(nullptr);
  EXPECT_EQ(api.qm_node_start(nullptr, 0), -1);
  EXPECT_EQ(api.qm_node_is_running(nullptr), 0);
  EXPECT_STREQ(api.qm_node_address(nullptr), "");
  EXPECT_STREQ(api.qm_node_public_key(nullptr), "");
  EXPECT_STREQ(api.qm_node_last_error(nullptr), "");
  EXPECT_STREQ(api.qm_node_status(nullptr), "{}");
  EXPECT_EQ(api.qm_node_set_controller(nullptr, "http://x"), -1);
  EXPECT_EQ(api.qm_node_set_token(nullptr, "t"), -1);
  EXPECT_EQ(api.qm_node_join(nullptr, "0123456789abcdef", "n"), -1);
  EXPECT_EQ(api.qm_node_leave(nullptr, "0123456789abcdef"), -1);
  EXPECT_EQ(api.qm_node_enable_tun(nullptr, "0123456789abcdef", 1), -1);
  EXPECT_EQ(api.qm_node_ping(nullptr, "0123456789abcdef", "aaaaaaaaaa"), -1);
  EXPECT_EQ(api.qm_node_set_permission(nullptr, "0123456789abcdef", 1, 1, 1, ""), -1);
  EXPECT_EQ(api.qm_node_set_relay_options(nullptr, "0123456789abcdef", 1, 1, 1, 1, 1, 1), -1);
  EXPECT_EQ(api.qm_node_set_path_options(nullptr, "0123456789abcdef", 1, 1, 1, 1, 1), -1);
  EXPECT_EQ(api.qm_node_set_force_relay(nullptr, "0123456789abcdef", ""), -1);
  EXPECT_STREQ(api.qm_node_diagnostics(nullptr, "0123456789abcdef"), "{}");
  EXPECT_EQ(api.qm_node_file_server(nullptr, "0123456789abcdef", "/tmp", 0, 1), -1);
  EXPECT_EQ(api.qm_node_send_file(nullptr, "0123456789abcdef", "127.0.0.1", "/etc/hostname"), -1);
  EXPECT_EQ(api.qm_node_broadcast(nullptr, "0123456789abcdef", "hi"), -1);
  EXPECT_STREQ(api.qm_node_broadcasts(nullptr, "0123456789abcdef", 0), "{\"items\":[]}");
  EXPECT_STREQ(api.qm_node_share_state(nullptr), "{}");

  TempDir dir;
  NodeHandle* h = api.qm_node_create(dir.path.c_str());
  ASSERT_NE(h, nullptr);
  // Missing arguments of a live handle: -1 and fixed texts; the last error is left alone throughout.
  EXPECT_EQ(api.qm_node_set_controller(h, nullptr), -1);
  // A null token is accepted, while a null controller address above is refused.
  EXPECT_EQ(api.qm_node_set_token(h, nullptr), 0);
  EXPECT_EQ(api.qm_node_join(h, nullptr, "n"), -1);
  EXPECT_EQ(api.qm_node_leave(h, nullptr), -1);
  EXPECT_EQ(api.qm_node_enable_tun(h, nullptr, 1), -1);
  EXPECT_EQ(api.qm_node_ping(h, "0123456789abcdef", nullptr), -1);
  EXPECT_EQ(api.qm_node_ping(h, nullptr, "aaaaaaaaaa"), -1);
  EXPECT_EQ(api.qm_node_set_permission(h, nullptr, 1, 1, 1, ""), -1);
  EXPECT_EQ(api.qm_node_set_relay_options(h, nullptr, 1, 1, 1, 1, 1, 1), -1);
  EXPECT_EQ(api.qm_node_set_path_options(h, nullptr, 1, 1, 1, 1, 1), -1);
  EXPECT_EQ(api.qm_node_set_force_relay(h, nullptr, ""), -1);
  EXPECT_STREQ(api.qm_node_diagnostics(h, nullptr), "{}");
  EXPECT_EQ(api.qm_node_file_server(h, nullptr, "/tmp", 0, 1), -1);
  // The array is filled again in each pass, so exactly one argument is null: with i = 1 the call
  // gets the network, no address, and the file.
  for (int i = 0; i < 3; ++i) {
    const char* args[3] = {"0123456789abcdef", "127.0.0.1", "/etc/hostname"};
    args[i] = nullptr;
    EXPECT_EQ(api.qm_node_send_file(h, args[0], args[1], args[2]), -1) << i;
  }
  EXPECT_EQ(api.qm_node_broadcast(h, nullptr, "hi"), -1);
  EXPECT_EQ(api.qm_node_broadcast(h, "0123456789abcdef", nullptr), -1);
  EXPECT_STREQ(api.qm_node_broadcasts(h, nullptr, 0), "{\"items\":[]}");
  // A network that is not joined: -7 and "{}".
  const char* net = "0123456789abcdef";
  // The arguments are complete from here on, so -7 comes from the network not being found and not
  // from the checks for null that give -1.
  EXPECT_EQ(api.qm_node_leave(h, net), -7);
  EXPECT_EQ(api.qm_node_enable_tun(h, net, 1), -7);
  EXPECT_EQ(api.qm_node_ping(h, net, "aaaaaaaaaa"), -7);
  EXPECT_EQ(api.qm_node_set_permission(h, net, 1, 0, 8, "80\n443"), -7);
  EXPECT_EQ(api.qm_node_set_relay_options(h, net, -1, -1, -1, 1, -1, -1), -7);
  EXPECT_EQ(api.qm_node_set_path_options(h, net, 0, 0, 0, 0, 0), -7);
  EXPECT_EQ(api.qm_node_set_force_relay(h, net, "aaaaaaaaaa"), -7);
  EXPECT_STREQ(api.qm_node_diagnostics(h, net), "{}");
  // Still empty after all the refusals above: neither -1 for a missing argument nor -7 for an
  // unknown network leaves a text behind in these calls.
  EXPECT_STREQ(api.qm_node_last_error(h), "");
  // Disabling a file server that does not run is fine.
  EXPECT_EQ(api.qm_node_file_server(h, net, nullptr, 0, 0), 0);
  api.qm_node_destroy(h);
}

TEST(CapiExports, CreateStartStatusAndTheLog) {
  Api& api = TheApi();
  HostLog log;
  // Set before the node is created because the address and the self-check are logged during
  // qm_node_create.
  api.qm_set_log(&HostLog::Callback, &log);
  TempDir dir;
  NodeHandle* h = api.qm_node_create((dir.path / "node").c_str());
  ASSERT_NE(h, nullptr);
  // A copy, because it is compared again after this handle has been destroyed.
  std::string address = api.qm_node_address(h);
  ASSERT_EQ(address.size(), 10u);
  EXPECT_TRUE(log.Has(1, "节点地址 " + address));
  EXPECT_TRUE(log.Has(1, "自检：ECDH 密钥协商正常"));
  // 144 hex digits stand for 72 bytes; the mark checked next takes the first four.
  EXPECT_EQ(std::string(api.qm_node_public_key(h)).size(), 144u);
  EXPECT_EQ(std::string(api.qm_node_public_key(h)).rfind("45435331", 0), 0u);  // "ECS1", lower-case hex

  // Never started: a document all the same.
  qm::JsonValue status;
  ASSERT_TRUE(qm::ParseJson(api.qm_node_status(h), status));
  EXPECT_FALSE(status.GetBool("running"));
  EXPECT_EQ(status.GetString("address"), address);
  EXPECT_EQ(status.Get("networks").Size(), 0u);
  EXPECT_EQ(api.qm_node_set_controller(h, "not a url"), 0);  // checked only when a request is made
  EXPECT_EQ(api.qm_node_set_token(h, "tok"), 0);

  ASSERT_EQ(api.qm_node_start(h, 0), 0) << api.qm_node_last_error(h);
  EXPECT_EQ(api.qm_node_is_running(h), 1);
  ASSERT_TRUE(qm::ParseJson(api.qm_node_status(h), status));
  EXPECT_TRUE(status.GetBool("running"));
  // The start was given port 0, which leaves the choice to the system, so the real number has to
  // be read from the status.
  int port = status.GetInt("udpPort");
  EXPECT_GT(port, 0);
  EXPECT_TRUE(log.Has(1, "引擎已启动，UDP 端口 " + std::to_string(port)));
  // Starting a running node succeeds and changes nothing: the port stays the same although 0 was
  // passed again.
  EXPECT_EQ(api.qm_node_start(h, 0), 0);
  ASSERT_TRUE(qm::ParseJson(api.qm_node_status(h), status));
  EXPECT_EQ(status.GetInt("udpPort"), port);

  // A second node on the same port fails to bind; its last error says so.
  NodeHandle* other = api.qm_node_create((dir.path / "other").c_str());
  ASSERT_NE(other, nullptr);
  // The first node still runs and holds this port, so the number is passed explicitly to provoke
  // the clash.
  EXPECT_EQ(api.qm_node_start(other, port), -3);
  EXPECT_STREQ(api.qm_node_last_error(other), "UDP 端口绑定失败");
  EXPECT_EQ(api.qm_node_is_running(other), 0);
  api.qm_node_destroy(other);

  // A join against a controller URL that cannot be used fails with the reason.
  EXPECT_EQ(api.qm_node_join(h, "0123456789abcdef", "名"), -3);
  EXPECT_NE(std::string(api.qm_node_last_error(h)), "");

  api.qm_node_stop(h);
  EXPECT_EQ(api.qm_node_is_running(h), 0);
  EXPECT_TRUE(log.Has(1, "引擎已停止"));
  // Stopped nodes start again; the texts survive.
  EXPECT_STREQ(api.qm_node_address(h), address.c_str());
  ASSERT_EQ(api.qm_node_start(h, 0), 0);
  // Destroyed while running, without a stop before it.
  api.qm_node_destroy(h);

  // The same directory gives the same identity; a null callback silences the log.
  api.qm_set_log(nullptr, nullptr);
  // Read without the mutex, as no node is left and the callback has been cleared. The count must
  // not grow while the next node is created and destroyed.
  size_t before = log.lines.size();
  h = api.qm_node_create((dir.path / "node").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(api.qm_node_address(h), address.c_str());
  api.qm_node_destroy(h);
  EXPECT_EQ(log.lines.size(), before);
}

TEST(CapiExports, NullAndEmptyDirectoriesMeanTheCurrentOneAndDamagedIdentitiesAreReplaced) {
  Api& api = TheApi();
  TempDir dir;
  fs::path old = fs::current_path();
  // Null, "" and "." all depend on the current folder, so the process moves into the temporary
  // one, where identity.json can be looked for.
  fs::current_path(dir.path);
  NodeHandle* a = api.qm_node_create(nullptr);
  ASSERT_NE(a, nullptr);
  std::string address = api.qm_node_address(a);
  api.qm_node_destroy(a);
  EXPECT_TRUE(fs::exists(dir.path / "identity.json"));
  NodeHandle* b = api.qm_node_create("");
  ASSERT_NE(b, nullptr);
  // The same address shows that "" found the identity that the null directory had stored.
  EXPECT_EQ(api.qm_node_address(b), address);
  api.qm_node_destroy(b);
  { std::ofstream(dir.path / "identity.json", std::ios::trunc) << "{ broken"; }
  NodeHandle* c = api.qm_node_create(".");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(api.qm_node_address(c)).size(), 10u);
  // The damaged file cannot give the old key back, so the node gets a new identity, and with it
  // another address.
  EXPECT_NE(api.qm_node_address(c), address);
  api.qm_node_destroy(c);
  // Back to the old folder before the temporary one is removed at the end of the test.
  fs::current_path(old);
  // A directory that cannot hold an identity gives no handle.
  { std::ofstream(dir.path / "plain") << "x"; }
  // "plain" is a file, so no folder can be made below it. Unlike a folder without write
  // permission, this stops root as well.
  EXPECT_EQ(api.qm_node_create((dir.path / "plain" / "below").c_str()), nullptr);
}

TEST(CapiExports, FileServerPortsAndShareState) {
  Api& api = TheApi();
  TempDir dir;
  NodeHandle* h = api.qm_node_create((dir.path / "node").c_str());
  ASSERT_NE(h, nullptr);
  const std::string receive = (dir.path / "received").string();
  // Both values lie outside 1 to 65535, and both must lead to the default port 9740.
  for (int port : {0, 65536}) {
    int rc = api.qm_node_file_server(h, "0123456789abcdef", receive.c_str(), port, 1);
    if (rc == 0) {
      qm::JsonValue state;
      ASSERT_TRUE(qm::ParseJson(api.qm_node_share_state(h), state));
      EXPECT_TRUE(state.GetBool("server"));
      EXPECT_EQ(state.GetInt("port"), 9740) << port;
      EXPECT_EQ(state.GetString("dir"), receive);
      // Switched off again inside the loop, so that the second pass can open the same port.
      EXPECT_EQ(api.qm_node_file_server(h, "0123456789abcdef", nullptr, 0, 0), 0);
      ASSERT_TRUE(qm::ParseJson(api.qm_node_share_state(h), state));
      EXPECT_FALSE(state.GetBool("server"));
    } else {
      // Something else holds 9740 on this machine: the failure names that port.
      EXPECT_EQ(rc, -2);
      EXPECT_STREQ(api.qm_node_last_error(h), "端口 9740 被占用，无法开启文件接收");
    }
  }
  std::string doc = api.qm_node_share_state(h);
  // The document keeps its fields while no server runs, and dir comes first.
  EXPECT_EQ(doc.rfind("{\"dir\":", 0), 0u) << doc;
  EXPECT_NE(doc.find("\"lastRxBytes\":"), std::string::npos);
  // Ten characters, the length of a node address, but no member has it. The result is -2 with a
  // text, where a missing argument gave -1 without one.
  EXPECT_EQ(api.qm_node_send_file(h, "0123456789abcdef", "0011223344", "/etc/hostname"), -2);
  EXPECT_STREQ(api.qm_node_last_error(h), "没有找到该成员，请刷新成员列表");
  api.qm_node_destroy(h);
}

// Joins, broadcasts and file sends failing on several threads at once while others read the texts: every text a
// thread got stays intact until that thread asks again.
TEST(CapiExports, CallsFromSeveralThreadsDoNotShareTextBuffers) {
  Api& api = TheApi();
  TempDir dir;
  NodeHandle* h = api.qm_node_create((dir.path / "node").c_str());
  ASSERT_NE(h, nullptr);
  // Nothing listens here: every controller request fails at once.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the system pick a free one, and getsockname reads it back. The socket
  // never listens and is closed before use, so connections to that port are refused at once
  // instead of running into a time-out.
  bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  close(holder);
  ASSERT_EQ(api.qm_node_set_controller(h, url.c_str()), 0);

  // The threads only count failures, and the result is checked once after they have ended.
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Adding t shifts the order from thread to thread: thread 0 begins with a join, thread 1
        // with a broadcast. In 20 rounds each thread makes each of the four calls five times.
        switch ((t + i) % 4) {
          case 0:
            api.qm_node_join(h, "0123456789abcdef", "n");
            break;
          case 1:
            api.qm_node_broadcast(h, "0123456789abcdef", "hi");
            break;
          case 2:
            api.qm_node_send_file(h, "0123456789abcdef", "0011223344", "/etc/hostname");
            break;
          default:
            // An empty message is refused without a request, so this round is short and soon gets
            // to the texts again.
            api.qm_node_broadcast(h, "0123456789abcdef", "");
        }
        // Each of the four calls fails, so there must be some error text by now. It is not
        // compared with the call just made, only required to be there and to stay the same.
        const char* error = api.qm_node_last_error(h);
        const char* status = api.qm_node_status(h);
        const char* share = api.qm_node_share_state(h);
        // The copies are taken at once and compared with the library's buffers after the pause, so
        // a buffer rewritten in between shows up as a difference.
        std::string errorCopy = error, statusCopy = status, shareCopy = share;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Other threads have filled their own buffers meanwhile; this thread's texts are unchanged.
        if (errorCopy != error || statusCopy != status || shareCopy != share || errorCopy.empty()) ++broken;
        qm::JsonValue doc;
        // Parsing catches a document that was already mixed up when it was copied, which the
        // comparison above would miss.
        if (!qm::ParseJson(statusCopy, doc) || !qm::ParseJson(shareCopy, doc)) ++broken;
      }
    });
  }
  // The threads use h until they end, so the node may be destroyed only after the joins.
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
  api.qm_node_destroy(h);
}

}  // namespace
