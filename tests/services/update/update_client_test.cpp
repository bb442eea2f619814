// The updater against the test controller over real HTTPS: URL splitting and query encoding, the manifest
// request and its reply fields, every download outcome from its own scripted package, the hostile version texts,
// and that no file is left after a failed download.
#include "services/update/update_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/common/temp_dir.h"
#include "tests/support/controller/test_controller.h"

namespace fs = std::filesystem;
using qmtest::TestPackageCase;

namespace {

// Lists one level only and in no defined order, so callers compare it with an empty list or a
// single name. Directories are listed too, and a missing folder throws instead of giving an empty
// list.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Binary mode keeps the bytes unchanged. A file that is missing or cannot be opened reads as an
// empty string, the same as an empty file, so a match proves the file exists only when the
// expected content is not empty.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A package body that is not all one byte, so a cut or shifted copy cannot pass for it.
std::string PackageBytes(size_t n) {
  std::string out(n, '\0');
  // The seed is fixed, so every call with the same length gives the same bytes and a failing run
  // can be repeated.
  uint32_t x = 12345;
  for (char& c : out) {
    // Unsigned 32-bit arithmetic wraps by definition, which this generator relies on. From 12345
    // the first step gives 3554416254.
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
    // steps. 3554416254 >> 16 is 54236, whose low byte is 0xDC, the first byte of each package.
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Each TEST_F gets a fresh object, so the controller, its recorded requests and faults, the
// options and the folder are not carried from one test to the next.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::TestController::Options o;
    o.https = true;
    std::string error;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // controller that did not start.
    ASSERT_TRUE(controller.Start(o, &error)) << error;
    // The client accepts the controller's certificate only through this file;
    // CertificatesAreVerified shows that default options refuse the same server.
    options.caFile = controller.CaFile();
    // Bounds how long a silent server can hold up a call, which keeps the stalled-body case to
    // about a second.
    options.receiveTimeoutMs = 1000;
  }
  qmtest::TestController controller;
  qm::UpdateHttpOptions options;
  qmtest::TempDir dir{"update-test"};
};

TEST(SplitUrlTest, Table) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    int port;
    const char* path;
    bool valid;
  };
  // Only an unknown scheme or an empty host makes the result invalid. A missing path becomes "/",
  // the query stays in the path, and the port defaults to 443 or 80 by scheme. Port text that is
  // not a number gives 0 with valid still true. The scheme is matched in lower case only, and a
  // URL refused at that point keeps the defaults: secure, port 443, empty host and path.
  const Case cases[] = {
      {"https://example.org", true, "example.org", 443, "/", true},
      {"https://example.org:8443/x", true, "example.org", 8443, "/x", true},
      {"http://example.org/a/b?c=d", false, "example.org", 80, "/a/b?c=d", true},
      {"https://example.org:abc/x", true, "example.org", 0, "/x", true},
      {"https://:8443/x", true, "", 8443, "/x", false},
      {"HTTPS://example.org/", true, "", 443, "", false},
      {"ftp://example.org/", true, "", 443, "", false},
      {"", true, "", 443, "", false},
  };
  for (const Case& c : cases) {
    qm::UrlParts p = qm::SplitUrl(c.url);
    EXPECT_EQ(p.secure, c.secure) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.valid, c.valid) << c.url;
  }
}

TEST(UrlEncodeQueryTest, Table) {
  EXPECT_EQ(qm::UrlEncodeQuery("AZaz09-._~"), "AZaz09-._~");
  // A space must become %20, not the plus sign used by form encoding.
  EXPECT_EQ(qm::UrlEncodeQuery("linux x86"), "linux%20x86");
  EXPECT_EQ(qm::UrlEncodeQuery("a&b=c/d?e%"), "a%26b%3Dc%2Fd%3Fe%25");
  // Encoding works byte by byte: this one character is three bytes in UTF-8 and so gives three
  // escapes.
  EXPECT_EQ(qm::UrlEncodeQuery("版"), "%E7%89%88");
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once. 0xFF is negative where char is signed, so this also catches an encoder that forgets to
  // convert to unsigned before printing hex.
  EXPECT_EQ(qm::UrlEncodeQuery(std::string("\0\xff", 2)), "%00%FF");
}

TEST(UpdateTextsTest, Sha256AndVersionTexts) {
  std::string hex(64, 'a');
  EXPECT_TRUE(qm::IsSha256Hex(hex));
  // Upper-case digits count as hex too, which lets a manifest list its hash in either case.
  EXPECT_TRUE(qm::IsSha256Hex("17A88AF83717F68B8BD97873FFCF022C8AED703416FE9B08E0FA9E3287692BF0"));
  // The first three fail on length: 0, 63 and 65. The others are exactly 64 long and fail on one
  // character, "g" being the first letter past the hex range and the last entry ending in a real
  // zero byte.
  for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(63, 'a') + " ", " " + std::string(63, 'a'), std::string(63, 'a') + '\0'}) {
    EXPECT_FALSE(qm::IsSha256Hex(bad)) << bad;
  }
  // Dots are fine as long as they are not the whole name, and 64 characters is the longest text
  // accepted.
  for (std::string good : {std::string("1.1.87"), std::string("2.0.0-beta_3"), std::string("A"),
                           std::string(64, '9'), std::string("..1"), std::string("1..")}) {
    EXPECT_TRUE(qm::IsSafeVersionText(good)) << good;
  }
  // A version can serve as a folder name, as in DownloadOutcomes, so separators, "." and ".." must
  // not pass. The explicit length 5 keeps the zero byte and the x behind it; without it the text
  // would be just "1.2", which is acceptable. The 65 ones sit one past the length limit.
  for (std::string hostile : {std::string(), std::string("."), std::string(".."), std::string("../1.2"),
                              std::string("1.2/../../x"), std::string("/etc"), std::string("a\\b"),
                              std::string("1.2 3"), std::string("1.2\n"), std::string("1.2\0x", 5),
                              std::string("版本"), std::string("~root"), std::string(65, '1')}) {
    EXPECT_FALSE(qm::IsSafeVersionText(hostile)) << hostile;
  }
}

TEST_F(UpdateTest, ManifestRequestAndReply) {
  qmtest::TestUpdateManifest m;
  m.latest = "1.1.90";
  m.available = true;
  m.mandatory = true;
  m.channel = "beta";
  m.components.push_back({"desktop", "1.1.90", "https://h/d", "ABCD", 1234, "n1", true});
  m.components.push_back({"service", "1.1.89", "https://h/s", "", 0, "", false});
  controller.SetUpdateManifest(m);

  // Trailing slashes on the base are dropped, however many, so all three rounds must produce the
  // same request target.
  for (std::string base : {controller.Url(), controller.Url() + "/", controller.Url() + "///"}) {
    // Without this the count below would include the requests of earlier rounds.
    controller.ClearRequests();
    qm::UpdateManifest out;
    ASSERT_TRUE(qm::CheckForUpdate(base, "linux x~.", "1.1.86", out, options)) << base << out.error;
    auto requests = controller.RequestsFor(qmtest::kUpdateCheckPath);
    // Fatal on purpose, since requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The request asks for the stable channel while the reply names beta, so the channel check
    // further down proves the value was taken from the reply.
    EXPECT_EQ(requests[0].target, "/api/v1/update/check?platform=linux%20x~.&channel=stable&current=1.1.86");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Quelmora/1.1");
    EXPECT_TRUE(out.ok);
    // The caller gets the platform in plain form, although the request carried it with %20.
    EXPECT_EQ(out.platform, "linux x~.");
    EXPECT_EQ(out.channel, "beta");
    EXPECT_EQ(out.latest, "1.1.90");
    EXPECT_TRUE(out.available);
    EXPECT_TRUE(out.mandatory);
    EXPECT_TRUE(out.error.empty());
    ASSERT_EQ(out.components.size(), 2u);
    const qm::UpdateComponent* d = out.FindComponent("desktop");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->version, "1.1.90");
    EXPECT_EQ(d->url, "https://h/d");
    EXPECT_EQ(d->sha256, "ABCD");
    EXPECT_EQ(d->size, 1234);
    EXPECT_EQ(d->notes, "n1");
    EXPECT_TRUE(d->mandatory);
    EXPECT_EQ(out.FindComponent("service")->version, "1.1.89");
    // Component names are matched with case, and an unknown name gives a null pointer that callers
    // must test for.
    EXPECT_EQ(out.FindComponent("Desktop"), nullptr);
  }
}

// Every manifest reply shape and transport failure from its own case.
TEST_F(UpdateTest, ManifestOutcomes) {
  struct Case {
    const char* what;
    std::string base;      // empty = the controller's https URL
    int faultKind;         // -1 = none
    int status;
    std::string body;
    bool result;
    std::string error;
    std::string channel;   // expected on success
    size_t components;
  };
  std::string https = controller.Url();
  std::string plain = "http://" + https.substr(8);
  // The error texts show which stage stopped the check. "///" is trimmed to nothing and counts as
  // no address, while " " is not trimmed and fails as a bad URL. A reply counts only if "ok" is
  // the JSON value true, so the number 1 is refused. Fields of the wrong type fall back to
  // defaults instead of failing the manifest: "channel":5 gives stable, "components":{} gives
  // none, and in the last case both odd entries are still kept.
  const std::vector<Case> cases = {
      {"only slashes", "///", -1, 0, "", false, "未配置控制器地址", "", 0},
      {"empty base", " ", -1, 0, "", false, "下载地址无效", "", 0},
      {"http base", plain, -1, 0, "", false, "下载地址必须是 https", "", 0},
      {"capital scheme", "HTTPS://" + https.substr(8), -1, 0, "", false, "下载地址无效", "", 0},
      {"ok false", "", qmtest::TestFault::RawBody, 200, R"({"ok":false,"latest":"9"})", false, "版本清单解析失败", "", 0},
      {"ok number", "", qmtest::TestFault::RawBody, 200, R"({"ok":1})", false, "版本清单解析失败", "", 0},
      {"not json", "", qmtest::TestFault::RawBody, 200, "<html>", false, "版本清单解析失败", "", 0},
      {"empty body", "", qmtest::TestFault::RawBody, 200, "", false, "", "", 0},
      {"404", "", qmtest::TestFault::Status, 404, qmtest::MessageBody("no"), false, "服务器返回 HTTP 404", "", 0},
      {"503 empty", "", qmtest::TestFault::RawBody, 503, "", false, "服务器返回 HTTP 503", "", 0},
      {"closed", "", qmtest::TestFault::Close, 0, "", false, "请求失败", "", 0},
      {"truncated", "", qmtest::TestFault::Truncated, 200, "", false, "版本清单解析失败", "", 0},
      {"only ok", "", qmtest::TestFault::RawBody, 200, R"({"ok":true})", true, "", "stable", 0},
      {"channel not text", "", qmtest::TestFault::RawBody, 200, R"({"ok":true,"channel":5,"components":{}})", true,
       "", "stable", 0},
      {"odd fields", "", qmtest::TestFault::RawBody, 200,
       R"({"ok":true,"available":1,"components":[{"name":7,"size":"9"},{}]})", true, "", "stable", 2},
  };
  // This valid manifest has one component, a number no case expects, so a fault that failed to
  // fire would show up as a mismatch.
  qmtest::TestUpdateManifest m;
  m.latest = "1.2.0";
  m.components.push_back({"desktop", "1.2.0", "https://h/d", "", 1, "", false});
  controller.SetUpdateManifest(m);
  for (const Case& c : cases) {
    // Removes whatever the previous case scripted, so each case meets only its own fault.
    controller.ClearFaults();
    if (c.faultKind >= 0) {
      controller.AddFault({static_cast<qmtest::TestFault::Kind>(c.faultKind), qmtest::kUpdateCheckPath, 1, c.status,
                           c.body, -1});
    }
    qm::UpdateManifest out;
    // An empty base in the table selects the controller's address, so a row cannot pass a truly
    // empty base.
    bool ok = qm::CheckForUpdate(c.base.empty() ? https : c.base, "linux", "1.1.86", out, options);
    EXPECT_EQ(ok, c.result) << c.what;
    EXPECT_EQ(out.ok, c.result) << c.what;
    EXPECT_EQ(out.error, c.error) << c.what;
    if (c.result) {
      EXPECT_EQ(out.channel, c.channel) << c.what;
      EXPECT_EQ(out.components.size(), c.components) << c.what;
      // Holds for the "available":1 case as well: a number is not taken as true.
      EXPECT_FALSE(out.available) << c.what;
    } else {
      // A failed check leaves no components behind and the channel at its default, so a caller
      // never sees a half-filled manifest in these cases.
      EXPECT_TRUE(out.components.empty()) << c.what;
      EXPECT_EQ(out.channel, "stable") << c.what;
    }
  }
}

TEST_F(UpdateTest, CertificatesAreVerified) {
  // With a manifest in place the request would succeed if the certificate were accepted, so the
  // failure below comes from the trust check.
  controller.SetUpdateManifest(qmtest::TestUpdateManifest());
  qm::UpdateManifest out;
  qm::UpdateHttpOptions systemStore;  // the test CA is not in the system's store
  EXPECT_FALSE(qm::CheckForUpdate(controller.Url(), "linux", "1.1.86", out, systemStore));
  EXPECT_EQ(out.error, "请求失败");
  // A host that cannot be reached at all fails the same way.
  std::string unknown = "https://host.invalid:" + std::to_string(controller.Port());
  // The name ending in .invalid is reserved and never resolves. The options with the test CA are
  // used here, so trust is not what fails.
  EXPECT_FALSE(qm::CheckForUpdate(unknown, "linux", "1.1.86", out, options));
  EXPECT_EQ(out.error, "请求失败");
}

// Every download outcome from its own scripted package; after a failure the folder holds nothing at all.
TEST_F(UpdateTest, DownloadOutcomes) {
  const std::string content = PackageBytes(300000);
  struct Case {
    TestPackageCase packageCase;
    bool result;
    std::string error;
  };
  // WrongSize lists one byte more than is served, 300001 against 300000. A redirect to http is not
  // followed; its own 302 status becomes the error. The hash compare ignores case.
  const std::vector<Case> cases = {
      {TestPackageCase::Good, true, ""},
      {TestPackageCase::UpperCaseHash, true, ""},
      {TestPackageCase::WrongSize, false, "安装包大小不符（期望 300001，实际 300000）"},
      {TestPackageCase::WrongHash, false, "安装包校验失败（SHA-256 不匹配）"},
      {TestPackageCase::NotFound, false, "服务器返回 HTTP 404"},
      {TestPackageCase::TruncatedBody, false, "下载中断"},
      {TestPackageCase::StalledBody, false, "下载中断"},
      {TestPackageCase::HttpUrl, false, "下载地址必须是 https"},
      {TestPackageCase::RedirectToHttp, false, "服务器返回 HTTP 302"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new version for each case, 1.0.0, 1.0.1 and so on, gives it its own package and its own
    // folder, so leftovers of one case cannot affect the next.
    std::string version = "1.0." + std::to_string(n++);
    qmtest::TestUpdateComponent listed = controller.AddUpdatePackage("desktop", version, content, c.packageCase);
    fs::path folder = dir.path / version;
    // The folder has to exist beforehand because DownloadPackage does not create it; see
    // TargetFolderMissing.
    fs::create_directories(folder);
    fs::path target = folder / "desktop.exe";
    std::string error;
    bool ok = qm::DownloadPackage(listed.url, target.string(), listed.sha256, listed.size, error, options);
    EXPECT_EQ(ok, c.result) << static_cast<int>(c.packageCase) << " " << error;
    EXPECT_EQ(error, c.error) << static_cast<int>(c.packageCase);
    if (c.result) {
      // The exact list also proves that no temporary file stays beside the finished package.
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"desktop.exe"});
      EXPECT_EQ(ReadFile(target), content);
    } else {
      EXPECT_TRUE(FilesIn(folder).empty()) << static_cast<int>(c.packageCase);
    }
  }
}

TEST_F(UpdateTest, DownloadChecksThatCanBeSkippedAndRedirects) {
  const std::string content = PackageBytes(5000);
  qmtest::TestUpdateComponent listed = controller.AddUpdatePackage("service", "2.0", content, TestPackageCase::Good);
  std::string wrongHash = qmtest::Sha256Hex("other");
  struct Case {
    const char* what;
    std::string url;
    std::string sha256;
    int64_t size;
    bool result;
    std::string error;
  };
  // Must match the path under which the controller serves the package added above, since the
  // redirect and the port case are built from it.
  std::string path = "/packages/2.0/service";
  controller.AddFault({qmtest::TestFault::Redirect, "/hop", -1, 302, controller.Url() + path, -1});
  controller.AddFault({qmtest::TestFault::Redirect, "/loop", -1, 302, controller.Url() + "/loop", -1});
  // A size of zero or less, or an empty hash, switches off that check alone. A hash that is
  // present but malformed is not treated as absent: the 63-character prefix is compared and fails.
  // The last two URLs get past the splitting step and fail later, the newline when the request is
  // built and port 70000, above the limit of 65535, when connecting.
  const std::vector<Case> cases = {
      {"size 0 skips the size check", listed.url, listed.sha256, 0, true, ""},
      {"negative size skips the size check", listed.url, listed.sha256, -5, true, ""},
      {"empty hash skips the hash check", listed.url, "", listed.size, true, ""},
      {"both skipped", listed.url, "", 0, true, ""},
      {"hash still checked without a size", listed.url, wrongHash, 0, false, "安装包校验失败（SHA-256 不匹配）"},
      {"short hash never matches", listed.url, listed.sha256.substr(0, 63), 0, false,
       "安装包校验失败（SHA-256 不匹配）"},
      {"https redirect followed", controller.Url() + "/hop", listed.sha256, listed.size, true, ""},
      {"endless redirects stop", controller.Url() + "/loop", listed.sha256, listed.size, false,
       "服务器返回 HTTP 302"},
      {"capital scheme", "HTTPS://" + listed.url.substr(8), "", 0, false, "下载地址无效"},
      {"control byte in the path", listed.url + "\n", "", 0, false, "创建请求失败"},
      {"port out of range", "https://127.0.0.1:70000" + path, "", 0, false, "连接服务器失败"},
  };
  for (const Case& c : cases) {
    fs::path target = dir.path / "service.exe";
    std::error_code ec;
    // All cases share one target, so a file from an earlier success has to go first, or it could
    // pass for this case's result. The error_code form does not throw.
    fs::remove(target, ec);
    std::string error;
    bool ok = qm::DownloadPackage(c.url, target.string(), c.sha256, c.size, error, options);
    EXPECT_EQ(ok, c.result) << c.what << " " << error;
    EXPECT_EQ(error, c.error) << c.what;
    if (c.result) {
      EXPECT_EQ(ReadFile(target), content) << c.what;
    } else {
      EXPECT_TRUE(FilesIn(dir.path).empty()) << c.what;
    }
  }
  // The redirect loop was cut after ten follow-ups.
  EXPECT_EQ(controller.RequestCount("/loop"), 11u);
}

TEST_F(UpdateTest, FailedDownloadRemovesAnOlderFileAtTheTarget) {
  qmtest::TestUpdateComponent listed =
      controller.AddUpdatePackage("desktop", "3.0", PackageBytes(1000), TestPackageCase::WrongHash);
  fs::path target = dir.path / "desktop.exe";
  // The temporary stream is closed at the end of this statement, so the old file is on disk before
  // the download starts.
  std::ofstream(target) << "older package";
  std::string error;
  EXPECT_FALSE(qm::DownloadPackage(listed.url, target.string(), listed.sha256, listed.size, error, options));
  // The older file is gone although the new one was refused, so a caller must not aim a download
  // at a file it still needs.
  EXPECT_TRUE(FilesIn(dir.path).empty());
}

TEST_F(UpdateTest, TargetFolderMissing) {
  qmtest::TestUpdateComponent listed =
      controller.AddUpdatePackage("desktop", "4.0", PackageBytes(1000), TestPackageCase::Good);
  std::string error;
  fs::path target = dir.path / "missing" / "desktop.exe";
  EXPECT_FALSE(qm::DownloadPackage(listed.url, target.string(), listed.sha256, listed.size, error, options));
  EXPECT_EQ(error, "无法写入临时文件");
  // An empty package is still a file that must be made.
  controller.SetPackageFile("/empty", "");
  // No body bytes arrive here, so code that opened its file only on the first write would miss the
  // bad folder and report success.
  EXPECT_FALSE(qm::DownloadPackage(controller.Url() + "/empty", target.string(), "", 0, error, options));
  EXPECT_EQ(error, "无法写入临时文件");
  // Size 0 means unchecked, so it is the hash that verifies the empty file.
  EXPECT_TRUE(qm::DownloadPackage(controller.Url() + "/empty", (dir.path / "e").string(), qmtest::Sha256Hex(""), 0,
                                  error, options))
      << error;
  EXPECT_EQ(fs::file_size(dir.path / "e"), 0u);
}

// A write that the file system refuses part-way (a file size limit here) fails the download and leaves nothing.
TEST_F(UpdateTest, ShortWriteLeavesNoFile) {
  qmtest::TestUpdateComponent listed =
      controller.AddUpdatePackage("desktop", "5.0", PackageBytes(200000), TestPackageCase::Good);
  // By default this signal ends the process when the limit is crossed. Once ignored, the write
  // returns an error instead, which is the path under test. It has to be set before the limit.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Starting from a copy leaves the hard limit alone, so the soft limit can be raised again
  // without privileges.
  rlimit small = old;
  // Less than the 200000 bytes of the package, so writing begins normally and is refused part-way.
  small.rlim_cur = 50000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  bool ok = qm::DownloadPackage(listed.url, (dir.path / "desktop.exe").string(), listed.sha256, listed.size, error,
                                options);
  // The limit applies to the whole process, so it is restored before the checks, and the result is
  // kept in ok until then.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "写入安装包失败");
  EXPECT_TRUE(FilesIn(dir.path).empty());
}

// A package beyond 256 MiB hashes over its whole length (a sparse file of zeros, so nothing large is written).
TEST(FileSha256HexTest, WholeFileOfAnySize) {
  qmtest::TempDir dir("update-hash");
  std::string path = (dir.path / "big").string();
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 314572800 is 300 * 1024 * 1024, so 300 MiB. Growing the file this way makes it read as zeros
  // without storing them.
  ASSERT_EQ(ftruncate(fd, 314572800), 0);
  ::close(fd);
  std::string hex;
  ASSERT_TRUE(qm::FileSha256Hex(path, hex));
  EXPECT_EQ(hex, "17a88af83717f68b8bd97873ffcf022c8aed703416fe9b08e0fa9e3287692bf0");
  std::ofstream((dir.path / "abc").string()) << "abc";
  ASSERT_TRUE(qm::FileSha256Hex((dir.path / "abc").string(), hex));
  // The well-known SHA-256 test value for "abc"; output is lower case.
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(qm::FileSha256Hex((dir.path / "none").string(), hex));
  // hex still held the digest of "abc", so this shows that a failed call clears it and leaves no
  // stale hash to be compared.
  EXPECT_TRUE(hex.empty());
}

}  // namespace
