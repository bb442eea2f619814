// Headless Chromium against the NAS: the page loads, its script fetches the listing and renders the rows (names
// as text, never as markup), an empty folder shows its hint, and its media player fetches files by byte ranges;
// driven over the DevTools pipe, the page's folders, parent folder, viewer and stop work, and neither a page of
// another site nor a name rebound to loopback gets at the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "services/nas/nas_server.h"
#include "tests/services/nas/cdp_browser.h"
#include "tests/services/nas/nas_peer.h"

namespace {

class NasBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = platform::ProgramPath("chromium");
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs Debian's chromium)";
    // The browser writes crash reports, caches and a certificate store under the home folder: keep them in the
    // test's own tree. Each test runs in a process of its own, so the variables are not shared.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      std::string dir = home_ / var;
      mkdir(dir.c_str(), 0700);
      const char* old = std::getenv(var);
      saved_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(var, dir.c_str(), 1);
    }
    bool ok = false;
    std::string probe = Run("data:text/html,<p>probe-ok</p>", {"--dump-dom"}, &ok, false);
    if (!ok || probe.find("<p>probe-ok</p>") == std::string::npos) {
      GTEST_SKIP() << "headless chromium cannot run on this machine: " << probe.substr(0, 400);
    }
  }
  void TearDown() override {
    qm::StopNas();
    for (const auto& [var, value] : saved_) {
      if (value) {
        setenv(var.c_str(), value->c_str(), 1);
      } else {
        unsetenv(var.c_str());
      }
    }
  }

  // Runs a fresh headless Chromium on the URL with the given mode arguments; returns its standard output.
  std::string Run(const std::string& url, const std::vector<std::string>& mode, bool* ok, bool mustRun = true) {
    nastest::TempTree profile;
    platform::ProcessRequest req;
    req.program = chromium_;
    req.args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path()};
    if (geteuid() == 0) req.args.push_back("--no-sandbox");  // the sandbox cannot run as root
    for (const std::string& m : mode) req.args.push_back(m);
    req.args.push_back(url);
    req.captureOutput = true;
    req.timeoutMs = 60000;
    platform::ProcessResult result;
    *ok = platform::RunProcess(req, &result) && result.exitCode == 0;
    if (mustRun) {
      EXPECT_TRUE(*ok) << result.error << " exit " << result.exitCode << "\n" << result.output;
    }
    if (!result.error.empty()) return result.error;
    return result.output;
  }

  // A browser driven over its DevTools pipe, with its own profile folder.
  void StartDriven(nastest::CdpBrowser& browser, const std::vector<std::string>& extra = {}) {
    std::string error;
    ASSERT_TRUE(browser.Start(chromium_, profile_.path(), extra, &error)) << error;
  }

  std::string chromium_;
  nastest::TempTree profile_;
  nastest::TempTree tree_;
  nastest::TempTree home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(NasBrowserTest, PageRendersTheListingOfTheRoot) {
  const std::string root = tree_ / "site";
  nastest::WriteFile(root + "/Zeta/inside.txt", "z");
  nastest::WriteFile(root + "/alpha.MP4", std::string(2048, 'v'));
  nastest::WriteFile(root + "/<em>x<em>.txt", "markup", 1700000000);
  nastest::WriteFile(root + "/photo.png", "png");
  uint16_t port = nastest::StartTestNas(root, "A&B", "娱乐型");
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  bool ok = false;
  std::string dom = Run(url, {"--dump-dom", "--virtual-time-budget=10000"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(dom.find("<title>A&amp;B · Quelmora NAS</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("娱乐型 · 文件放进根目录就能共享"), std::string::npos);
  EXPECT_NE(dom.find("<a>根目录</a>"), std::string::npos) << dom;
  // Rows in listing order, each with its icon, name and second line.
  size_t zeta = dom.find("<b>Zeta</b><span>文件夹 · ");
  size_t markup = dom.find("<b>&lt;em&gt;x&lt;em&gt;.txt</b><span>6 B · ");
  size_t alpha = dom.find("<b>alpha.MP4</b><span>2 KB");
  size_t photo = dom.find("<b>photo.png</b><span>3 B");
  EXPECT_NE(zeta, std::string::npos) << dom;
  EXPECT_NE(markup, std::string::npos) << dom;
  EXPECT_NE(alpha, std::string::npos) << dom;
  EXPECT_NE(photo, std::string::npos) << dom;
  EXPECT_LT(zeta, markup);
  EXPECT_LT(markup, alpha);
  EXPECT_LT(alpha, photo);
  EXPECT_NE(dom.find("<div class=\"ico\">📁</div>"), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"ico\">🎬</div>"), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"ico\">🖼️</div>"), std::string::npos);
  EXPECT_NE(dom.find("<div class=\"ico\">📄</div>"), std::string::npos);
  EXPECT_EQ(dom.find("<em>"), std::string::npos);  // the name never became markup
  EXPECT_NE(dom.find("停止 NAS"), std::string::npos);

  // The same page as a picture, for a person to look at.
  const std::string shot = tree_ / "page.png";
  Run(url, {"--screenshot=" + shot, "--window-size=720,540", "--virtual-time-budget=10000"}, &ok);
  std::string png = nastest::ReadFile(shot);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  if (const char* keep = std::getenv("NAS_SCREENSHOT")) nastest::WriteFile(keep, png);
}

TEST_F(NasBrowserTest, EmptyFolderShowsItsHintAndFilesOpenInline) {
  const std::string root = tree_ / "empty";
  uint16_t port = nastest::StartTestNas(root, "Empty");
  ASSERT_NE(port, 0);
  bool ok = false;
  std::string dom = Run("http://127.0.0.1:" + std::to_string(port) + "/index.html",
                        {"--dump-dom", "--virtual-time-budget=10000"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(dom.find("<div class=\"box\">这个文件夹是空的<br>把文件拷进 NAS 目录后刷新即可</div>"), std::string::npos)
      << dom;

  nastest::WriteFile(root + "/notes.txt", "纯文本 <notes>");
  dom = Run("http://127.0.0.1:" + std::to_string(port) + "/raw?path=notes.txt", {"--dump-dom"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(dom.find("纯文本 &lt;notes&gt;"), std::string::npos) << dom;
}

// A WAV file of a 440 Hz tone: 8 kHz, mono, 16-bit.
std::string ToneWav(int samples) {
  std::string pcm;
  for (int i = 0; i < samples; ++i) {
    int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto u32 = [](uint32_t x) {
    return std::string{static_cast<char>(x), static_cast<char>(x >> 8), static_cast<char>(x >> 16),
                       static_cast<char>(x >> 24)};
  };
  auto u16 = [](uint16_t x) { return std::string{static_cast<char>(x), static_cast<char>(x >> 8)}; };
  uint32_t size = static_cast<uint32_t>(pcm.size());
  return "RIFF" + u32(36 + size) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) + u16(2) +
         u16(16) + "data" + u32(size) + pcm;
}

// The browser's media player asks for byte ranges and gets partial answers, as seeking in audio and video needs.
TEST_F(NasBrowserTest, MediaIsFetchedWithByteRanges) {
  const std::string root = tree_ / "media";
  const std::string wav = ToneWav(16000);
  nastest::WriteFile(root + "/tone.wav", wav);
  uint16_t port = nastest::StartTestNas(root, "Media");
  ASSERT_NE(port, 0);
  const std::string netLog = tree_ / "net.json";
  bool ok = false;
  std::string dom = Run("http://127.0.0.1:" + std::to_string(port) + "/raw?path=tone.wav",
                        {"--dump-dom", "--virtual-time-budget=5000", "--log-net-log=" + netLog}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(dom.find("type=\"audio/wav\""), std::string::npos) << dom;
  std::string log = nastest::ReadFile(netLog);
  EXPECT_NE(log.find("\"Range: bytes=0-\""), std::string::npos);
  EXPECT_NE(log.find("\"HTTP/1.1 206 Partial Content\""), std::string::npos);
  EXPECT_NE(log.find("\"Content-Range: bytes 0-" + std::to_string(wav.size() - 1) + "/" +
                     std::to_string(wav.size()) + "\""),
            std::string::npos);
  EXPECT_NE(log.find("\"Accept-Ranges: bytes\""), std::string::npos);
}

// Script snippets of the page tests.
std::string ClickRow(const std::string& name) {
  return "(function(){var r=[].slice.call(document.querySelectorAll('.row')).filter(function(r){"
         "return r.querySelector('b').textContent==='" + name + "';})[0]; if(!r) return false; r.click(); return true;})()";
}
const char kRowNames[] = "[].map.call(document.querySelectorAll('.row b'),function(b){return b.textContent;}).join('|')";
const char kCrumb[] = "document.getElementById('crumb').textContent";
const char kUpShown[] = "getComputedStyle(document.getElementById('up')).display!=='none'";
const char kViewerShown[] = "getComputedStyle(document.getElementById('viewer')).display==='flex'";

TEST_F(NasBrowserTest, FoldersParentFolderAndTheViewer) {
  const std::string root = tree_ / "site";
  nastest::WriteFile(root + "/music/live/tone.wav", ToneWav(16000));
  nastest::WriteFile(root + "/music/notes.txt", "n");
  nastest::WriteFile(root + "/readme.txt", "r");
  uint16_t port = nastest::StartTestNas(root, "Folders");
  ASSERT_NE(port, 0);
  nastest::CdpBrowser b;
  StartDriven(b);
  ASSERT_TRUE(b.Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='music|readme.txt'")) << b.Text(kRowNames);
  EXPECT_EQ(b.Text(kCrumb), "根目录");
  EXPECT_TRUE(b.WaitUntil(std::string("!(") + kUpShown + ")", 1000));

  // Into a folder and the one below it.
  ASSERT_TRUE(b.WaitUntil(ClickRow("music"), 2000));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='live|notes.txt'")) << b.Text(kRowNames);
  EXPECT_EQ(b.Text(kCrumb), "根目录 / music");
  EXPECT_TRUE(b.WaitUntil(kUpShown, 1000));
  ASSERT_TRUE(b.WaitUntil(ClickRow("live"), 2000));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='tone.wav'")) << b.Text(kRowNames);
  EXPECT_EQ(b.Text(kCrumb), "根目录 / music / live");

  // The viewer plays the file through the raw route: the player read its header, so the bytes came through.
  ASSERT_TRUE(b.WaitUntil(ClickRow("tone.wav"), 2000));
  EXPECT_TRUE(b.WaitUntil(kViewerShown, 2000));
  EXPECT_EQ(b.Text("document.getElementById('vname').textContent"), "tone.wav");
  EXPECT_EQ(b.Text("document.querySelector('#vbody audio').getAttribute('src')"),
            "raw?path=music%2Flive%2Ftone.wav");
  EXPECT_TRUE(b.WaitUntil("document.querySelector('#vbody audio').duration > 1.9"))
      << b.Text("String(document.querySelector('#vbody audio').duration)");
  ASSERT_TRUE(b.Evaluate("document.getElementById('vclose').click(), true"));
  EXPECT_TRUE(b.WaitUntil(std::string("!(") + kViewerShown + ")", 2000));
  EXPECT_EQ(b.Text("String(document.getElementById('vbody').childNodes.length)"), "0");

  // Up twice to the root; the up button hides there.
  ASSERT_TRUE(b.Evaluate("document.getElementById('up').click(), true"));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='live|notes.txt'")) << b.Text(kRowNames);
  EXPECT_EQ(b.Text(kCrumb), "根目录 / music");
  ASSERT_TRUE(b.Evaluate("document.getElementById('up').click(), true"));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='music|readme.txt'")) << b.Text(kRowNames);
  EXPECT_TRUE(b.WaitUntil(std::string("!(") + kUpShown + ")", 1000));

  // A crumb link jumps to its level.
  ASSERT_TRUE(b.WaitUntil(ClickRow("music"), 2000));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='live|notes.txt'"));
  ASSERT_TRUE(b.WaitUntil(ClickRow("live"), 2000));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='tone.wav'"));
  ASSERT_TRUE(b.Evaluate("document.querySelectorAll('#crumb a')[1].click(), true"));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='live|notes.txt'")) << b.Text(kRowNames);
  EXPECT_EQ(b.Text(kCrumb), "根目录 / music");

  bool rawFetched = false;
  for (const auto& r : b.responses()) {
    if (r.url.find("/raw?path=music%2Flive%2Ftone.wav") != std::string::npos && (r.status == 206 || r.status == 200))
      rawFetched = true;
  }
  EXPECT_TRUE(rawFetched);
}

TEST_F(NasBrowserTest, TheStopLinkStopsTheSiteOnlyOnceConfirmed) {
  const std::string root = tree_ / "stop";
  nastest::WriteFile(root + "/a.txt", "a");
  uint16_t port = nastest::StartTestNas(root, "Stop");
  ASSERT_NE(port, 0);
  nastest::CdpBrowser b;
  StartDriven(b);
  ASSERT_TRUE(b.Navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(b.WaitUntil(std::string(kRowNames) + "==='a.txt'")) << b.Text(kRowNames);

  b.AnswerDialogs(false);
  ASSERT_TRUE(b.Evaluate("document.getElementById('stop').click(), true"));
  ASSERT_EQ(b.dialogs().size(), 1u);
  EXPECT_EQ(b.dialogs()[0], "停止这台 NAS 服务？停止后成员就访问不到了。");
  EXPECT_FALSE(nastest::WaitUntilStopped(1000));
  EXPECT_EQ(b.Text(kRowNames), "a.txt");

  b.AnswerDialogs(true);
  ASSERT_TRUE(b.Evaluate("document.getElementById('stop').click(), true"));
  EXPECT_EQ(b.dialogs().size(), 2u);
  EXPECT_TRUE(b.WaitUntil("document.getElementById('list').textContent==="
                          "'NAS 已停止。需要再开，点主界面的「NAS 服务」就行。'"))
      << b.Text("document.getElementById('list').textContent");
  EXPECT_EQ(b.Text(kCrumb), "");
  EXPECT_TRUE(nastest::WaitUntilStopped(5000));
}

// A page of another site, opened in the machine's own browser, sends "/ctl/stop" every way a page can without
// the server's consent (image, no-cors fetch, a form into a frame): each is refused and the server keeps running.
TEST_F(NasBrowserTest, APageOfAnotherSiteCannotStopTheSite) {
  const std::string root = tree_ / "cross";
  nastest::WriteFile(root + "/a.txt", "a");
  uint16_t port = nastest::StartTestNas(root, "Cross");
  ASSERT_NE(port, 0);
  const std::string stop = "http://127.0.0.1:" + std::to_string(port) + "/ctl/stop";
  nastest::PageServer other("127.0.0.2",
                            "<!DOCTYPE html><html><body><img src=\"" + stop + "?img\">"
                            "<iframe name=\"f\"></iframe>"
                            "<form id=\"x\" method=\"GET\" target=\"f\" action=\"" + stop + "\"></form>"
                            "<script>document.getElementById('x').submit();"
                            "fetch('" + stop + "?fetch',{mode:'no-cors'}).then(function(){document.title='sent';},"
                            "function(){document.title='sent';});</script></body></html>");
  ASSERT_NE(other.port(), 0);
  nastest::CdpBrowser b;
  StartDriven(b);
  ASSERT_TRUE(b.Navigate("http://127.0.0.2:" + std::to_string(other.port()) + "/"));
  ASSERT_TRUE(b.WaitUntil("document.title==='sent'"));
  // Every attempt reached the server and was answered with a refusal.
  auto answered = [&b] {
    int n = 0;
    for (const auto& r : b.responses()) n += r.url.find("/ctl/stop") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(nastest::WaitFor([&] { b.WaitUntil("true", 100); return answered() >= 3; }, 10000)) << answered();
  for (const auto& r : b.responses()) {
    if (r.url.find("/ctl/stop") != std::string::npos) {
      EXPECT_EQ(r.status, 403) << r.url;
    }
  }
  EXPECT_FALSE(nastest::WaitUntilStopped(1500));
  EXPECT_TRUE(qm::IsNasRunning());
}

// A name that a page's DNS points at this machine (rebinding) gets the refusal, never the page or the listing.
TEST_F(NasBrowserTest, ANameReboundToLoopbackReadsNothing) {
  const std::string root = tree_ / "rebind";
  nastest::WriteFile(root + "/private.txt", "PRIVATE");
  uint16_t port = nastest::StartTestNas(root, "Rebind");
  ASSERT_NE(port, 0);
  nastest::CdpBrowser b;
  StartDriven(b, {"--host-resolver-rules=MAP rebind.test 127.0.0.1"});
  const std::string base = "http://rebind.test:" + std::to_string(port);
  ASSERT_TRUE(b.Navigate(base + "/"));
  EXPECT_EQ(b.Text("document.body.textContent"), "请用 IP 地址或本机名访问这台 NAS");
  qm::JsonValue listing;
  ASSERT_TRUE(b.Evaluate("fetch('/net?path=').then(function(r){return r.status+' '+r.headers.get('content-type');})",
                         &listing));
  EXPECT_EQ(listing.text, "403 text/plain; charset=utf-8");
  EXPECT_EQ(b.Text("fetch('/raw?path=private.txt').then(function(r){return r.text();})"),
            "请用 IP 地址或本机名访问这台 NAS");
  EXPECT_TRUE(qm::IsNasRunning());
}

}  // namespace
