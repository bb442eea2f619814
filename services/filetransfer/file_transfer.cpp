// Member file transfer over TCP: the file server (accept loop, one thread per connection), the receiver of one
// frame, the sender, and the process-wide transfer state.
#include "services/filetransfer/file_transfer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/endpoint.h"
#include "engine/base/engine_log.h"
#include "engine/firewall/firewall_rules.h"
#include "services/filetransfer/file_transfer_constants.h"
#include "services/filetransfer/receive_dir.h"
#include "services/filetransfer/received_name.h"
#include "services/filetransfer/transfer_frame.h"
#include "services/filetransfer/transfer_member.h"

namespace qm {
namespace {

// The one transfer record of the process.
struct FileTransferState {
  std::mutex mutex;  // guards every field below
  std::string lastTx;
  std::string lastRx;
  std::string lastTxPeer;
  std::string lastRxPeer;
  int64_t lastTxBytes = 0;
  int64_t lastRxBytes = 0;
  bool server = false;
  uint16_t port = kFileTransferPort;
  std::string dir;
  std::string networkId;
};

// Everything the accept and connection threads touch. Built once and never destroyed: connection threads are
// detached and may still run while a host process ends without stopping the server.
struct FileServerGlobals {
  FileTransferState state;
  // Serialises starts and stops from different host threads, so that two starts never race for one accept thread.
  std::mutex lifecycleMutex;
  std::atomic<bool> running{false};
  int listenSocket = -1;
  std::thread acceptThread;
  // The node whose member lists the receiver consults. Connection threads read it under a shared lock for the
  // length of one lookup; a stop clears it under the exclusive lock, so once the stop returns no thread touches it.
  std::shared_mutex nodeLock;
  Node* node = nullptr;
  // Sockets of connections whose transfer is in progress.
  std::mutex connectionsMutex;
  std::vector<int> connections;
  bool acceptingConnections = false;
  // Connections of sends under way, by the node that sends.
  std::mutex sendsMutex;
  std::vector<std::pair<Node*, int>> sends;
};

FileServerGlobals& Globals() {
  static FileServerGlobals* globals = new FileServerGlobals();
  return *globals;
}

FileTransferState& State() { return Globals().state; }

// A send's connection, listed for CancelFileSends while the send runs; closed only after it left the list, so a
// cancel never shuts down a descriptor number that was reused.
class SendConnection {
 public:
  SendConnection(Node* node, int socket) : node_(node), socket_(socket) {
    FileServerGlobals& g = Globals();
    std::lock_guard<std::mutex> lock(g.sendsMutex);
    g.sends.emplace_back(node_, socket_);
  }
  ~SendConnection() {
    {
      FileServerGlobals& g = Globals();
      std::lock_guard<std::mutex> lock(g.sendsMutex);
      g.sends.erase(std::find(g.sends.begin(), g.sends.end(), std::make_pair(node_, socket_)));
    }
    ::close(socket_);
  }
  SendConnection(const SendConnection&) = delete;
  SendConnection& operator=(const SendConnection&) = delete;
  int Socket() const { return socket_; }

 private:
  Node* node_;
  int socket_;
};

void SetSocketTimeouts(int socket, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Adds the socket to the list, or, on a stop already under way, refuses it (the connection then ends at once).
bool TrackTransferSocket(int socket, bool add) {
  FileServerGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.connectionsMutex);
  if (add) {
    if (!g.acceptingConnections) return false;
    g.connections.push_back(socket);
    return true;
  }
  auto it = std::find(g.connections.begin(), g.connections.end(), socket);
  if (it != g.connections.end()) g.connections.erase(it);
  return true;
}

void ServeTransferConnection(int socket) {
  if (TrackTransferSocket(socket, true)) {
    ReceiveTransfer(socket);
    TrackTransferSocket(socket, false);
  }
  ::close(socket);
}

void TransferAcceptLoop(int listenSocket) {
  FileServerGlobals& g = Globals();
  while (g.running.load()) {
    pollfd pfd{listenSocket, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kAcceptWaitMs);
    if (ready <= 0 || !g.running.load()) continue;
    int socket = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    SetSocketTimeouts(socket, kReceiverSocketTimeoutMs);
    try {
      std::thread(ServeTransferConnection, socket).detach();
    } catch (const std::system_error&) {
      ::close(socket);
    }
  }
}

bool WriteAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= size_t(n);
  }
  return true;
}

bool LookUpSender(const std::string& networkId, const std::string& peer, TransferMember& member) {
  FileServerGlobals& g = Globals();
  std::shared_lock<std::shared_mutex> lock(g.nodeLock);
  return g.node && FindNetworkMember(g.node, networkId, peer, member);
}

// Whether the connection was addressed to this machine's loopback or to the node's own virtual address in the
// network the server serves: the port listens on every interface, but only members inside the network may send.
bool AddressedToServedNetwork(uint32_t localHostOrder, const std::string& local, const std::string& networkId) {
  if ((localHostOrder >> 24) == 127) return true;
  FileServerGlobals& g = Globals();
  std::shared_lock<std::shared_mutex> lock(g.nodeLock);
  std::string own;
  return g.node && FindOwnVirtualIp(g.node, networkId, own) && !own.empty() && own == local;
}

// Stops the server; under the lifecycle mutex.
void StopFileServerLocked() {
  FileServerGlobals& g = Globals();
  if (!g.running.exchange(false)) return;
  // Wake the accept loop, join it, and only then close the socket (its number could be reused at once).
  ::shutdown(g.listenSocket, SHUT_RDWR);
  if (g.acceptThread.joinable()) g.acceptThread.join();
  ::close(g.listenSocket);
  g.listenSocket = -1;
  {
    // Shutting a connection down ends its blocked receive; its own thread then removes the partial file and
    // closes the socket. Nobody waits for that: the node is let go below, and the rest outlives the process.
    std::lock_guard<std::mutex> lock(g.connectionsMutex);
    g.acceptingConnections = false;
    for (int socket : g.connections) ::shutdown(socket, SHUT_RDWR);
    g.connections.clear();
  }
  {
    std::unique_lock<std::shared_mutex> nodeLock(g.nodeLock);
    g.node = nullptr;
  }
  std::lock_guard<std::mutex> lock(g.state.mutex);
  g.state.server = false;
}

}  // namespace

bool RecvAll(int socket, void* buffer, size_t count) {
  uint8_t* at = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = ::recv(socket, at, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= size_t(n);
  }
  return true;
}

bool SendAll(int socket, const void* buffer, size_t count) {
  const uint8_t* at = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = ::send(socket, at, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= size_t(n);
  }
  return true;
}

bool NextProgressLine(int64_t done, int64_t total, int& lastPercent, int& percent) {
  if (total <= 0) return false;
  int p = int(done * 100 / total);
  if (p / 25 <= lastPercent / 25) return false;
  lastPercent = p;
  percent = p;
  return true;
}

bool StartFileServer(Node* node, const std::string& networkId, const std::string& dir, uint16_t port,
                     std::string& error) {
  if (!node) {
    error = "引擎未就绪";
    return false;
  }
  AllowTcpPort(port);
  FileServerGlobals& g = Globals();
  std::lock_guard<std::mutex> lifecycle(g.lifecycleMutex);
  FileTransferState& state = g.state;
  if (g.running.load()) {
    PrepareReceiveDir(dir);
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.dir = dir;
      state.networkId = networkId;
    }
    std::unique_lock<std::shared_mutex> nodeLock(g.nodeLock);
    g.node = node;
    return true;
  }

  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    error = "创建监听套接字失败";
    return false;
  }
  int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    error = "端口 " + std::to_string(port) + " 被占用，无法开启文件接收";
    ::close(socket);
    return false;
  }
  if (::listen(socket, kTransferBacklog) != 0) {
    error = "监听失败";
    ::close(socket);
    return false;
  }

  {
    std::unique_lock<std::shared_mutex> nodeLock(g.nodeLock);
    g.node = node;
  }
  g.listenSocket = socket;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.port = port;
    state.dir = dir;
    state.networkId = networkId;
  }
  {
    std::lock_guard<std::mutex> lock(g.connectionsMutex);
    g.acceptingConnections = true;
  }
  g.running.store(true);
  try {
    g.acceptThread = std::thread(TransferAcceptLoop, socket);
  } catch (const std::system_error&) {
    g.running.store(false);
    {
      std::lock_guard<std::mutex> lock(g.connectionsMutex);
      g.acceptingConnections = false;
    }
    {
      std::unique_lock<std::shared_mutex> nodeLock(g.nodeLock);
      g.node = nullptr;
    }
    ::close(socket);
    g.listenSocket = -1;
    error = "监听失败";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.server = true;
  }
  PrepareReceiveDir(dir);
  EngineLog(Info, "互传：文件接收已开启，端口 %u，保存到 %s", unsigned(port), dir.c_str());
  return true;
}

void StopFileServer() {
  std::lock_guard<std::mutex> lifecycle(Globals().lifecycleMutex);
  StopFileServerLocked();
}

void DetachFileServerNode(Node* node) {
  FileServerGlobals& g = Globals();
  // Checked under the lifecycle mutex, so that no start can hand the server to another node in between.
  std::lock_guard<std::mutex> lifecycle(g.lifecycleMutex);
  bool serves;
  {
    std::shared_lock<std::shared_mutex> lock(g.nodeLock);
    serves = node && g.node == node;
  }
  if (serves) StopFileServerLocked();
}

void ReceiveTransfer(int socket) {
  sockaddr_storage remote{};
  socklen_t remoteLength = sizeof remote;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 ||
      remote.ss_family != AF_INET)
    return;
  const sockaddr_in* remote4 = reinterpret_cast<const sockaddr_in*>(&remote);
  std::string peer = FormatIpv4(ntohl(remote4->sin_addr.s_addr));
  sockaddr_in local4{};
  socklen_t localLength = sizeof local4;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local4), &localLength) != 0 || local4.sin_family != AF_INET)
    return;
  const uint32_t localHostOrder = ntohl(local4.sin_addr.s_addr);
  std::string local = FormatIpv4(localHostOrder);

  FileTransferState& state = State();
  std::string dir, networkId;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    dir = state.dir;
    networkId = state.networkId;
  }
  if (!AddressedToServedNetwork(localHostOrder, local, networkId)) {
    EngineLog(Warning, "互传：拒绝来自 %s 发往 %s 的连接（不是本网络的虚拟 IP）", peer.c_str(), local.c_str());
    return;
  }

  std::string senderName;
  if (IsLoopbackHost(peer)) {
    senderName = "本机回环";
  } else {
    TransferMember member;
    if (!LookUpSender(networkId, peer, member)) {
      EngineLog(Warning, "互传：拒绝来自 %s 的连接（不是本网络成员）", peer.c_str());
      return;
    }
    if (!member.online && member.address.empty()) {
      EngineLog(Warning, "互传：拒绝来自 %s 的连接（成员未授权）", peer.c_str());
      return;
    }
    senderName = member.name;
  }
  const std::string& shownSender = senderName.empty() ? peer : senderName;

  TransferHeader header;
  ExactReader read = [socket](uint8_t* into, size_t count) { return RecvAll(socket, into, count); };
  switch (ReadTransferHeader(read, header)) {
    case TransferHeaderResult::Ok:
      break;
    case TransferHeaderResult::NotFrame:
      EngineLog(Warning, "互传：来自 %s 的数据不是文件传输帧", peer.c_str());
      return;
    case TransferHeaderResult::BadNameLength:
    case TransferHeaderResult::Truncated:
      return;
    case TransferHeaderResult::SizeRefused:
      EngineLog(Warning, "互传：拒绝超限文件（%lld 字节，上限 2GB）", (long long)header.size);
      return;
  }
  const int64_t size = int64_t(header.size);

  uint64_t available = 0;
  if (AvailableBytes(dir, available) && available < header.size + kReceiveSpareBytes) {
    EngineLog(Warning, "互传：接收目录剩余空间不足（%lld MB / 需要 %lld MB），拒绝接收",
              (long long)(available / 1048576), (long long)(size / 1048576));
    return;
  }

  std::string safeName = SanitizeReceivedName(header.name);
  int dirFd = OpenReceiveDir(dir);
  std::string chosen;
  int file = dirFd >= 0 ? UniqueTargetPath(dirFd, safeName, chosen) : -1;
  if (file < 0) {
    EngineLog(Error, "互传：无法写入接收目录，丢弃 %s", safeName.c_str());
    if (dirFd >= 0) ::close(dirFd);
    return;
  }

  EngineLog(Info, "互传：开始接收 %s（%lld KB）来自 %s", safeName.c_str(), (long long)(size / 1024),
            shownSender.c_str());
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTransferChunkBytes]);
  int64_t received = 0;
  int lastPercent = -1;
  bool writeFailed = false;
  while (received < size) {
    size_t want = size_t(std::min<int64_t>(size - received, int64_t(kTransferChunkBytes)));
    ssize_t n = ::recv(socket, buffer.get(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write that fails part-way (full disk, I/O error) ends the transfer as an interruption: a file that is
    // not whole must not be kept or confirmed.
    if (!WriteAll(file, buffer.get(), size_t(n))) {
      writeFailed = true;
      break;
    }
    received += n;
    int percent;
    if (NextProgressLine(received, size, lastPercent, percent))
      EngineLog(Info, "互传：接收 %s %d%%", safeName.c_str(), percent);
  }
  if (::close(file) != 0) writeFailed = true;
  if (received < size || writeFailed) {
    // Removed before the line goes out, so whoever reads the line finds the partial file gone.
    ::unlinkat(dirFd, chosen.c_str(), 0);
    ::close(dirFd);
    EngineLog(Warning, "互传：%s 传输中断（%lld/%lld 字节）", safeName.c_str(), (long long)received,
              (long long)size);
    return;
  }
  ::close(dirFd);

  // The file is kept whether or not the answer gets through; it is recorded before "OK" goes out, so that a
  // sender who has its answer finds the receiver's state already telling of the file.
  std::string target = dir + "/" + chosen;
  EngineLog(Info, "互传：已保存 %s 到 %s", target.c_str(), dir.c_str());
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.lastRx = safeName;
    state.lastRxPeer = shownSender;
    state.lastRxBytes = received;
  }
  SendAll(socket, "OK", 2);
}

int ConnectToPeer(const std::string& ip, std::string& error) {
  uint16_t port;
  {
    FileTransferState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    port = state.port;
  }
  int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    error = "创建套接字失败";
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    error = "虚拟 IP 无效：" + ip;
    ::close(socket);
    return -1;
  }
  int flags = ::fcntl(socket, F_GETFL, 0);
  ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      error = "连接失败：" + ip;
      ::close(socket);
      return -1;
    }
    pollfd pfd{socket, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    int soError = 0;
    socklen_t soLength = sizeof soError;
    if (ready <= 0 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0 || soError != 0) {
      error = "连接超时：对端未开虚拟网卡或未启用文件接收";
      ::close(socket);
      return -1;
    }
  }
  ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  SetSocketTimeouts(socket, kSenderSocketTimeoutMs);
  return socket;
}

bool SendFileToMember(Node* node, const std::string& networkId, const std::string& member, const std::string& path,
                      std::string& error) {
  if (!node) {
    error = "引擎未就绪";
    return false;
  }
  TransferMember target;
  if (IsLoopbackHost(member)) {
    target.ip = member;
    target.name = "本机回环";
    target.online = true;
  } else if (!FindNetworkMember(node, networkId, member, target)) {
    error = "没有找到该成员，请刷新成员列表";
    return false;
  }
  if (target.ip.empty()) {
    error = "该成员还没有分配虚拟 IP";
    return false;
  }
  if (!target.online) {
    error = "该成员不在线（控制器已超时未收到它的心跳）";
    return false;
  }

  // Opened without waiting (a FIFO would block the open for ever) and sent only when it is a regular file: a
  // directory or device has no size that tells how much will be read.
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) {
    error = "无法读取文件：" + path;
    return false;
  }
  struct stat st;
  if (::fstat(file, &st) != 0) {
    ::close(file);
    error = "无法读取文件大小";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(file);
    error = "不是普通文件，无法发送：" + path;
    return false;
  }
  ::fcntl(file, F_SETFL, ::fcntl(file, F_GETFL) & ~O_NONBLOCK);
  const int64_t size = int64_t(st.st_size);
  const std::string name = SanitizeReceivedName(BaseName(path));

  const int connected = ConnectToPeer(target.ip, error);
  if (connected < 0) {
    ::close(file);
    return false;
  }
  SendConnection connection(node, connected);
  const int socket = connection.Socket();
  std::vector<uint8_t> header = EncodeTransferHeader(name, uint64_t(size));
  if (!SendAll(socket, header.data(), 6) || !SendAll(socket, header.data() + 6, name.size()) ||
      !SendAll(socket, header.data() + 6 + name.size(), 8)) {
    error = "发送文件头失败，连接被中断";
    ::close(file);
    return false;
  }
  EngineLog(Info, "互传：向 %s 发送 %s（%lld KB）", target.name.c_str(), name.c_str(), (long long)(size / 1024));

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTransferChunkBytes]);
  int64_t sent = 0;
  int lastPercent = -1;
  while (sent < size) {
    size_t want = size_t(std::min<int64_t>(size - sent, int64_t(kTransferChunkBytes)));
    ssize_t n = ::read(file, buffer.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!SendAll(socket, buffer.get(), size_t(n))) break;
    sent += n;
    int percent;
    if (NextProgressLine(sent, size, lastPercent, percent))
      EngineLog(Info, "互传：发送 %s %d%%", name.c_str(), percent);
  }
  ::close(file);

  if (sent == size) {
    timeval tv{};
    tv.tv_sec = kOkWaitMs / 1000;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char reply[2];
    bool confirmed = RecvAll(socket, reply, 2) && reply[0] == 'O' && reply[1] == 'K';
    if (!confirmed) {
      error = "对端未确认收到文件";
      return false;
    }
    {
      FileTransferState& state = State();
      std::lock_guard<std::mutex> lock(state.mutex);
      state.lastTx = name;
      state.lastTxPeer = target.name.empty() ? target.address : target.name;
      state.lastTxBytes = size;
    }
    EngineLog(Info, "互传：%s 已送达 %s", name.c_str(), target.name.c_str());
    return true;
  }
  error = "传输中断，已发送 " + std::to_string(sent) + " 字节";
  EngineLog(Error, "互传：发送 %s 失败（%s）", name.c_str(), error.c_str());
  return false;
}

void CancelFileSends(Node* node) {
  FileServerGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.sendsMutex);
  for (const auto& [owner, socket] : g.sends) {
    if (owner != node) continue;
    // Reset rather than a FIN behind megabytes of unsent data: the receiver learns of the end at once.
    const linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(socket, SHUT_RDWR);
  }
}

JsonValue MakeShareStateJson() {
  FileTransferState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  JsonValue doc = JsonValue::MakeObject();
  doc.SetBool("server", state.server);
  doc.SetNumber("port", int32_t(state.port));
  doc.SetString("dir", state.dir);
  doc.SetString("networkId", state.networkId);
  doc.SetString("lastTx", state.lastTx);
  doc.SetString("lastTxPeer", state.lastTxPeer);
  doc.SetNumber("lastTxBytes", state.lastTxBytes);
  doc.SetString("lastRx", state.lastRx);
  doc.SetString("lastRxPeer", state.lastRxPeer);
  doc.SetNumber("lastRxBytes", state.lastRxBytes);
  return doc;
}

}  // namespace qm
