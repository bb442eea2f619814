// Desktop server: the accept loop with its admission rules, the wrong-code records, the budget over all
// addresses and the viewers it lets through. The session's own loop is in desk_session.cpp.
#include "desk/desk_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "desk/desk_code.h"
#include "desk/desk_session.h"
#include "desk/desk_x11.h"
#include "platform/clock.h"

namespace qm {

// Accepts viewers on one listener thread, gives each a detached session thread, and keeps the
// wrong-code records that decide who may try. A peer must pass membership, then the lock-outs,
// then the session limits; its slot is taken before the thread starts and SessionEnded gives it
// back. The accept thread and the sessions share ownership of State, so it can outlive the
// DeskServer. The mutex in State guards the maps and lock times; IsBarred and CountFailure expect
// the caller to hold it, while the other State methods that touch them take it themselves.
uint64_t DeskServer::State::Now() const {
  return settings.clock ? settings.clock() : platform::MonotonicNs() / 1000000u;
}

bool DeskServer::State::Admits(uint32_t address) const {
  // The address is in host order, so the top byte is the first octet and the whole 127.x.x.x range
  // matches. With allowLoopback off, such a peer is put to isMember like any other.
  if ((address >> 24) == 127 && settings.allowLoopback) return true;
  return settings.isMember && settings.isMember(address);
}

bool DeskServer::State::IsBarred(const std::string& address, uint64_t now) const {
  auto it = authRecords.find(address);
  // An address's own lock holds even for a known viewer; being known only helps against the global
  // lock below.
  if (it != authRecords.end() && it->second.lockedUntilMs > now) return true;
  return globalLockedUntilMs > now && knownViewers.find(address) == knownViewers.end();
}

bool DeskServer::State::IsLockedOut(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock);
  return IsBarred(address, Now());
}

bool DeskServer::State::IsKnownViewer(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock);
  return knownViewers.find(address) != knownViewers.end();
}

// Counts one wrong code; true when it shut the door for the third time under the current code.
bool DeskServer::State::CountFailure(const std::string& address, uint64_t now) {
  // A known viewer that guesses wrong is known no more: the door no longer stays open for it.
  knownViewers.erase(address);
  bool newCodeDue = false;
  // Times are appended in order, so the oldest is in front and the loop can stop at the first one
  // still inside the window.
  while (!globalFailureTimes.empty() && now - globalFailureTimes.front() >= kDeskGlobalWindowMs) {
    globalFailureTimes.pop_front();
  }
  globalFailureTimes.push_back(now);
  if (globalFailureTimes.size() >= static_cast<size_t>(kDeskGlobalFailureLimit)) {
    // The failures that caused this lock are used up; another lock needs a full set of new ones.
    globalFailureTimes.clear();
    globalLockedUntilMs = now + kDeskGlobalLockMs;
    uint64_t serial = DeskCodeSerial();
    // Locks are counted per code, so those earned under an earlier code do not bring the next
    // replacement closer.
    if (serial != lockCodeSerial) {
      lockCodeSerial = serial;
      globalLocks = 0;
    }
    if (++globalLocks >= kDeskGlobalLocksPerCode) {
      globalLocks = 0;
      newCodeDue = true;
    }
  }
  auto it = authRecords.find(address);
  if (it == authRecords.end()) {
    if (authRecords.size() >= kDeskMaxAuthRecords) {
      // A full table gives up its oldest record that holds no running lock; running locks are never dropped.
      auto oldest = authRecords.end();
      for (auto r = authRecords.begin(); r != authRecords.end(); ++r) {
        if (r->second.lockedUntilMs > now) continue;
        if (oldest == authRecords.end() || r->second.lastFailureMs < oldest->second.lastFailureMs) oldest = r;
      }
      if (oldest == authRecords.end()) return newCodeDue;  // every record is a running lock: the budget still counts
      authRecords.erase(oldest);
    }
    it = authRecords.emplace(address, DeskAuthRecord{}).first;
  }
  DeskAuthRecord& rec = it->second;
  // The gap is measured from the last failure, not the first, so wrong codes that keep coming
  // within the window go on adding up. Zero marks a record just made.
  if (rec.lastFailureMs != 0 && now - rec.lastFailureMs > kDeskFailureWindowMs) rec.failures = 0;
  rec.failures += 1;
  rec.lastFailureMs = now;
  if (rec.failures >= kDeskLockFailures) {
    rec.lockedUntilMs = now + kDeskLockMs;
    // Starts from zero again, or the first wrong code after the lock ran out would lock the
    // address at once.
    rec.failures = 0;
  }
  return newCodeDue;
}

void DeskServer::State::RecordAuthFailure(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock);
  CountFailure(address, Now());
}

DeskHelloVerdict DeskServer::State::JudgeHello(const std::string& address, bool rightCode) {
  std::lock_guard<std::mutex> guard(lock);
  uint64_t now = Now();
  DeskHelloVerdict v;
  // Comes before the code is looked at, so during a lock even a right code is refused, and nothing
  // is counted.
  if (IsBarred(address, now)) return v;
  if (!rightCode) {
    v.outcome = DeskHelloOutcome::Denied;
    v.newCodeDue = CountFailure(address, now);
    return v;
  }
  v.outcome = DeskHelloOutcome::Accepted;
  // Only a known viewer gets this far while the global lock runs; IsBarred has turned the others
  // away.
  v.delayed = globalLockedUntilMs > now;
  authRecords.erase(address);
  // Room is made only for a new address, by dropping the one whose last accepted hello is oldest.
  // A viewer already listed just gets a fresh time.
  if (knownViewers.find(address) == knownViewers.end() && knownViewers.size() >= kDeskMaxKnownViewers) {
    auto oldest = knownViewers.begin();
    for (auto r = knownViewers.begin(); r != knownViewers.end(); ++r) {
      if (r->second < oldest->second) oldest = r;
    }
    knownViewers.erase(oldest);
  }
  knownViewers[address] = now;
  return v;
}

void DeskServer::State::ClearAuthFailures(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock);
  authRecords.erase(address);
}

void DeskServer::State::SessionEnded(const std::string& address) {
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = sessionsPerAddress.find(address);
    // The entry goes with its last session, so the map holds only addresses that have one.
    if (it != sessionsPerAddress.end() && --it->second <= 0) sessionsPerAddress.erase(it);
    // Changed under the mutex, so WaitForSessions cannot test the count, miss this change and then
    // sleep through the notification.
    sessionCount.fetch_sub(1);
  }
  sessionsDone.notify_all();
}

namespace {

void AcceptLoop(std::shared_ptr<DeskServer::State> state) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(state->settings.port));
  if (inet_pton(AF_INET, state->settings.bindAddress.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, kDeskListenBacklog) != 0) {
    close(fd);
    return;
  }
  sockaddr_in bound{};
  socklen_t boundLen = sizeof(bound);
  // Read back from the socket, because a configured port of 0 lets the system pick one.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) state->boundPort = ntohs(bound.sin_port);
  state->listenSocket = fd;

  while (state->running) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, kDeskAcceptWaitMs);
    // Tested again after the wait, so a Stop during the poll is not followed by one more accept.
    if (!state->running) break;
    if (ready <= 0) continue;
    sockaddr_in peer{};
    socklen_t peerLen = sizeof(peer);
    int conn = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or memory: the connection stays pending, so pause rather than spin on it.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // Taken before the checks and the thread start, so the hello deadline runs from the accept. It
    // uses the platform clock that the session compares against, not settings.clock.
    uint64_t acceptedMs = platform::MonotonicNs() / 1000000u;
    char text[INET_ADDRSTRLEN] = "?";
    if (peer.sin_family != AF_INET || !inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text))) {
      close(conn);
      continue;
    }
    std::string address = text;
    // Only members of our networks reach the hello at all; the rest get no byte.
    if (!state->Admits(ntohl(peer.sin_addr.s_addr)) || state->IsLockedOut(address)) {
      close(conn);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(state->lock);
      // Looking up a new address creates an entry of 0, which the refusal below removes again.
      int& perAddress = state->sessionsPerAddress[address];
      if (state->sessionCount.load() >= kDeskMaxSessions || perAddress >= kDeskMaxSessionsPerAddress) {
        if (perAddress == 0) state->sessionsPerAddress.erase(address);
        close(conn);
        continue;
      }
      ++perAddress;
      state->sessionCount.fetch_add(1);
    }
    try {
      std::thread([state, conn, address, acceptedMs] { RunDeskSession(state, conn, address, acceptedMs); }).detach();
    } catch (const std::system_error&) {
      close(conn);
      // RunDeskSession would have closed the socket and returned the slot; with no thread to do
      // so, both happen here.
      state->SessionEnded(address);
    }
  }
  // Cleared before the close, so State never names a descriptor number that the system may already
  // have given to something else.
  state->listenSocket = -1;
  state->boundPort = 0;
  close(fd);
}

}  // namespace

DeskServer::DeskServer(DeskServerSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  if (!state_->settings.makeFrameSource) state_->settings.makeFrameSource = MakeDeskX11FrameSource;
  if (!state_->settings.makeInjector) state_->settings.makeInjector = MakeDeskX11Injector;
}

DeskServer::~DeskServer() { Stop(); }

void DeskServer::Start() {
  if (state_->running) return;
  // Assigning to a std::thread that is still joinable terminates the process, so a thread that
  // Stop left unjoined is joined first.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (state_->settings.addFirewallRule) AddDeskFirewallRule(state_->settings.port);
  // Set before the thread exists, since AcceptLoop leaves as soon as it finds this false.
  state_->running = true;
  acceptThread_ = std::thread(AcceptLoop, state_);
}

void DeskServer::Stop() {
  state_->running = false;
  // The accept thread wakes within its poll interval; the listener is closed by that thread once it is done with it.
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
}

bool DeskServer::WaitForSessions(int timeoutMs) {
  std::unique_lock<std::mutex> guard(state_->lock);
  // The count is tested before waiting, so this returns at once when no session runs. It does not
  // keep new ones from starting; call Stop first for that.
  return state_->sessionsDone.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                       [&] { return state_->sessionCount.load() == 0; });
}

bool DeskServer::IsRunning() const { return state_->running; }
int DeskServer::BoundPort() const { return state_->boundPort; }
int DeskServer::SessionCount() const { return state_->sessionCount; }
bool DeskServer::IsLockedOut(const std::string& address) { return state_->IsLockedOut(address); }
DeskHelloVerdict DeskServer::JudgeHello(const std::string& address, bool rightCode) {
  return state_->JudgeHello(address, rightCode);
}
bool DeskServer::IsKnownViewer(const std::string& address) { return state_->IsKnownViewer(address); }
void DeskServer::RecordAuthFailure(const std::string& address) { state_->RecordAuthFailure(address); }
void DeskServer::ClearAuthFailures(const std::string& address) { state_->ClearAuthFailures(address); }

size_t DeskServer::AuthRecordCount() {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->authRecords.size();
}

// Hands out a copy made under the lock; `out` is left untouched when there is no record.
bool DeskServer::AuthRecord(const std::string& address, DeskAuthRecord& out) {
  std::lock_guard<std::mutex> guard(state_->lock);
  auto it = state_->authRecords.find(address);
  if (it == state_->authRecords.end()) return false;
  out = it->second;
  return true;
}

}  // namespace qm
