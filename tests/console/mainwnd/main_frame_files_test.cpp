// File sending from the main window against the fake background service: the members and receive directory the
// file-share window is opened with, the sends its worker asks for with their run-log lines, and a teardown while
// a send is still on its way.
#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <fstream>
#include <thread>

#include "console/mainwnd/main_frame.h"
#include "engine/json/json_value.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/gui/side_window_fakes.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

// Each member of the first network tests one rule of the offer: the first is offline, the third
// has no IP, the fourth no name, the fifth carries online as the string "true" instead of a
// boolean, and the sixth has markup in its name. That leaves the second, fourth and sixth as
// members that can be sent to.
const char* kDoc = R"({"displayName":"工作站","networks":[
  {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"10.147.20.5","members":[
    {"name":"笔记本","address":"aa00000001","ip":"10.147.20.6","online":false},
    {"name":"手机","address":"aa00000002","ip":"10.147.20.7","online":true},
    {"name":"服务器","address":"aa00000003","ip":"","online":true},
    {"name":"","address":"aa00000004","ip":"10.147.20.9","online":true},
    {"name":"旧版","address":"aa00000005","ip":"10.147.20.10","online":"true"},
    {"name":"<b>粗</b>","address":"aa00000006","ip":"10.147.20.11","online":true}
  ]},
  {"id":"5a1c00e2b4d6f802","name":"家庭网","status":"pending","ip":"","members":[]}
]})";

int CountOf(const QString& text, const QString& what) { return text.count(what); }

// Runs the event loop of the calling thread for at least the given time. Work that a worker queues
// for the window is carried out here, so a check of the log after a send has to come after a Pump.
void Pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

class MainFrameFilesTest : public MainFrameFixture {
 protected:
  // Create already asks for the status once, so hello and status must be scripted before this is
  // called. The test's own prompter replaces the fixture's static one, so its answers and records
  // do not carry over to another test.
  CMainFrame& MakeFrameWithFakes() {
    MainFrameOptions options = LoopbackOptions();
    options.prompter = &prompter_;
    options.shell = &shell_;
    frame_ = std::make_unique<CMainFrame>(options);
    EXPECT_EQ(frame_->Create(), 0);
    frame_->resize(1200, 780);
    return *frame_;
  }

  // The options carry raw pointers to these two fakes. As members of the derived class they are
  // destroyed before the base's frame_, so the frame must be gone by then; the fixture's TearDown
  // resets it in time.
  RecordingPrompter prompter_;
  RecordingShell shell_;
};

TEST_F(MainFrameFilesTest, OpensWithTheOnlineMembersOfTheSelectedNetworkAndTheTypedReceiveDirectory) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(kDoc)));
  CMainFrame& f = MakeFrameWithFakes();
  f.m_receiveDirEdit.setText(QStringLiteral("  /srv/incoming \t"));
  // Both sources are filled, so the result shows that the typed text wins, with the blanks and the
  // tab around it removed.
  f.m_receiveDir = QStringLiteral("/saved/elsewhere");
  f.OpenFileShare();

  ASSERT_TRUE(f.m_fileShareWnd.IsCreated());
  const auto& members = f.m_fileShareWnd.Members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, U("aa00000002"));
  EXPECT_EQ(members[0].label, U("手机 · 10.147.20.7"));
  EXPECT_EQ(members[1].label, U("aa00000004 · 10.147.20.9"));  // no name: the address stands in
  EXPECT_EQ(members[2].label, U("<b>粗</b> · 10.147.20.11"));
  EXPECT_EQ(f.m_fileShareWnd.ReceiveDir(), U("/srv/incoming"));
  EXPECT_EQ(CountOf(f.LogText(), U("已打开文件共享（发文件 / 收到的文件）")), 1);

  // Blank edit: the saved setting; neither: the machine's receive folder. The second network has no members.
  f.m_receiveDirEdit.setText(QStringLiteral("   "));
  f.m_networkList.SetCurSel(1);
  emit f.m_networkList.selectionChanged(1);
  f.OpenFileShare();
  EXPECT_EQ(f.m_fileShareWnd.ReceiveDir(), U("/saved/elsewhere"));
  EXPECT_TRUE(f.m_fileShareWnd.Members().empty());
  f.m_receiveDir.clear();
  f.OpenFileShare();
  EXPECT_EQ(f.m_fileShareWnd.ReceiveDir(), ReceiveDirPath());
  EXPECT_EQ(CountOf(f.LogText(), U("已打开文件共享（发文件 / 收到的文件）")), 3);
}

TEST_F(MainFrameFilesTest, TheFileShareTileOpensTheWindow) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(kDoc)));
  CMainFrame& f = MakeFrameWithFakes();
  for (auto& tile : f.m_tiles)
    if (tile.property(kCommandIdProperty).toInt() == mainwnd::kIdRemoteFileShare) tile.click();
  EXPECT_TRUE(f.m_fileShareWnd.IsCreated());
  EXPECT_EQ(f.m_fileShareWnd.Members().size(), 3u);
}

TEST_F(MainFrameFilesTest, WithoutAUsableStatusTheWindowOffersNoMembers) {
  struct Case {
    const char* name;
    bool service;
    std::string status;
  };
  const Case cases[] = {
      {"status text that does not parse", true, StatusReply("{not json")},
      {"no networks", true, StatusReply(R"({"networks":[]})")},
      {"no backend", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.service) {
      ServiceAnswersHello();
      fake_.Script("status", ServiceAction::Reply(c.status));
    } else {
      fake_.Script("hello", ServiceAction::CloseEarly());
      // The folder override stays broken for the rest of the test, so a case added after this one
      // would run without a local engine too.
      BreakLocalEngine();
    }
    CMainFrame& f = MakeFrameWithFakes();
    f.OpenFileShare();
    EXPECT_TRUE(f.m_fileShareWnd.IsCreated());
    EXPECT_TRUE(f.m_fileShareWnd.Members().empty());
    // MakeFrameWithFakes builds the new frame before the assignment drops the old one; without
    // this reset two windows would exist at once.
    frame_.reset();
  }
}

TEST_F(MainFrameFilesTest, SendsThroughTheServiceAndLogsTheOutcome) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(kDoc)));
  fake_.Script("sendfile", std::vector<ServiceAction>{ServiceAction::Reply(R"({"ok":true})"),
                                                      ServiceAction::Reply(R"({"ok":false,"error":"对方拒绝"})")});
  CMainFrame& f = MakeFrameWithFakes();
  const QString path = QString::fromStdString((dir_.path / "报告.pdf").string());

  // On a worker thread, as the file-share window calls it.
  bool ok = false;
  QString error;
  // The join blocks the window's thread for the whole send, so SendFileToPeer must not wait for
  // that thread, or the test would hang here.
  std::thread([&] { ok = f.SendFileToPeer(U("aa00000002"), path, error); }).join();
  EXPECT_TRUE(ok);
  Pump(50);
  EXPECT_EQ(CountOf(f.LogText(), U("文件已送达：") + path), 1);

  std::thread([&] { ok = f.SendFileToPeer(U("aa00000002"), path, error); }).join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, U("对方拒绝"));
  Pump(50);
  EXPECT_EQ(CountOf(f.LogText(), U("文件互传失败：对方拒绝")), 1);

  std::vector<qm::JsonValue> sends;
  for (const auto& r : fake_.Requests()) {
    if (r.cmd != "sendfile") continue;
    qm::JsonValue v;
    ASSERT_TRUE(qm::ParseJson(r.body, v));
    sends.push_back(v);
  }
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].GetString("networkId"), "5a1c00e2b4d6f801");
  EXPECT_EQ(sends[0].GetString("peer"), "aa00000002");
  EXPECT_EQ(sends[0].GetString("path"), path.toStdString());

  // A network without an id selected: refused before the service, nothing logged.
  f.m_networkList.SetCurSel(1);
  emit f.m_networkList.selectionChanged(1);
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[]})")));
  // Emptying the cached text makes sure the tick takes the scripted document as new. With no
  // network in it, there is no id to send under.
  f.m_statusJson.clear();
  f.OnTimer(mainwnd::kStatusTimerId);
  // Taken after the tick, so lines the tick itself writes do not count against the refused send.
  const QString logAfterTick = f.LogText();
  std::thread([&] { ok = f.SendFileToPeer(U("aa00000002"), path, error); }).join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, U("请先加入并选择一个网络"));
  Pump(50);
  EXPECT_EQ(f.LogText(), logAfterTick);
  EXPECT_EQ(RequestsOf("sendfile"), 2u);
}

// The window goes while the service still holds the send's answer: the teardown waits only for its bound, the
// worker finishes later on its own share of the backend, and its result and line find no window.
TEST_F(MainFrameFilesTest, ASendUnderWayIsLetGoAtTheTeardownBound) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(kDoc)));
  fake_.Script("sendfile", ServiceAction::Reply(R"({"ok":true})", 3000));
  CMainFrame& f = MakeFrameWithFakes();
  const auto file = dir_.path / "a.bin";
  std::ofstream(file) << "payload";
  prompter_.nextFile = QString::fromStdString(file.string());
  f.OpenFileShare();
  f.m_fileShareWnd.OnChooseFile();
  f.m_fileShareWnd.OnSend();
  ASSERT_TRUE(f.m_fileShareWnd.Sending());
  // The target is the hello and status requests so far plus one, the send itself. Once it is met
  // the service holds the request and the worker is waiting for the answer, which is the state the
  // teardown has to meet.
  ASSERT_TRUE(fake_.WaitForRequests(RequestsOf("hello") + RequestsOf("status") + 1, 3000));
  EXPECT_EQ(f.m_workers.Running(), 1);
  const auto started = std::chrono::steady_clock::now();
  frame_.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  // 1500 ms leaves a slow machine ample room above the 200 ms bound and is still half of the 3000
  // ms a full wait would take.
  EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the teardown waits only for its bound (200 ms here)";
  EXPECT_EQ(RequestsOf("sendfile"), 1u);
  // 3200 ms outlasts the 3000 ms hold, so the worker ends while the fake service is still up,
  // before TearDown stops it.
  Pump(3200);  // the let-go worker ends on its shared state; nothing of the window is touched
}
