// The member side of a conference: one connection to the host, the member's voice, chat, pictures and files
// out through its queue; the host's picture, voices, participants, pictures, files and chat in; reconnects.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conference/engine/conf_constants.h"
#include "conference/engine/conf_event.h"
#include "conference/engine/conf_pictures.h"
#include "conference/engine/conf_protocol.h"
#include "conference/engine/received_file.h"
#include "conference/engine/send_queue.h"

namespace qmconf {

class AudioOut;

struct ConfClientOptions {
  uint16_t port = kConfPort;
  int reconnectPauseMs = kReconnectPauseMs;  // wait before each reconnect attempt
  int reconnectAttempts = kReconnectAttempts;
  int handshakeTimeoutMs = kHandshakeTimeoutMs;  // the longest wait for the host's reply
  bool useAudio = true;
};

class ConferenceClient {
 public:
  explicit ConferenceClient(ConfClientOptions options = ConfClientOptions());
  ~ConferenceClient();
  ConferenceClient(const ConferenceClient&) = delete;
  ConferenceClient& operator=(const ConferenceClient&) = delete;

  bool Start(const std::string& hostIp, const std::string& code, const std::string& ownName, ConfEventSink* window,
             std::string& error);
  void Stop();
  bool SendChat(const std::string& text);
  bool SendPicture(const Bytes& jpeg, int32_t width, int32_t height);
  bool SendFile(const std::string& path, std::string& error);
  void SetMicOn(bool on);
  std::string StatusText();
  void SetStatusText(const std::string& text);
  std::vector<ConfMemberInfo> Members();
  bool CopyVideoFrame(ConfBitmapPtr& picture, int& width, int& height, uint64_t& counter);

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_linked{false};
  std::atomic<bool> m_micOn{true};
  std::atomic<bool> m_micAvailable{false};
  std::atomic<int32_t> m_micLevel{0};
  std::atomic<int32_t> m_speakingCount{0};
  std::atomic<int32_t> m_ownMemberId{1};
  std::string m_receiveDir;  // set before Start

 private:
  int Handshake(std::string& error);
  // Keeps a connected socket and starts its queue.
  void Link(int sock);
  void ReceiveLoop();
  void DropLink();
  void Dispatch(uint8_t type, const uint8_t* payload, size_t length);
  void OnMemberList(const uint8_t* payload, size_t length);
  void OnFileBegin(const uint8_t* payload, size_t length);
  void OnFileData(const uint8_t* payload, size_t length);
  void OnChat(const uint8_t* payload, size_t length);
  void OnMicFrame(const uint8_t* bytes, size_t length);
  void AudioLoop();
  void PostEvent(std::unique_ptr<ConfEvent> event);
  void PostNotice(const std::string& text);
  void PostFrame();
  std::shared_ptr<SendQueue> Queue();
  std::string MemberName(int32_t id);
  bool WaitNotStopped(int ms);

  ConfClientOptions m_options;
  std::thread m_receiveThread, m_audioThread;
  std::mutex m_socketLock;  // guards the socket number against Stop's shutdown while a reconnect replaces it
  int m_socket = -1;
  int m_pendingSocket = -1;  // a handshake in progress, so that Stop can end its wait
  ConfEventSink* m_window = nullptr;
  std::string m_code, m_hostIp, m_ownName;

  std::mutex m_queueLock;
  std::shared_ptr<SendQueue> m_queue;

  std::mutex m_videoLock;
  ConfBitmapPtr m_videoFrame;
  int32_t m_videoWidth = 0, m_videoHeight = 0;
  uint64_t m_videoFrames = 0;

  std::mutex m_statusLock;
  std::string m_statusText = "正在连接…";

  std::mutex m_membersLock;
  std::vector<ConfMemberInfo> m_members;

  std::mutex m_filesLock;
  IncomingFiles m_incoming;

  std::mutex m_audioLock;
  std::shared_ptr<AudioOut> m_audioOut;

  std::mutex m_waitLock;
  std::condition_variable m_waitCv;
};

}  // namespace qmconf
