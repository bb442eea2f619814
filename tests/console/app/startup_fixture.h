// The start-up under test: a temporary folder tree for every folder override, the fake background service on
// its socket, a systemctl stand-in, a prompter that answers dialogs from a script and records them, and an
// elevation whose prompt outcome the test chooses.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/app/quelmora_app.h"
#include "console/app/start_seams.h"
#include "console/app/tray_log.h"
#include "tests/backend/installer/installer_stand_ins.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/service/fake_service.h"

namespace qmtest {

// One scripted answer: a task dialog's button and check box, or a message box's id; `shown` false makes the task
// dialog fail so its fallback box runs.
struct Answer {
  int button = IDCLOSE;
  bool checked = true;
  bool shown = true;
};

class ScriptedPrompter : public Prompter {
 public:
  std::deque<Answer> taskAnswers;
  std::deque<int> boxAnswers;
  std::vector<std::string> shown;  // "task:<main instruction>" and "box:<title>", in order
  std::vector<std::string> texts;  // the content or text of each, in the same order
  std::vector<TaskDialogSpec> specs;

  int MessageBox(const QString& text, const QString& title, BoxIcon, BoxButtons) override {
    shown.push_back("box:" + title.toStdString());
    texts.push_back(text.toStdString());
    if (boxAnswers.empty()) return IDOK;
    int a = boxAnswers.front();
    boxAnswers.pop_front();
    return a;
  }
  bool TaskDialog(const TaskDialogSpec& spec, int& button, bool& checked) override {
    specs.push_back(spec);
    if (taskAnswers.empty()) {
      ADD_FAILURE() << "unexpected task dialog " << spec.mainInstruction.toStdString();
      button = IDCLOSE;
      checked = false;
      return true;
    }
    Answer a = taskAnswers.front();
    taskAnswers.pop_front();
    if (!a.shown) return false;
    shown.push_back("task:" + spec.mainInstruction.toStdString());
    texts.push_back(spec.content.toStdString());
    button = a.button;
    checked = a.checked;
    return true;
  }
};

class ScriptedElevation : public Elevation {
 public:
  bool elevated = false;
  bool accept = false;
  std::vector<std::string> relaunches;
  bool IsElevated() override { return elevated; }
  bool Relaunch(const QString& arguments) override {
    relaunches.push_back(arguments.toStdString());
    return accept;
  }
};

// systemctl through its stand-in and the socket through the fake service; the installer, the installed
// console's start and the terminal are recorded instead of run.
class RecordingServiceControl : public SystemServiceControl {
 public:
  bool installOk = true;
  std::string installMessage;
  int installs = 0;
  int launches = 0;
  int managers = 0;
  bool Install(std::string& message) override {
    ++installs;
    message = installMessage;
    return installOk;
  }
  bool LaunchInstalledClient() override {
    ++launches;
    return true;
  }
  bool OpenServicesManager(QString&) override {
    ++managers;
    return true;
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path / "run");
    std::filesystem::permissions(dir.path / "run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir.path / "run").c_str(), 1);
    setenv("QUELMORA_APPDATA", (dir.path / "appdata").c_str(), 1);
    setenv("QUELMORA_PROGRAMDATA", (dir.path / "programdata").c_str(), 1);
    setenv("QUELMORA_SERVICE_SOCKET", (dir.path / "service.sock").c_str(), 1);
    systemctl = WriteSystemctl(dir.path);
    setenv("QUELMORA_PROGRAM_SYSTEMCTL", systemctl.c_str(), 1);
    // The main window's engine and desktop server ask for firewall rules and the update check for the controller:
    // neither may reach the machine's firewall or leave loopback.
    setenv("QUELMORA_PROGRAM_NFT", "/bin/false", 1);
    setenv("QUELMORA_CONTROLLER_URL", "http://127.0.0.1:1", 1);
  }
  void TearDown() override {
    if (service) service->Stop();
    service.reset();
    for (const char* v : {"XDG_RUNTIME_DIR", "QUELMORA_APPDATA", "QUELMORA_PROGRAMDATA", "QUELMORA_SERVICE_SOCKET",
                          "QUELMORA_PROGRAM_SYSTEMCTL", "QUELMORA_PROGRAM_NFT", "QUELMORA_CONTROLLER_URL"}) {
      unsetenv(v);
    }
  }
  void StartService(std::vector<ServiceAction> hello) {
    service = std::make_unique<FakeService>();
    std::string error;
    ASSERT_TRUE(service->Start((dir.path / "service.sock").string(), error)) << error;
    service->Script("hello", std::move(hello));
  }
  // The tray log's lines without their time stamps.
  std::vector<std::string> TrayLines() {
    std::vector<std::string> lines;
    std::string text = ReadText(TrayLogPath());
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.size() > 22) lines.push_back(line.substr(22));
      at = end + 2;
    }
    return lines;
  }

  TempDir dir{"startup"};
  std::filesystem::path systemctl;
  std::unique_ptr<FakeService> service;
  ScriptedPrompter prompter;
  ScriptedElevation elevation;
  RecordingServiceControl control;
  StartTimings timings{0, 0, 0, 10, 15000};
};

}  // namespace qmtest
