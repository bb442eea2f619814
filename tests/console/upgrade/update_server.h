// The test controller serving one update (a manifest naming a newer version and its two packages) over HTTPS,
// behind a small interface of its own: the controller's and the fake service's headers cannot meet in one file.
#pragma once
#include <memory>
#include <string>

namespace upgradetest {

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  // Serves version as available, with the console and service packages of that content.
  bool Start(const std::string& version, const std::string& desktop, const std::string& service, std::string& error);
  std::string Url() const;
  std::string CaFile() const;
  std::string DesktopSha256() const;
  std::string ServiceSha256() const;
  size_t ChecksAnswered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace upgradetest
