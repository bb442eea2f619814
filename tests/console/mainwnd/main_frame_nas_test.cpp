// The main window's NAS against the real NAS server on a free loopback port: nas.json byte for byte, the start at
// start-up, a failed start, the allow-list from every network, and the NAS tile's decisions with a small HTTP
// responder standing in for a member's NAS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/nas_config.h"
#include "services/nas/nas_server.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/gui/side_window_fakes.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

// Answers every connection on ip:port with one HTTP response, as a member's NAS would.
class HttpResponder {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as this
  // returns true. On false no thread runs and the destructor closes the socket. Call it once per
  // object: a second call would assign to a running std::thread, which ends the program.
  bool Start(const char* ip, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return false;
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes the blocked accept fail, which is how the loop ends.
        if (c < 0) return;
        char buf[2048];
        (void)!recv(c, buf, sizeof buf, 0);
        // A 404 is enough: the tile test counts this host as having a NAS, so what matters is an
        // HTTP answer and not its status. The length passed below leaves out the literal's closing
        // zero byte.
        static const char kReply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
        ++hits;
        close(c);
      }
    });
    return true;
  }
  // The order matters. The shutdown wakes the thread from accept, the join waits for it, and only
  // then is the descriptor closed; closed earlier, its number could be given to another socket
  // while the thread still uses it.
  ~HttpResponder() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Atomic because the accept thread counts while the test reads.
  std::atomic<int> hits{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Opened in binary mode so the bytes compare exactly. A missing file reads as an empty string.
std::string ReadFile(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Doc(const char* ownIp) {
  return std::string(R"({"displayName":"工作站","networks":[
    {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":")") + ownIp + R"(","members":[
      {"name":"自己","address":"aa00000001","ip":"127.0.0.1","online":true},
      {"name":"有NAS","address":"aa00000002","ip":"127.0.0.2","online":true},
      {"name":"无NAS","address":"aa00000003","ip":"127.0.0.3","online":true}]},
    {"id":"5a1c00e2b4d6f802","name":"家庭网","status":"authorized","ip":"10.0.0.5","members":[
      {"name":"家","address":"bb00000001","ip":"10.0.0.6","online":true},
      {"name":"空","address":"bb00000002","ip":"","online":true}]}]})";
}

}  // namespace

class MainFrameNasTest : public MainFrameFixture {
 protected:
  void SetUp() override {
    MainFrameFixture::SetUp();
    port_ = FreePort();
    root_ = dir_.path / "share";
    std::filesystem::create_directories(root_);
  }
  // The base goes first: it drops the frame, whose own teardown stops the NAS. The StopNas after
  // it catches a server still running, since the server belongs to the process and would reach the
  // next test.
  void TearDown() override {
    MainFrameFixture::TearDown();
    qm::StopNas();
  }

  CMainFrame& MakeNasFrame(const char* ownIp = "127.0.0.1") {
    ServiceAnswersHello();
    fake_.Script("status", ServiceAction::Reply(StatusReply(Doc(ownIp))));
    MainFrameOptions options = LoopbackOptions();
    options.prompter = &prompter_;
    options.shell = &shell_;
    options.nasPort = port_;
    options.nasBindAddress = "127.0.0.1";
    options.nasFirewallRule = false;
    frame_ = std::make_unique<CMainFrame>(options);
    EXPECT_EQ(frame_->Create(), 0);
    return *frame_;
  }

  QString Root() const { return QString::fromStdString(root_.string()); }
  QString Url(const char* ip) const { return QStringLiteral("http://%1:%2/").arg(U(ip)).arg(port_); }

  int port_ = 0;
  std::filesystem::path root_;
  RecordingPrompter prompter_;
  RecordingShell shell_;
};

TEST_F(MainFrameNasTest, SwitchingWritesNasJsonExactlyAndServesTheFolder) {
  CMainFrame& f = MakeNasFrame();
  f.SetNasRunning(true, Root(), U("办公型"), U("我的 NAS"));
  ASSERT_TRUE(qm::IsNasRunning()) << f.LogText().toStdString();
  EXPECT_TRUE(f.LogText().contains(U("NAS 已启动：") + Url("127.0.0.1")));
  EXPECT_TRUE(f.LogText().contains(U("目录 ") + Root() + U("\u3000端口 %1").arg(port_)));
  const std::string root = root_.string();
  // The file says port 9750 although the server runs on port_: the port given in the options does
  // not reach nas.json.
  EXPECT_EQ(ReadFile(NasConfigPath()),
            R"({"enabled":true,"name":"我的 NAS","port":9750,"root":")" + root + R"(","template":"办公型"})");
  // The real server answers on its port.
  EXPECT_TRUE(ProbePeerNas(QStringLiteral("127.0.0.1"), port_));

  // Switching off with empty texts must not wipe the settings: in the saved file only enabled
  // changes, while name, root and template stay.
  f.SetNasRunning(false, QString(), QString(), QString());
  EXPECT_FALSE(qm::IsNasRunning());
  EXPECT_TRUE(f.LogText().contains(U("NAS 已停止")));
  EXPECT_EQ(ReadFile(NasConfigPath()),
            R"({"enabled":false,"name":"我的 NAS","port":9750,"root":")" + root + R"(","template":"办公型"})");
  // Off while off: nothing stopped, nothing logged.
  const int stops = f.LogText().count(U("NAS 已停止"));
  f.SetNasRunning(false, QString(), QString(), QString());
  EXPECT_EQ(f.LogText().count(U("NAS 已停止")), stops);
}

TEST_F(MainFrameNasTest, StartUpFollowsNasJson) {
  const std::string root = root_.string();
  // running and enabled are separate because they can differ: enabled without a root keeps the
  // flag on but starts nothing.
  struct Case {
    const char* name;
    std::string text;
    bool running;
    bool enabled;
    const char* nasName;
  };
  // The flag counts only as a JSON boolean, so "true" in quotes is off. In the too long case the
  // 4096-character name makes the whole file ignored, its enabled flag and root included.
  const Case cases[] = {
      {"enabled with a root", R"({"enabled":true,"root":")" + root + R"(","template":"娱乐型","name":"家"})", true,
       true, "家"},
      {"enabled without a root", R"({"enabled":true,"root":"","name":"家"})", false, true, "家"},
      {"disabled", R"({"enabled":false,"root":")" + root + R"("})", false, false, ""},
      {"enabled of another type", R"({"enabled":"true","root":")" + root + R"("})", false, false, ""},
      {"not JSON", "{enabled", false, false, ""},
      {"empty file", "", false, false, ""},
      {"too long", R"({"enabled":true,"root":")" + root + R"(","name":")" + std::string(4096, 'x') + R"("})", false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter_.boxes.clear();
    std::ofstream(NasConfigPath().toStdString(), std::ios::binary | std::ios::trunc) << c.text;
    CMainFrame& f = MakeNasFrame();
    EXPECT_EQ(qm::IsNasRunning(), c.running);
    EXPECT_EQ(f.m_nasEnabled, c.enabled);
    EXPECT_EQ(f.m_nasName, U(c.nasName));
    EXPECT_TRUE(prompter_.boxes.empty()) << prompter_.LastText().toStdString() << f.LogText().toStdString();
    frame_.reset();  // the teardown stops a running NAS
    EXPECT_FALSE(qm::IsNasRunning());
  }
}

TEST_F(MainFrameNasTest, AFailedStartIsReportedAndSavedAsDisabled) {
  CMainFrame& f = MakeNasFrame();
  const QString missing = Root() + U("/没有/这层");  // only one level is made
  f.SetNasRunning(true, missing, U("办公型"), U("N"));
  EXPECT_FALSE(qm::IsNasRunning());
  EXPECT_FALSE(f.m_nasEnabled);
  EXPECT_TRUE(f.LogText().contains(U("[错误] NAS 启动失败：")));
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_TRUE(prompter_.boxes[0].text.startsWith(U("NAS 没能启动：")));
  EXPECT_EQ(prompter_.boxes[0].caption, U("NAS 服务"));
  EXPECT_EQ(prompter_.boxes[0].icon, SideBoxIcon::Error);
  NasSettings saved;
  // The failed start is saved with the flag off, so the next start-up does not try again, but the
  // folder that was asked for is kept.
  ASSERT_TRUE(LoadNasSettings(NasConfigPath(), saved));
  EXPECT_FALSE(saved.enabled);
  EXPECT_EQ(saved.root, missing);
}

TEST_F(MainFrameNasTest, MembersOfEveryNetworkMayReachTheNas) {
  CMainFrame& f = MakeNasFrame();
  f.SetNasRunning(true, Root(), U("办公型"), U("N"));
  ASSERT_TRUE(qm::IsNasRunning());
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "10.0.0.6"}) EXPECT_TRUE(qm::IsAllowedClient(ip)) << ip;
  EXPECT_FALSE(qm::IsAllowedClient("10.0.0.7"));
}

TEST_F(MainFrameNasTest, NasUrlFallsBackToTheSelectedRowThenLoopback) {
  CMainFrame& f = MakeNasFrame("");
  EXPECT_EQ(f.NasUrl(), Url("127.0.0.1"));
  f.m_memberList.SetSelectedItem(2);
  EXPECT_EQ(f.NasUrl(), Url("127.0.0.3"));
}

TEST_F(MainFrameNasTest, TheTileDecidesBetweenTheMembersNasTheOwnAndTheCreateForm) {
  HttpResponder memberNas;
  ASSERT_TRUE(memberNas.Start("127.0.0.2", port_));
  struct Case {
    const char* name;
    int row;                    // selected member row, -1 none
    bool nasOn;                 // own NAS running before the click
    SideBoxResult answer;       // to the creation question
    const char* opened;         // url opened, or "" for none
    bool question;              // the creation question was asked
    bool form;                  // the create form was opened
  };
  const Case cases[] = {
      {"no row, NAS off", -1, false, SideBoxResult::No, "", false, true},
      {"no row, NAS on", -1, true, SideBoxResult::No, "127.0.0.1", false, false},
      {"own row, NAS on: no probe", 0, true, SideBoxResult::No, "127.0.0.1", false, false},
      {"member with a NAS", 1, false, SideBoxResult::No, "127.0.0.2", false, false},
      {"member without, answer No", 2, true, SideBoxResult::No, "", true, false},
      {"member without, Yes, NAS on", 2, true, SideBoxResult::Yes, "127.0.0.1", true, false},
      {"member without, Yes, NAS off", 2, false, SideBoxResult::Yes, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter_.boxes.clear();
    prompter_.answers = {c.answer};
    shell_.urls.clear();
    // An earlier case may have saved an enabled NAS; its file would start the server with the next
    // frame and break the nasOn check.
    std::filesystem::remove(NasConfigPath().toStdString());
    CMainFrame& f = MakeNasFrame();
    if (c.nasOn) f.SetNasRunning(true, Root(), U("办公型"), U("N"));
    ASSERT_EQ(qm::IsNasRunning(), c.nasOn);
    const int hitsBefore = memberNas.hits;
    f.m_memberList.SetSelectedItem(c.row);
    f.OnNasTile();
    if (*c.opened) {
      ASSERT_EQ(shell_.urls.size(), 1u);
      EXPECT_EQ(shell_.urls[0], Url(c.opened));
      EXPECT_TRUE(f.LogText().contains(Url(c.opened)));
    } else {
      EXPECT_TRUE(shell_.urls.empty());
    }
    EXPECT_EQ(!prompter_.boxes.empty(), c.question);
    if (c.question) {
      EXPECT_EQ(prompter_.boxes[0].text, U("127.0.0.3 这台计算机还没有创建 NAS。\r\n\r\n要在本机创建 NAS 吗？"));
      EXPECT_EQ(prompter_.boxes[0].icon, SideBoxIcon::Question);
    }
    EXPECT_EQ(f.m_nasCreateWnd.IsCreated(), c.form) << f.LogText().toStdString();
    if (c.row == 0) {
      EXPECT_EQ(memberNas.hits, hitsBefore);
    }
    frame_.reset();
    qm::StopNas();
  }
}

TEST_F(MainFrameNasTest, TheBrowseCommandFillsTheReceiveDirectoryOnlyWhenPicked) {
  CMainFrame& f = MakeNasFrame();
  f.m_receiveDirEdit.setText(U("/old"));
  // nextFolder is still empty here, which stands for a cancelled dialog: the old text stays. The
  // title is recorded all the same, hence two titles below.
  f.OnBrowseReceiveDir();
  EXPECT_EQ(f.m_receiveDirEdit.text(), U("/old"));
  prompter_.nextFolder = U("/srv/收件");
  f.m_browseButton.click();
  EXPECT_EQ(f.m_receiveDirEdit.text(), U("/srv/收件"));
  ASSERT_EQ(prompter_.folderTitles.size(), 2u);
  EXPECT_EQ(prompter_.folderTitles[0], U("选择文件接收目录"));
}
