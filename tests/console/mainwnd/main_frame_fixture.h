// Fixture of the main-window tests: a temporary folder tree behind every folder override, the fake background
// service on a socket inside it, and a controller address on loopback that nobody answers.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <QApplication>
#include <QString>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "console/mainwnd/main_frame.h"
#include "engine/json/json_value.h"
#include "tests/support/common/free_port.h"
#include "tests/support/common/temp_dir.h"
#include "tests/console/mainwnd/recording_tray.h"
#include "tests/support/gui/side_window_fakes.h"
#include "tests/support/service/fake_service.h"

namespace mainwndtest {

inline int FreePort() { return qmtest::FreeTcpPort(); }


inline QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The service's "status" reply carrying the document as its text.
inline std::string StatusReply(const std::string& document) {
  qm::JsonValue reply;
  reply.SetBool("ok", true);
  reply.SetString("status", document);
  return reply.Dump();
}

inline std::string LogsReply(const std::string& linesJson, int64_t seq) {
  qm::JsonValue reply;
  reply.SetBool("ok", true);
  reply.SetString("lines", linesJson);
  reply.SetNumber("seq", seq);
  return reply.Dump();
}

class MainFrameFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TrayArea().Reset();
    const auto& root = dir_.path;
    std::filesystem::create_directories(root / "appdata");
    Env("QUELMORA_APPDATA", root / "appdata");
    Env("QUELMORA_LOCALAPPDATA", root / "local");
    Env("QUELMORA_PROGRAMDATA", root / "programdata");
    Env("XDG_STATE_HOME", root / "state");
    socket_ = (root / "service.sock").string();
    setenv("QUELMORA_SERVICE_SOCKET", socket_.c_str(), 1);
    // Nothing listens on port 1 of loopback: the update check fails at once and never leaves the machine.
    setenv("QUELMORA_CONTROLLER_URL", "http://127.0.0.1:1", 1);
    std::string error;
    ASSERT_TRUE(fake_.Start(socket_, error)) << error;
  }

  void TearDown() override {
    frame_.reset();
    fake_.Stop();
    for (const char* v : {"QUELMORA_APPDATA", "QUELMORA_LOCALAPPDATA", "QUELMORA_PROGRAMDATA", "XDG_STATE_HOME",
                          "QUELMORA_SERVICE_SOCKET", "QUELMORA_CONTROLLER_URL"})
      unsetenv(v);
  }

  static void Env(const char* name, const std::filesystem::path& value) { setenv(name, value.c_str(), 1); }

  // The application-data folder becomes a plain file: the in-process engine cannot be made there.
  void BreakLocalEngine() {
    const auto file = dir_.path / "appdata-file";
    std::ofstream(file) << "not a folder";
    Env("QUELMORA_APPDATA", file);
  }

  // Neither the service nor the local engine: a frame made now has no backend.
  void NoBackend() {
    fake_.Script("hello", qmtest::ServiceAction::Reply(R"({"ok":false})"));
    BreakLocalEngine();
  }

  void ServiceAnswersHello() {
    fake_.Script("hello", qmtest::ServiceAction::Reply(R"({"ok":true,"address":"0a1b2c3d4e"})"));
  }

  // Message boxes are answered by a recording prompter (No, or OK): a real one would block the test.
  static RecordingPrompter& Boxes() {
    static RecordingPrompter boxes;
    return boxes;
  }

  // The notification area takes the icon (offscreen there is none); reset for every test.
  static RecordingTray& TrayArea() {
    static RecordingTray tray;
    return tray;
  }

  static MainFrameOptions LoopbackOptions() {
    MainFrameOptions options;
    options.prompter = &Boxes();
    options.tray = &TrayArea();
    options.deskServer.bindAddress = "127.0.0.1";
    options.deskServer.port = 0;
    options.deskServer.addFirewallRule = false;
    options.workerTeardownBoundMs = 200;
    return options;
  }

  CMainFrame& MakeFrame() {
    frame_ = std::make_unique<CMainFrame>(LoopbackOptions());
    EXPECT_EQ(frame_->Create(), 0);
    frame_->resize(1200, 780);
    return *frame_;
  }

  size_t RequestsOf(const std::string& cmd) const {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.cmd == cmd;
    return n;
  }

  qmtest::TempDir dir_{"qm-mainwnd"};
  std::string socket_;
  qmtest::FakeService fake_;
  std::unique_ptr<CMainFrame> frame_;
};

}  // namespace mainwndtest
