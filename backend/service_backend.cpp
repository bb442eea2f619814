// ServiceBackend: the pipe exchange with its framing and time-outs, every command's request and reply handling,
// and the mode dispatch.
#include "backend/service_backend.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/backend_constants.h"
#include "backend/utf8_convert.h"
#include "platform/clock.h"

namespace {

// Texts shown to the user after a failed command.
constexpr const char* kNoAnswer = "后台服务无响应";
constexpr const char* kNotParsable = "服务返回内容无法解析";
constexpr const char* kChangeRefused = "服务拒绝了这次修改";
constexpr const char* kNoService = "未连接后台服务";
constexpr const char* kNoBackend = "后端未连接";
constexpr const char* kTunFailed = "启用网卡失败";
constexpr const char* kBroadcastFailed = "广播发送失败";
constexpr const char* kSendFailed = "发送失败";
constexpr const char* kJoinFailed = "加入失败";
constexpr const char* kUpdateFailed = "升级失败";
constexpr const char* kReceiveDirServiceOnly = "仅后台服务模式支持修改接收目录";
constexpr const char* kRenameServiceOnly = "仅后台服务模式支持修改计算机名称";

// Default documents when there is nothing to show.
constexpr const char* kEmptyStatus = "{\"networks\":[]}";
constexpr const char* kEmptyFeed = "{\"items\":[]}";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// The reply's "error" when it is a String (an empty one included), else the command's own text.
QString ErrorOr(const qm::JsonValue& doc, const char* fallback) {
  const qm::JsonValue& e = doc.Get("error");
  return e.kind == qm::JsonKind::String ? Utf8ToCString(e.text) : Text(fallback);
}

// A request object with "cmd" and the command's members, written in key order.
qm::JsonValue Request(const char* cmd) {
  qm::JsonValue req = qm::JsonValue::MakeObject();
  req.SetString("cmd", cmd);
  return req;
}

// Lowest byte first, whatever the machine's own byte order: 300 is 0x12C and becomes 2C 01 00 00.
void PutLength(char* out, uint32_t n) {
  out[0] = static_cast<char>(n & 0xFF);
  out[1] = static_cast<char>((n >> 8) & 0xFF);
  out[2] = static_cast<char>((n >> 16) & 0xFF);
  out[3] = static_cast<char>((n >> 24) & 0xFF);
}

// The inverse of PutLength. The bytes are unsigned so that values above 0x7F are not
// sign-extended, and each is widened before its shift so that the top byte cannot overflow an int.
uint32_t GetLength(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
         (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

// The variable is read at each call, and an empty value counts as not set.
std::string ServicePipePath() {
  const char* over = std::getenv(backend::kServicePipePathVariable);
  if (over && *over) return over;
  return backend::kServicePipePath;
}

// Puts a backslash before each quote and backslash and copies the other bytes unchanged: a"b
// becomes a\"b. Working bytewise is fine for UTF-8, since the bytes of a multi-byte character are
// all above 0x7F and cannot match either sign.
std::string JsonEscapeMinimal(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (char c : utf8) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

bool PipeIoWithTimeout(platform::PipeHandle pipe, void* buffer, uint32_t count, uint32_t timeoutMs, bool write,
                       uint32_t& transferred) {
  // One absolute deadline for the whole transfer, so a peer that sends byte by byte cannot stretch
  // it. The cast comes before the multiplication because 5000 ms is already 5,000,000,000 ns, more
  // than 32 bits hold.
  const uint64_t deadline = platform::MonotonicNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
  size_t moved = 0;
  bool ok = platform::PipeTransfer(pipe, buffer, count, write, deadline, moved);
  // Set on failure as well, so the caller can see how far a partial transfer came. A short
  // transfer is never a success.
  transferred = static_cast<uint32_t>(moved);
  return ok && moved == count;
}

bool ProbeService() {
  // A separate object, so the probe leaves the address, last error and pipeLost of the backend in
  // use alone.
  ServiceBackend probe;
  return probe.Hello();
}

ServiceBackend::ServiceBackend() = default;

ServiceBackend::~ServiceBackend() { StopLocalEngine(); }

// Each request has its own connection: open, check the server, write one frame, read one frame,
// close. A frame is a four-byte length followed by that many bytes of JSON.
bool ServiceBackend::PipeTransact(const std::string& request, std::string& reply, uint32_t timeoutMs) {
  reply.clear();
  // pipeLost is changed only in service mode, so the first Hello from SelectMode cannot report the
  // loss of a connection that was never chosen.
  const bool service = mode == BackendMode::Service;

  platform::PipeHandle pipe = platform::kInvalidPipe;
  switch (platform::OpenNamedPipe(ServicePipePath(), backend::kPipeWaitMs, pipe)) {
    case platform::PipeOpenResult::Opened:
      break;
    case platform::PipeOpenResult::NoInstance:
      // Only a missing instance counts as a lost pipe here. An open that failed otherwise, or a
      // server that was refused, leaves the flag as it was.
      if (service) pipeLost = true;
      return false;
    case platform::PipeOpenResult::OpenFailed:
      return false;
  }
  // Requests carry the access token: only a server run by root or by this user may receive one. Anyone else
  // listening on the path counts as a pipe that could not be opened.
  if (!platform::PipeServerTrusted(pipe)) {
    platform::ClosePipe(pipe);
    return false;
  }

  bool ok = false;
  // The loop runs once; it lets every failed step break out to the one place that closes the pipe
  // and updates pipeLost.
  do {
    // The frame is four bytes longer than the request, and that sum must still fit the 32-bit
    // count given to PipeIoWithTimeout.
    if (request.size() > UINT32_MAX - 4) break;  // cannot be framed
    std::string frame;
    frame.resize(4 + request.size());
    PutLength(frame.data(), static_cast<uint32_t>(request.size()));
    std::memcpy(frame.data() + 4, request.data(), request.size());
    uint32_t moved = 0;
    // Length and body go out in one write: the 15 bytes of {"cmd":"hello"} make a frame of 19
    // bytes that starts with 0F 00 00 00. This write and the two reads below each get the full
    // timeoutMs, so with 2000 ms the exchange may take 6000 ms, besides the opening.
    if (!PipeIoWithTimeout(pipe, frame.data(), static_cast<uint32_t>(frame.size()), timeoutMs, true, moved)) break;

    unsigned char header[4];
    if (!PipeIoWithTimeout(pipe, header, 4, timeoutMs, false, moved)) break;
    uint32_t length = GetLength(header);
    // Checked before the buffer is allocated, so a wrong header cannot ask for gigabytes. An empty
    // reply is no answer either.
    if (length == 0 || length > backend::kMaxReplyBytes) break;

    std::string body(length, '\0');
    if (!PipeIoWithTimeout(pipe, body.data(), length, timeoutMs, false, moved)) break;
    // The caller's string is filled only once the whole body has arrived; after any failure it
    // stays empty.
    reply = std::move(body);
    ok = true;
  } while (false);

  platform::ClosePipe(pipe);
  // A later success clears the flag again. It tells only whether a whole frame came back, not
  // whether the service accepted the command.
  if (service) pipeLost = !ok;
  return ok;
}

ServiceBackend::Outcome ServiceBackend::Exchange(const std::string& request, uint32_t timeoutMs, qm::JsonValue& doc,
                                                 std::string& body) {
  // Separates no reply, a reply that is not JSON, and the service's own yes or no. In the last two
  // cases `doc` is filled, so callers can read the error text or other members of a refused reply;
  // `body` keeps the raw text.
  if (!PipeTransact(request, body, timeoutMs)) return Outcome::ExchangeFailed;
  if (!qm::ParseJson(body, doc)) return Outcome::NotJson;
  return doc.GetBool("ok") ? Outcome::Accepted : Outcome::Refused;
}

// Shared ending of the commands that return a number: 0 accepted, -2 unreadable reply, -3 no reply
// or refused. The callers return -5 themselves when there is no backend. Success leaves the last
// error as it was, so the number decides and not the text.
int ServiceBackend::IntCommand(const std::string& request, uint32_t timeoutMs, const char* refusedText) {
  qm::JsonValue doc;
  std::string body;
  switch (Exchange(request, timeoutMs, doc, body)) {
    case Outcome::Accepted:
      return 0;
    case Outcome::ExchangeFailed:
      SetLastError(Text(kNoAnswer));
      return -3;
    case Outcome::NotJson:
      // Without a message of its own the window would show whatever an older failure left.
      SetLastError(Text(kNotParsable));
      return -2;
    case Outcome::Refused:
      SetLastError(ErrorOr(doc, refusedText));
      return -3;
  }
  return -3;
}

bool ServiceBackend::Hello() {
  qm::JsonValue doc;
  std::string body;
  // The mode is not looked at, because SelectMode calls this before a mode is chosen. On failure
  // the address and the last error keep their old values.
  if (Exchange("{\"cmd\":\"hello\"}", backend::kHelloTimeoutMs, doc, body) != Outcome::Accepted) return false;
  address = Utf8ToCString(doc.GetString("address"));
  SetLastError(QString());
  return true;
}

bool ServiceBackend::Reconnect() {
  if (mode != BackendMode::Service) return false;
  bool ok = Hello();
  // Set again after PipeTransact has done so: a reply that is refused or unreadable counts as a
  // working pipe there, but not as a restored connection here.
  pipeLost = !ok;
  return ok;
}

bool ServiceBackend::SelectMode() {
  // The service comes first, and the local engine is started only when the service does not accept
  // the greeting. The mode changes after the attempt, so during Hello the old one still applies.
  if (Hello()) {
    mode = BackendMode::Service;
    return true;
  }
  if (StartLocalEngine()) {
    mode = BackendMode::LocalEngine;
    return true;
  }
  mode = BackendMode::None;
  return false;
}

// Deep copies in both directions: the stored text then never shares its buffer with a string of another thread,
// so its reference count is only ever touched under the lock.
QString ServiceBackend::LastError() const {
  std::lock_guard<std::mutex> lock(errorLock);
  return QString(lastError.constData(), lastError.size());
}

void ServiceBackend::SetLastError(const QString& text) {
  // The copy is made before the lock is taken, which keeps the allocation outside it. After the
  // swap `copy` holds the old text; being declared before the lock, it is destroyed after the
  // unlock.
  QString copy(text.constData(), text.size());
  std::lock_guard<std::mutex> lock(errorLock);
  lastError.swap(copy);
}

QString ServiceBackend::GetStatus() {
  if (mode == BackendMode::LocalEngine) return LocalStatus();
  if (mode != BackendMode::Service) return Text(kEmptyStatus);
  qm::JsonValue doc;
  std::string body;
  if (Exchange("{\"cmd\":\"status\"}", backend::kStatusTimeoutMs, doc, body) == Outcome::Accepted) {
    // "status" is a String whose text is handed on unparsed. When an exchange fails, the last
    // status received is returned, so a short outage does not blank the display.
    lastStatus = Utf8ToCString(doc.GetString("status"));
  }
  return lastStatus;
}

QString ServiceBackend::FetchLogs() {
  if (mode != BackendMode::Service) return QString();
  char request[64];
  // The buffer is large enough for any cursor: 23 fixed characters, at most 20 for a signed 64-bit
  // number and the terminator make 44 of the 64 bytes.
  std::snprintf(request, sizeof request, "{\"cmd\":\"logs\",\"since\":%" PRId64 "}", logCursor);
  qm::JsonValue doc;
  std::string body;
  if (Exchange(request, backend::kLogsTimeoutMs, doc, body) != Outcome::Accepted) return QString();
  // The cursor goes out as "since" and is replaced by the reply's "seq"; without a usable "seq" it
  // stays. A failed exchange returns before this line, so the next call asks from the same place.
  logCursor = doc.Get("seq").AsInt64(logCursor);

  const qm::JsonValue& linesMember = doc.Get("lines");
  // "lines" is a String that holds a JSON array, hence the second parse. If it is missing, the
  // empty array stands in and the result is an empty text.
  std::string linesText = linesMember.kind == qm::JsonKind::String ? linesMember.text : std::string("[]");
  qm::JsonValue lines;
  if (!qm::ParseJson(linesText, lines)) return QString();
  std::string out;
  for (size_t i = 0; i < lines.Size(); ++i) {
    out += lines.At(i).GetString("text");
    // The ending follows the last line too, so texts from successive calls can simply be appended:
    // "a" and "b" give "a\r\nb\r\n".
    out += "\r\n";
  }
  return Utf8ToCString(out);
}

QString ServiceBackend::GetConfig() {
  if (mode != BackendMode::Service) return QString();
  qm::JsonValue doc;
  std::string body;
  if (Exchange("{\"cmd\":\"config\"}", backend::kConfigTimeoutMs, doc, body) != Outcome::Accepted) return QString();
  // The caller gets the whole reply as it came, "ok" included, and not one member of it. An empty
  // string means there was no accepted reply.
  return Utf8ToCString(body);
}

int ServiceBackend::SetTun(const QString& networkId, bool enable) {
  if (mode == BackendMode::LocalEngine) return LocalSetTun(networkId, enable);
  // -5 means no backend is connected. It is returned without setting a last error, unlike the
  // failures IntCommand reports.
  if (mode != BackendMode::Service) return -5;
  qm::JsonValue req = Request("tun");
  req.SetString("networkId", CStringToUtf8String(networkId));
  req.SetBool("enable", enable);
  return IntCommand(req.Dump(), backend::kTunTimeoutMs, kTunFailed);
}

int ServiceBackend::Broadcast(const QString& networkId, const QString& message) {
  if (mode == BackendMode::LocalEngine) return LocalBroadcast(networkId, message);
  if (mode != BackendMode::Service) return -5;
  qm::JsonValue req = Request("broadcast");
  req.SetString("networkId", CStringToUtf8String(networkId));
  req.SetString("message", CStringToUtf8String(message));
  return IntCommand(req.Dump(), backend::kBroadcastTimeoutMs, kBroadcastFailed);
}

QString ServiceBackend::GetBroadcastFeed(const QString& networkId, int64_t sinceId) {
  if (mode == BackendMode::LocalEngine) return LocalBroadcastFeed(networkId, sinceId);
  if (mode != BackendMode::Service) return Text(kEmptyFeed);
  qm::JsonValue req = Request("broadcasts");
  req.SetString("networkId", CStringToUtf8String(networkId));
  req.SetNumber("since", sinceId);
  qm::JsonValue doc;
  std::string body;
  if (Exchange(req.Dump(), backend::kBroadcastFeedTimeoutMs, doc, body) != Outcome::Accepted) return Text(kEmptyFeed);
  const qm::JsonValue& feed = doc.Get("feed");
  // The feed is a document inside a String and is passed on unparsed. Every failure on this path
  // gives the same empty document, so the caller can parse the result without a special case but
  // cannot tell a failure from an empty feed.
  return feed.kind == qm::JsonKind::String ? Utf8ToCString(feed.text) : Text(kEmptyFeed);
}

bool ServiceBackend::SendFile(const QString& networkId, const QString& peer, const QString& path, QString& error) {
  // With None and LocalEngine handled first, what remains below is service mode.
  if (mode == BackendMode::None) {
    error = Text(kNoBackend);
    return false;
  }
  if (mode == BackendMode::LocalEngine) return LocalSendFile(networkId, peer, path, error);
  qm::JsonValue req = Request("sendfile");
  req.SetString("networkId", CStringToUtf8String(networkId));
  req.SetString("peer", CStringToUtf8String(peer));
  req.SetString("path", CStringToUtf8String(path));
  qm::JsonValue doc;
  std::string body;
  switch (Exchange(req.Dump(), backend::kSendFileTimeoutMs, doc, body)) {
    case Outcome::Accepted:
      // `error` is not touched on success, so the caller must go by the return value. The failure
      // text goes to the caller only and is not stored as the last error.
      return true;
    case Outcome::ExchangeFailed:
      error = Text(kNoAnswer);
      return false;
    case Outcome::NotJson:
      error = Text(kNotParsable);
      return false;
    case Outcome::Refused:
      error = ErrorOr(doc, kSendFailed);
      return false;
  }
  return false;
}

int ServiceBackend::Ping(const QString& networkId, const QString& peer) {
  if (mode == BackendMode::LocalEngine) return LocalPing(networkId, peer);
  if (mode != BackendMode::Service) return -1;
  qm::JsonValue req = Request("ping");
  req.SetString("networkId", CStringToUtf8String(networkId));
  req.SetString("peer", CStringToUtf8String(peer));
  qm::JsonValue doc;
  std::string body;
  Outcome outcome = Exchange(req.Dump(), backend::kPingTimeoutMs, doc, body);
  // The round-trip time counts whatever "ok" says.
  if (outcome == Outcome::ExchangeFailed || outcome == Outcome::NotJson) return -1;
  // A refused reply with "rtt" 12 still gives 12. A missing "rtt" gives -1, the same as no answer.
  return doc.Get("rtt").AsInt(-1);
}

bool ServiceBackend::SetReceiveDir(const QString& directory, QString& error) {
  // The local engine is turned away as well as a missing backend, because the directory belongs to
  // the service's configuration.
  if (mode != BackendMode::Service) {
    error = Text(kReceiveDirServiceOnly);
    return false;
  }
  qm::JsonValue req = Request("configset");
  req.SetString("receiveDir", CStringToUtf8String(directory));
  qm::JsonValue doc;
  std::string body;
  switch (Exchange(req.Dump(), backend::kConfigSetTimeoutMs, doc, body)) {
    case Outcome::Accepted:
      return true;
    case Outcome::ExchangeFailed:
      error = Text(kNoAnswer);
      return false;
    // Both cases get the same fixed text; an "error" in the service's reply is not shown for this
    // command.
    case Outcome::NotJson:
    case Outcome::Refused:
      error = Text(kChangeRefused);
      return false;
  }
  return false;
}

int ServiceBackend::Join(const QString& networkId, const QString& name) {
  if (mode == BackendMode::LocalEngine) return LocalJoin(networkId, name);
  if (mode != BackendMode::Service) return -5;
  qm::JsonValue req = Request("join");
  req.SetString("networkId", CStringToUtf8String(networkId));
  req.SetString("name", CStringToUtf8String(name));
  // The token is part of the request body, so it reaches the pipe only after PipeTransact has
  // checked who runs the server.
  req.SetString("token", CStringToUtf8String(Token()));
  return IntCommand(req.Dump(), backend::kJoinTimeoutMs, kJoinFailed);
}

bool ServiceBackend::Rename(const QString& name, QString& error) {
  if (mode != BackendMode::Service) {
    error = Text(kRenameServiceOnly);
    return false;
  }
  qm::JsonValue req = Request("rename");
  req.SetString("name", CStringToUtf8String(name));
  qm::JsonValue doc;
  std::string body;
  switch (Exchange(req.Dump(), backend::kRenameTimeoutMs, doc, body)) {
    case Outcome::Accepted:
      return true;
    case Outcome::ExchangeFailed:
      error = Text(kNoAnswer);
      return false;
    case Outcome::NotJson:
      error = Text(kNotParsable);
      return false;
    case Outcome::Refused: {
      std::string e = doc.GetString("error");
      // Unlike ErrorOr, an empty "error" takes the fixed text too: a refusal with "error":"" shows
      // the refusal message here, where SendFile would show nothing.
      error = e.empty() ? Text(kChangeRefused) : Utf8ToCString(e);
      return false;
    }
  }
  return false;
}

bool ServiceBackend::Update(const QString& version, const QString& components, QString& error, uint32_t processId,
                            const QString& donePath) {
  if (mode != BackendMode::Service) {
    error = Text(kNoService);
    return false;
  }
  // The request is put together by hand. Every text in it is escaped and the components must be one JSON array,
  // written out again by our own writer, so no argument can end a string early or add members to the request.
  qm::JsonValue list;
  // Checked before anything is sent: text that is not JSON, or JSON other than an array, ends here
  // without an exchange.
  if (!qm::ParseJson(CStringToUtf8String(components), list) || !list.IsArray()) {
    error = Text(kUpdateFailed);
    return false;
  }
  std::string req;
  req.reserve(256);
  req += "{\"cmd\":\"update\",\"version\":\"";
  req += JsonEscapeMinimal(CStringToUtf8String(version));
  req += "\",\"components\":";
  req += list.Dump();
  // Process id 0 and an empty donePath mean "not given", and the member is then left out. With id
  // 7 and no path the request ends in ,"pid":7} and has no "done".
  if (processId != 0) {
    req += ",\"pid\":";
    req += std::to_string(processId);
  }
  if (!donePath.isEmpty()) {
    req += ",\"done\":\"";
    req += JsonEscapeMinimal(CStringToUtf8String(donePath));
    req += '"';
  }
  req += '}';

  qm::JsonValue doc;
  std::string body;
  switch (Exchange(req, backend::kUpdateTimeoutMs, doc, body)) {
    case Outcome::Accepted:
      return true;
    case Outcome::ExchangeFailed:
      error = Text(kNoAnswer);
      return false;
    case Outcome::NotJson:
      error = Text(kNotParsable);
      return false;
    case Outcome::Refused:
      error = ErrorOr(doc, kUpdateFailed);
      return false;
  }
  return false;
}
