// The host of a conference: admits members that know the code, keeps the member list, sends its camera and
// voice, plays and relays the members' voices, pictures, files and chat, and reports to its window.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conference/engine/conf_admission.h"
#include "conference/engine/conf_constants.h"
#include "conference/engine/conf_event.h"
#include "conference/engine/conf_pictures.h"
#include "conference/engine/conf_protocol.h"
#include "conference/engine/received_file.h"
#include "conference/engine/send_queue.h"

namespace qmconf {

class AudioOut;

struct ConfHostOptions {
  std::string bindAddress = "0.0.0.0";
  uint16_t port = kConfPort;  // 0 picks a free port (tests run hosts side by side)
  // Only members of the network reach the host: a connection is served only when this says its IPv4 address
  // belongs to a current member. The console fills it from its member list.
  std::function<bool(const std::string& ipv4)> isMember;
  bool allowLoopback = false;  // 127.0.0.0/8 counts as a member (tests)
  int membersPerAddress = kMembersPerAddress;  // tests that run many members on one loopback address raise it
  int wrongCodeDelayMs = kWrongCodeDelayMs;
  int handshakeTimeoutMs = kHandshakeTimeoutMs;  // one deadline for the whole hello (both lines)
  ConfAuthGuard::Clock authClock;  // monotonic milliseconds of the lock-out; the real clock when empty
  bool useAudio = true;            // open the microphone and the speaker
  bool useCamera = true;           // run the camera thread
};

struct ConfMember {
  int socket = -1;
  int32_t id = 0;
  std::string ip;
  std::string name;
  std::shared_ptr<SendQueue> queue;
  uint64_t serial = 0;  // names the connection; ids may come back, serials never do
};

struct ChatEntry {
  int32_t senderId = 0;
  std::string name;
  uint32_t time = 0;
  int32_t kind = 1;  // 1 text, 2 picture
  int32_t width = 0, height = 0;
  // The Chat or Picture payload a late member is sent, built once; every replay shares it.
  std::shared_ptr<const Bytes> frame;
  std::string Text() const;  // the stored (cut) text of a text entry
  size_t JpegSize() const;   // the picture's bytes of a picture entry
  size_t HeldBytes() const;  // what the entry keeps in memory, as the history's budgets count it
};

class ConferenceHost {
 public:
  explicit ConferenceHost(ConfHostOptions options = ConfHostOptions());
  ~ConferenceHost();
  ConferenceHost(const ConferenceHost&) = delete;
  ConferenceHost& operator=(const ConferenceHost&) = delete;

  bool Start(const std::string& code, const std::string& hostName, std::string& error);
  void Stop();
  void SetCameraOn(bool on);
  void SetMicOn(bool on);
  std::string StatusText();
  std::vector<ConfMemberInfo> MemberInfos();
  bool CopyPreview(ConfBitmapPtr& bitmap, int& width, int& height, uint64_t& counter);
  // The port listened on (the chosen one when the options asked for 0).
  uint16_t BoundPort() const { return m_boundPort; }

  // Chat, pictures and files of the host itself.
  bool SendChat(const std::string& text);
  bool SendPicture(const Bytes& jpeg, int32_t width, int32_t height);
  bool SendFile(const std::string& path, std::string& error);
  void ClearHistory();
  std::vector<ChatEntry> History();

  // Read by the window without a lock.
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_cameraOn{true};
  std::atomic<bool> m_cameraAvailable{false};
  std::atomic<bool> m_micOn{true};
  std::atomic<bool> m_micAvailable{false};
  std::atomic<int32_t> m_micLevel{0};
  std::atomic<int32_t> m_speakingCount{0};
  // Set by the window before Start.
  ConfEventSink* m_window = nullptr;
  std::string m_receiveDir;

  // Memory the host holds for its members (queued payload bytes), for tests and the benchmark.
  size_t QueuedBytesTotal();

 private:
  friend struct ConferenceHostTestAccess;
  void Broadcast(ConfMsgType type, const uint8_t* payload, size_t length, int32_t exceptId);
  std::vector<ConfMember> MembersSnapshot();
  void SendMemberList();
  void PostEvent(std::unique_ptr<ConfEvent> event);
  void RelayAudio(const uint8_t* payload, size_t length);
  void AcceptLoop();
  void RunConnection(int sock, std::string ip, uint64_t serial, uint64_t ticket);
  void RunMember(ConfMember member);
  void AudioLoop();
  void OnMicFrame(const uint8_t* bytes, size_t length);
  void CameraLoop();
  void StorePreview(const uint8_t* rows, int width, int height, int stride);
  void SetCameraStatus(const std::string& text);
  void ClearVideoForMembers();
  int32_t TakeMemberId();
  bool Admitted(const std::string& ip);
  // Sleeps up to ms; false when the host stops meanwhile.
  bool WaitRunning(int ms);
  void ReapConnections(bool all);

  // Chat history, pictures and files.
  void OnMemberChat(int32_t memberId, const uint8_t* payload, size_t length);
  void OnMemberPicture(int32_t memberId, const uint8_t* payload, size_t length);
  void OnFileBegin(const uint8_t* payload, size_t length);
  void OnFileData(const uint8_t* payload, size_t length);
  void ReplayHistory(const std::shared_ptr<SendQueue>& queue);
  void AddChatToHistory(int32_t senderId, const std::string& name, uint32_t time, const std::string& text);
  void AddPictureToHistory(int32_t senderId, const std::string& name, const uint8_t* jpeg, size_t length,
                           int32_t width, int32_t height);
  // Appends under the history lock and applies the bounds: entries of the kind beyond their count or bytes go,
  // oldest first, then the oldest of any kind beyond the entry count.
  void StoreEntry(std::shared_ptr<const ChatEntry> entry);
  std::string MemberName(int32_t id);

  ConfHostOptions m_options;
  ConfAuthGuard m_auth;

  std::mutex m_historyLock;
  std::vector<std::shared_ptr<const ChatEntry>> m_history;  // oldest first; a snapshot copies only the pointers

  std::thread m_acceptThread, m_cameraThread, m_audioThread;
  int m_listenSocket = -1;
  uint16_t m_boundPort = 0;
  std::string m_code;
  std::string m_hostName;

  std::mutex m_cameraStatusLock;
  std::string m_cameraStatus;

  std::mutex m_videoLock;
  std::shared_ptr<const Bytes> m_currentJpeg;
  int32_t m_videoWidth = 0, m_videoHeight = 0;
  uint64_t m_videoFrames = 0;

  std::mutex m_previewLock;
  ConfBitmapPtr m_preview;
  int32_t m_previewWidth = 0, m_previewHeight = 0;
  uint64_t m_previewFrames = 0;

  std::mutex m_membersLock;
  std::vector<ConfMember> m_members;
  int32_t m_nextMemberId = 1;
  std::set<int32_t> m_reservedIds;  // handed out in "OK %d" and not yet in m_members

  std::mutex m_filesLock;
  IncomingFiles m_incoming;

  std::mutex m_audioLock;
  std::shared_ptr<AudioOut> m_audioOut;

  // Connection threads: joined by the accept loop once finished, and all of them by Stop.
  std::mutex m_connLock;
  std::map<uint64_t, std::thread> m_connThreads;
  std::map<uint64_t, int> m_connSockets;
  std::vector<uint64_t> m_connFinished;
  uint64_t m_nextSerial = 1;

  std::mutex m_waitLock;
  std::condition_variable m_waitCv;
};

}  // namespace qmconf
