// The update worker's check, the folder of the version and the downloads of the two packages in order.
#include "console/update/update_worker.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "backend/controller_setting.h"
#include "platform/known_folders.h"
#include "services/update/update_client.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCheckFailed = "检查更新失败";
constexpr const char* kFolderFailed = "无法创建升级目录（检查 $XDG_DATA_HOME 权限）";
constexpr const char* kDownloadFailedInfix = " 下载失败：";
// A manifest whose version text could name a folder outside the updates folder is not followed.
constexpr const char* kBadVersion = "版本清单中的版本号无效，已拒绝下载";
// A package that no SHA-256 vouches for is never handed over for installation.
constexpr const char* kNoChecksum = "版本清单没有给出有效的 SHA-256，已拒绝下载";

// Below normal, as the system's worker of this kind runs: one step of niceness on this thread only.
void LowerThreadPriority() {
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  errno = 0;
  int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && current < 19) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current + 1);
}

}  // namespace

QString UpdatesDir(const std::string& version) {
  if (!qm::IsSafeVersionText(version)) return QString();
  fs::path dir = platform::LocalAppDataDir() / "Quelmora" / "updates" / version;
  return QString::fromStdString(dir.string() + "/");
}

int UpdateWorker(UpdateRequest* request) {
  std::unique_ptr<UpdateRequest> req(request);
  LowerThreadPriority();
  auto result = std::make_unique<UpdateResult>();
  result->window = req->window;
  result->userRequested = req->userRequested;

  qm::UpdateHttpOptions options;
  options.caFile = ControllerCaFile();
  options.cancel = req->cancel;
  qm::UpdateManifest manifest;
  do {
    if (!qm::CheckForUpdate(ControllerBaseUrl(), kConsolePlatform, kConsoleVersion, manifest, options)) {
      result->error = manifest.error.empty() ? kCheckFailed : manifest.error;
      break;
    }
    result->ok = true;
    result->latest = manifest.latest;
    result->available = manifest.available;
    if (!manifest.available || !req->download) break;

    QString folder = UpdatesDir(manifest.latest);
    if (folder.isEmpty()) {
      result->error = kBadVersion;
      break;
    }
    std::error_code ec;
    fs::create_directories(folder.toStdString(), ec);
    if (!fs::is_directory(folder.toStdString(), ec)) {
      result->error = kFolderFailed;
      break;
    }

    struct Target {
      const char* component;
      const char* file;
      std::string* path;
      std::string* sha256;
    };
    const Target targets[] = {
        {kDesktopComponent, "desktop.exe", &result->desktopPath, &result->desktopSha256},
        {kServiceComponent, "service.exe", &result->servicePath, &result->serviceSha256},
    };
    bool failed = false;
    for (const Target& t : targets) {
      const qm::UpdateComponent* c = manifest.FindComponent(t.component);
      if (!c || c->url.empty()) continue;
      std::string error;
      std::string target = folder.toStdString() + t.file;
      bool ok = false;
      if (!qm::IsSha256Hex(c->sha256)) {
        error = kNoChecksum;
      } else {
        ok = qm::DownloadPackage(c->url, target, c->sha256, c->size, error, options);
      }
      if (!ok) {
        result->error = std::string(t.component) + kDownloadFailedInfix + error;
        failed = true;
        break;  // the service package is not tried after a failed console package
      }
      *t.path = target;
      *t.sha256 = c->sha256;
    }
    result->downloaded = !failed && (!result->desktopPath.empty() || !result->servicePath.empty());
  } while (false);

  if (req->post) req->post(std::move(result));
  return 0;
}
