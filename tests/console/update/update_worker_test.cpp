// The update worker on a thread of its own against the test controller over HTTPS: every result and message from
// its own scripted case in one table, the files each case leaves in the updates folder, the hostile version texts,
// and the result reaching a window through the window-handle table.
#include "console/update/update_worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_constants.h"
#include "ui/window_handles.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/controller/test_controller.h"

namespace fs = std::filesystem;
using qmtest::TestPackageCase;

namespace {

// Runs UpdateWorker against a local HTTPS controller and checks both the result it posts and the
// files it leaves. The fixture steers the worker through environment variables, and Run turns one
// request into one result by way of a promise. Two tests build their own requests instead, to post
// through the window-handle table or to raise the cancel flag in mid-download. A request is handed
// over as a raw pointer and not touched by the test again. ReadFile gives an empty string for a
// file it cannot open.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under the folder, as paths relative to it.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The directory iterator would throw on a missing root, so a folder that was never made counts
  // as empty.
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders themselves are not listed, so a test that wants no folder at all has to ask
    // fs::exists.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory order is unspecified; sorting lets the result be compared with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateWorkerTest : public ::testing::Test {
 protected:
  // The controller starts first because its URL and CA file go into the variables. The local
  // folder is only named, not made, so a test can tell whether the worker created it.
  void SetUp() override {
    qmtest::TestController::Options o;
    o.https = true;
    std::string error;
    ASSERT_TRUE(controller.Start(o, &error)) << error;
    local = dir.path / "local";
    setenv("QUELMORA_LOCALAPPDATA", local.c_str(), 1);
    setenv(backend::kControllerUrlVariable, controller.Url().c_str(), 1);
    setenv(backend::kControllerCaFileVariable, controller.CaFile().c_str(), 1);
  }
  // The variables belong to the whole process and would otherwise carry over into the next test.
  void TearDown() override {
    unsetenv("QUELMORA_LOCALAPPDATA");
    unsetenv(backend::kControllerUrlVariable);
    unsetenv(backend::kControllerCaFileVariable);
  }

  // Runs the worker on a thread of its own, as the main window starts it, and waits for its one result.
  std::unique_ptr<UpdateResult> Run(bool userRequested, bool download) {
    // The callback holds this promise by reference, which is sound because the worker is joined
    // before the function returns. A worker that ended without posting would leave get() below
    // waiting for good.
    std::promise<std::unique_ptr<UpdateResult>> posted;
    auto* req = new UpdateRequest;
    // A marker, not a real handle: the callback ignores it, and the check below shows that the
    // worker copies it into the result.
    req->window = 77;
    req->userRequested = userRequested;
    req->download = download;
    req->post = [&posted](std::unique_ptr<UpdateResult> r) { posted.set_value(std::move(r)); };
    std::thread worker([req] { EXPECT_EQ(UpdateWorker(req), 0); });
    worker.join();
    auto result = posted.get_future().get();
    EXPECT_EQ(result->window, 77u);
    EXPECT_EQ(result->userRequested, userRequested);
    return result;
  }

  fs::path Updates() const { return local / "Quelmora" / "updates"; }

  qmtest::TestController controller;
  qmtest::TempDir dir{"update-worker"};
  fs::path local;
};

TEST_F(UpdateWorkerTest, EveryResultFromItsCase) {
  // Different lengths and letters, so that swapped packages would show up in the content checks.
  const std::string desktop(70000, 'd');
  const std::string service(50000, 's');
  struct Case {
    const char* what;
    bool available;
    bool download;
    int desktopCase;  // a TestPackageCase, -1 = not listed, -2 = listed without a url, -3 = without a hash
    int serviceCase;
    // Tells whether the check itself succeeded. A failed download keeps it true and is seen in
    // downloaded and error.
    bool ok;
    bool downloaded;
    std::string error;
    std::vector<std::string> files;  // left under updates/<version>/
  };
  const int kGood = static_cast<int>(TestPackageCase::Good);
  // The console package comes first and its failure ends the run. When the service fails after a
  // good console, desktop.exe stays on disk and keeps its path and hash in the result, though
  // downloaded is false.
  const std::vector<Case> cases = {
      {"no update", false, true, kGood, kGood, true, false, "", {}},
      {"update, no download", true, false, kGood, kGood, true, false, "", {}},
      {"both packages", true, true, kGood, kGood, true, true, "", {"desktop.exe", "service.exe"}},
      {"upper-case hashes", true, true, static_cast<int>(TestPackageCase::UpperCaseHash),
       static_cast<int>(TestPackageCase::UpperCaseHash), true, true, "", {"desktop.exe", "service.exe"}},
      {"only the service", true, true, -1, kGood, true, true, "", {"service.exe"}},
      {"no urls", true, true, -2, -2, true, false, "", {}},
      {"console wrong hash, service not tried", true, true, static_cast<int>(TestPackageCase::WrongHash), kGood,
       true, false, "desktop 下载失败：安装包校验失败（SHA-256 不匹配）", {}},
      {"console wrong size", true, true, static_cast<int>(TestPackageCase::WrongSize), kGood, true, false,
       "desktop 下载失败：安装包大小不符（期望 70001，实际 70000）", {}},
      {"console 404", true, true, static_cast<int>(TestPackageCase::NotFound), kGood, true, false,
       "desktop 下载失败：服务器返回 HTTP 404", {}},
      {"console http url", true, true, static_cast<int>(TestPackageCase::HttpUrl), kGood, true, false,
       "desktop 下载失败：下载地址必须是 https", {}},
      {"console redirect to http", true, true, static_cast<int>(TestPackageCase::RedirectToHttp), kGood, true,
       false, "desktop 下载失败：服务器返回 HTTP 302", {}},
      {"console without a hash", true, true, -3, kGood, true, false,
       "desktop 下载失败：版本清单没有给出有效的 SHA-256，已拒绝下载", {}},
      {"service cut off after a good console", true, true, kGood,
       static_cast<int>(TestPackageCase::TruncatedBody), true, false, "service 下载失败：下载中断", {"desktop.exe"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a version of its own, 1.2.0, 1.2.1 and so on, and with it its own folder, so
    // files left by one case cannot satisfy the next.
    const std::string version = "1.2." + std::to_string(n++);
    controller.ClearFaults();
    qmtest::TestUpdateManifest manifest;
    manifest.latest = version;
    manifest.available = c.available;
    controller.SetUpdateManifest(manifest);
    std::string desktopSha, serviceSha;
    // Codes -2 and -3 serve a good package and blank one field of its listing, so that field is
    // the only defect. The hash is noted after the blanking, as the manifest will give it.
    auto add = [&](const char* name, const std::string& content, int packageCase, std::string& sha) {
      if (packageCase == -1) return;
      auto listed = controller.AddUpdatePackage(
          name, version, content, packageCase < 0 ? TestPackageCase::Good : static_cast<TestPackageCase>(packageCase));
      if (packageCase == -2) listed.url.clear();
      if (packageCase == -3) listed.sha256.clear();
      manifest.components.push_back(listed);
      sha = listed.sha256;
    };
    add("desktop", desktop, c.desktopCase, desktopSha);
    add("service", service, c.serviceCase, serviceSha);
    // Set again because add has appended the components since the first call.
    controller.SetUpdateManifest(manifest);
    // Drops the requests recorded so far, so the counts below cover this one run.
    controller.ClearRequests();

    std::unique_ptr<UpdateResult> r = Run(false, c.download);
    EXPECT_EQ(r->ok, c.ok) << c.what;
    EXPECT_EQ(r->available, c.available) << c.what;
    EXPECT_EQ(r->downloaded, c.downloaded) << c.what;
    EXPECT_EQ(r->error, c.error) << c.what;
    EXPECT_EQ(r->latest, version) << c.what;
    const fs::path folder = Updates() / version;
    EXPECT_EQ(Tree(folder), c.files) << c.what;
    // The files column also decides the expected paths and hashes: a package that is not on disk
    // must have both empty in the result.
    bool desktopThere = std::count(c.files.begin(), c.files.end(), "desktop.exe") > 0;
    bool serviceThere = std::count(c.files.begin(), c.files.end(), "service.exe") > 0;
    EXPECT_EQ(r->desktopPath, desktopThere ? (folder / "desktop.exe").string() : "") << c.what;
    EXPECT_EQ(r->servicePath, serviceThere ? (folder / "service.exe").string() : "") << c.what;
    EXPECT_EQ(r->desktopSha256, desktopThere ? desktopSha : "") << c.what;
    EXPECT_EQ(r->serviceSha256, serviceThere ? serviceSha : "") << c.what;
    if (desktopThere) {
      EXPECT_EQ(ReadFile(folder / "desktop.exe"), desktop) << c.what;
    }
    if (serviceThere) {
      EXPECT_EQ(ReadFile(folder / "service.exe"), service) << c.what;
    }
    // Tree cannot tell a missing folder from an empty one, so this checks that none was made.
    if (!c.available || !c.download) {
      EXPECT_FALSE(fs::exists(folder)) << c.what;
    }
    if (c.desktopCase == static_cast<int>(TestPackageCase::WrongHash)) {
      EXPECT_EQ(controller.RequestCount("/packages/" + version + "/service"), 0u) << c.what;
    }
    // The request names this console's platform and version.
    auto checks = controller.RequestsFor(qmtest::kUpdateCheckPath);
    // Exactly one check per run; the assert also guards the index in the next line.
    ASSERT_EQ(checks.size(), 1u) << c.what;
    EXPECT_EQ(checks[0].query, "platform=linux&channel=stable&current=1.1.86") << c.what;
  }
}

TEST_F(UpdateWorkerTest, FailedChecks) {
  struct Case {
    const char* what;
    // Empty means the test controller; any other text replaces its URL. A base of slashes alone
    // counts as no controller, and the plain http one is turned down for its scheme.
    std::string base;
    int faultKind;  // -1 = none
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok false", "", qmtest::TestFault::RawBody, 200, R"({"ok":false})", "版本清单解析失败"},
      {"empty body, no text of its own", "", qmtest::TestFault::RawBody, 200, "", "检查更新失败"},
      {"refused", "", qmtest::TestFault::Status, 404, qmtest::MessageBody("no"), "服务器返回 HTTP 404"},
      {"no controller", "///", -1, 0, "", "未配置控制器地址"},
      {"plain http", "http://127.0.0.1:9", -1, 0, "", "下载地址必须是 https"},
  };
  controller.SetUpdateManifest(qmtest::TestUpdateManifest());
  for (const Case& c : cases) {
    controller.ClearFaults();
    if (c.faultKind >= 0) {
      controller.AddFault({static_cast<qmtest::TestFault::Kind>(c.faultKind), qmtest::kUpdateCheckPath, 1, c.status,
                           c.body, -1});
    }
    // Set anew for each case so the base of the previous one does not linger. setenv copies the
    // text, so the temporary string from Url() may end with the statement.
    setenv(backend::kControllerUrlVariable, c.base.empty() ? controller.Url().c_str() : c.base.c_str(), 1);
    std::unique_ptr<UpdateResult> r = Run(true, true);
    EXPECT_FALSE(r->ok) << c.what;
    EXPECT_FALSE(r->available) << c.what;
    EXPECT_FALSE(r->downloaded) << c.what;
    EXPECT_EQ(r->error, c.error) << c.what;
    // A failed check must leave no trace on disk, not even the top folder.
    EXPECT_FALSE(fs::exists(local)) << c.what;
  }
}

// A version text that could leave the updates folder names no folder: nothing is made or downloaded anywhere.
TEST_F(UpdateWorkerTest, HostileVersionTextsAreRefused) {
  // Covers parent steps, absolute and empty texts, a space and non-ASCII letters. The 65 digits
  // are all harmless characters, so only the length can be the reason to refuse them.
  for (std::string version : {std::string("../../escaped"), std::string(".."), std::string("."),
                              std::string("1.0/../../x"), std::string("/tmp/abs"), std::string(""),
                              std::string("1.0 beta"), std::string(65, '1'), std::string("版本")}) {
    qmtest::TestUpdateManifest manifest;
    manifest.latest = version;
    manifest.available = true;
    controller.SetUpdateManifest(manifest);
    controller.AddUpdatePackage("desktop", "x", "payload", TestPackageCase::Good);
    std::unique_ptr<UpdateResult> r = Run(false, true);
    // The check succeeded; only the download is refused, so ok stays true beside the error.
    EXPECT_TRUE(r->ok) << version;
    EXPECT_EQ(r->error, "版本清单中的版本号无效，已拒绝下载") << version;
    EXPECT_FALSE(r->downloaded) << version;
    EXPECT_TRUE(r->desktopPath.empty()) << version;
    EXPECT_EQ(controller.RequestCount("/packages/x/desktop"), 0u) << version;
    EXPECT_TRUE(UpdatesDir(version).isEmpty()) << version;
  }
  // Looks at the whole temporary folder, not just the updates one: "../../escaped" taken from
  // local/Quelmora/updates would land in local/escaped.
  EXPECT_TRUE(Tree(dir.path).empty());
  EXPECT_EQ(UpdatesDir("1.1.90"), QString::fromStdString((Updates() / "1.1.90").string() + "/"));
}

TEST_F(UpdateWorkerTest, UpdatesFolderThatCannotBeMade) {
  { std::ofstream(dir.path / "local-file") << "x"; }
  // A regular file stands where the folder should be, so making folders below it fails even for
  // root, whom permissions would not stop.
  setenv("QUELMORA_LOCALAPPDATA", (dir.path / "local-file").c_str(), 1);
  qmtest::TestUpdateManifest manifest;
  manifest.latest = "2.0.0";
  manifest.available = true;
  controller.SetUpdateManifest(manifest);
  controller.AddUpdatePackage("desktop", "2.0.0", "payload", TestPackageCase::Good);
  std::unique_ptr<UpdateResult> r = Run(false, true);
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->downloaded);
  EXPECT_EQ(r->error, "无法创建升级目录（检查 $XDG_DATA_HOME 权限）");
}

// The main window's way: the result goes through the window-handle table and arrives on the window's thread as
// WM_APP_UPDATE_RESULT; a post to a window that is gone frees the result.
class ResultWindow : public QObject {
 public:
  std::unique_ptr<UpdateResult> result;
  int message = 0;

 protected:
  // Runs on the thread of the event loop. The cast relies on this window being sent no custom
  // events but AppEvent. The payload is taken out before quit, so the test finds it once exec
  // returns.
  void customEvent(QEvent* e) override {
    auto* app = static_cast<AppEvent*>(e);
    message = app->Message();
    result = app->TakePayload<UpdateResult>();
    QCoreApplication::quit();
  }
};

TEST_F(UpdateWorkerTest, ResultReachesTheWindowThroughItsHandle) {
  int argc = 0;
  // The application keeps a reference to argc, which therefore has to outlive it.
  QCoreApplication app(argc, nullptr);
  qmtest::TestUpdateManifest manifest;
  manifest.latest = "1.1.86";
  controller.SetUpdateManifest(manifest);
  ResultWindow window;
  ScopedWindowHandle handle(&window);
  auto* req = new UpdateRequest;
  req->window = handle.Get();
  req->userRequested = true;
  req->post = [](std::unique_ptr<UpdateResult> r) {
    // The handle is copied out first: within one call the move into the parameter could happen
    // before r->window is read.
    WindowHandle to = r->window;
    PostAppMessage(to, WM_APP_UPDATE_RESULT, 0, std::move(r));
  };
  // The worker may post before exec starts; the event then waits in the queue. Joining comes after
  // exec, which returns once the window has received the result.
  std::thread worker([req] { UpdateWorker(req); });
  QCoreApplication::exec();
  worker.join();
  ASSERT_NE(window.result, nullptr);
  EXPECT_EQ(window.message, WM_APP_UPDATE_RESULT);
  EXPECT_EQ(WM_APP_UPDATE_RESULT, QEvent::User + 3);
  EXPECT_TRUE(window.result->ok);
  EXPECT_FALSE(window.result->available);
  EXPECT_TRUE(window.result->userRequested);
  EXPECT_EQ(window.result->latest, "1.1.86");
  // After the window has gone the post fails and the result is freed with it.
  handle.Release();
  auto* late = new UpdateRequest;
  late->window = 12345;
  bool delivered = true;
  late->post = [&delivered](std::unique_ptr<UpdateResult> r) {
    WindowHandle to = r->window;
    delivered = PostAppMessage(to, WM_APP_UPDATE_RESULT, 0, std::move(r));
  };
  // Called directly on this thread, so the callback has run and delivered is set by the time it
  // returns.
  UpdateWorker(late);
  EXPECT_FALSE(delivered);
}

}  // namespace

namespace {

// The console going while a package downloads: the cancel ends the download within about a second and its part
// file goes with it (a worker only let go at the teardown's bound would die with the process and leave it).
TEST_F(UpdateWorkerTest, ACancelledDownloadLeavesNoPartFile) {
  const std::string version = "1.3.0";
  qmtest::TestUpdateManifest manifest;
  manifest.latest = version;
  manifest.available = true;
  manifest.components.push_back(
      controller.AddUpdatePackage("desktop", version, std::string(1 << 20, 'd'), TestPackageCase::StalledBody));
  controller.SetUpdateManifest(manifest);
  std::promise<std::unique_ptr<UpdateResult>> posted;
  auto* req = new UpdateRequest;
  req->download = true;
  req->cancel = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared, and this copy is taken before the thread starts because the request
  // belongs to the worker from then on.
  auto cancel = req->cancel;
  req->post = [&posted](std::unique_ptr<UpdateResult> r) { posted.set_value(std::move(r)); };
  std::thread worker([req] { UpdateWorker(req); });
  const fs::path folder = Updates() / version;
  auto partThere = [&] {
    for (const std::string& f : Tree(folder))
      if (f.rfind("desktop.exe.part-", 0) == 0) return true;
    return false;
  };
  // Waits up to 200 times 50 ms, about ten seconds, for the part file, so the cancel hits a
  // download that is really under way.
  for (int i = 0; i < 200 && !partThere(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Not an assert: returning here with the thread still unjoined would terminate the process.
  EXPECT_TRUE(partThere()) << "the download did not start";
  const auto started = std::chrono::steady_clock::now();
  cancel->store(true);
  worker.join();
  // The time runs from just before the flag is raised until the worker has ended, so it includes
  // the clean-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  const std::unique_ptr<UpdateResult> r = posted.get_future().get();
  EXPECT_FALSE(r->downloaded);
  EXPECT_EQ(r->error.rfind("desktop 下载失败：", 0), 0u) << r->error;
  // Neither a part file nor a finished package may remain; the folder itself may.
  EXPECT_TRUE(Tree(folder).empty()) << Tree(folder).size();
}

}  // namespace
