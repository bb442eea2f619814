// Conference host: start and stop, admission and the handshake, the member list, relaying and events.
#include "conference/engine/conference_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "conference/media/audio_out.h"

namespace qmconf {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool IsLoopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

}  // namespace

ConferenceHost::ConferenceHost(ConfHostOptions options)
    : m_options(std::move(options)), m_auth(m_options.authClock) {}

ConferenceHost::~ConferenceHost() { Stop(); }

bool ConferenceHost::Start(const std::string& code, const std::string& hostName, std::string& error) {
  if (m_running) return true;
  m_code = code;
  m_hostName = CleanDisplayName(hostName);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = "创建套接字失败";
    return false;
  }
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_options.port);
  bool parsed = inet_pton(AF_INET, m_options.bindAddress.c_str(), &addr.sin_addr) == 1;
  if (!parsed || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0) {
    int code = parsed ? errno : EINVAL;
    char buf[256];
    snprintf(buf, sizeof buf, "会议端口 %u 无法监听（错误 %d），可能有另一个会议正在本机进行",
             unsigned(m_options.port), code);
    error = buf;
    ::close(s);
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  m_boundPort = ntohs(addr.sin_port);
  m_listenSocket = s;
  m_running = true;
  m_cameraOn = true;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
  if (m_options.useCamera) m_cameraThread = std::thread([this] { CameraLoop(); });
  m_audioThread = std::thread([this] { AudioLoop(); });
  return true;
}

bool ConferenceHost::WaitRunning(int ms) {
  std::unique_lock<std::mutex> g(m_waitLock);
  m_waitCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return !m_running.load(); });
  return m_running;
}

void ConferenceHost::Stop() {
  if (!m_running.exchange(false)) return;
  {
    std::lock_guard<std::mutex> g(m_waitLock);
  }
  m_waitCv.notify_all();
  // Shutting the listener down refuses new connections at once (a member reconnecting meanwhile must not be
  // taken into the backlog and dropped) and wakes the accept thread, which is joined before the close.
  ::shutdown(m_listenSocket, SHUT_RDWR);
  if (m_acceptThread.joinable()) m_acceptThread.join();
  ::close(m_listenSocket);
  m_listenSocket = -1;
  if (m_cameraThread.joinable()) m_cameraThread.join();
  if (m_audioThread.joinable()) m_audioThread.join();
  std::vector<ConfMember> taken;
  {
    std::lock_guard<std::mutex> g(m_membersLock);
    taken.swap(m_members);
  }
  // Shutting the sockets down wakes every connection thread (in a receive, or its queue in a send); each one
  // closes its own socket once it ends, after which it is joined here.
  {
    std::lock_guard<std::mutex> g(m_connLock);
    for (auto& [serial, sock] : m_connSockets) ::shutdown(sock, SHUT_RDWR);
  }
  for (auto& m : taken)
    if (m.queue) m.queue->Stop();
  ReapConnections(true);
  {
    std::lock_guard<std::mutex> g(m_videoLock);
    m_currentJpeg.reset();
    m_videoWidth = m_videoHeight = 0;
  }
  {
    std::lock_guard<std::mutex> g(m_filesLock);
    m_incoming.CloseAll();
  }
}

void ConferenceHost::ReapConnections(bool all) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(m_connLock);
    if (all) {
      for (auto& [serial, t] : m_connThreads) done.push_back(std::move(t));
      m_connThreads.clear();
    } else {
      for (uint64_t serial : m_connFinished) {
        auto it = m_connThreads.find(serial);
        if (it == m_connThreads.end()) continue;
        done.push_back(std::move(it->second));
        m_connThreads.erase(it);
      }
    }
    m_connFinished.clear();
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

bool ConferenceHost::Admitted(const std::string& ip) {
  if (m_options.allowLoopback && IsLoopback(ip)) return true;
  return m_options.isMember && m_options.isMember(ip);
}

void ConferenceHost::AcceptLoop() {
  while (m_running) {
    ReapConnections(false);
    pollfd pfd{m_listenSocket, POLLIN, 0};
    int r = ::poll(&pfd, 1, kAcceptWaitMs);
    if (!m_running) break;
    if (r <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int s = ::accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (s < 0) {
      // Out of descriptors or memory the connection stays pending and the listener readable: pause rather than
      // spin on it.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) WaitRunning(kAcceptPauseMs);
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {0};
    if (peer.sin_family != AF_INET || !inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip)) {
      ::close(s);
      continue;
    }
    std::string address = ip;
    // Nobody but a member of the network, no address that is locked out and no hello beyond the caps gets a
    // byte or a thread.
    uint64_t ticket = 0;
    if (!Admitted(address) || m_auth.BeginHello(address, ticket) != HelloVerdict::Admit) {
      ::close(s);
      continue;
    }
    // Voice goes out in small frames: Nagle's wait would add tens of milliseconds to every block.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> g(m_connLock);
    uint64_t serial = m_nextSerial++;
    try {
      m_connThreads[serial] =
          std::thread([this, s, address, serial, ticket] { RunConnection(s, address, serial, ticket); });
      m_connSockets[serial] = s;
    } catch (const std::system_error&) {
      m_connThreads.erase(serial);
      m_auth.EndHello(address);
      ::close(s);
    }
  }
}

int32_t ConferenceHost::TakeMemberId() {
  std::lock_guard<std::mutex> g(m_membersLock);
  // The next id in order that no present member holds and no handshake has been promised.
  for (int tries = 0; tries < kMaxMemberId; ++tries) {
    int32_t id = m_nextMemberId;
    m_nextMemberId = id + 1 > kMaxMemberId ? 1 : id + 1;
    bool used = m_reservedIds.count(id) > 0;
    for (const auto& m : m_members)
      if (m.id == id) used = true;
    if (!used) {
      m_reservedIds.insert(id);
      return id;
    }
  }
  return -1;
}

void ConferenceHost::RunConnection(int sock, std::string ip, uint64_t serial, uint64_t ticket) {
  bool inHello = true;
  auto endHello = [&] {
    if (inHello) m_auth.EndHello(ip);
    inHello = false;
  };
  auto finish = [&] {
    endHello();
    // Out of the table first, so that Stop never shuts down a number that has been closed and reused.
    std::lock_guard<std::mutex> g(m_connLock);
    m_connSockets.erase(serial);
    ::close(sock);
    m_connFinished.push_back(serial);
  };
  // One deadline for the whole hello, both lines, however slowly the bytes come.
  const uint64_t deadline = MonotonicMs() + uint64_t(m_options.handshakeTimeoutMs);
  char line[kHostLineBytes + 1];
  if (!ReadLineBefore(sock, line, sizeof line, deadline) || std::strncmp(line, "QMCF2 ", 6) != 0) {
    finish();
    return;
  }
  std::string code = Trim(std::string(line + 6));
  if (m_code.empty() || code != m_code) {
    // Already counted when the hello was let in.
    if (WaitRunning(m_options.wrongCodeDelayMs)) SendAll(sock, "DENY\n", 5);
    finish();
    return;
  }
  // Judged: the slot goes back before "OK", so the next member from this address is never turned away by it.
  m_auth.RightCode(ip, ticket);
  endHello();
  int32_t id = TakeMemberId();
  if (id < 0) {  // all 200 ids are present
    SendAll(sock, "DENY\n", 5);
    finish();
    return;
  }
  char ok[32];
  int n = snprintf(ok, sizeof ok, "OK %d\n", id);
  std::string name;
  bool sent = SendAll(sock, ok, size_t(n));
  if (sent) {
    if (ReadLineBefore(sock, line, sizeof line, deadline) && std::strncmp(line, "NAME ", 5) == 0)
      name = CleanDisplayName(line + 5);
    if (name.empty()) name = ip;
  }
  if (!sent || !m_running) {
    std::lock_guard<std::mutex> g(m_membersLock);
    m_reservedIds.erase(id);
    finish();
    return;
  }
  ConfMember member;
  member.socket = sock;
  member.id = id;
  member.ip = ip;
  member.name = name;
  member.serial = serial;
  member.queue = std::make_shared<SendQueue>();
  member.queue->repeatPicture = m_cameraOn && m_cameraAvailable;
  member.queue->Start(sock);
  std::vector<ConfMember> replaced;
  bool admitted = true;
  {
    std::lock_guard<std::mutex> g(m_membersLock);
    m_reservedIds.erase(id);
    // The oldest connections of this address make room: they are most likely the stale ones. Age is the order
    // of acceptance, not of finished hellos, which back-to-back joins can finish in either order; a newcomer
    // older than every member it would replace is the one that goes.
    int same = 0;
    for (const auto& m : m_members) same += m.ip == ip;
    while (same >= m_options.membersPerAddress) {
      auto oldest = m_members.end();
      for (auto it = m_members.begin(); it != m_members.end(); ++it)
        if (it->ip == ip && (oldest == m_members.end() || it->serial < oldest->serial)) oldest = it;
      if (oldest == m_members.end() || oldest->serial > serial) {
        admitted = false;
        break;
      }
      ::shutdown(oldest->socket, SHUT_RDWR);
      replaced.push_back(*oldest);
      m_members.erase(oldest);
      --same;
    }
    if (admitted) m_members.push_back(member);
  }
  if (!admitted) {
    member.queue->Stop();
    finish();
    return;
  }
  for (const auto& gone : replaced) {
    auto left = std::make_unique<ConfEvent>();
    left->kind = ConfEventKind::MemberLeft;
    left->memberId = gone.id;
    left->name = gone.name;
    PostEvent(std::move(left));
  }
  {
    std::lock_guard<std::mutex> g(m_videoLock);
    if (m_currentJpeg && !m_currentJpeg->empty())
      member.queue->SetVideo(m_currentJpeg, m_videoWidth, m_videoHeight);
  }
  RunMember(member);
  finish();
}

void ConferenceHost::RunMember(ConfMember member) {
  auto joined = std::make_unique<ConfEvent>();
  joined->kind = ConfEventKind::MemberJoined;
  joined->memberId = member.id;
  joined->name = member.name;
  joined->text = member.ip;
  PostEvent(std::move(joined));
  SendMemberList();
  ReplayHistory(member.queue);

  Bytes payload;
  while (m_running && member.queue->IsAlive()) {
    uint8_t type = 0;
    if (ReadFrame(member.socket, type, payload) != 1) break;
    const uint8_t* p = payload.data();
    size_t n = payload.size();
    ConfMsgType t = ConfMsgType(type);
    if (t == ConfMsgType::Audio || t == ConfMsgType::Picture || t == ConfMsgType::FileBegin ||
        t == ConfMsgType::FileData || t == ConfMsgType::Chat) {
      // Content is relayed only under the sender's own id.
      if (n == 0 || p[0] != uint8_t(member.id)) continue;
    }
    bool end = false;
    switch (t) {
      case ConfMsgType::Audio:
        if (n >= 2) RelayAudio(p, n);
        break;
      case ConfMsgType::Picture:
        OnMemberPicture(member.id, p, n);
        break;
      case ConfMsgType::FileBegin:
        OnFileBegin(p, n);
        break;
      case ConfMsgType::FileData:
        OnFileData(p, n);
        break;
      case ConfMsgType::Chat:
        OnMemberChat(member.id, p, n);
        break;
      case ConfMsgType::End:
        end = true;
        break;
      default:
        break;
    }
    if (end) break;
  }

  // The socket is shut down first so that a sender blocked towards a member that stopped reading returns.
  ::shutdown(member.socket, SHUT_RDWR);
  member.queue->Stop();
  // Nothing more of its unfinished files will come.
  {
    std::lock_guard<std::mutex> g(m_filesLock);
    m_incoming.DropSender(uint8_t(member.id));
  }
  bool wasThere = false;
  {
    std::lock_guard<std::mutex> g(m_membersLock);
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
      if (it->serial == member.serial) {
        m_members.erase(it);
        wasThere = true;
        break;
      }
    }
  }
  if (wasThere) {
    auto left = std::make_unique<ConfEvent>();
    left->kind = ConfEventKind::MemberLeft;
    left->memberId = member.id;
    left->name = member.name;
    PostEvent(std::move(left));
    SendMemberList();
  }
}

std::vector<ConfMember> ConferenceHost::MembersSnapshot() {
  std::lock_guard<std::mutex> g(m_membersLock);
  return m_members;
}

void ConferenceHost::Broadcast(ConfMsgType type, const uint8_t* payload, size_t length, int32_t exceptId) {
  for (auto& m : MembersSnapshot()) {
    if (m.id == exceptId || !m.queue || !m.queue->IsAlive()) continue;
    m.queue->Enqueue(type, Bytes(payload, payload + length));
  }
}

std::vector<ConfMemberInfo> ConferenceHost::MemberInfos() {
  std::vector<ConfMemberInfo> out;
  out.push_back(ConfMemberInfo{0, m_hostName, std::string(), true});
  std::lock_guard<std::mutex> g(m_membersLock);
  for (const auto& m : m_members) out.push_back(ConfMemberInfo{m.id, m.name, m.ip, false});
  return out;
}

void ConferenceHost::SendMemberList() {
  std::string text = BuildMemberListText(MemberInfos());
  Broadcast(ConfMsgType::MemberList, reinterpret_cast<const uint8_t*>(text.data()), text.size(), -1);
}

void ConferenceHost::PostEvent(std::unique_ptr<ConfEvent> event) {
  if (m_window) m_window->PostEvent(std::move(event));
}

void ConferenceHost::RelayAudio(const uint8_t* payload, size_t length) {
  int32_t speaker = payload[0];
  {
    std::lock_guard<std::mutex> g(m_audioLock);
    if (m_audioOut) m_audioOut->Feed(speaker, payload + 1, length - 1);
  }
  Broadcast(ConfMsgType::Audio, payload, length, speaker);
}

void ConferenceHost::SetMicOn(bool on) {
  m_micOn = on;
  if (!on) m_micLevel = 0;
}

void ConferenceHost::ClearVideoForMembers() {
  auto empty = std::make_shared<const Bytes>();
  for (auto& m : MembersSnapshot()) {
    if (!m.queue) continue;
    m.queue->repeatPicture = false;
    m.queue->SetVideo(empty, 0, 0);
  }
}

void ConferenceHost::SetCameraOn(bool on) {
  m_cameraOn = on;
  if (on) {
    if (m_cameraAvailable)
      for (auto& m : MembersSnapshot())
        if (m.queue) m.queue->repeatPicture = true;
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_videoLock);
    m_currentJpeg.reset();
    m_videoWidth = m_videoHeight = 0;
  }
  {
    std::lock_guard<std::mutex> g(m_previewLock);
    m_preview.reset();
    m_previewWidth = m_previewHeight = 0;
    ++m_previewFrames;
  }
  if (m_window) m_window->PostFrame();
  ClearVideoForMembers();
}

std::string ConferenceHost::StatusText() {
  char buf[256];
  if (m_cameraAvailable && m_cameraOn) {
    int w, h;
    {
      std::lock_guard<std::mutex> g(m_previewLock);
      w = m_previewWidth;
      h = m_previewHeight;
    }
    snprintf(buf, sizeof buf, "摄像头 %d×%d · 麦克风%s", w, h, m_micOn ? "开" : "静音");
    return buf;
  }
  if (m_cameraAvailable) return "摄像头已隐藏";
  std::lock_guard<std::mutex> g(m_cameraStatusLock);
  return m_cameraStatus.empty() ? std::string("未检测到摄像头") : m_cameraStatus;
}

bool ConferenceHost::CopyPreview(ConfBitmapPtr& bitmap, int& width, int& height, uint64_t& counter) {
  std::lock_guard<std::mutex> g(m_previewLock);
  counter = m_previewFrames;
  if (!m_preview) return false;
  bitmap = CopyBitmapToDib(m_preview.get());
  width = m_previewWidth;
  height = m_previewHeight;
  return bitmap != nullptr;
}

size_t ConferenceHost::QueuedBytesTotal() {
  size_t total = 0;
  for (auto& m : MembersSnapshot())
    if (m.queue) total += m.queue->QueuedBytes();
  return total;
}

void ConferenceHost::SetCameraStatus(const std::string& text) {
  std::lock_guard<std::mutex> g(m_cameraStatusLock);
  m_cameraStatus = text;
}

}  // namespace qmconf
