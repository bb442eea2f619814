// The place of nas.json and the probe of a member's NAS page.
#include <QString>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <filesystem>

#include "console/nas/nas_create_wnd.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace {

constexpr long kProbeConnectMs = 2500;
constexpr long kProbeReceiveMs = 2500;

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

QString NasConfigPath() {
  fs::path machine = platform::ProgramDataQuelmoraDir();
  std::error_code ec;
  fs::create_directory(machine, ec);
  if (!fs::is_directory(machine, ec)) {
    machine = platform::StateQuelmoraDir();
    fs::create_directories(machine, ec);
  }
  return QString::fromStdString((machine / "nas.json").string());
}

bool ProbePeerNas(const QString& ip, int port) {
  // Member addresses come from the controller: only a dotted IPv4 address is put into the address.
  const QByteArray text = ip.trimmed().toUtf8();
  in_addr parsed{};
  if (inet_pton(AF_INET, text.constData(), &parsed) != 1 || port <= 0 || port > 65535) return false;
  char address[16] = {};
  inet_ntop(AF_INET, &parsed, address, sizeof address);
  const std::string url = "http://" + std::string(address) + ":" + std::to_string(port) + "/";
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kProbeConnectMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kProbeConnectMs + kProbeReceiveMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  const CURLcode result = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // Any HTTP answer counts, a refusal of this machine included.
  return result == CURLE_OK || code > 0;
}
