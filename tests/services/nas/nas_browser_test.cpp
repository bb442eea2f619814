// Headless Chromium against the NAS: the page loads, its script fetches the listing and renders the rows (names
// as text, never as markup), an empty folder shows its hint, and its media player fetches files by byte ranges.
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

  std::string chromium_;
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

}  // namespace
