// Conference host: chat history and its replay, members' chat and pictures, files in both directions.
#include "conference/engine/conference_host.h"

#include "conference/engine/conf_voice.h"
#include "conference/engine/file_sender.h"

namespace qmconf {

// Passes chat, pictures and files between the host and its members, and keeps a bounded history
// that ReplayHistory feeds to one member's queue. A member's chat or picture frame is relayed as
// received, then stored, then handed to the window as an event; arriving files bypass the history
// and go to the receive folder. The history, the arriving files and the member list each have
// their own mutex, and no function here takes one of them while holding another. Stored entries
// are const, so snapshots and queues can share their frames.
std::string ConferenceHost::MemberName(int32_t id) {
  std::lock_guard<std::mutex> g(m_membersLock);
  for (const auto& m : m_members)
    if (m.id == id) return m.name;
  return std::string();
}

// The host is sender 0 on the wire, so -1 stands where a relayed message names the member to leave
// out. One timestamp serves both the live frame and the stored entry, which keeps a later replay
// consistent with what was sent.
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
  // The frame is one byte of sender, four of width and four of height, then the JPEG, so a
  // 1000-byte picture makes 1009 bytes. OnMemberPicture and AddPictureToHistory rely on the same
  // layout.
  Bytes payload;
  payload.reserve(9 + jpeg.size());
  PutU8(payload, 0);
  PutU32(payload, uint32_t(width));
  PutU32(payload, uint32_t(height));
  payload.insert(payload.end(), jpeg.begin(), jpeg.end());
  Broadcast(ConfMsgType::Picture, payload.data(), payload.size(), -1);
  return true;
}

// The recipients are fixed here: a member admitted later does not get this file. True means only
// that the sending thread was started, because SendFileToQueues opens the file later on that
// thread.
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

// The entries are copied, but each copy shares its frame with the history, so picture bytes are
// not duplicated and the result outlives ClearHistory.
std::vector<ChatEntry> ConferenceHost::History() {
  std::lock_guard<std::mutex> g(m_historyLock);
  std::vector<ChatEntry> out;
  out.reserve(m_history.size());
  for (const auto& e : m_history) out.push_back(*e);
  return out;
}

std::string ChatEntry::Text() const {
  ChatFields chat;
  if (kind != 1 || !frame || !ParseChatPayload(frame->data(), frame->size(), chat)) return std::string();
  return chat.text;
}

// A frame of exactly 9 bytes is a bare header and counts as 0; the size test also keeps the
// unsigned subtraction from wrapping.
size_t ChatEntry::JpegSize() const { return kind == 2 && frame && frame->size() > 9 ? frame->size() - 9 : 0; }

size_t ChatEntry::HeldBytes() const { return name.size() + (frame ? frame->size() : 0); }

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
  ev->text = SanitizeUtf8(CutUtf8(chat.text, kChatTextMaxBytes));
  // Widened before multiplying: 1700000000 s becomes 1700000000000 ms, far beyond 32 bits.
  ev->timeMs = int64_t(chat.time) * 1000;
  PostEvent(std::move(ev));
}

void ConferenceHost::OnMemberPicture(int32_t memberId, const uint8_t* payload, size_t length) {
  // The height ends at payload[8], so the reads below need at least 9 bytes.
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
  // Each announced dimension wins if positive, otherwise the decoded one is used: 0 x 480
  // announced with 640 x 480 decoded gives 640 x 480.
  ev->width = width > 0 ? width : dw;
  ev->height = height > 0 ? height : dh;
  PostEvent(std::move(ev));
}

void ConferenceHost::AddChatToHistory(int32_t senderId, const std::string& name, uint32_t time,
                                      const std::string& text) {
  auto e = std::make_shared<ChatEntry>();
  e->senderId = senderId;
  e->name = name;
  e->time = time;
  e->kind = 1;
  // Rebuilt rather than kept as received, so that a replay carries the name chosen by the caller
  // and the cut text.
  e->frame = std::make_shared<const Bytes>(
      BuildChatPayload(uint8_t(senderId), name, time, CutUtf8(text, kChatTextMaxBytes)));
  StoreEntry(std::move(e));
}

void ConferenceHost::AddPictureToHistory(int32_t senderId, const std::string& name, const uint8_t* jpeg,
                                         size_t length, int32_t width, int32_t height) {
  if (length == 0) return;
  auto e = std::make_shared<ChatEntry>();
  e->senderId = senderId;
  e->name = name;
  e->time = NowSeconds();
  e->kind = 2;
  e->width = width;
  e->height = height;
  Bytes payload;
  payload.reserve(9 + length);
  PutU8(payload, uint8_t(senderId));
  PutU32(payload, uint32_t(width));
  PutU32(payload, uint32_t(height));
  payload.insert(payload.end(), jpeg, jpeg + length);
  e->frame = std::make_shared<const Bytes>(std::move(payload));
  StoreEntry(std::move(e));
}

void ConferenceHost::StoreEntry(std::shared_ptr<const ChatEntry> entry) {
  const int32_t kind = entry->kind;
  const size_t maxCount = kind == 2 ? kHistoryMaxPictures : kHistoryMaxEntries;
  const size_t maxBytes = kind == 2 ? kHistoryMaxPictureBytes : kHistoryMaxTextBytes;
  std::lock_guard<std::mutex> g(m_historyLock);
  m_history.push_back(std::move(entry));
  // Newest first: entries of this kind beyond their count, or beyond the bytes of their kind, go (the newest
  // always stays); the other kind is not touched by this walk.
  size_t count = 0, bytes = 0;
  // Walking down from the newest index lets an erase shift only entries already visited.
  for (size_t i = m_history.size(); i-- > 0;) {
    if (m_history[i]->kind != kind) continue;
    size_t size = kind == 2 ? m_history[i]->JpegSize() : m_history[i]->HeldBytes();
    // An entry over budget is skipped without ending the walk, so a smaller, older one may still
    // fit. With a budget of 100 and sizes 60, 50, 30 from the newest, 60 stays, 50 goes (110) and
    // 30 stays (90).
    if (count >= maxCount || (count > 0 && bytes + size > maxBytes)) {
      m_history.erase(m_history.begin() + ptrdiff_t(i));
      continue;
    }
    ++count;
    bytes += size;
  }
  while (m_history.size() > kHistoryMaxEntries) m_history.erase(m_history.begin());
}

void ConferenceHost::ReplayHistory(const std::shared_ptr<SendQueue>& queue) {
  std::vector<std::shared_ptr<const ChatEntry>> snapshot;
  {
    std::lock_guard<std::mutex> g(m_historyLock);
    // With 50 entries and a replay limit of 20, start is 30 and the newest 20 are sent, oldest
    // first.
    size_t start = m_history.size() > kHistoryReplayEntries ? m_history.size() - kHistoryReplayEntries : 0;
    snapshot.assign(m_history.begin() + ptrdiff_t(start), m_history.end());
  }
  // The lock is already released, so the pauses between entries do not hold up new messages, and
  // ClearHistory cannot free a frame still to be sent.
  for (const auto& e : snapshot) {
    if (!queue->IsAlive() || !m_running) return;
    if (e->kind == 2 && e->JpegSize() > 0)
      queue->Enqueue(ConfMsgType::Picture, e->frame);
    else if (e->kind == 1 && e->frame)
      queue->Enqueue(ConfMsgType::Chat, e->frame);
    if (!WaitRunning(kHistoryReplayGapMs)) return;
  }
}

void ConferenceHost::OnFileBegin(const uint8_t* payload, size_t length) {
  FileBeginFields f;
  if (!ParseFileBeginPayload(payload, length, f)) return;
  Broadcast(ConfMsgType::FileBegin, payload, length, f.senderId);
  FileBeginResult r;
  {
    // The lock covers only the file table; MemberName and PostEvent run after it is released.
    std::lock_guard<std::mutex> g(m_filesLock);
    r = m_incoming.Begin(FileKey(f.senderId, f.fileId), m_receiveDir, f.name, f.size);
  }
  for (auto& ev : FileBeginEvents(f.senderId, MemberName(f.senderId), f.name, r)) PostEvent(std::move(ev));
}

void ConferenceHost::OnFileData(const uint8_t* payload, size_t length) {
  if (length < 9) return;
  uint8_t sender = payload[0];
  uint32_t fileId = GetU32(payload + 1);
  Broadcast(ConfMsgType::FileData, payload, length, sender);
  FileDataResult r;
  {
    std::lock_guard<std::mutex> g(m_filesLock);
    // Data for a file that is not open on the host ends here, though it has already been relayed
    // to the others.
    if (!m_incoming.Data(FileKey(sender, fileId), payload + 9, length - 9, r)) return;
  }
  // Progress is reported when the tens of the percentage change. A 1 MiB file in 32768-byte chunks
  // passes 3, 6 and 9 percent silently and first reports at 12.
  if (!r.report && !r.done) return;
  for (auto& ev : FileEvents(sender, MemberName(sender), r)) PostEvent(std::move(ev));
}

}  // namespace qmconf
