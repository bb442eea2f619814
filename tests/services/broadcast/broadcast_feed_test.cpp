// Broadcasts posted to and fetched from the test controller over real HTTP: the stored entries, every reply shape
// of the post, the fetch's one retry, the feed document and the fetch path.
#include "services/broadcast/broadcast_feed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_log.h"
#include "engine/node/node.h"
#include "tests/support/controller/test_controller.h"

namespace fs = std::filesystem;

namespace {

// Posts and fetches broadcasts with a real qm::Node against a test controller that records the
// requests it gets. The fixture gives each test a new node, a controller that knows this node as a
// member of one network, and a capture of the engine log. A test then lets the controller answer
// by itself, replaces a route or adds a fault, and compares codes, error texts, log lines and
// recorded requests. The path test at the end needs no fixture.
constexpr const char* kNetwork = "0123456789abcdef";

// Registers itself as the sink's user pointer and takes the sink back in the destructor, so that
// no later log line is sent to a destroyed object. The mutex lets lines arrive from a thread other
// than the one that asks.
class LogCapture {
 public:
  LogCapture() { qm::SetLogSink(&LogCapture::Sink, this); }
  ~LogCapture() { qm::SetLogSink(nullptr, nullptr); }
  // Compares whole lines, so number 1 is not found in a line about number 10. Lines are kept for
  // the life of the object, so a match may come from an earlier call in the same test.
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  static void Sink(uint32_t, const char* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The body goes out as given, whether it is JSON or not: the tables below also pass "<html>" and
// an empty text.
qmtest::HttpReply JsonText(const std::string& body, int status = 200) {
  qmtest::HttpReply r;
  r.status = status;
  r.body = body;
  return r;
}

// SetUp runs Init first because the member entry needs the address that Init gives the node. log_
// is declared last, so it is listening before SetUp runs and is gone before the controller and the
// node are destroyed.
class BroadcastFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X in place, which is why the pattern is a string
    // of its own and not a constant.
    std::string pattern = (fs::temp_directory_path() / "qm-broadcast-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(node_.Init(dir_.string(), error)) << error;
    qmtest::TestController::Options options;
    options.tokens = {"tok"};
    ASSERT_TRUE(controller_.Start(options, &error)) << error;
    qmtest::TestNetwork network;
    network.id = kNetwork;
    network.name = "广播网";
    controller_.SetNetwork(network);
    qmtest::TestMember me;
    me.address = node_.identity.addressText;
    me.name = "甲机";
    me.ip = "10.147.20.2";
    controller_.SetMember(kNetwork, me);
    node_.SetControllerUrl(controller_.Url());
    node_.SetToken("tok");
  }
  void TearDown() override {
    controller_.Stop();
    std::error_code ec;
    // The overload with an error code does not throw when something cannot be removed.
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  qm::Node node_;
  qmtest::TestController controller_;
  LogCapture log_;
};

TEST_F(BroadcastFeedTest, PostedMessagesComeBackInTheFeed) {
  std::string error;
  ASSERT_EQ(qm::PostBroadcast(&node_, kNetwork, "大家好 #1", error), 0) << error;
  EXPECT_TRUE(log_.Has("广播：已发出（编号 1）"));
  ASSERT_EQ(qm::PostBroadcast(&node_, kNetwork, "#QMCONF|start", error), 0) << error;

  std::vector<qmtest::RecordedRequest> posts = controller_.RequestsFor(qmtest::kBroadcastPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, "{\"address\":\"" + node_.identity.addressText +
                               "\",\"message\":\"大家好 #1\",\"networkId\":\"" + kNetwork + "\"}");
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(posts[0].Header("X-QM-Node"), node_.identity.addressText);

  qm::JsonValue items;
  // Starts at -1, a value the fetch does not give here, so the 2 below must have been written by
  // the call.
  int64_t lastId = -1;
  ASSERT_TRUE(qm::FetchBroadcasts(&node_, kNetwork, 0, items, lastId, error)) << error;
  ASSERT_EQ(items.Size(), 2u);
  EXPECT_EQ(lastId, 2);
  EXPECT_EQ(items.At(0).GetString("body"), "大家好 #1");
  EXPECT_EQ(items.At(0).GetString("from"), node_.identity.addressText);
  EXPECT_EQ(items.At(0).GetString("name"), "甲机");
  EXPECT_EQ(items.At(0).GetString("ts").size(), 19u);
  std::vector<qmtest::RecordedRequest> gets = controller_.RequestsFor(qmtest::kBroadcastsPath);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].target, std::string("/api/v1/network/broadcasts?networkId=") + kNetwork + "&since=0");
  EXPECT_EQ(gets[0].body, "");

  // since is exclusive: with 1, the entry numbered 1 is left out and only number 2 comes back.
  ASSERT_TRUE(qm::FetchBroadcasts(&node_, kNetwork, 1, items, lastId, error)) << error;
  ASSERT_EQ(items.Size(), 1u);
  EXPECT_EQ(items.At(0).GetString("body"), "#QMCONF|start");
  // rfind with position 0 matches at the start only, so this checks a prefix and leaves out the
  // fields that differ from run to run.
  EXPECT_EQ(qm::BroadcastFeedJson(items, lastId).Dump().rfind("{\"items\":[{\"body\":\"#QMCONF|start\"", 0), 0u);
}

TEST_F(BroadcastFeedTest, EveryPostReplyShapeGivesItsCodeAndText) {
  // Only the JSON value true in ok counts as accepted; the number 1 gives -3 even with an id
  // beside it. The error text is the controller's own when it is a string. Otherwise a failing
  // status gives "HTTP 500" and a 200 gives the fixed refusal.
  struct Case {
    const char* what;
    qmtest::HttpReply reply;
    int code;
    const char* error;
    const char* line;
  } cases[] = {
      {"ok without id", JsonText("{\"ok\":true}"), 0, "", "广播：已发出（编号 0）"},
      {"ok as a number", JsonText("{\"ok\":1,\"id\":4}"), -3, "控制器拒绝了广播", ""},
      {"refused with a reason", JsonText("{\"ok\":false,\"error\":\"禁言中\"}"), -3, "禁言中", ""},
      {"reason of another type", JsonText("{\"ok\":false,\"error\":7}"), -3, "控制器拒绝了广播", ""},
      {"empty object", JsonText("{}"), -3, "控制器拒绝了广播", ""},
      {"not JSON", JsonText("<html>"), -3, "控制器拒绝了广播", ""},
      {"HTTP 500 with a message", JsonText(qmtest::MessageBody("boom"), 500), -3, "boom", ""},
      {"HTTP 500 empty", JsonText("", 500), -3, "HTTP 500", ""},
  };
  for (const Case& c : cases) {
    qmtest::HttpReply reply = c.reply;
    controller_.SetRoute("POST", qmtest::kBroadcastPath, [reply](const qmtest::RecordedRequest&) { return reply; });
    std::string error;
    EXPECT_EQ(qm::PostBroadcast(&node_, kNetwork, "hi", error), c.code) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // An empty line means that the log is not checked for this row, not that nothing was logged.
    if (*c.line) {
      EXPECT_TRUE(log_.Has(c.line)) << c.what;
    }
  }
}

TEST_F(BroadcastFeedTest, RefusalsBeforeAnyRequest) {
  std::string error;
  EXPECT_EQ(qm::PostBroadcast(nullptr, kNetwork, "hi", error), -5);
  EXPECT_EQ(error, "引擎未就绪");
  EXPECT_EQ(qm::PostBroadcast(&node_, kNetwork, "", error), -1);
  EXPECT_EQ(error, "广播内容不能为空");
  qm::JsonValue items;
  int64_t lastId = 0;
  EXPECT_FALSE(qm::FetchBroadcasts(nullptr, kNetwork, 0, items, lastId, error));
  EXPECT_EQ(error, "引擎未就绪");
  // Still zero after three refusals, so the null node and the empty message are turned down before
  // anything is sent. Failures met while talking to the controller give -3 instead.
  EXPECT_EQ(controller_.Requests().size(), 0u);

  // The controller's own refusal of a stranger and an unreachable controller.
  node_.SetToken("wrong");
  EXPECT_EQ(qm::PostBroadcast(&node_, kNetwork, "hi", error), -3);
  EXPECT_EQ(error, "invalid token");
  // The port is read while the controller still runs; after Stop the same address has no listener.
  uint16_t port = controller_.Port();
  controller_.Stop();
  node_.SetControllerUrl("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(qm::PostBroadcast(&node_, kNetwork, "hi", error), -3);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(qm::FetchBroadcasts(&node_, kNetwork, 0, items, lastId, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(BroadcastFeedTest, AFailedFetchIsTriedOnceMore) {
  controller_.AddBroadcast(kNetwork, {0, "aaaaaaaaaa", "乙", "早", ""});
  qmtest::TestFault close;
  close.kind = qmtest::TestFault::Close;
  close.path = qmtest::kBroadcastsPath;
  // One fault is used up by the first attempt, so the second meets the normal handler and the
  // count becomes 2.
  close.times = 1;
  controller_.AddFault(close);
  qm::JsonValue items;
  int64_t lastId = 0;
  std::string error;
  ASSERT_TRUE(qm::FetchBroadcasts(&node_, kNetwork, 0, items, lastId, error)) << error;
  EXPECT_EQ(items.Size(), 1u);
  EXPECT_EQ(lastId, 1);
  EXPECT_EQ(controller_.RequestCount(qmtest::kBroadcastsPath), 2u);

  // Two failures in a row fail the fetch with the second one's text.
  qmtest::TestFault refuse;
  refuse.kind = qmtest::TestFault::Status;
  refuse.path = qmtest::kBroadcastsPath;
  refuse.status = 503;
  // Two faults cover both attempts of one fetch. The count going from 2 to 4 shows that there is
  // no third.
  refuse.times = 2;
  controller_.AddFault(refuse);
  EXPECT_FALSE(qm::FetchBroadcasts(&node_, kNetwork, 0, items, lastId, error));
  EXPECT_EQ(error, "HTTP 503");
  EXPECT_EQ(controller_.RequestCount(qmtest::kBroadcastsPath), 4u);
}

TEST_F(BroadcastFeedTest, ReplyFieldsFallBackAndTheFeedDocumentFollows) {
  // A lastId that is missing or not a number falls back to since: "7" as a string with since 5
  // gives 5, while 12.9 is cut to 12. items is passed on whatever its type and becomes null when
  // absent, even for an empty body.
  struct Case {
    const char* body;
    int64_t since;
    int64_t lastId;
    const char* feed;
  } cases[] = {
      {"{\"items\":[{\"id\":9}],\"lastId\":9}", 3, 9, "{\"items\":[{\"id\":9}],\"lastId\":9}"},
      {"{\"items\":[]}", 5, 5, "{\"items\":[],\"lastId\":5}"},
      {"{\"lastId\":\"7\"}", 5, 5, "{\"items\":null,\"lastId\":5}"},
      {"{\"items\":{\"odd\":true},\"lastId\":12.9}", 0, 12, "{\"items\":{\"odd\":true},\"lastId\":12}"},
      {"", 2, 2, "{\"items\":null,\"lastId\":2}"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    controller_.SetRoute("GET", qmtest::kBroadcastsPath,
                         [body](const qmtest::RecordedRequest&) { return JsonText(body); });
    // Made anew for each row, so a value left from the row before cannot pass for a result.
    qm::JsonValue items;
    int64_t lastId = -1;
    std::string error;
    ASSERT_TRUE(qm::FetchBroadcasts(&node_, kNetwork, c.since, items, lastId, error)) << c.body;
    EXPECT_EQ(lastId, c.lastId) << c.body;
    EXPECT_EQ(qm::BroadcastFeedJson(items, lastId).Dump(), c.feed) << c.body;
  }
}

TEST(BroadcastPath, IdsArePercentEncodedAndThePathIsCutAt255Bytes) {
  EXPECT_EQ(qm::BroadcastsPath("0123456789abcdef", 42), "/api/v1/network/broadcasts?networkId=0123456789abcdef&since=42");
  // Encoding works on bytes: é is two bytes in UTF-8 and becomes %C3%A9, while - . _ ~ stay as
  // they are.
  EXPECT_EQ(qm::BroadcastsPath("a b/é&x=1-._~", -1),
            "/api/v1/network/broadcasts?networkId=a%20b%2F%C3%A9%26x%3D1-._~&since=-1");
  // The text before the id takes 37 bytes, so 218 of the 300 letters fit and the since part is cut
  // off entirely.
  std::string path = qm::BroadcastsPath(std::string(300, 'f'), 0);
  EXPECT_EQ(path.size(), 255u);
  EXPECT_EQ(path, ("/api/v1/network/broadcasts?networkId=" + std::string(300, 'f')).substr(0, 255));
}

}  // namespace
