/*
 * Start brings up the controller, adds both packages and publishes the manifest, and the getters
 * then read from that same controller and manifest, so call them after Start has returned true.
 */
#include "tests/console/upgrade/update_server.h"

#include "tests/support/controller/test_controller.h"

namespace upgradetest {

struct UpdateServer::Impl {
  qmtest::TestController controller;
  qmtest::TestUpdateManifest manifest;
};

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
UpdateServer::~UpdateServer() = default;

bool UpdateServer::Start(const std::string& version, const std::string& desktop, const std::string& service,
                         std::string& error) {
  qmtest::TestController::Options o;
  o.https = true;
  if (!impl_->controller.Start(o, &error)) return false;
  impl_->manifest.latest = version;
  impl_->manifest.available = true;
  // The order matters: desktop goes in first and service second, as the digest getters pick them
  // by index 0 and 1.
  impl_->manifest.components.push_back(
      impl_->controller.AddUpdatePackage("desktop", version, desktop, qmtest::TestPackageCase::Good));
  impl_->manifest.components.push_back(
      impl_->controller.AddUpdatePackage("service", version, service, qmtest::TestPackageCase::Good));
  impl_->controller.SetUpdateManifest(impl_->manifest);
  return true;
}

std::string UpdateServer::Url() const { return impl_->controller.Url(); }
std::string UpdateServer::CaFile() const { return impl_->controller.CaFile(); }
// With no components yet, as before Start, at() throws std::out_of_range.
std::string UpdateServer::DesktopSha256() const { return impl_->manifest.components.at(0).sha256; }
std::string UpdateServer::ServiceSha256() const { return impl_->manifest.components.at(1).sha256; }
size_t UpdateServer::ChecksAnswered() const {
  // Counted from the controller's requests for this one path, so no counter is kept here.
  return impl_->controller.RequestsFor(qmtest::kUpdateCheckPath).size();
}

}  // namespace upgradetest
