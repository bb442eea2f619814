// The application start: the command line, the install and service-start requests, one console per user
// session, the gate on a backend (the background service or, accepted for this run, the in-process engine) and
// the hand-over to the main window.
#pragma once
#include <QString>
#include <filesystem>
#include <memory>

#include "console/app/main_frame_handover.h"
#include "console/app/single_instance.h"
#include "console/app/start_seams.h"
#include "console/app/start_switches.h"

// Every wait of the start-up, in ms.
struct StartTimings {
  int installWaitMs = 8000;    // the service's socket after an install
  int startWaitMs = 10000;     // after a service start
  int silentWaitMs = 5000;     // a running service whose socket does not answer yet
  int probePauseMs = 250;      // between two probes of the socket
  int awaitMs = 15000;         // "--await=": the process that started this copy
};

// Ids of the two task dialogs' buttons and results.
constexpr int kProblemRetry = 100;
constexpr int kProblemServicesManager = 101;
constexpr int kProblemLocalEngine = 102;
constexpr int kProblemNoButton = 103;
constexpr int kInstallAccept = 200;
constexpr int kInstallLocalEngine = 201;
constexpr int kInstallNoButton = 202;

// The empty file that remembers "do not ask again": service-declined.txt in the user's "Quelmora" folder, which
// is made when missing.
std::filesystem::path ServiceDeclinedPath();

class CQuelmoraApp {
 public:
  CQuelmoraApp(Prompter& prompter, ServiceControl& service, Elevation& elevation, StartTimings timings = {});
  ~CQuelmoraApp();
  CQuelmoraApp(const CQuelmoraApp&) = delete;
  CQuelmoraApp& operator=(const CQuelmoraApp&) = delete;

  // True: the main window exists and the event loop is to run; false: the start ends. The argument list, when
  // given, is what the start line logs one by one (else the text's blank-separated words).
  bool InitInstance(const QString& arguments, const QStringList& argumentList = {});
  // Destroys a main window that is left and gives the exit code.
  int ExitInstance();

  MainFrameWindow* MainWindow() const { return mainWindow_.get(); }

  // The socket answers within the limit: probes 250 ms apart while the pauses add up to at most the limit.
  bool WaitForService(int limitMs);
  // The install question: 200, 201 or 202; `checked` the "do not ask again" box.
  int AskInstallService(bool& checked);
  // A service problem: 100, 101 (after opening the services manager), 102, 103 or the close id.
  int ShowServiceProblem(const QString& mainInstruction, const QString& content);
  // Starts this console again through the elevation prompt with its own arguments and "--elevated"; the copy
  // first waits for this process to end, so it does not end on this process's single-instance lock.
  bool RelaunchElevatedForEngine();

 private:
  enum class GateResult { Service, LocalEngine, End };
  bool InstallServiceRequest();
  bool StartServiceRequest();
  GateResult GateOnService();
  bool LocalEngineChecks();
  void Abort();

  Prompter& prompter_;
  ServiceControl& service_;
  Elevation& elevation_;
  StartTimings timings_;
  StartSwitches switches_;
  SingleInstance instance_;
  std::unique_ptr<MainFrameWindow> mainWindow_;
};
