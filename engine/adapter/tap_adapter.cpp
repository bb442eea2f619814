// The TAP adapter manager: opens the kernel TAP device and configures its interface with iproute2 `ip`, every
// address and route rebuilt from numbers before it reaches a command line.
#include "engine/adapter/tap_adapter.h"

#include <net/if.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/endpoint.h"
#include "engine/base/engine_log.h"
#include "platform/adapter_list.h"
#include "platform/process_runner.h"
#include "platform/program_paths.h"
#include "platform/tap_device.h"

namespace qm {
namespace {

// Outside text shown in a message: printable ASCII only and bounded, so a malformed value cannot break a line.
std::string Printable(const std::string& text) {
  std::string out;
  // Works byte by byte, so a three-byte UTF-8 character comes out as three question marks. The cut
  // at 64 bytes keeps the text well inside the 160-byte message buffers of the callers.
  for (char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

// `head` ends with the opening full-width bracket and a label; this adds the number and the
// closing bracket, so code 2 ends the message with "2）".
std::string ErrorWithCode(const char* head, int code) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s%d）", head, code);
  return buf;
}

// Callers may pass a null `error` when they do not want the text.
void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string Ip() { return platform::ProgramPath("ip"); }

}  // namespace

bool ParseIpv4Strict(const std::string& text, uint32_t* hostOrder) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned number = 0;
    // Three digits at most keep `number` at 999 or below, so it cannot overflow. A fourth digit
    // stays unread and fails the dot or end check below.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    // No digit at all means an empty part, as in "10..0.1".
    if (i == start || number > 255) return false;
    value = value << 8 | number;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *hostOrder = value;
  return true;
}

uint32_t PrefixToMask(int prefixLength) {
  if (prefixLength < 1 || prefixLength > 32) return 0;
  // A prefix of 24 gives 0xFFFFFFFF >> 24 = 0xFF, inverted to 0xFFFFFF00. 32 has its own case
  // because shifting a 32-bit value by 32 is undefined in C++.
  return prefixLength == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
}

int RunHiddenExitCode(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessRequest request;
  request.program = program;
  request.args = args;
  request.timeoutMs = kAdapterCommandWaitMs;
  request.netAdmin = true;  // ip changes the adapter's addresses, link and routes
  platform::ProcessResult result;
  platform::RunProcess(request, &result);
  // `started` is tested first because the other result fields say nothing about a program that
  // never ran.
  if (!result.started) return -1;
  if (result.timedOut) return kCommandStillActive;
  // A negative exit code becomes 1, which keeps -1 free to mean "not started".
  return result.exitCode < 0 ? 1 : result.exitCode;
}

bool AdapterHasIPv4(const std::string& connectionName, const std::string& ipv4) {
  std::vector<platform::AdapterInfo> adapters;
  // A failed listing gives the same answer as an absent address, so false does not prove that the
  // address is missing.
  if (!platform::ListAdapters(&adapters, nullptr)) return false;
  for (const auto& adapter : adapters) {
    if (strcasecmp(adapter.name.c_str(), connectionName.c_str()) != 0) continue;
    for (const auto& address : adapter.addresses) {
      if (address.family != AF_INET) continue;
      // Builds host order from the bytes as listed: 192, 168, 1, 5 become 0xC0A80105. The cast
      // keeps the shift by 24 in unsigned arithmetic, where a first byte of 128 or more still
      // fits.
      uint32_t a = static_cast<uint32_t>(address.address[0]) << 24 | address.address[1] << 16 |
                   address.address[2] << 8 | address.address[3];
      // The comparison is on text, so `ipv4` must be spelled as FormatIpv4 spells it. SetAddress
      // ensures this by passing the address it has parsed and formatted again.
      if (FormatIpv4(a) == ipv4) return true;
    }
  }
  return false;
}

bool TapOffloadWanted() {
  const char* v = std::getenv("QUELMORA_TAP_OFFLOAD");
  if (!v) return true;
  const std::string text(v);
  // Only these three values turn offloading off, the words in either case; other text, "false"
  // included, leaves it on.
  return !(text == "0" || strcasecmp(v, "off") == 0 || strcasecmp(v, "no") == 0);
}

TapAdapter::~TapAdapter() { Close(); }

// The member initialisers have already set fd_ to -1 here, so the Close inside the assignment
// finds no device to close.
TapAdapter::TapAdapter(TapAdapter&& other) noexcept { *this = std::move(other); }

TapAdapter& TapAdapter::operator=(TapAdapter&& other) noexcept {
  if (this == &other) return *this;
  // The target's own device has to go before fd_ is overwritten, or its descriptor would be lost
  // while still open.
  Close();
  fd_ = other.fd_;
  std::memcpy(readBuffer_, other.readBuffer_, sizeof readBuffer_);
  std::memcpy(mac_, other.mac_, sizeof mac_);
  connectionName_ = std::move(other.connectionName_);
  configured_ = other.configured_;
  vnet_ = other.vnet_;
  other.vnet_ = false;
  // The source must forget the descriptor, since its destructor also calls Close and would
  // otherwise shut the device that now belongs to this object.
  other.fd_ = -1;
  std::memset(other.mac_, 0, sizeof other.mac_);
  other.connectionName_.clear();
  other.configured_ = false;
  return *this;
}

bool TapAdapter::Open(const std::string& connectionName, std::string* error) {
  // The requested name is not compared with the open one; a different name takes effect only after
  // Close.
  if (fd_ >= 0) return true;
  // The TAP driver is part of the kernel: finding or installing it comes down to whether /dev/net/tun opens.
  // The interface is created under its connection name, so there is no instance to look up or rename, and no
  // instance of an earlier generation to remove; it goes away when the device is closed.
  int probeError = 0;
  platform::TapOpenStatus probe = platform::ProbeTapDriver(&probeError);
  if (probe == platform::TapOpenStatus::NoDriver) {
    SetError(error, "内置 TAP 驱动缺失（/dev/net/tun 不存在或不完整），请重新安装客户端");
    return false;
  }
  if (probe != platform::TapOpenStatus::Ok) {
    SetError(error, ErrorWithCode("打开 TAP 设备失败（错误码 ", probeError));
    return false;
  }
  const bool offload = TapOffloadWanted();
  platform::TapOpenResult opened =
      offload ? platform::OpenTapDeviceWithOffload(connectionName) : platform::OpenTapDevice(connectionName);
  if (opened.status != platform::TapOpenStatus::Ok) {
    if (opened.status == platform::TapOpenStatus::NoDriver) {
      SetError(error, "内置 TAP 驱动缺失（/dev/net/tun 不存在或不完整），请重新安装客户端");
    } else {
      SetError(error, ErrorWithCode("打开 TAP 设备失败（错误码 ", opened.errorCode));
    }
    return false;
  }
  // The descriptor is not yet in fd_, so Close would not find it and this path must close it
  // directly.
  if (opened.name.empty() || if_nametoindex(opened.name.c_str()) == 0) {
    platform::CloseTapDevice(opened.fd);
    SetError(error, "TAP 设备已安装但取不到网卡索引");
    return false;
  }
  fd_ = opened.fd;
  // Keeps the name the open call reported rather than the requested one; the `ip` commands and
  // address lookups below use it.
  connectionName_ = opened.name;
  configured_ = false;
  vnet_ = opened.vnetHeader;
  if (offload && !vnet_) {
    EngineLog(Info, "TAP 网卡不支持分段卸载（错误码 %d），按单帧收发", opened.offloadError);
  }
  // Media status connected; a refusal is not an error (the address step reports what matters).
  platform::SetInterfaceUp(connectionName_, true);

  // Close leaves the old MAC in place, so a reopened adapter must clear it before the lookup, or
  // the fallback below would be skipped.
  std::memset(mac_, 0, sizeof mac_);
  std::vector<platform::AdapterInfo> adapters;
  if (platform::ListAdapters(&adapters, nullptr)) {
    for (const auto& adapter : adapters) {
      if (strcasecmp(adapter.name.c_str(), connectionName_.c_str()) == 0 && adapter.hardwareAddress.size() >= 6) {
        std::memcpy(mac_, adapter.hardwareAddress.data(), 6);
        break;
      }
    }
  }
  // Three zero leading bytes count as "no MAC learned", and the device itself is then asked
  // through its descriptor. If that fails too, the MAC stays zero and Open still succeeds.
  if (mac_[0] == 0 && mac_[1] == 0 && mac_[2] == 0) {
    uint8_t mac[6];
    if (platform::TapHardwareAddress(fd_, mac)) std::memcpy(mac_, mac, 6);
  }
  EngineLog(Info, "TAP 网卡就绪：%s，MAC %02X-%02X-%02X-%02X-%02X-%02X", connectionName_.c_str(), mac_[0], mac_[1],
            mac_[2], mac_[3], mac_[4], mac_[5]);
  return true;
}

void TapAdapter::Close() {
  if (fd_ >= 0) {
    // The link goes down first because closing the descriptor removes the interface that the name
    // refers to. fd_ becomes -1 afterwards, so a second Close does nothing to the device.
    platform::SetInterfaceUp(connectionName_, false);
    platform::CloseTapDevice(fd_);
    fd_ = -1;
  }
  configured_ = false;
  vnet_ = false;
}

bool TapAdapter::SetAddress(const std::string& ipv4, int prefixLength, std::string* error) {
  if (fd_ < 0) {
    SetError(error, "网卡未就绪");
    return false;
  }
  // Controller text: only an address rebuilt from its four numbers and a prefix of 1..32 reach `ip`.
  uint32_t address = 0;
  if (!ParseIpv4Strict(ipv4, &address) || prefixLength < 1 || prefixLength > 32) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "网卡地址无效（%s/%d），拒绝配置", Printable(ipv4).c_str(), prefixLength);
    SetError(error, buf);
    EngineLog(Warning, "%s", buf);
    return false;
  }
  const std::string ip = FormatIpv4(address);
  // Tested before running `ip`, so repeating the same configuration starts no process.
  if (AdapterHasIPv4(connectionName_, ip)) {
    EngineLog(Info, "网卡 %s 已是 %s/%d，跳过配置", connectionName_.c_str(), ip.c_str(), prefixLength);
    configured_ = true;
    return true;
  }
  const std::string cidr = ip + "/" + std::to_string(prefixLength);
  int code = RunHiddenExitCode(Ip(), {"-4", "addr", "replace", cidr, "dev", connectionName_});
  if (code != 0) {
    // What counts is the state of the interface: a failing `ip` is accepted when the address is
    // present after all. This path returns before the MTU and metric commands.
    if (AdapterHasIPv4(connectionName_, ip)) {
      EngineLog(Info, "网卡地址已是 %s/%d，跳过重复配置", ip.c_str(), prefixLength);
      configured_ = true;
      return true;
    }
    SetError(error, ErrorWithCode("配置网卡地址失败（ip 退出码 ", code) + "，需管理员权限");
    return false;
  }
  // The exit codes of this command and the next are ignored: once the address is set, a refused
  // MTU or metric does not fail the call.
  RunHiddenExitCode(Ip(), {"link", "set", "dev", connectionName_, "mtu", std::to_string(kTapMtu)});
  // The interface metric lives on the subnet route that the address brings.
  RunHiddenExitCode(Ip(), {"-4", "addr", "change", cidr, "dev", connectionName_, "metric",
                           std::to_string(kTapRouteMetric)});
  configured_ = true;
  EngineLog(Info, "网卡地址已设置 %s/%d", ip.c_str(), prefixLength);
  return true;
}

bool TapAdapter::AddRoute(const std::string& prefix, int prefixLength, std::string* error) {
  if (fd_ < 0) {
    SetError(error, "网卡未就绪");
    return false;
  }
  uint32_t destination = 0;
  if (!ParseIpv4Strict(prefix, &destination) || prefixLength < 1 || prefixLength > 32) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "路由无效（%s/%d），拒绝添加", Printable(prefix).c_str(), prefixLength);
    SetError(error, buf);
    EngineLog(Warning, "%s", buf);
    return false;
  }
  const std::string text = FormatIpv4(destination);
  int code = RunHiddenExitCode(Ip(), {"-4", "route", "add", text + "/" + std::to_string(prefixLength), "dev",
                                      connectionName_, "metric", std::to_string(kTapRouteMetric)});
  // The exit code goes only to the debug log, so true means that the adapter was open and the
  // input well formed, not that the route was added.
  if (code != 0) EngineLog(Debug, "添加路由 %s/%d 返回 %d", text.c_str(), prefixLength, code);
  return true;
}

bool TapAdapter::FlushDestinationCache() {
  if (fd_ < 0) return true;
  RunHiddenExitCode(Ip(), {"-4", "neigh", "flush", "dev", connectionName_});
  return true;
}

int TapAdapter::Read(uint8_t* buffer, size_t capacity) {
  if (fd_ < 0 || !buffer) return -1;
  if (vnet_) {
    // The frame arrives behind its virtio-net header, so it is read whole into a buffer that each
    // reading thread keeps between calls, and only the part after the header is copied out.
    thread_local std::vector<uint8_t> whole(kVnetHeaderBytes + kTapSuperFrameBytes);
    int n = platform::TapReadFrame(fd_, whole.data(), whole.size(), kTapReadWaitMs);
    if (n <= 0) return n;
    // A read with nothing behind the header is reported as 0, the same as a timeout.
    if (static_cast<size_t>(n) <= kVnetHeaderBytes) return 0;
    size_t copy = std::min(static_cast<size_t>(n) - kVnetHeaderBytes, capacity);
    std::memcpy(buffer, whole.data() + kVnetHeaderBytes, copy);
    return static_cast<int>(copy);
  }
  // A caller's buffer at least as large as readBuffer_ receives the frame directly. A smaller one
  // goes through that member, which is shared by the whole object, and gets the frame cut to its
  // capacity.
  if (capacity >= sizeof readBuffer_) return platform::TapReadFrame(fd_, buffer, capacity, kTapReadWaitMs);
  int n = platform::TapReadFrame(fd_, readBuffer_, sizeof readBuffer_, kTapReadWaitMs);
  if (n <= 0) return n;
  size_t copy = std::min(static_cast<size_t>(n), capacity);
  std::memcpy(buffer, readBuffer_, copy);
  return static_cast<int>(copy);
}

int TapAdapter::ReadOffloaded(uint8_t* buffer, size_t capacity, VnetHeader& vnet, int waitMs) {
  // Reset before any return, so a timeout, an error or a plain device leaves an empty header and
  // never the previous frame's.
  vnet = VnetHeader();
  if (fd_ < 0 || !buffer) return -1;
  if (!vnet_) return platform::TapReadFrame(fd_, buffer, capacity, waitMs);
  // The header and the frame in one read, the frame landing in the caller's buffer.
  uint8_t header[kVnetHeaderBytes];
  int n = platform::TapReadFrameParts(fd_, header, sizeof header, buffer, capacity, waitMs);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) <= kVnetHeaderBytes) return 0;
  ReadVnetHeader(header, vnet);
  // `n` counts both parts, so a read of 74 bytes is a 64-byte frame.
  return static_cast<int>(static_cast<size_t>(n) - kVnetHeaderBytes);
}

bool TapAdapter::Write(const uint8_t* frame, size_t length) {
  if (fd_ < 0 || !frame || length < 1 || length > static_cast<size_t>(kTapMaxFrameBytes)) return false;
  if (vnet_) {
    // An offloading device expects a header before every frame; zero flags and kVnetGsoNone ask
    // for no checksum or segmentation work.
    static const uint8_t kPlain[kVnetHeaderBytes] = {};
    return platform::TapWriteFrameParts(fd_, kPlain, sizeof kPlain, frame, length, kTapWriteWaitMs);
  }
  return platform::TapWriteFrame(fd_, frame, length, kTapWriteWaitMs);
}

bool TapAdapter::WriteWithHeader(const VnetHeader& vnet, const uint8_t ethernet[14], const ByteRange* parts,
                                 size_t count) {
  const bool plain = vnet.gsoType == kVnetGsoNone && vnet.flags == 0;
  // The limit applies to the IP packet alone, hence the 14 bytes taken off for the Ethernet
  // header. A plain header keeps the ordinary frame limit even on an offloading device.
  const size_t limit = plain ? static_cast<size_t>(kTapMaxFrameBytes) - 14 : kTapSuperFrameBytes - 14;
  constexpr size_t kMostParts = 128;
  // The bound on `count` must hold before the loop below fills the fixed array `body`.
  if (fd_ < 0 || !parts || count == 0 || count > kMostParts || (!plain && !vnet_)) return false;
  platform::FramePart body[kMostParts];
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    body[i] = platform::FramePart{parts[i].data, parts[i].length};
    length += parts[i].length;
  }
  if (length < 1 || length > limit) return false;
  uint8_t head[kVnetHeaderBytes + 14];
  size_t at = 0;
  if (vnet_) {
    WriteVnetHeader(vnet, head);
    at = kVnetHeaderBytes;
  }
  std::memcpy(head + at, ethernet, 14);
  // `head` carries 24 bytes on an offloading device (10 + 14) and 14 on a plain one, followed by
  // the packet's parts in the same write.
  return platform::TapWriteFrameGather(fd_, head, at + 14, body, count, kTapWriteWaitMs);
}

}  // namespace qm
