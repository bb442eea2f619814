// Conference host: chat history and its replay, members' chat and pictures, files in both directions.
#include "conference/engine/conference_host.h"

#include "conference/engine/conf_voice.h"
#include "conference/engine/file_sender.h"

namespace qmconf {

std::string ConferenceHost::MemberName(int32_t id) {
  std::lock_guard<std::mutex> g(m_membersLock);
  for (const auto& m : m_members)
    if (m.id == id) return m.name;
  return std::string();
}

bool ConferenceHost::SendChat(const std::string& text) {
  if (!m_running || text.empty()) return false;
  uint32_t time = NowSeconds();
  Bytes payload = BuildChatPayload(0, m_hostName, time, text);
  Broadcast(ConfMsgType::Chat, payload.data(), payload.size(), -1);
  AddChatToHistory(0, m_hostName, time, text);
  return true;
}

bool ConferenceHost::SendPicture(const Bytes& jpeg, int32_t width, int32_t height) {
  if (!m_running || jpeg.empty()) return false;
  Bytes payload;
  payload.reserve(9 + jpeg.size());
  PutU8(payload, 0);
  PutU32(payload, uint32_t(width));
  PutU32(payload, uint32_t(height));
  payload.insert(payload.end(), jpeg.begin(), jpeg.end());
  Broadcast(ConfMsgType::Picture, payload.data(), payload.size(), -1);
  return true;
}

bool ConferenceHost::SendFile(const std::string& path, std::string& error) {
  if (!m_running) {
    error = "会议没在运行";
    return false;
  }
  std::vector<std::shared_ptr<SendQueue>> queues;
  for (auto& m : MembersSnapshot())
    if (m.queue && m.queue->IsAlive()) queues.push_back(m.queue);
  if (queues.empty()) {
    error = "现在还没有其他人进会，文件没发出去";
    return false;
  }
  StartFileSender(path, 0, std::move(queues));
  return true;
}

void ConferenceHost::ClearHistory() {
  std::lock_guard<std::mutex> g(m_historyLock);
  m_history.clear();
}

std::vector<ChatEntry> ConferenceHost::History() {
  std::lock_guard<std::mutex> g(m_historyLock);
  return m_history;
}

void ConferenceHost::OnMemberChat(int32_t memberId, const uint8_t* payload, size_t length) {
  ChatFields chat;
  if (!ParseChatPayload(payload, length, chat)) return;
  // The name the host admitted the member under; the frame's own name only when the member is not listed.
  std::string name = MemberName(memberId);
  if (name.empty()) name = CleanDisplayName(chat.name);
  Broadcast(ConfMsgType::Chat, payload, length, memberId);
  AddChatToHistory(memberId, name, chat.time, chat.text);
  auto ev = std::make_unique<ConfEvent>();
  ev->kind = ConfEventKind::ChatReceived;
  ev->memberId = memberId;
  ev->name = name;
  ev->text = SanitizeUtf8(chat.text);
  ev->timeMs = int64_t(chat.time) * 1000;
  PostEvent(std::move(ev));
}

void ConferenceHost::OnMemberPicture(int32_t memberId, const uint8_t* payload, size_t length) {
  if (length <= 8) return;
  int32_t width = int32_t(GetU32(payload + 1));
  int32_t height = int32_t(GetU32(payload + 5));
  Broadcast(ConfMsgType::Picture, payload, length, memberId);
  std::string name = MemberName(memberId);
  AddPictureToHistory(memberId, name, payload + 9, length - 9, width, height);
  int dw = 0, dh = 0;
  ConfBitmapPtr picture = DecodeImageToDib(payload + 9, length - 9, dw, dh);
  auto ev = std::make_unique<ConfEvent>();
  ev->kind = ConfEventKind::PictureReceived;
  ev->memberId = memberId;
  ev->name = name;
  ev->picture = std::move(picture);
  ev->width = width > 0 ? width : dw;
  ev->height = height > 0 ? height : dh;
  PostEvent(std::move(ev));
}

void ConferenceHost::AddChatToHistory(int32_t senderId, const std::string& name, uint32_t time,
                                      const std::string& text) {
  ChatEntry e;
  e.senderId = senderId;
  e.name = name;
  e.time = time;
  e.kind = 1;
  e.text = text;
  std::lock_guard<std::mutex> g(m_historyLock);
  m_history.push_back(std::move(e));
  while (m_history.size() > kHistoryMaxEntries) m_history.erase(m_history.begin());
}

void ConferenceHost::AddPictureToHistory(int32_t senderId, const std::string& name, const uint8_t* jpeg,
                                         size_t length, int32_t width, int32_t height) {
  if (length == 0) return;
  ChatEntry e;
  e.senderId = senderId;
  e.name = name;
  e.time = NowSeconds();
  e.kind = 2;
  e.jpeg = std::make_shared<const Bytes>(jpeg, jpeg + length);
  e.width = width;
  e.height = height;
  std::lock_guard<std::mutex> g(m_historyLock);
  m_history.push_back(std::move(e));
  // Newest first: pictures beyond the 40th, or beyond the byte bound of all stored pictures, go.
  size_t pictures = 0, bytes = 0;
  for (size_t i = m_history.size(); i-- > 0;) {
    if (m_history[i].kind != 2) continue;
    size_t size = m_history[i].jpeg ? m_history[i].jpeg->size() : 0;
    if (pictures >= kHistoryMaxPictures || (pictures > 0 && bytes + size > kHistoryMaxPictureBytes)) {
      m_history.erase(m_history.begin() + ptrdiff_t(i));
      continue;
    }
    ++pictures;
    bytes += size;
  }
  while (m_history.size() > kHistoryMaxEntries) m_history.erase(m_history.begin());
}

void ConferenceHost::ReplayHistory(const std::shared_ptr<SendQueue>& queue) {
  std::vector<ChatEntry> copy = History();
  size_t start = copy.size() > kHistoryReplayEntries ? copy.size() - kHistoryReplayEntries : 0;
  for (size_t i = start; i < copy.size(); ++i) {
    if (!queue->IsAlive() || !m_running) return;
    const ChatEntry& e = copy[i];
    if (e.kind == 2 && e.jpeg && !e.jpeg->empty()) {
      Bytes payload;
      payload.reserve(9 + e.jpeg->size());
      PutU8(payload, uint8_t(e.senderId));
      PutU32(payload, uint32_t(e.width));
      PutU32(payload, uint32_t(e.height));
      payload.insert(payload.end(), e.jpeg->begin(), e.jpeg->end());
      queue->Enqueue(ConfMsgType::Picture, std::move(payload));
    } else if (!e.text.empty()) {
      queue->Enqueue(ConfMsgType::Chat, BuildChatPayload(uint8_t(e.senderId), e.name, e.time, e.text));
    }
    if (!WaitRunning(kHistoryReplayGapMs)) return;
  }
}

void ConferenceHost::OnFileBegin(const uint8_t* payload, size_t length) {
  FileBeginFields f;
  if (!ParseFileBeginPayload(payload, length, f)) return;
  Broadcast(ConfMsgType::FileBegin, payload, length, f.senderId);
  std::lock_guard<std::mutex> g(m_filesLock);
  m_incoming.Begin(FileKey(f.senderId, f.fileId), m_receiveDir, f.name, f.size);
}

void ConferenceHost::OnFileData(const uint8_t* payload, size_t length) {
  if (length < 9) return;
  uint8_t sender = payload[0];
  uint32_t fileId = GetU32(payload + 1);
  Broadcast(ConfMsgType::FileData, payload, length, sender);
  std::lock_guard<std::mutex> g(m_filesLock);
  FileDataResult r;
  if (!m_incoming.Data(FileKey(sender, fileId), payload + 9, length - 9, r)) return;
  for (auto& ev : FileEvents(sender, r)) PostEvent(std::move(ev));
}

}  // namespace qmconf
