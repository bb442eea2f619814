// The NAS made and started from the console, as a user does it (the NAS tile, the create form, its button),
// serving its folder to real clients: curl reads the listing and headless Chromium renders the page the console
// opened in the browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "services/nas/nas_server.h"
#include "tests/console/mainwnd/main_frame_fixture.h"
#include "tests/services/nas/nas_peer.h"
#include "tests/support/gui/side_window_fakes.h"

using namespace mainwndtest;
using qmtest::ServiceAction;

namespace {

const char kStatus[] = R"({"displayName":"工作站","networks":[
  {"id":"5a1c00e2b4d6f801","name":"办公网","status":"authorized","ip":"127.0.0.1","members":[
    {"name":"自己","address":"aa00000001","ip":"127.0.0.1","online":true}]}]})";

class MainFrameNasWebTest : public MainFrameFixture {
 protected:
  void SetUp() override {
    chromium_ = platform::ProgramPath("chromium");
    curl_ = platform::ProgramPath("curl");
    if (chromium_.empty() || curl_.empty()) GTEST_SKIP() << "chromium and curl are installed by scripts/setup";
    MainFrameFixture::SetUp();
    // The browser keeps its caches and crash reports under the home folders: the test's own tree.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      const std::string d = home_ / var;
      mkdir(d.c_str(), 0700);
      const char* old = std::getenv(var);
      saved_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(var, d.c_str(), 1);
    }
  }
  void TearDown() override {
    MainFrameFixture::TearDown();
    qm::StopNas();
    for (const auto& [var, value] : saved_) {
      if (value) {
        setenv(var.c_str(), value->c_str(), 1);
      } else {
        unsetenv(var.c_str());
      }
    }
  }

  // The page as headless Chromium leaves it once its script has fetched and drawn the listing.
  std::string Dom(const std::string& url, bool* ok) {
    nastest::TempTree profile;
    platform::ProcessRequest req;
    req.program = chromium_;
    req.args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path(),
                "--dump-dom", "--virtual-time-budget=10000"};
    if (geteuid() == 0) req.args.push_back("--no-sandbox");  // the sandbox cannot run as root
    req.args.push_back(url);
    req.captureOutput = true;
    req.timeoutMs = 60000;
    platform::ProcessResult result;
    *ok = platform::RunProcess(req, &result) && result.exitCode == 0;
    return result.output;
  }

  std::string chromium_, curl_;
  nastest::TempTree home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  RecordingPrompter prompter_;
  RecordingShell shell_;
};

TEST_F(MainFrameNasWebTest, NasStartedFromTheConsoleServesItsFolderToCurlAndChromium) {
  ServiceAnswersHello();
  fake_.Script("status", ServiceAction::Reply(StatusReply(kStatus)));
  const int port = FreePort();
  MainFrameOptions options = LoopbackOptions();
  options.prompter = &prompter_;
  options.shell = &shell_;
  options.nasPort = port;
  options.nasBindAddress = "127.0.0.1";
  options.nasFirewallRule = false;
  frame_ = std::make_unique<CMainFrame>(options);
  ASSERT_EQ(frame_->Create(), 0);
  CMainFrame& f = *frame_;

  const std::string root = (dir_.path / "共享").string();
  nastest::WriteFile(root + "/报告 <1>.txt", "季度报告", 1700000000);
  nastest::WriteFile(root + "/照片/海边.png", "png");

  // No member selected and no NAS yet: the tile opens the create form; its button makes and starts the NAS and
  // opens the site.
  f.m_memberList.SetSelectedItem(-1);
  f.OnNasTile();
  ASSERT_TRUE(f.m_nasCreateWnd.isVisible());
  f.m_nasCreateWnd.FolderEdit()->setText(QString::fromStdString(root));
  f.m_nasCreateWnd.NameEdit()->setText(U("团队 & 共享"));
  f.m_nasCreateWnd.OnCreateNas();  // the form's create button
  ASSERT_TRUE(qm::IsNasRunning()) << f.LogText().toStdString();
  ASSERT_EQ(shell_.urls.size(), 1u);
  const std::string url = shell_.urls[0].toStdString();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/");

  // curl: the listing of the folder the form named.
  nastest::HttpReply listing = nastest::Curl(static_cast<uint16_t>(port), "/net?path=");
  EXPECT_EQ(listing.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(listing.body.find("\"n\":\"照片\""), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("\"n\":\"报告 <1>.txt\",\"s\":12,\"t\":1700000000"), std::string::npos) << listing.body;
  nastest::HttpReply file = nastest::Curl(static_cast<uint16_t>(port), "/raw?path=%E6%8A%A5%E5%91%8A%20%3C1%3E.txt");
  EXPECT_EQ(file.body, "季度报告");

  // Chromium: the page the console opened, with the site's name and the folder's rows drawn as text.
  bool ok = false;
  const std::string dom = Dom(url, &ok);
  ASSERT_TRUE(ok) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("<title>团队 &amp; 共享 · Quelmora NAS</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<b>照片</b>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<b>报告 &lt;1&gt;.txt</b>"), std::string::npos) << dom;

  // Stopped from the console: the site is gone.
  f.SetNasRunning(false, QString(), QString(), QString());
  EXPECT_FALSE(qm::IsNasRunning());
  EXPECT_FALSE(ProbePeerNas(QStringLiteral("127.0.0.1"), port));
}

}  // namespace
