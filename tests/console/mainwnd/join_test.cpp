// Joining from the main window: the join dialog's rules, the join request with the token, the remembered files
// with their bytes and modes, the one automatic rejoin of a local engine, the one-time join hint, and the
// adapter, ping and refresh commands against the fake background service.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <QElapsedTimer>
#include <QTest>
#include <fstream>
#include <sstream>

#include "console/mainwnd/join_dialog.h"
#include "console/mainwnd/main_frame.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/support/gui/side_window_fakes.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows links, and returns a value no masked mode can have when the path is missing.
unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

QLineEdit* Edit(CJoinDialog& d, int id) { return dynamic_cast<QLineEdit*>(d.Item(id)); }

int CountLines(const QString& log, const QString& piece) { return log.count(piece); }

// Runs the Qt event loop in slices of 20 ms until the condition holds or the time is up. Answers
// delivered through that loop would never arrive with a plain sleep.
template <class Pred>
bool Pump(Pred pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms) QTest::qWait(20);
  // Asked once more, so that a result arriving during the last slice still counts.
  return pred();
}

// The in-process engine listens on a fixed port: this test process gets a network namespace of its own (with its
// loopback up) so that engines of tests running at the same time never meet it. Empty, or why not.
std::string IsolateNetwork() {
  // Moves the calling thread; threads started later inherit the new namespace, while sockets
  // already open stay in the old one. Call it before the engine starts.
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket";
  ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that IFF_UP is added to them instead of replacing them. A
  // new namespace starts with its loopback down.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok ? std::string() : "loopback up";
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test itself. Root is expected to get a namespace, so there a failure fails the test; other users
// may be denied one and skip.
#define QM_ISOLATE_OR_SKIP()                                                  \
  do {                                                                        \
    const std::string why = IsolateNetwork();                                 \
    if (!why.empty()) {                                                       \
      if (geteuid() == 0) FAIL() << why;                                      \
      GTEST_SKIP() << "no network namespace of its own: " << why;             \
    }                                                                         \
  } while (0)

}  // namespace

// Blanks around the network ID are dropped and its letter case is kept, but a blank inside it
// makes it invalid. The token is never trimmed, and a refused entry brings exactly one warning.
TEST(JoinDialogTest, OnlySixteenHexDigitsCloseTheDialog) {
  struct Case {
    const char* typed;
    bool accepted;
    const char* handedOver;
  } cases[] = {
      {"  0123456789abcdef  ", true, "0123456789abcdef"},
      {"0123456789ABCDEF", true, "0123456789ABCDEF"},
      {"0123456789abcdeg", false, ""},
      {"0123456789abcde", false, ""},
      {"0123456789abcdef0", false, ""},
      {"", false, ""},
      {"0123456789abcd f", false, ""},
      {"０123456789abcdef", false, ""},  // a full-width digit is no hexadecimal digit
  };
  // A new dialog and prompter for each row, so that neither an earlier result nor an earlier box
  // can satisfy a check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    RecordingPrompter prompter;
    CJoinDialog dialog(nullptr, U(" tok "), QString(), &prompter);
    ASSERT_TRUE(dialog.OnInitDialog());
    EXPECT_EQ(dialog.windowTitle(), U("加入Quelmora网络"));
    EXPECT_EQ(Edit(dialog, kJoinTokenEdit)->text(), U(" tok "));
    Edit(dialog, kJoinNetworkEdit)->setText(U(c.typed));
    Edit(dialog, kJoinNameEdit)->setText(U("书房"));
    dialog.OnOK();
    if (c.accepted) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_TRUE(prompter.boxes.empty());
      EXPECT_EQ(dialog.networkId, U(c.handedOver));
      EXPECT_EQ(dialog.token, U(" tok "));  // the token is handed over as typed
      EXPECT_EQ(dialog.deviceName, U("书房"));
    } else {
      EXPECT_NE(dialog.result(), QDialog::Accepted);
      ASSERT_EQ(prompter.boxes.size(), 1u);
      EXPECT_EQ(prompter.boxes[0].text, U("网络 ID 必须是 16 位十六进制字符"));
      EXPECT_EQ(prompter.boxes[0].caption, U("参数不正确"));
      EXPECT_EQ(prompter.boxes[0].icon, SideBoxIcon::Warning);
      // The entered values stay in the dialog.
      EXPECT_EQ(Edit(dialog, kJoinNetworkEdit)->text(), U(c.typed));
    }
  }
}

TEST(JoinDialogTest, TextsPrefillEnterAndCancel) {
  RecordingPrompter prompter;
  CJoinDialog dialog(nullptr, U("t"), U("0123456789abcdef"), &prompter);
  ASSERT_TRUE(dialog.OnInitDialog());
  const std::pair<int, const char*> labels[] = {
      {kJoinTitleLabel, "接入广域网私有网络"},
      {kJoinTokenLabel, "访问令牌（在控制台获取）"},
      {kJoinNetworkLabel, "网络 ID（16 位十六进制）"},
      {kJoinNameLabel, "本机名称"},
      {kJoinTrayHintLabel, "也可以随时右键托盘图标 →「加入网络」"},
  };
  for (const auto& [id, text] : labels) {
    auto* label = dynamic_cast<QLabel*>(dialog.Item(id));
    ASSERT_NE(label, nullptr) << id;
    EXPECT_EQ(label->text(), U(text));
  }
  EXPECT_EQ(Edit(dialog, kJoinNetworkEdit)->text(), U("0123456789abcdef"));
  // Zero-filled and passed one byte short, so the name is terminated even if the system cuts it.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(Edit(dialog, kJoinNameEdit)->text(), QString::fromLocal8Bit(host));
  EXPECT_EQ(dynamic_cast<QPushButton*>(dialog.Item(1))->text(), U("确定"));
  EXPECT_EQ(dynamic_cast<QPushButton*>(dialog.Item(2))->text(), U("取消"));

  // A picture to look at.
  dialog.grab().save(QStringLiteral(QM_SHOT_DIR "/join-dialog.png"));

  // Enter in a field acts as OK.
  dialog.setAttribute(Qt::WA_DontShowOnScreen);
  // Shown without appearing on the screen: the key and mouse events below then go through the
  // dialog's real event handling and not through a direct call of OnOK.
  dialog.show();
  QTest::keyClick(Edit(dialog, kJoinNameEdit), Qt::Key_Return);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(prompter.boxes.empty());

  // The first dialog is already accepted, so Cancel needs one of its own.
  CJoinDialog other(nullptr, U("t"), U("0123456789abcdef"), &prompter);
  ASSERT_TRUE(other.OnInitDialog());
  other.setAttribute(Qt::WA_DontShowOnScreen);
  other.show();
  QTest::mouseClick(dynamic_cast<QPushButton*>(other.Item(2)), Qt::LeftButton);
  EXPECT_EQ(other.result(), QDialog::Rejected);
}

class JoinTest : public MainFrameFixture {
 protected:
  // The firewall program is replaced by one that fails at once, set here because the frames are
  // created later, in the test bodies.
  void SetUp() override {
    MainFrameFixture::SetUp();
    setenv("QUELMORA_PROGRAM_NFT", "/bin/false", 1);
  }
  void TearDown() override {
    MainFrameFixture::TearDown();
    unsetenv("QUELMORA_PROGRAM_NFT");
  }

  // The dialog answered with these texts (null id: cancelled).
  CMainFrame& Frame(const char* token = nullptr, const char* networkId = nullptr, const char* name = "书房") {
    MainFrameOptions options = LoopbackOptions();
    options.prompter = &prompter_;
    // Stands in for the modal loop: the initial texts are noted before they are overwritten, then
    // OnOK runs the dialog's own checks. The pointers are captured as they are, so the texts must
    // outlive the frame; the callers pass literals.
    options.runJoinDialog = [this, token, networkId, name](CJoinDialog& d) {
      ++dialogs_;
      // A dialog that cannot be set up returns -1, which is neither Accepted nor Rejected.
      if (!d.OnInitDialog()) return -1;
      prefilled_ = {Edit(d, kJoinTokenEdit)->text(), Edit(d, kJoinNetworkEdit)->text()};
      if (!networkId) return static_cast<int>(QDialog::Rejected);
      Edit(d, kJoinTokenEdit)->setText(U(token));
      Edit(d, kJoinNetworkEdit)->setText(U(networkId));
      Edit(d, kJoinNameEdit)->setText(U(name));
      d.OnOK();
      return d.result();
    };
    // The new frame is built before the assignment destroys the old one. Tests that open a second
    // frame therefore reset frame_ first, so that two never exist together.
    frame_ = std::make_unique<CMainFrame>(std::move(options));
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(frame_->Create(), 0);
    frame_->resize(1200, 780);
    return *frame_;
  }

  std::filesystem::path Folder() const { return dir_.path / "appdata" / "Quelmora"; }

  // Must run before Frame(), since the remembered texts are loaded while the frame is being
  // created. The files get ordinary modes here, so strict modes seen later come from the save.
  void Remember(const std::string& token, const std::string& network) {
    std::filesystem::create_directories(Folder());
    std::ofstream(Folder() / "token.txt", std::ios::binary) << token;
    std::ofstream(Folder() / "network.txt", std::ios::binary) << network;
  }

  // Parses the body of each join request the fake service has received so far, in order. It covers
  // the whole test, including requests from a frame that is already gone.
  std::vector<qm::JsonValue> JoinRequests() const {
    std::vector<qm::JsonValue> out;
    for (const auto& r : fake_.Requests()) {
      if (r.cmd != "join") continue;
      qm::JsonValue v;
      qm::ParseJson(r.body, v);
      out.push_back(v);
    }
    return out;
  }

  // Calls the timer handler directly, so that a test decides how many status rounds run and need
  // not wait for the real timer.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) frame_->OnTimer(mainwnd::kStatusTimerId);
  }

  RecordingPrompter prompter_;
  int dialogs_ = 0;
  std::pair<QString, QString> prefilled_;
};

// Follows one join from the remembered texts through the dialog to the request, the files and the
// log. The network ID loses its blanks on the way, while the token keeps its own in both the
// request and the file.
TEST_F(JoinTest, AcceptedDialogSavesBothFilesAndTheJoinRequestCarriesTheToken) {
  ServiceAnswersHello();
  fake_.Script("join", ServiceAction::Reply(R"({"ok":true})"));
  Remember("old-token", "aaaaaaaaaaaaaaaa");
  CMainFrame& f = Frame(" 令牌 abc ", "  0123456789abcdef ");
  // Checked before the command runs, which shows that the old token came from the disk.
  EXPECT_EQ(f.m_joinToken, U("old-token"));
  f.OnJoinNetwork();
  EXPECT_EQ(prefilled_.first, U("old-token"));
  EXPECT_EQ(prefilled_.second, U("aaaaaaaaaaaaaaaa"));
  // This line is there as soon as the command returns; the service's answer arrives later, hence
  // the pump below.
  EXPECT_TRUE(f.LogText().contains(U("正在加入网络 0123456789abcdef …")));

  ASSERT_TRUE(Pump([&] { return f.LogText().contains(U("加入请求已提交，等待平台授权")); }, 5000)) << f.LogText().toStdString();
  auto joins = JoinRequests();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].GetString("token"), " 令牌 abc ");
  EXPECT_EQ(joins[0].GetString("networkId"), "0123456789abcdef");

  // Exact bytes and modes; the folder only its owner can list.
  EXPECT_EQ(ReadAll(Folder() / "token.txt"), " 令牌 abc ");
  EXPECT_EQ(ReadAll(Folder() / "network.txt"), "0123456789abcdef");
  // The token is for its owner alone, while the network ID may be read by others. Both files
  // existed with older content, so this also covers replacing them.
  EXPECT_EQ(ModeOf(Folder() / "token.txt"), 0600u);
  EXPECT_EQ(ModeOf(Folder() / "network.txt"), 0644u);
  EXPECT_EQ(ModeOf(Folder()) & 077, 0u);
  // The token appears nowhere in the run log.
  EXPECT_FALSE(f.LogText().contains(U("令牌 abc")));
  // Service mode: the status loop never joins by itself.
  Ticks(3);
  EXPECT_EQ(JoinRequests().size(), 1u);
  EXPECT_FALSE(f.LogText().contains(U("自动重连")));
}

TEST_F(JoinTest, AFailedJoinKeepsTheFilesAndACancelledDialogWritesNothing) {
  ServiceAnswersHello();
  fake_.Script("join", ServiceAction::Reply(R"({"ok":false,"error":"令牌无效"})"));
  {
    CMainFrame& f = Frame("tok", "0123456789abcdef");
    f.OnJoinNetwork();
    ASSERT_TRUE(Pump([&] { return f.LogText().contains(U("加入失败：")); }, 5000)) << f.LogText().toStdString();
    // The texts are saved even though the service refuses the join, so the next dialog can offer
    // them again.
    EXPECT_EQ(ReadAll(Folder() / "token.txt"), "tok");
    EXPECT_EQ(ReadAll(Folder() / "network.txt"), "0123456789abcdef");
  }
  frame_.reset();
  std::filesystem::remove(Folder() / "token.txt");
  std::filesystem::remove(Folder() / "network.txt");
  // No network ID means the dialog is cancelled. The files were deleted just before, so if they
  // existed now the cancelled dialog would have written them.
  CMainFrame& g = Frame();
  g.OnJoinNetwork();
  // The second dialog did open, so the missing files and the unchanged request count come from the
  // cancelling.
  EXPECT_EQ(dialogs_, 2);
  EXPECT_FALSE(std::filesystem::exists(Folder() / "token.txt"));
  EXPECT_FALSE(std::filesystem::exists(Folder() / "network.txt"));
  EXPECT_EQ(JoinRequests().size(), 1u);
}

// The folders come from HOME alone here: an account that has never had a ~/.config gets one (only its own), and
// when the files still cannot be written the run log says so without the token.
TEST_F(JoinTest, AHomeWithoutConfigGetsTheFilesAndAFailedSaveIsSaid) {
  // Puts HOME back in its destructor, which also runs when an ASSERT leaves the test early.
  struct Restore {
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    ~Restore() { setenv("HOME", home.c_str(), 1); }
  } restore;
  unsetenv("QUELMORA_APPDATA");
  unsetenv("XDG_CONFIG_HOME");
  ServiceAnswersHello();
  fake_.Script("join", ServiceAction::Reply(R"({"ok":true})"));
  const std::filesystem::path home = dir_.path / "home";
  std::filesystem::create_directories(home);
  // An unusual mode, so that any change to the home folder itself would show; only the folders
  // created below it get 0700.
  chmod(home.c_str(), 0751);
  setenv("HOME", home.c_str(), 1);
  {
    CMainFrame& f = Frame("tok-new", "0123456789abcdef");
    f.OnJoinNetwork();
    ASSERT_TRUE(Pump([&] { return f.LogText().contains(U("加入请求已提交")); }, 5000)) << f.LogText().toStdString();
    const std::filesystem::path folder = home / ".config" / "Quelmora";
    EXPECT_EQ(ReadAll(folder / "token.txt"), "tok-new");
    EXPECT_EQ(ReadAll(folder / "network.txt"), "0123456789abcdef");
    EXPECT_EQ(ModeOf(home / ".config"), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(home), 0751u);
    EXPECT_FALSE(f.LogText().contains(U("无法保存")));
  }
  frame_.reset();

  // A plain file where .config goes: nothing can be saved, the join still goes out.
  const std::filesystem::path blocked = dir_.path / "blocked";
  std::filesystem::create_directories(blocked);
  // With a plain file of that name in the way, the folders below it cannot be created, not even by
  // root.
  std::ofstream(blocked / ".config") << "not a folder";
  setenv("HOME", blocked.c_str(), 1);
  CMainFrame& g = Frame("secret-tok", "fedcba9876543210");
  g.OnJoinNetwork();
  // Two, because the join of the first half is counted as well. The failed save must not hold back
  // the request.
  ASSERT_TRUE(Pump([&] { return JoinRequests().size() == 2u; }, 5000));
  const QString log = g.LogText();
  const QString folder = QString::fromStdString((blocked / ".config" / "Quelmora").string());
  EXPECT_TRUE(log.contains(U("[错误] 无法保存加入令牌到 ") + folder + U("/token.txt"))) << log.toStdString();
  EXPECT_TRUE(log.contains(U("[错误] 无法保存网络 ID 到 ") + folder + U("/network.txt"))) << log.toStdString();
  EXPECT_FALSE(log.contains(U("secret-tok")));
  EXPECT_EQ(ReadAll(blocked / ".config"), "not a folder");
}

// The service refuses the greeting and the local engine cannot start, so no backend is left. The
// command then stops before the dialog, though answers for it are ready; joining says so in a box,
// refreshing in the log.
TEST_F(JoinTest, WithoutBackendTheJoinAsksNothingAndSays) {
  fake_.Script("hello", ServiceAction::Reply(R"({"ok":false})"));
  BreakLocalEngine();
  CMainFrame& f = Frame("tok", "0123456789abcdef");
  f.OnJoinNetwork();
  EXPECT_EQ(dialogs_, 0);
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, U("引擎还没就绪，稍后再试。"));
  EXPECT_EQ(prompter_.boxes[0].caption, U("加入网络"));
  f.OnRefreshMembers();
  EXPECT_TRUE(f.LogText().contains(U("[信息] 引擎还没就绪，稍后再刷新")));
}

// Longer files are cut and not rejected: 600 characters become 511 and 200 become 127. The letters
// are ASCII, so bytes and characters agree.
TEST_F(JoinTest, RememberedFilesAreReadUpToTheirLimits) {
  ServiceAnswersHello();
  Remember(std::string(600, 't'), std::string(200, 'n'));
  CMainFrame& f = Frame();
  EXPECT_EQ(f.m_joinToken, QString(511, 't'));
  EXPECT_EQ(f.m_lastNetworkId, QString(127, 'n'));
}

// The local engine, with the firewall program off and the controller on a loopback port nobody serves: its joins
// fail at once.
TEST_F(JoinTest, LocalEngineRejoinsTheRememberedNetworkOnce) {
  // Has to come before Frame(), which starts the engine and its listener.
  QM_ISOLATE_OR_SKIP();
  // A refused greeting makes the frame fall back to the engine in this process.
  fake_.Script("hello", ServiceAction::Reply(R"({"ok":false})"));
  Remember("tok", "0123456789abcdef");
  CMainFrame& f = Frame();
  ASSERT_TRUE(f.m_backendReady);
  ASSERT_FALSE(f.m_backend->IsServiceMode());
  // One round starts the rejoin. The three after its failure must not start another, so both lines
  // stay at a count of one.
  Ticks(1);
  EXPECT_EQ(CountLines(f.LogText(), U("正在自动重连网络 0123456789abcdef …")), 1);
  ASSERT_TRUE(Pump([&] { return f.LogText().contains(U("自动重连失败：")); }, 8000)) << f.LogText().toStdString();
  Ticks(3);
  EXPECT_EQ(CountLines(f.LogText(), U("正在自动重连网络")), 1);
  EXPECT_EQ(CountLines(f.LogText(), U("自动重连失败：")), 1);
}

TEST_F(JoinTest, LocalEngineWithoutANetworkIdNeverRejoinsAndADialogJoinIsNotRepeated) {
  QM_ISOLATE_OR_SKIP();
  fake_.Script("hello", ServiceAction::Reply(R"({"ok":false})"));
  // A token without a network ID is not enough for a rejoin.
  Remember("tok", "");
  CMainFrame& f = Frame("tok", "0123456789abcdef");
  ASSERT_TRUE(f.m_backendReady);
  Ticks(2);
  EXPECT_FALSE(f.LogText().contains(U("正在自动重连网络")));
  f.OnJoinNetwork();
  ASSERT_TRUE(Pump([&] { return f.LogText().contains(U("加入失败：")); }, 8000)) << f.LogText().toStdString();
  // By now the dialog has saved a network ID and its join has failed, yet the rounds must not take
  // that as a reason to rejoin.
  Ticks(3);
  EXPECT_FALSE(f.LogText().contains(U("正在自动重连网络")));
  EXPECT_EQ(CountLines(f.LogText(), U("正在加入网络 0123456789abcdef …")), 1);
}

TEST_F(JoinTest, TheJoinHintAsksOncePerUser) {
  // A status without networks is what brings up the hint.
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[]})")));
  prompter_.answers = {SideBoxResult::No};
  {
    Frame();
    Ticks(3);
    // Three rounds, one box. The flag file is written although the answer was No.
    ASSERT_EQ(prompter_.boxes.size(), 1u);
    EXPECT_EQ(prompter_.boxes[0].text,
              U("还没有加入任何网络分组。\n\n现在加入一个网络吗？\n（也可以随时右键托盘图标 →「加入网络」）"));
    EXPECT_EQ(prompter_.boxes[0].caption, U("Quelmora"));
    EXPECT_EQ(prompter_.boxes[0].buttons, SideBoxButtons::YesNo);
    EXPECT_TRUE(std::filesystem::exists(Folder() / "join_hint.flag"));
    EXPECT_EQ(dialogs_, 0);
  }
  frame_.reset();
  // A new frame has no memory of the first one, so its silence comes from the flag file.
  Frame();
  Ticks(3);
  EXPECT_EQ(prompter_.boxes.size(), 1u);
}

TEST_F(JoinTest, TheJoinHintYesOpensTheDialogAndAMemberNeverMarks) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[]})")));
  prompter_.answers = {SideBoxResult::Yes};
  // Yes leads to the same dialog as the command; with no network ID given it is cancelled, and the
  // count alone shows that it opened.
  Frame();
  Ticks(1);
  EXPECT_EQ(dialogs_, 1);
  frame_.reset();
  // Without the flag, the second frame can stay silent only because the status lists a network. It
  // must not write the flag either, so the hint remains available to a user who later has no
  // network.
  std::filesystem::remove(Folder() / "join_hint.flag");
  fake_.Script("status", ServiceAction::Reply(StatusReply(R"({"networks":[{"id":"0123456789abcdef"}]})")));
  Frame();
  Ticks(2);
  EXPECT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Folder() / "join_hint.flag"));
}

// Member names are peers' texts: "%1".."%9" in them stay as they are in the run-log lines.
TEST_F(JoinTest, MemberNamesWithPercentMarkersStayInTheRefreshLine) {
  ServiceAnswersHello();
  for (const char* name : {"PC%1", "%1%2%9", "100%2-files", "%%1", "a%9b%3"}) {
    const std::string doc = R"({"displayName":"本机","networks":[{"id":"5a1c00e2b4d6f801","name":"n",)"
                            R"("status":"authorized","ip":"10.1.0.1","members":[{"name":")" +
                            std::string(name) + R"(","address":"aa00000001",)"
                            R"("ip":"10.1.0.2","online":true,"connected":true,"rtt":3}]}]})";
    fake_.Script("status", ServiceAction::Reply(StatusReply(doc)));
    // Differs from the 3 in the status, so the 9 in the line must come from the ping.
    fake_.Script("ping", ServiceAction::Reply(R"({"ok":true,"rtt":9})"));
    CMainFrame& f = Frame();
    f.RefreshStatus();
    f.m_memberList.SetSelectedItem(0);
    // Checked first, so that a name damaged in the list is not mistaken for one damaged in the log
    // line.
    ASSERT_EQ(f.SelectedMemberName(), U(name));
    f.OnRefreshMembers();
    EXPECT_TRUE(f.LogText().contains(U("已刷新成员状态，") + U(name) + U(" 链路 9 ms\r\n"))) << name;
    frame_.reset();
  }
}

TEST_F(JoinTest, AdapterPingAndRefreshCommands) {
  ServiceAnswersHello();
  const std::string doc = R"({"displayName":"本机","networks":[{"id":"5a1c00e2b4d6f801","name":"n",)"
                          R"("status":"authorized","ip":"10.1.0.1","members":[{"name":"笔记本","address":"aa00000001",)"
                          R"("ip":"10.1.0.2","online":true,"connected":true,"rtt":3}]}]})";
  fake_.Script("status", ServiceAction::Reply(StatusReply(doc)));
  CMainFrame& f = Frame();
  f.RefreshStatus();
  ASSERT_EQ(f.CurrentNetworkId(), U("5a1c00e2b4d6f801"));

  // Ping without a selected member: the box, nothing sent.
  f.OnPingMember();
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text, U("请先在上面的列表里选一台计算机"));
  EXPECT_EQ(prompter_.boxes[0].caption, U("提示"));
  EXPECT_EQ(RequestsOf("ping"), 0u);
  f.OnRefreshMembers();
  // The closing bracket before the text and the line end after it leave no room for a member's
  // name or delay.
  EXPECT_TRUE(f.LogText().contains(U("] 已刷新成员状态\r\n")));

  f.m_memberList.SetSelectedItem(0);
  ASSERT_EQ(f.SelectedMemberAddress(), U("aa00000001"));
  // Used in order by the four commands below: ping answered, ping failed, refresh answered,
  // refresh failed. Changing the order of the calls changes which reply each one gets.
  fake_.Script("ping", {ServiceAction::Reply(R"({"ok":true,"rtt":17})"), ServiceAction::Reply(R"({"ok":false,"rtt":-1})"),
                        ServiceAction::Reply(R"({"ok":true,"rtt":9})"), ServiceAction::Reply(R"({"ok":false,"rtt":-1})")});
  f.OnPingMember();
  EXPECT_TRUE(f.LogText().contains(U("与 aa00000001 的链路延迟 17 ms")));
  f.OnPingMember();
  EXPECT_TRUE(f.LogText().contains(U("探测失败，节点可能离线或尚未完成握手")));
  f.OnRefreshMembers();
  EXPECT_TRUE(f.LogText().contains(U("已刷新成员状态，笔记本 链路 9 ms")));
  f.OnRefreshMembers();
  EXPECT_TRUE(f.LogText().contains(U("已刷新成员状态，笔记本 无响应，判定离线")));

  // Disconnect asks first; No sends nothing.
  prompter_.answers = {SideBoxResult::No, SideBoxResult::Yes};
  f.OnDisconnect();
  EXPECT_EQ(RequestsOf("tun"), 0u);
  // One reply for the confirmed disconnect and two for the connects, the last of them a refusal.
  fake_.Script("tun", {ServiceAction::Reply(R"({"ok":true})"), ServiceAction::Reply(R"({"ok":true})"),
                       ServiceAction::Reply(R"({"ok":false,"error":"不行"})")});
  f.OnDisconnect();
  EXPECT_TRUE(f.LogText().contains(U("已断开连接 5a1c00e2b4d6f801")));
  f.OnConnect();
  EXPECT_TRUE(f.LogText().contains(U("连接已启动，虚拟网卡已接管")));
  f.OnConnect();
  EXPECT_TRUE(f.LogText().contains(U("[错误] 启动连接失败：")));
  EXPECT_EQ(RequestsOf("tun"), 3u);
  // Connecting and disconnecting send the same command and differ in this flag, so the bodies are
  // compared as well as the count.
  std::vector<bool> enables;
  for (const auto& r : fake_.Requests()) {
    if (r.cmd != "tun") continue;
    qm::JsonValue v;
    qm::ParseJson(r.body, v);
    enables.push_back(v.GetBool("enable"));
  }
  EXPECT_EQ(enables, (std::vector<bool>{false, true, true}));
}
