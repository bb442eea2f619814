// Test fixture of the backend link: a temporary folder, the socket override pointing into it and a running fake
// background service.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "backend/backend_constants.h"
#include "backend/service_backend.h"
#include "platform/known_folders.h"
#include "tests/support/service/fake_service.h"

class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (platform::TempDir() / "qm-backend-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    socket_ = (dir_ / "service.sock").string();
    setenv(backend::kServicePipePathVariable, socket_.c_str(), 1);
    std::string error;
    ASSERT_TRUE(fake_.Start(socket_, error)) << error;
  }

  void TearDown() override {
    fake_.Stop();
    unsetenv(backend::kServicePipePathVariable);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Brings the backend into Service mode through its own mode selection.
  void Connect(ServiceBackend& backend) {
    fake_.Script("hello", qmtest::ServiceAction::Reply(R"({"address":"0a1b2c3d4e","ok":true})"));
    ASSERT_TRUE(backend.SelectMode());
    ASSERT_TRUE(backend.IsServiceMode());
  }

  qmtest::RecordedRequest LastRequest() const {
    auto all = fake_.Requests();
    return all.empty() ? qmtest::RecordedRequest() : all.back();
  }

  static QString U(const char* utf8) { return QString::fromUtf8(utf8); }

  std::filesystem::path dir_;
  std::string socket_;
  qmtest::FakeService fake_;
};
