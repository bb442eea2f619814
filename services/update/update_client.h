// The updater's own small https client: URL splitting, the manifest request against the controller and the
// package download with its size and SHA-256 checks. Every call blocks and keeps no state, so several may run at
// once on worker threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/update/update_constants.h"

namespace qm {

struct UrlParts {
  bool secure = true;
  std::string host;
  int32_t port = 443;
  std::string path;  // with its leading "/"
  bool valid = false;
};

struct UpdateComponent {
  std::string name;
  std::string version;
  std::string url;
  std::string sha256;  // hex, either case, as the manifest gave it
  int64_t size = 0;
  std::string notes;
  bool mandatory = false;
};

struct UpdateManifest {
  bool ok = false;
  std::string platform;
  std::string channel;
  std::string latest;
  bool available = false;
  bool mandatory = false;
  std::string error;  // user-facing message when something failed
  std::vector<UpdateComponent> components;

  // The first component of exactly that name, or null.
  const UpdateComponent* FindComponent(const std::string& name) const;
};

// How the transfers reach the server. Certificates are always verified: caFile names a PEM file of private
// certificate authorities used in place of the system's store (the console's `caFile` setting); empty = the
// system's store.
struct UpdateHttpOptions {
  std::string caFile;
  uint32_t receiveTimeoutMs = kUpdateReceiveTimeoutMs;
  // Set by the owner to end a transfer under way (at the latest about a second later); a download so ended leaves
  // no file, as any failed one.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Messages, exact.
inline constexpr const char* kErrUpdateBadUrl = "下载地址无效";
inline constexpr const char* kErrUpdateNotHttps = "下载地址必须是 https";
inline constexpr const char* kErrUpdateInit = "网络初始化失败";
inline constexpr const char* kErrUpdateConnect = "连接服务器失败";
inline constexpr const char* kErrUpdateOpenRequest = "创建请求失败";
inline constexpr const char* kErrUpdateRequest = "请求失败";
inline constexpr const char* kErrUpdateHttpStatusPrefix = "服务器返回 HTTP ";
inline constexpr const char* kErrUpdateNoController = "未配置控制器地址";
inline constexpr const char* kErrUpdateManifest = "版本清单解析失败";
inline constexpr const char* kErrUpdateTempFile = "无法写入临时文件";
inline constexpr const char* kErrUpdateInterrupted = "下载中断";
inline constexpr const char* kErrUpdateWrite = "写入安装包失败";
inline constexpr const char* kErrUpdateTooLarge = "安装包超过大小上限";
inline constexpr const char* kErrUpdateHashFailed = "校验安装包失败";
inline constexpr const char* kErrUpdateHashMismatch = "安装包校验失败（SHA-256 不匹配）";

UrlParts SplitUrl(const std::string& url);

// The whole GET: true when a 2xx answer brought a non-empty body (read up to about 2 MiB; a body that broke off
// keeps what arrived). An empty body after a 2xx answer gives false with an empty error.
bool ReadHttpBody(const std::string& url, std::string& body, std::string& error,
                  const UpdateHttpOptions& options = UpdateHttpOptions());

// Percent-encoding of a query value: A-Z a-z 0-9 - . _ ~ stay, every other byte becomes %XX (upper case).
std::string UrlEncodeQuery(const std::string& text);

// Asks the controller for the current versions; the manifest's error holds the message of a failure.
bool CheckForUpdate(const std::string& baseUrl, const std::string& platform, const std::string& currentVersion,
                    UpdateManifest& manifest, const UpdateHttpOptions& options = UpdateHttpOptions());

// Downloads the package to targetPath and checks it: the size when expectedSize is at least 1, the SHA-256 when
// expectedSha256 is not empty. The package arrives under a temporary name beside the target and takes the
// target's name only after both checks; on any failure neither the temporary file nor a file at the target
// remains.
bool DownloadPackage(const std::string& url, const std::string& targetPath, const std::string& expectedSha256,
                     int64_t expectedSize, std::string& error,
                     const UpdateHttpOptions& options = UpdateHttpOptions());

// Lower-case hex SHA-256 of the whole file, read in blocks; false when it cannot be read.
bool FileSha256Hex(const std::string& path, std::string& hex);

// Exactly 64 hexadecimal digits (either case): the only SHA-256 text that can vouch for a package. Whatever
// installs or runs a package requires it; DownloadPackage alone skips the check for an empty text.
bool IsSha256Hex(const std::string& text);

// A version text that may name a folder: 1 to 64 bytes of digits, ASCII letters, '.', '_' and '-', and neither
// "." nor "..".
bool IsSafeVersionText(const std::string& text);

}  // namespace qm
