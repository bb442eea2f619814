// The desktop server: one listener, at most eight viewers, the wrong-code lock-out, and one detached session
// thread per viewer that checks its hello and streams pictures while applying its input.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desk/desk_constants.h"
#include "desk/desk_frame_source.h"
#include "desk/desk_input.h"

namespace qm {

struct DeskAuthRecord {
  int32_t failures = 0;
  uint64_t lastFailureMs = 0;
  uint64_t lockedUntilMs = 0;
};

// How a hello's code was judged. Refused: the address may not try now (locked, alone or by the budget over all
// addresses); the connection closes without a byte and nothing is counted. Denied: a wrong code, counted.
enum class DeskHelloOutcome { Refused, Denied, Accepted };

struct DeskHelloVerdict {
  DeskHelloOutcome outcome = DeskHelloOutcome::Refused;
  bool delayed = false;     // accepted while the door is shut for the others: the answer comes as late as a refusal
  bool newCodeDue = false;  // this wrong code made the lock that calls for a new code
};

struct DeskServerSettings {
  std::string bindAddress = "0.0.0.0";  // IPv4 dotted decimal
  int port = kDeskPort;                 // 0 lets the system choose (see DeskServer::BoundPort)
  // Who may connect: the virtual addresses of the current members of joined networks (IPv4, host order). Anyone
  // else is closed without a byte. Unset admits nobody but loopback peers when allowLoopback is set.
  std::function<bool(uint32_t address)> isMember;
  bool allowLoopback = false;  // tests
  bool addFirewallRule = true;
  int denyDelayMs = kDeskDenyDelayMs;
  // Monotonic milliseconds; tests give their own clock.
  std::function<uint64_t()> clock;
  // Told on a session's thread after the server made a new code because many addresses guessed; the owner shows
  // the new code and says so in its run log.
  std::function<void()> onCodeReplaced;
  // One per session, made on the session's thread; unset = the X11 screen and input of $DISPLAY.
  std::function<std::unique_ptr<DeskFrameSource>()> makeFrameSource;
  std::function<std::unique_ptr<DeskInputInjector>()> makeInjector;
};

class DeskServer {
 public:
  explicit DeskServer(DeskServerSettings settings = {});
  ~DeskServer();
  DeskServer(const DeskServer&) = delete;
  DeskServer& operator=(const DeskServer&) = delete;

  // Starts the accept thread (and asks for the firewall rule once per process); nothing when already running.
  void Start();
  // Clears running and ends the accept thread. Sessions end at their next loop pass; they share the server's state,
  // so nothing they use goes away under them.
  void Stop();
  // Waits until no session runs; false when some still run after the time-out.
  bool WaitForSessions(int timeoutMs);

  bool IsRunning() const;
  // The port the listener is bound to, 0 until bound (or after a bind failure).
  int BoundPort() const;
  int SessionCount() const;

  // True when the address may not even say hello: locked alone, or the door is shut and it is not a known viewer.
  bool IsLockedOut(const std::string& address);
  // Judges one hello's code for the address and counts it, in one step, so hellos already in flight when a lock
  // begins are refused rather than compared.
  DeskHelloVerdict JudgeHello(const std::string& address, bool rightCode);
  bool IsKnownViewer(const std::string& address);
  void RecordAuthFailure(const std::string& address);
  void ClearAuthFailures(const std::string& address);
  size_t AuthRecordCount();
  bool AuthRecord(const std::string& address, DeskAuthRecord& out);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread acceptThread_;
};

}  // namespace qm
