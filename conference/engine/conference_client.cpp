// Conference client: join, receive and dispatch, reconnects, and what the member sends.
#include "conference/engine/conference_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "conference/engine/conf_voice.h"
#include "conference/engine/file_sender.h"
#include "conference/media/audio_out.h"

namespace qmconf {

ConferenceClient::ConferenceClient(ConfClientOptions options) : m_options(std::move(options)) {}

// A std::thread destroyed while still joinable ends the process, so both threads have to be joined
// through Stop before the members go.
ConferenceClient::~ConferenceClient() { Stop(); }

// Connects and shakes hands on the caller's thread, so a refused join comes back as false with its
// error and no thread started. While m_running is set, a further call returns true and ignores its
// arguments.
bool ConferenceClient::Start(const std::string& hostIp, const std::string& code, const std::string& ownName,
                             ConfEventSink* window, std::string& error) {
  if (m_running) return true;
  m_code = code;
  m_hostIp = hostIp;
  m_ownName = CleanDisplayName(ownName);
  m_window = window;
  SetStatusText("正在连接发起人…");
  m_stop = false;
  int s = Handshake(error);
  if (s < 0) return false;
  Link(s);
  // Set before the threads start: AudioLoop's wait returns m_running, and finding it false would
  // end the audio at once.
  m_running = true;
  SetStatusText("已连接，等待画面…");
  m_receiveThread = std::thread([this] { ReceiveLoop(); });
  m_audioThread = std::thread([this] { AudioLoop(); });
  return true;
}

// Returns a connected socket that the caller then owns, or -1 with error filled. Until it returns,
// the socket is listed in m_pendingSocket so that Stop can shut it down during a reconnect.
int ConferenceClient::Handshake(std::string& error) {
  int s = ConnectConferenceHost(m_hostIp, error, m_options.port);
  if (s < 0) return -1;
  {
    std::lock_guard<std::mutex> g(m_socketLock);
    m_pendingSocket = s;
  }
  // Delisting and closing happen under one lock, so Stop cannot shut down a number that is already
  // closed and perhaps reused.
  auto fail = [&](const char* text) {
    {
      std::lock_guard<std::mutex> g(m_socketLock);
      m_pendingSocket = -1;
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
    error = text;
    return -1;
  };
  // Checked after the socket was listed: a Stop during a reconnect either finds the pending socket
  // or has already set m_stop, so it cannot slip between the two.
  if (m_stop) return fail("握手发送失败");
  std::string hello = "QMCF2 " + m_code + "\n";
  if (!SendAll(s, hello.data(), hello.size())) return fail("握手发送失败");
  // A host that accepts and never answers must not hold the join (or a stop) until TCP gives up.
  SetReceiveTimeout(s, m_options.handshakeTimeoutMs);
  char reply[kMemberReplyBytes + 1];
  // The error text is also a signal: ReceiveLoop looks for "会议号" in it to give up reconnecting, so
  // rewording it changes the control flow.
  if (!ReadLineFromSocket(s, reply, sizeof reply) || std::strncmp(reply, "OK", 2) != 0)
    return fail("会议号不匹配或发起人已结束会议");
  // "OK 7" has four characters, so the number is read from index 3 and gives 7. A bare "OK" gives
  // 0, which becomes id 1 on the next line.
  int id = std::strlen(reply) > 3 ? std::atoi(reply + 3) : 0;
  m_ownMemberId = id <= 0 ? 1 : id;
  std::string name = "NAME " + m_ownName + "\n";
  if (!SendAll(s, name.data(), name.size())) return fail("发送名字失败");
  // The limit was for the handshake; afterwards ReadFrame may wait long on a host that has nothing
  // to send.
  SetReceiveTimeout(s, 0);
  std::lock_guard<std::mutex> g(m_socketLock);
  m_pendingSocket = -1;
  return s;
}

void ConferenceClient::Link(int sock) {
  {
    std::lock_guard<std::mutex> g(m_socketLock);
    m_socket = sock;
  }
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_queue = std::make_shared<SendQueue>();
    m_queue->Start(sock);
  }
  m_linked = true;
}

// True when the whole pause has passed, false as soon as a stop is requested. The predicate keeps
// a spurious wake-up from shortening the pause.
bool ConferenceClient::WaitNotStopped(int ms) {
  std::unique_lock<std::mutex> g(m_waitLock);
  m_waitCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
  return !m_stop;
}

// Alternates between reading frames until the link fails and trying to build a new one. It ends on
// a stop, on a refused conference code or when the attempts are used up.
void ConferenceClient::ReceiveLoop() {
  // Reused for all frames, so the pointer handed to Dispatch holds only until the next ReadFrame;
  // handlers must copy what they keep.
  Bytes payload;
  for (;;) {
    int sock;
    {
      std::lock_guard<std::mutex> g(m_socketLock);
      // The number is copied so that ReadFrame blocks without the lock, which Stop needs for the
      // shutdown that wakes it.
      sock = m_socket;
    }
    while (!m_stop) {
      uint8_t type = 0;
      int r = ReadFrame(sock, type, payload);
      if (r != 1) {
        if (r < 0) SetStatusText("画面数据异常，正在重连…");
        break;
      }
      Dispatch(type, payload.data(), payload.size());
    }
    if (m_stop) return;
    DropLink();
    SetStatusText("与发起人的连接中断，正在重连…");
    PostNotice("与发起人的连接中断，正在自动重连…");
    bool relinked = false;
    for (int attempt = 0; attempt < m_options.reconnectAttempts && !relinked; ++attempt) {
      // The pause precedes the first attempt too: with 3 attempts and a pause of 2000 ms, at least
      // 6 seconds pass before giving up.
      if (!WaitNotStopped(m_options.reconnectPauseMs)) return;
      std::string error;
      int s = Handshake(error);
      if (m_stop) {
        // A handshake that succeeded just as the stop came has left m_pendingSocket and not yet
        // reached m_socket, so nothing else would close it.
        if (s >= 0) ::close(s);
        return;
      }
      if (s >= 0) {
        Link(s);
        SetStatusText("已重新连接，正在恢复画面…");
        PostNotice("已重新连上发起人，会议状态已恢复");
        relinked = true;
      } else if (error.find("会议号") != std::string::npos) {
        m_stop = true;
        SetStatusText("发起人已结束会议");
        PostNotice("发起人已结束这场会议");
        return;
      }
    }
    if (!relinked) {
      // m_running stays true here, so a later Stop still joins both threads. Sends fail meanwhile
      // because DropLink has taken the queue away.
      m_stop = true;
      SetStatusText("重连失败，已退出会议");
      PostNotice("重连失败：发起人不在线或网络不通，请重新加入会议");
      return;
    }
  }
}

// Runs on the receive thread after a lost link, and in Stop once that thread is joined. A second
// call finds no queue and a socket of -1 and changes nothing.
void ConferenceClient::DropLink() {
  m_linked = false;
  std::shared_ptr<SendQueue> q;
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    // Taken out first, so that Queue() returns null and new sends are turned down while the link
    // is being closed.
    q = std::move(m_queue);
  }
  int sock;
  {
    std::lock_guard<std::mutex> g(m_socketLock);
    sock = m_socket;
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);  // a sender blocked towards the host returns
  }
  // The queue was started on this socket number and must be finished with it before the close
  // below, after which the system may give the number to another descriptor.
  if (q) q->Stop();
  {
    std::lock_guard<std::mutex> g(m_socketLock);
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
  }
  // The host relays nothing more of the files under way; a new link starts afresh.
  if (!m_stop) {
    // On a stop this is skipped, and Stop closes the files itself.
    std::lock_guard<std::mutex> g(m_filesLock);
    m_incoming.CloseAll(true);
  }
}

void ConferenceClient::Stop() {
  // The exchange lets one caller through when several stop at once. Neither the receive nor the
  // audio thread may call this while running, as it would join itself.
  if (!m_running.exchange(false)) return;
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    // Set under the wait lock, or a waiter that has just tested its condition but not yet slept
    // would miss the notification. AudioLoop's wait is covered as well, since m_running was
    // cleared before the lock was taken.
    m_stop = true;
  }
  m_waitCv.notify_all();
  {
    std::lock_guard<std::mutex> g(m_socketLock);
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
    if (m_pendingSocket >= 0) ::shutdown(m_pendingSocket, SHUT_RDWR);
  }
  if (m_receiveThread.joinable()) m_receiveThread.join();
  if (m_audioThread.joinable()) m_audioThread.join();
  DropLink();
  std::lock_guard<std::mutex> g(m_videoLock);
  m_videoFrame.reset();
  m_videoFrames = 0;
  // Taken while the video lock is still held; code that needs both must keep this order.
  std::lock_guard<std::mutex> f(m_filesLock);
  m_incoming.CloseAll();
}

// Null between DropLink and the next Link. The returned pointer keeps the queue object alive for
// the caller even if the link drops meanwhile.
std::shared_ptr<SendQueue> ConferenceClient::Queue() {
  std::lock_guard<std::mutex> g(m_queueLock);
  return m_queue;
}

// Empty when the id is not listed, which OnChat relies on. It returns a copy because OnMemberList
// replaces the whole list.
std::string ConferenceClient::MemberName(int32_t id) {
  std::lock_guard<std::mutex> g(m_membersLock);
  for (const auto& m : m_members)
    if (m.id == id) return m.name;
  return std::string();
}

void ConferenceClient::Dispatch(uint8_t type, const uint8_t* p, size_t n) {
  switch (ConfMsgType(type)) {
    case ConfMsgType::Video: {
      if (n == 0) {
        SetStatusText("发起人已隐藏摄像头");
        {
          std::lock_guard<std::mutex> g(m_videoLock);
          m_videoFrame.reset();
          // Counted although there is no picture, so that a reader comparing counters notices that
          // the old one has gone.
          ++m_videoFrames;
        }
        PostFrame();
        return;
      }
      if (n < 8) return;
      int dw = 0, dh = 0;
      // Decoded before the lock is taken, so a window copying the current frame does not wait for
      // it. A frame that fails to decode leaves the previous picture in place.
      ConfBitmapPtr picture = DecodeImageToDib(p + 8, n - 8, dw, dh);
      if (!picture) return;
      int32_t w = int32_t(GetU32(p)), h = int32_t(GetU32(p + 4));
      {
        std::lock_guard<std::mutex> g(m_videoLock);
        m_videoFrame = std::move(picture);
        // The sender's size wins over the decoded one, separately for width and height: a header
        // of 1280×720 over a 640×360 image is reported as 1280×720, and a header width of 0 falls
        // back to 640.
        m_videoWidth = w > 0 ? w : dw;
        m_videoHeight = h > 0 ? h : dh;
        ++m_videoFrames;
      }
      SetStatusText("");
      PostFrame();
      return;
    }
    case ConfMsgType::Audio: {
      // One byte of speaker id and at least one of sound. The member's own voice is skipped so
      // that it is not played back.
      if (n < 2 || int32_t(p[0]) == m_ownMemberId) return;
      std::lock_guard<std::mutex> g(m_audioLock);
      if (m_audioOut) m_audioOut->Feed(p[0], p + 1, n - 1);
      return;
    }
    case ConfMsgType::Picture: {
      if (n < 9) return;
      int32_t w = int32_t(GetU32(p + 1)), h = int32_t(GetU32(p + 5));
      int dw = 0, dh = 0;
      // Nine bytes precede the image: id, width and height. Unlike video, an image that fails to
      // decode is still posted, with a null picture, so the receiver of the event must check for
      // it.
      ConfBitmapPtr picture = DecodeImageToDib(p + 9, n - 9, dw, dh);
      auto ev = std::make_unique<ConfEvent>();
      ev->kind = ConfEventKind::PictureReceived;
      ev->memberId = p[0];
      ev->name = MemberName(p[0]);
      ev->picture = std::move(picture);
      ev->width = w >= 1 ? w : dw;
      ev->height = h >= 1 ? h : dh;
      PostEvent(std::move(ev));
      return;
    }
    case ConfMsgType::FileBegin:
      OnFileBegin(p, n);
      return;
    case ConfMsgType::FileData:
      OnFileData(p, n);
      return;
    case ConfMsgType::MemberList:
      OnMemberList(p, n);
      return;
    case ConfMsgType::Chat:
      OnChat(p, n);
      return;
    case ConfMsgType::End:
      // Just the text changes; ReceiveLoop keeps reading until the connection itself ends.
      SetStatusText("发起人已结束会议");
      return;
    default:
      return;
  }
}

void ConferenceClient::OnMemberList(const uint8_t* payload, size_t length) {
  std::vector<ConfMemberInfo> list = ParseMemberListText(payload, length);
  for (auto& m : list) {
    m.name = SanitizeUtf8(m.name);
    m.ip = SanitizeUtf8(m.ip);
  }
  // Collected before the list is moved into m_members, as it is empty of use afterwards.
  std::set<uint8_t> present;
  for (const auto& m : list) present.insert(uint8_t(m.id));
  {
    std::lock_guard<std::mutex> g(m_membersLock);
    m_members = std::move(list);
  }
  // A sender that left the list sends nothing more of its unfinished files. The host stays (it is in every list).
  std::lock_guard<std::mutex> g(m_filesLock);
  for (int sender = 1; sender <= kMaxMemberId; ++sender)
    if (!present.count(uint8_t(sender)) && m_incoming.CountOf(uint8_t(sender)) > 0)
      m_incoming.DropSender(uint8_t(sender));
}

void ConferenceClient::OnFileBegin(const uint8_t* payload, size_t length) {
  FileBeginFields f;
  if (!ParseFileBeginPayload(payload, length, f)) return;
  FileBeginResult r;
  {
    std::lock_guard<std::mutex> g(m_filesLock);
    r = m_incoming.Begin(FileKey(f.senderId, f.fileId), m_receiveDir, f.name, f.size);
  }
  // Looked up and posted after the files lock is released, so the members lock and the window's
  // code are not entered while holding it.
  for (auto& ev : FileBeginEvents(f.senderId, MemberName(f.senderId), f.name, r)) PostEvent(std::move(ev));
}

void ConferenceClient::OnFileData(const uint8_t* payload, size_t length) {
  // The sender id is byte 0, the file id bytes 1 to 4, and the data starts at byte 9; bytes 5 to 8
  // are not read here. A length of exactly 9 passes with no data.
  if (length < 9) return;
  uint8_t sender = payload[0];
  FileDataResult r;
  {
    std::lock_guard<std::mutex> g(m_filesLock);
    if (!m_incoming.Data(FileKey(sender, GetU32(payload + 1)), payload + 9, length - 9, r)) return;
  }
  // Most blocks need no event; one is posted when the result asks for a progress report or the
  // file is finished.
  if (!r.report && !r.done) return;
  for (auto& ev : FileEvents(sender, MemberName(sender), r)) PostEvent(std::move(ev));
}

void ConferenceClient::OnChat(const uint8_t* payload, size_t length) {
  ChatFields chat;
  if (!ParseChatPayload(payload, length, chat)) return;
  std::string text = SanitizeUtf8(CutUtf8(chat.text, kChatTextMaxBytes));
  if (text.empty()) return;
  // The name from the host's member list; the frame's own name only for a sender not listed.
  std::string name = MemberName(chat.senderId);
  if (name.empty()) name = CleanDisplayName(chat.name);
  auto ev = std::make_unique<ConfEvent>();
  ev->kind = ConfEventKind::ChatReceived;
  ev->memberId = chat.senderId;
  ev->name = name;
  ev->text = text;
  // Seconds to milliseconds, widened first: 1,700,000,000 becomes 1,700,000,000,000, which does
  // not fit in 32 bits.
  ev->timeMs = int64_t(chat.time) * 1000;
  PostEvent(std::move(ev));
}

bool ConferenceClient::SendChat(const std::string& text) {
  auto q = Queue();
  if (!m_running || !q || text.empty()) return false;
  // True means queued, not delivered. The id is read afresh for each message because a reconnect
  // can bring a new one, and the host drops content sent under another id.
  q->Enqueue(ConfMsgType::Chat, BuildChatPayload(uint8_t(m_ownMemberId.load()), m_ownName, NowSeconds(), text));
  return true;
}

bool ConferenceClient::SendPicture(const Bytes& jpeg, int32_t width, int32_t height) {
  auto q = Queue();
  if (!m_running || !q || jpeg.empty()) return false;
  Bytes payload;
  // One byte of id plus two four-byte sizes, the layout that Dispatch reads back for a received
  // picture.
  payload.reserve(9 + jpeg.size());
  PutU8(payload, uint8_t(m_ownMemberId.load()));
  PutU32(payload, uint32_t(width));
  PutU32(payload, uint32_t(height));
  payload.insert(payload.end(), jpeg.begin(), jpeg.end());
  q->Enqueue(ConfMsgType::Picture, std::move(payload));
  return true;
}

bool ConferenceClient::SendFile(const std::string& path, std::string& error) {
  auto q = Queue();
  if (!m_running || !q) {
    error = "会议没在运行";
    return false;
  }
  // With kQueueMaxFrames at 10, a queue holding 10 frames still accepts a file and one holding 11
  // refuses it.
  if (q->QueuedCount() >= kQueueMaxFrames + 1) {
    error = "上一条还在传，稍等一下";
    return false;
  }
  // The error string is not passed on, so the true below says that sending was started, not that
  // the file could be read or has arrived.
  StartFileSender(path, uint8_t(m_ownMemberId.load()), {q});
  return true;
}

void ConferenceClient::SetMicOn(bool on) {
  // The microphone stays open; OnMicFrame drops its blocks while this is false.
  m_micOn = on;
  if (!on) m_micLevel = 0;
}

std::string ConferenceClient::StatusText() {
  std::lock_guard<std::mutex> g(m_statusLock);
  return m_statusText;
}

void ConferenceClient::SetStatusText(const std::string& text) {
  std::lock_guard<std::mutex> g(m_statusLock);
  m_statusText = text;
}

std::vector<ConfMemberInfo> ConferenceClient::Members() {
  std::lock_guard<std::mutex> g(m_membersLock);
  return m_members;
}

bool ConferenceClient::CopyVideoFrame(ConfBitmapPtr& picture, int& width, int& height, uint64_t& counter) {
  std::lock_guard<std::mutex> g(m_videoLock);
  // Filled in even when false is returned, so the caller can tell a hidden camera from an
  // unchanged picture.
  counter = m_videoFrames;
  if (!m_videoFrame) return false;
  // Copied under the lock, since Dispatch may replace or release the frame at any moment. The size
  // reported beside it is the sender's and may differ from the bitmap's own.
  picture = CopyBitmapToDib(m_videoFrame.get());
  width = m_videoWidth;
  height = m_videoHeight;
  return picture != nullptr;
}

void ConferenceClient::OnMicFrame(const uint8_t* bytes, size_t length) {
  if (!m_running || !m_micOn) return;
  auto q = Queue();
  // During a reconnect the block is dropped rather than kept, so no stale speech goes out on the
  // new link.
  if (!q) return;
  Bytes payload;
  payload.reserve(1 + length);
  PutU8(payload, uint8_t(m_ownMemberId.load()));
  payload.insert(payload.end(), bytes, bytes + length);
  q->Enqueue(ConfMsgType::Audio, std::move(payload));
}

void ConferenceClient::AudioLoop() {
  if (!m_options.useAudio) return;
  RunVoice(VoiceParts{m_audioLock, m_audioOut, m_micAvailable, m_micLevel, m_speakingCount},
           [this](const uint8_t* bytes, size_t length) { OnMicFrame(bytes, length); },
           [this](int ms) {
             std::unique_lock<std::mutex> g(m_waitLock);
             // Waits on m_running, not m_stop, so the audio devices stay open through reconnects
             // and until Stop, even if ReceiveLoop has given up.
             m_waitCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return !m_running.load(); });
             return m_running.load();
           });
}

void ConferenceClient::PostEvent(std::unique_ptr<ConfEvent> event) {
  // Called from the receive thread, without a window the event is simply discarded. A window
  // passed to Start must stay alive until Stop has returned.
  if (m_window) m_window->PostEvent(std::move(event));
}

void ConferenceClient::PostNotice(const std::string& text) {
  auto ev = std::make_unique<ConfEvent>();
  ev->kind = ConfEventKind::Notice;
  ev->text = text;
  PostEvent(std::move(ev));
}

void ConferenceClient::PostFrame() {
  if (m_window) m_window->PostFrame();
}

}  // namespace qmconf
