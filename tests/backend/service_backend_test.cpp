// Every command of the backend link against the fake service: the request bytes it sends and what it makes of
// every kind of reply, in Service mode and without a backend.
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "backend/utf8_convert.h"
#include "tests/backend/backend_fixture.h"

using qmtest::ServiceAction;

namespace {

// A network id and a member address used as plain request values; nothing in these tests joins a
// real network, so they only have to come back unchanged in the request bodies.
constexpr const char* kNet = "8056c2e21c000001";
constexpr const char* kPeer = "0a1b2c3d4e";

}  // namespace

// The tests share one pattern: `Script` sets what the fake service answers to a named command, the
// backend call runs, and then its result, the last error, the lost-pipe flag or the recorded
// request is compared. A test that skips `Connect` works on a backend with no mode chosen.
class ServiceBackendTest : public BackendFixture {};

// Bodies are compared byte for byte, so member order and escaping count as much as the values. A
// change in how a request is put together shows here even if the JSON would still mean the same.
TEST_F(ServiceBackendTest, RequestBytesOfEveryCommand) {
  ServiceBackend b;
  Connect(b);
  // The quote inside the token has to arrive escaped in the join body, as `tok\"en`.
  b.SetToken(U("tok\"en"));
  QString err;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string body;
  };
  // Most bodies have their members in alphabetical order, while update keeps version, components,
  // pid, done. The pid and done members are left out when the call passes 0 and an empty string.
  // Components are written anew rather than copied: `[ ]` goes in and `[]` comes out. The first
  // logs request starts from cursor 0.
  const std::vector<Case> cases = {
      {"hello", [&] { b.Hello(); }, R"({"cmd":"hello"})"},
      {"status", [&] { b.GetStatus(); }, R"({"cmd":"status"})"},
      {"config", [&] { b.GetConfig(); }, R"({"cmd":"config"})"},
      {"logs", [&] { b.FetchLogs(); }, R"({"cmd":"logs","since":0})"},
      {"tun on", [&] { b.SetTun(U(kNet), true); }, R"({"cmd":"tun","enable":true,"networkId":"8056c2e21c000001"})"},
      {"tun off", [&] { b.SetTun(U(kNet), false); }, R"({"cmd":"tun","enable":false,"networkId":"8056c2e21c000001"})"},
      {"broadcast", [&] { b.Broadcast(U(kNet), U("大家好 \"hi\" \\ \n#QMCONF|x")); },
       "{\"cmd\":\"broadcast\",\"message\":\"大家好 \\\"hi\\\" \\\\ \\n#QMCONF|x\",\"networkId\":\"8056c2e21c000001\"}"},
      {"broadcasts", [&] { b.GetBroadcastFeed(U(kNet), 1734567890123); },
       R"({"cmd":"broadcasts","networkId":"8056c2e21c000001","since":1734567890123})"},
      {"sendfile", [&] { b.SendFile(U(kNet), U(kPeer), U("/home/u/报告 \"终\".pdf"), err); },
       R"({"cmd":"sendfile","networkId":"8056c2e21c000001","path":"/home/u/报告 \"终\".pdf","peer":"0a1b2c3d4e"})"},
      {"ping", [&] { b.Ping(U(kNet), U(kPeer)); }, R"({"cmd":"ping","networkId":"8056c2e21c000001","peer":"0a1b2c3d4e"})"},
      {"configset", [&] { b.SetReceiveDir(U("/srv/收件"), err); }, R"({"cmd":"configset","receiveDir":"/srv/收件"})"},
      {"join", [&] { b.Join(U(kNet), U("张三的电脑")); },
       R"({"cmd":"join","name":"张三的电脑","networkId":"8056c2e21c000001","token":"tok\"en"})"},
      {"rename", [&] { b.Rename(U("Büro-PC"), err); }, R"({"cmd":"rename","name":"Büro-PC"})"},
      {"update bare", [&] { b.Update(U("1.2.3"), U("[]"), err, 0, QString()); },
       R"({"cmd":"update","version":"1.2.3","components":[]})"},
      {"update full",
       [&] {
         // The done path holds one backslash and two quotes; each gains a backslash in the body,
         // so `q\done` is sent as `q\\done`.
         b.Update(U("1.2.3"), U(R"([{"name":"console","path":"/tmp/q/console","sha256":"ab12"}])"), err, 4242,
                  U(R"(/tmp/q\done "1".flag)"));
       },
       R"({"cmd":"update","version":"1.2.3","components":[{"name":"console","path":"/tmp/q/console","sha256":"ab12"}],"pid":4242,"done":"/tmp/q\\done \"1\".flag"})"},
      // A version holding a quote cannot end its string and add members of its own.
      {"update version escaped", [&] { b.Update(U(R"(1","pid":1,"x":")"), U("[ ]"), err, 0, QString()); },
       R"({"cmd":"update","version":"1\",\"pid\":1,\"x\":\"","components":[]})"},
  };
  for (const Case& c : cases) {
    // Counted afresh for each case because connecting and the earlier cases have already left
    // requests in the list.
    size_t before = fake_.Requests().size();
    c.call();
    auto all = fake_.Requests();
    // An assertion rather than an expectation: with no new request, `all.back()` would be the
    // previous case's and the checks below would compare the wrong one.
    ASSERT_EQ(all.size(), before + 1) << c.what;
    EXPECT_EQ(all.back().body, c.body) << c.what;
    // The announced length counts UTF-8 bytes, not characters, so the cases with Chinese text
    // would fail if the length came from the QString.
    EXPECT_EQ(all.back().announcedLength, c.body.size()) << c.what;
  }
}

// The window's thread sets the token while join workers send it: every request carries one whole token that was
// set (a ThreadSanitizer build reports the access itself if it were unguarded).
TEST_F(ServiceBackendTest, TokenChangesWhileJoinsAreSent) {
  ServiceBackend b;
  Connect(b);
  // The tokens differ in length and content and one is empty, so a mixture of two of them would
  // match none of the allowed bodies.
  const std::vector<QString> tokens = {U("first"), U("a much longer second token, 第二"), QString()};
  // Set before any thread starts, so even the first join carries a token from the list.
  b.SetToken(tokens[0]);
  const int kJoinsPerWorker = 60;
  std::atomic<bool> joining{true};
  std::thread setter([&] {
    // Runs without a pause until the flag falls, so that changes overlap with as many joins as
    // possible.
    for (size_t i = 0; joining.load(); ++i) b.SetToken(tokens[i % tokens.size()]);
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kJoinsPerWorker; ++i) b.Join(U(kNet), U("n"));
    });
  }
  // The order matters: the workers finish first, then the flag ends the setter's loop, then the
  // setter is joined. Joining the setter before clearing the flag would wait forever.
  for (auto& t : workers) t.join();
  joining = false;
  setter.join();

  // One complete join body for each token. A request has to equal one of them as a whole, which
  // also catches damage outside the token member.
  std::set<std::string> allowed;
  for (const QString& t : tokens) {
    qm::JsonValue req = qm::JsonValue::MakeObject();
    req.SetString("cmd", "join");
    req.SetString("networkId", kNet);
    req.SetString("name", "n");
    req.SetString("token", CStringToUtf8String(t));
    // The name is set after the network id here but stands before it in the body the join test
    // expects, so the match relies on `Dump` giving one member order whatever the order of the
    // setters.
    allowed.insert(req.Dump());
  }
  size_t joins = 0;
  for (const auto& r : fake_.Requests()) {
    if (r.cmd != "join") continue;
    ++joins;
    EXPECT_TRUE(allowed.count(r.body)) << r.body;
  }
  // Two workers with 60 joins each make 120. Without this count the loop above would also pass if
  // no join had arrived.
  EXPECT_EQ(joins, size_t(2 * kJoinsPerWorker));
}

// Update checks the components text before it sends anything, since that text becomes part of the
// request. A refusal costs no exchange and gives the general update error.
TEST_F(ServiceBackendTest, UpdateRefusesComponentsThatAreNotOneArray) {
  ServiceBackend b;
  Connect(b);
  // In turn: empty text, an object, an array with something after it, text that starts and ends
  // like an array but closes early, and an array left open. Pasted in unchecked, the fourth would
  // read `[1]], "pid": 7, "x": []` and bring in a pid member.
  for (const char* components : {"", "{}", R"([], "evil": 1)", R"([1]], "pid": 7, "x": [)", "[1"}) {
    QString err;
    size_t before = fake_.Requests().size();
    EXPECT_FALSE(b.Update(U("1.0"), U(components), err, 0, QString())) << components;
    EXPECT_EQ(err, U("升级失败")) << components;
    EXPECT_EQ(fake_.Requests().size(), before) << components;
  }
}

namespace {

struct ReplyCase {
  const char* what;
  ServiceAction action;
};

// Replies that every command meets, with the class of outcome they stand for.
enum class Kind { Accepted, RefusedWithError, RefusedEmptyError, Refused, NotJson, Failed };

// The kind names the outcome class, not the exact result: each command test translates it into its
// own return value and error text.
struct Scenario {
  const char* what;
  ServiceAction action;
  Kind kind;
};

// Only a JSON `true` accepts: the number 1 and the string "true" are refusals. Valid JSON that is
// no object also counts as a refusal, while one stray byte after the object makes the reply
// unparsable. The length 4194305 is one byte above the 4 MiB limit, and 40 announces more than the
// 11 bytes of `{"ok":true}`, so both fail as exchanges.
std::vector<Scenario> Scenarios() {
  return {
      {"ok only", ServiceAction::Reply(R"({"ok":true})"), Kind::Accepted},
      {"ok with extras", ServiceAction::Reply(R"({"error":"ignored","ok":true,"rtt":3})"), Kind::Accepted},
      {"refused with error", ServiceAction::Reply(R"({"error":"网络不存在","ok":false})"), Kind::RefusedWithError},
      {"refused empty error", ServiceAction::Reply(R"({"error":"","ok":false})"), Kind::RefusedEmptyError},
      {"refused no error", ServiceAction::Reply(R"({"ok":false})"), Kind::Refused},
      {"ok is number 1", ServiceAction::Reply(R"({"ok":1})"), Kind::Refused},
      {"ok is string", ServiceAction::Reply(R"({"ok":"true"})"), Kind::Refused},
      {"error not a string", ServiceAction::Reply(R"({"error":5,"ok":false})"), Kind::Refused},
      {"not an object", ServiceAction::Reply(R"([true])"), Kind::Refused},
      {"not json", ServiceAction::Reply("<html>"), Kind::NotJson},
      {"trailing bytes", ServiceAction::Reply(R"({"ok":true}x)"), Kind::NotJson},
      {"closed early", ServiceAction::CloseEarly(), Kind::Failed},
      {"length 0", ServiceAction::WrongLength(0, ""), Kind::Failed},
      {"length above 4 MiB", ServiceAction::WrongLength(4194305, R"({"ok":true})"), Kind::Failed},
      {"length 0xFFFFFFFF", ServiceAction::WrongLength(0xFFFFFFFFu, R"({"ok":true})"), Kind::Failed},
      {"length beyond body", ServiceAction::WrongLength(40, R"({"ok":true})"), Kind::Failed},
      {"half a header", ServiceAction::StallMidReply(R"({"ok":true})", 2), Kind::Failed},
  };
}

}  // namespace

// These commands return a code and put their message in the last error: 0 accepted, -3 refused or
// no answer, -2 unparsable. Since -3 covers two outcomes, only the message and the lost-pipe flag
// tell them apart.
TEST_F(ServiceBackendTest, IntCommandsHandleEveryReply) {
  ServiceBackend b;
  Connect(b);
  b.SetToken(U("t"));
  struct Command {
    const char* cmd;
    std::function<int()> call;
    // Used when a refusal has no string in its error member; a string there, even an empty one,
    // takes its place.
    const char* refusedText;
  };
  const std::vector<Command> commands = {
      {"tun", [&] { return b.SetTun(U(kNet), true); }, "启用网卡失败"},
      {"broadcast", [&] { return b.Broadcast(U(kNet), U("hi")); }, "广播发送失败"},
      {"join", [&] { return b.Join(U(kNet), U("me")); }, "加入失败"},
  };
  for (const Command& c : commands) {
    for (const Scenario& s : Scenarios()) {
      // "half a header" holds the connection open: the time-out of the slow commands would be waited for.
      if (s.action.holdOpen) continue;
      fake_.Script(c.cmd, s.action);
      // A marker that shows whether the call wrote the last error: acceptance must leave it
      // standing, and every other outcome must replace it.
      b.SetLastError(U("earlier"));
      int r = c.call();
      QString e = b.LastError();
      switch (s.kind) {
        case Kind::Accepted:
          EXPECT_EQ(r, 0) << c.cmd << " " << s.what;
          EXPECT_EQ(e, U("earlier")) << c.cmd << " " << s.what;
          break;
        case Kind::RefusedWithError:
          EXPECT_EQ(r, -3) << c.cmd << " " << s.what;
          EXPECT_EQ(e, U("网络不存在")) << c.cmd << " " << s.what;
          break;
        case Kind::RefusedEmptyError:
          EXPECT_EQ(r, -3) << c.cmd << " " << s.what;
          // The service's empty text is taken literally, so the marker is replaced by nothing
          // rather than by the command's own text.
          EXPECT_EQ(e, QString()) << c.cmd << " " << s.what;
          break;
        case Kind::Refused:
          EXPECT_EQ(r, -3) << c.cmd << " " << s.what;
          EXPECT_EQ(e, U(c.refusedText)) << c.cmd << " " << s.what;
          break;
        case Kind::NotJson:
          EXPECT_EQ(r, -2) << c.cmd << " " << s.what;
          EXPECT_EQ(e, U("服务返回内容无法解析")) << c.cmd << " " << s.what;
          break;
        case Kind::Failed:
          EXPECT_EQ(r, -3) << c.cmd << " " << s.what;
          EXPECT_EQ(e, U("后台服务无响应")) << c.cmd << " " << s.what;
          break;
      }
      // One backend serves all the cases, so this also checks recovery: the failed exchanges end
      // one command's list, and the accepted reply that opens the next command's list has to clear
      // the flag.
      EXPECT_EQ(b.IsPipeLost(), s.kind == Kind::Failed) << c.cmd << " " << s.what;
    }
  }
}

// These commands return success as a bool and put the message in the caller's `err`. The commands
// differ in how much of the service's own wording they pass on, which the two flags in the table
// describe.
TEST_F(ServiceBackendTest, BoolCommandsHandleEveryReply) {
  ServiceBackend b;
  Connect(b);
  struct Command {
    const char* cmd;
    std::function<bool(QString&)> call;
    // Expected error texts per outcome class.
    const char* refused;
    // For the reply with 网络不存在, sendfile shows that text, while configset keeps its fixed refusal.
    bool readsError;        // a String "error" replaces the refused text
    // Rename is the case that needs this second flag: it shows the service's text when there is
    // one, but falls back to its fixed refusal when that text is empty.
    bool emptyErrorCounts;  // an empty String "error" is taken as it stands
    // Separate from the refused text because configset reports an unparsable reply just like a
    // refusal, while the others name the parsing problem.
    const char* notJson;
  };
  const std::vector<Command> commands = {
      {"sendfile", [&](QString& e) { return b.SendFile(U(kNet), U(kPeer), U("/tmp/a"), e); }, "发送失败", true, true,
       "服务返回内容无法解析"},
      {"configset", [&](QString& e) { return b.SetReceiveDir(U("/srv/in"), e); }, "服务拒绝了这次修改", false, false,
       "服务拒绝了这次修改"},
      {"rename", [&](QString& e) { return b.Rename(U("pc"), e); }, "服务拒绝了这次修改", true, false,
       "服务返回内容无法解析"},
      {"update", [&](QString& e) { return b.Update(U("2.0"), U("[]"), e, 0, QString()); }, "升级失败", true, true,
       "服务返回内容无法解析"},
  };
  for (const Command& c : commands) {
    for (const Scenario& s : Scenarios()) {
      if (s.action.holdOpen) continue;
      fake_.Script(c.cmd, s.action);
      b.SetLastError(U("earlier"));
      // A non-empty start value proves that an accepted command leaves the caller's string alone
      // instead of clearing it.
      QString e = U("untouched");
      bool r = c.call(e);
      QString expected;
      switch (s.kind) {
        case Kind::Accepted: expected = U("untouched"); break;
        case Kind::RefusedWithError: expected = c.readsError ? U("网络不存在") : U(c.refused); break;
        case Kind::RefusedEmptyError: expected = c.emptyErrorCounts ? QString() : U(c.refused); break;
        case Kind::Refused: expected = U(c.refused); break;
        case Kind::NotJson: expected = U(c.notJson); break;
        case Kind::Failed: expected = U("后台服务无响应"); break;
      }
      EXPECT_EQ(r, s.kind == Kind::Accepted) << c.cmd << " " << s.what;
      EXPECT_EQ(e, expected) << c.cmd << " " << s.what;
      // Holds for every outcome, a failed exchange included: the message goes to the caller only,
      // so a failed file send cannot replace the message of an earlier join.
      EXPECT_EQ(b.LastError(), U("earlier")) << c.cmd << " " << s.what;
      EXPECT_EQ(b.IsPipeLost(), s.kind == Kind::Failed) << c.cmd << " " << s.what;
    }
  }
}

// The three document commands differ in what they do without a usable reply: status repeats its
// last document, the feed gives an empty item list, and the configuration gives an empty string.
TEST_F(ServiceBackendTest, DocumentCommandsFallBackToTheirDefaults) {
  ServiceBackend b;
  Connect(b);
  const QString status = U(R"({"address":"0a1b2c3d4e","networks":[{"name":"家"}]})");
  // Five replies for the five `GetStatus` calls below, used up in order. The status member is a
  // string that holds JSON text, and the backend returns that text with the inner escapes removed.
  fake_.Script("status", {ServiceAction::Reply(R"({"ok":true,"status":"{\"address\":\"0a1b2c3d4e\",\"networks\":[{\"name\":\"家\"}]}"})"),
                          ServiceAction::Reply(R"({"ok":false,"status":"{}"})"), ServiceAction::Reply("garbage"),
                          ServiceAction::CloseEarly(), ServiceAction::Reply(R"({"ok":true})")});
  EXPECT_EQ(b.GetStatus(), status);
  EXPECT_EQ(b.GetStatus(), status) << "refused keeps the last document";
  EXPECT_EQ(b.GetStatus(), status) << "not JSON keeps the last document";
  EXPECT_EQ(b.GetStatus(), status) << "a failed exchange keeps the last document";
  EXPECT_TRUE(b.IsPipeLost());
  // Acceptance counts even with the member absent, so the result is empty and not the remembered
  // document. It also completes an exchange, which clears the flag set just before.
  EXPECT_EQ(b.GetStatus(), QString()) << "accepted without status";
  EXPECT_FALSE(b.IsPipeLost());

  const QString empty = U(R"({"items":[]})");
  struct FeedCase {
    ServiceAction action;
    QString expected;
  };
  // The feed has to be a string containing JSON; an object in its place gives the default, and so
  // does a feed inside a refusal. The first case delivers an item, so the later ones also show
  // that no earlier feed is remembered.
  const std::vector<FeedCase> feeds = {
      {ServiceAction::Reply(R"({"feed":"{\"items\":[{\"id\":7,\"text\":\"你好\"}]}","ok":true})"),
       U(R"({"items":[{"id":7,"text":"你好"}]})")},
      {ServiceAction::Reply(R"({"ok":true})"), empty},
      {ServiceAction::Reply(R"({"feed":{"items":[]},"ok":true})"), empty},
      {ServiceAction::Reply(R"({"feed":"{}","ok":false})"), empty},
      {ServiceAction::Reply("nope"), empty},
      {ServiceAction::CloseEarly(), empty},
  };
  for (const FeedCase& f : feeds) {
    fake_.Script("broadcasts", f.action);
    EXPECT_EQ(b.GetBroadcastFeed(U(kNet), 0), f.expected);
  }

  struct ConfigCase {
    ServiceAction action;
    QString expected;
  };
  // The configuration is the whole reply, its ok member included, not a document packed inside a
  // string as with status and feed.
  const std::string config = R"({"deviceName":"书房","ok":true,"receiveDir":"/srv/in"})";
  const std::vector<ConfigCase> configs = {
      {ServiceAction::Reply(config), QString::fromUtf8(config.c_str())},
      {ServiceAction::Reply(R"({"deviceName":"x","ok":false})"), QString()},
      {ServiceAction::Reply("{"), QString()},
      {ServiceAction::CloseEarly(), QString()},
  };
  for (const ConfigCase& c : configs) {
    fake_.Script("config", c.action);
    EXPECT_EQ(b.GetConfig(), c.expected);
  }
}

TEST_F(ServiceBackendTest, PingReadsTheRoundTripWhateverOkSays) {
  ServiceBackend b;
  Connect(b);
  struct Case {
    ServiceAction action;
    int expected;
  };
  // The number alone decides. A fraction is cut, not rounded, so 3.9 gives 3; a number in quotes
  // is no number and gives -1. A caller cannot tell a reported -1 from a failed exchange.
  const std::vector<Case> cases = {
      {ServiceAction::Reply(R"({"ok":true,"rtt":27})"), 27},
      {ServiceAction::Reply(R"({"ok":false,"rtt":12})"), 12},
      {ServiceAction::Reply(R"({"rtt":-1})"), -1},
      {ServiceAction::Reply(R"({"ok":true,"rtt":3.9})"), 3},
      {ServiceAction::Reply(R"({"ok":true,"rtt":"12"})"), -1},
      {ServiceAction::Reply(R"({"ok":true})"), -1},
      {ServiceAction::Reply("rtt=12"), -1},
      {ServiceAction::CloseEarly(), -1},
  };
  for (const Case& c : cases) {
    fake_.Script("ping", c.action);
    EXPECT_EQ(b.Ping(U(kNet), U(kPeer)), c.expected);
  }
}

TEST_F(ServiceBackendTest, LogsFollowTheCursorTheServiceReports) {
  ServiceBackend b;
  Connect(b);
  struct Case {
    ServiceAction action;
    QString lines;
    // The cursor has no accessor used here, so it is read from the `since` of the next request.
    const char* nextRequest;  // the request that follows this reply
  };
  // The cases build on each other, because the cursor lives in the backend: it goes 42, 50, 51 and
  // then stays at 51 through a missing seq, a refusal naming 90, a quoted "60" and a closed
  // connection. The last value, 2^53 + 1, comes back as 2^53, the nearest a double can hold. In
  // the first case an entry without text still gives an empty line.
  const std::vector<Case> cases = {
      {ServiceAction::Reply(R"({"lines":"[{\"seq\":1,\"text\":\"已启动\"},{\"text\":\"b\"},{}]","ok":true,"seq":42})"),
       U("已启动\r\nb\r\n\r\n"), R"({"cmd":"logs","since":42})"},
      // A real array where the text of one was expected: nothing shown, the cursor still moves.
      {ServiceAction::Reply(R"({"lines":[{"text":"a"}],"ok":true,"seq":50})"), QString(),
       R"({"cmd":"logs","since":50})"},
      {ServiceAction::Reply(R"({"lines":"not json","ok":true,"seq":51})"), QString(), R"({"cmd":"logs","since":51})"},
      {ServiceAction::Reply(R"({"lines":"[]","ok":true})"), QString(), R"({"cmd":"logs","since":51})"},
      {ServiceAction::Reply(R"({"lines":"[{\"text\":\"x\"}]","ok":false,"seq":90})"), QString(),
       R"({"cmd":"logs","since":51})"},
      {ServiceAction::Reply(R"({"ok":true,"seq":"60"})"), QString(), R"({"cmd":"logs","since":51})"},
      {ServiceAction::CloseEarly(), QString(), R"({"cmd":"logs","since":51})"},
      {ServiceAction::Reply(R"({"ok":true,"seq":9007199254740993})"), QString(),
       R"({"cmd":"logs","since":9007199254740992})"},
  };
  for (const Case& c : cases) {
    fake_.Script("logs", c.action);
    EXPECT_EQ(b.FetchLogs(), c.lines);
    // A refused reply does not move the cursor, so this second fetch shows its position without
    // changing it for the next case.
    fake_.Script("logs", ServiceAction::Reply(R"({"ok":false})"));
    b.FetchLogs();
    EXPECT_EQ(LastRequest().body, c.nextRequest);
  }
}

TEST_F(ServiceBackendTest, HelloTakesTheAddressAndClearsTheLastError) {
  ServiceBackend b;
  Connect(b);
  EXPECT_EQ(b.Address(), U("0a1b2c3d4e"));
  b.SetLastError(U("旧的错误"));
  // The refusal must change neither address nor last error, although it carries an address. The
  // acceptance clears the error, and its address, being a number, is taken as empty rather than
  // left at the old value.
  fake_.Script("hello", {ServiceAction::Reply(R"({"ok":false,"address":"ffffffffff"})"),
                         ServiceAction::Reply(R"({"ok":true,"address":7})")});
  EXPECT_FALSE(b.Hello());
  EXPECT_EQ(b.Address(), U("0a1b2c3d4e"));
  EXPECT_EQ(b.LastError(), U("旧的错误"));
  EXPECT_TRUE(b.Hello());
  EXPECT_EQ(b.Address(), QString());
  EXPECT_EQ(b.LastError(), QString());
}

TEST_F(ServiceBackendTest, WithoutBackendEveryCommandGivesItsDefault) {
  ServiceBackend b;
  // A refused hello rules out Service mode, which leaves `SelectMode` with the in-process engine
  // as its other choice.
  fake_.Script("hello", ServiceAction::Reply(R"({"ok":false})"));
  // The application-data folder is a plain file, so the in-process engine cannot be made either.
  const std::string appData = (dir_ / "appdata-file").string();
  { std::ofstream(appData) << "not a folder"; }
  setenv("QUELMORA_APPDATA", appData.c_str(), 1);
  EXPECT_FALSE(b.SelectMode());
  // The variable belongs to the whole process, so it is removed as soon as the one call that needs
  // it is over.
  unsetenv("QUELMORA_APPDATA");
  EXPECT_FALSE(b.HasBackend());
  EXPECT_FALSE(b.IsServiceMode());
  EXPECT_EQ(b.LastError(), U("引擎初始化失败"));
  // Taken after `SelectMode`, whose own hello may already have connected; only the commands below
  // are to be measured.
  size_t connections = fake_.ConnectionCount();

  b.SetLastError(U("kept"));
  QString err;
  EXPECT_EQ(b.GetStatus(), U(R"({"networks":[]})"));
  EXPECT_EQ(b.GetBroadcastFeed(U(kNet), 5), U(R"({"items":[]})"));
  EXPECT_EQ(b.FetchLogs(), QString());
  EXPECT_EQ(b.GetConfig(), QString());
  // The code -5 stands for no backend here and is distinct from the -2 and -3 of a service that
  // was asked. These calls leave the last error as it was, which the check for "kept" below
  // confirms.
  EXPECT_EQ(b.SetTun(U(kNet), true), -5);
  EXPECT_EQ(b.Broadcast(U(kNet), U("m")), -5);
  EXPECT_EQ(b.Join(U(kNet), U("n")), -5);
  EXPECT_EQ(b.Ping(U(kNet), U(kPeer)), -1);
  EXPECT_FALSE(b.SendFile(U(kNet), U(kPeer), U("/a"), err));
  EXPECT_EQ(err, U("后端未连接"));
  EXPECT_FALSE(b.SetReceiveDir(U("/a"), err));
  EXPECT_EQ(err, U("仅后台服务模式支持修改接收目录"));
  EXPECT_FALSE(b.Rename(U("n"), err));
  EXPECT_EQ(err, U("仅后台服务模式支持修改计算机名称"));
  // The components are a valid array, so the refusal comes from the absent backend and not from
  // the check of that text.
  EXPECT_FALSE(b.Update(U("1"), U("[]"), err, 0, QString()));
  EXPECT_EQ(err, U("未连接后台服务"));
  EXPECT_FALSE(b.Reconnect());
  EXPECT_EQ(b.LastError(), U("kept"));
  EXPECT_FALSE(b.IsPipeLost());
  EXPECT_EQ(fake_.ConnectionCount(), connections) << "no command reaches the pipe without a backend";
}

// The lost-pipe flag describes a Service mode link that broke. Before a mode is chosen there is no
// link to lose, so neither a cut reply nor an absent server may set it.
TEST_F(ServiceBackendTest, HelloWithoutModeNeverTouchesPipeLost) {
  ServiceBackend b;
  fake_.Script("hello", {ServiceAction::CloseEarly(), ServiceAction::Reply(R"({"ok":true})")});
  EXPECT_FALSE(b.Hello());
  EXPECT_FALSE(b.IsPipeLost());
  fake_.Stop();
  EXPECT_FALSE(b.Hello());
  EXPECT_FALSE(b.IsPipeLost());
  EXPECT_FALSE(ProbeService());
}

TEST_F(ServiceBackendTest, ProbeServiceAsksHello) {
  fake_.Script("hello", {ServiceAction::Reply(R"({"ok":true})"), ServiceAction::Reply(R"({"ok":false})")});
  EXPECT_TRUE(ProbeService());
  EXPECT_FALSE(ProbeService());
  // No `Connect` ran in this test, so the list holds just the two probes: each asks once, and a
  // refusal is not retried.
  EXPECT_EQ(fake_.Requests().size(), 2u);
  EXPECT_EQ(LastRequest().body, R"({"cmd":"hello"})");
}

TEST_F(ServiceBackendTest, LostServiceFailsFastAndComesBack) {
  ServiceBackend b;
  Connect(b);
  fake_.Script("status", ServiceAction::Reply(R"({"ok":true,"status":"{\"networks\":[1]}"})"));
  EXPECT_EQ(b.GetStatus(), U(R"({"networks":[1]})"));
  fake_.Stop();  // removes the socket: there is no pipe at all

  QString err;
  // The document fetched before the stop is still served, while the flag tells the caller that it
  // is no longer fresh.
  EXPECT_EQ(b.GetStatus(), U(R"({"networks":[1]})"));
  EXPECT_TRUE(b.IsPipeLost());
  EXPECT_EQ(b.Join(U(kNet), U("n")), -3);
  EXPECT_EQ(b.LastError(), U("后台服务无响应"));
  EXPECT_FALSE(b.SendFile(U(kNet), U(kPeer), U("/a"), err));
  EXPECT_EQ(err, U("后台服务无响应"));
  EXPECT_EQ(b.Ping(U(kNet), U(kPeer)), -1);
  EXPECT_EQ(b.GetBroadcastFeed(U(kNet), 0), U(R"({"items":[]})"));
  // A failed attempt leaves both the flag and the mode as they are, so the same backend can try
  // again later.
  EXPECT_FALSE(b.Reconnect());
  EXPECT_TRUE(b.IsPipeLost());
  EXPECT_TRUE(b.IsServiceMode()) << "the mode stays";

  std::string error;
  // Started on the same socket path, since the backend goes on looking for the service there.
  ASSERT_TRUE(fake_.Start(socket_, error)) << error;
  // Reconnecting is enough for recovery: the mode was kept, so `SelectMode` is not needed again.
  EXPECT_TRUE(b.Reconnect());
  EXPECT_FALSE(b.IsPipeLost());
}
