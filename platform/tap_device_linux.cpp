// TAP device on /dev/net/tun with IFF_TAP | IFF_NO_PI; link flags and the hardware address through ioctls.
#include "platform/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/privilege.h"

namespace platform {
namespace {

// Opens a TAP interface on the kernel's tun device and moves one Ethernet frame per system call
// through its descriptor. Both public open functions go through OpenTap, the offload variant
// falling back to a plain open when the kernel refuses a step. Reads and writes try the call first
// and poll through WaitFor only on EAGAIN, so they depend on a non-blocking descriptor. The caller
// owns the descriptor of a successful open and ends it with CloseTapDevice. Errno values that mean
// the device or driver is absent are told apart from other open failures.
bool IsMissingDriver(int err) { return err == ENOENT || err == ENODEV || err == ENXIO; }

// Returns 1 when ready, 0 on time-out and -1 on error; an error flag wins even if the wanted event
// is set too. A negative timeoutMs waits without limit, as poll does.
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    if (p.revents & (POLLERR | POLLNVAL)) return -1;
    return 1;
  }
}

}  // namespace

// The descriptor is closed without being attached to a name, so probing creates no interface.
// errorCode may be null; otherwise it gets 0 on success.
TapOpenStatus ProbeTapDriver(int* errorCode) {
  int fd = OpenTunDevice();
  if (fd < 0) {
    int err = errno;
    if (errorCode) *errorCode = err;
    return IsMissingDriver(err) ? TapOpenStatus::NoDriver : TapOpenStatus::OpenFailed;
  }
  close(fd);
  if (errorCode) *errorCode = 0;
  return TapOpenStatus::Ok;
}

namespace {

// The result starts as OpenFailed with fd -1, so the early returns only fill in what differs.
// offloadError is set only when a step that involved offloads failed; OpenTapDeviceWithOffload
// decides by it whether a second try makes sense.
TapOpenResult OpenTap(const std::string& name, bool offload) {
  TapOpenResult result;
  // IFNAMSIZ is 16, so 15 characters fit; the zeroed ifreq then supplies the terminating null
  // after the memcpy.
  if (name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) {
    result.errorCode = EINVAL;
    return result;
  }
  int fd = OpenTunDevice();
  if (fd < 0) {
    result.errorCode = errno;
    result.status = IsMissingDriver(result.errorCode) ? TapOpenStatus::NoDriver : TapOpenStatus::OpenFailed;
    return result;
  }
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    result.errorCode = errno;
    // A kernel without the header flag refuses the whole request: the plain open is still worth a try.
    if (offload) result.offloadError = errno;
    close(fd);
    return result;
  }
  if (offload) {
    int headerBytes = 10;  // struct virtio_net_hdr without the mergeable-buffers count
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // The header size is passed by pointer but the offload bits by value, as each ioctl expects.
    // Both errno copies are taken before close, which could change it.
    if (ioctl(fd, TUNSETVNETHDRSZ, &headerBytes) != 0 || ioctl(fd, TUNSETOFFLOAD, offloads) != 0) {
      result.offloadError = errno;
      result.errorCode = errno;
      close(fd);
      return result;
    }
    result.vnetHeader = true;
  }
  result.status = TapOpenStatus::Ok;
  result.fd = fd;
  // Read back from the request because the kernel writes the final name there, for example when an
  // empty name left the choice to it.
  result.name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return result;
}

}  // namespace

TapOpenResult OpenTapDevice(const std::string& name) { return OpenTap(name, false); }

TapOpenResult OpenTapDeviceWithOffload(const std::string& name) {
  TapOpenResult result = OpenTap(name, true);
  // A bad name or a missing driver leaves offloadError at 0, and a plain open would fail the same
  // way, so there is no retry.
  if (result.status == TapOpenStatus::Ok || result.offloadError == 0) return result;
  // The device itself works, its offloads do not: closing it removed the interface, so the name is free again.
  const int refused = result.offloadError;
  // After this vnetHeader is false, so frames carry no 10-byte prefix; callers must go by that
  // field, not by which function they called.
  result = OpenTap(name, false);
  result.offloadError = refused;
  return result;
}

bool SetInterfaceUp(const std::string& name, bool up) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  // The flags are read first so that only IFF_UP changes: 0x1002 becomes 0x1003 when set and goes
  // back to 0x1002 when cleared.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    if (up) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    }
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

bool TapHardwareAddress(int fd, uint8_t mac[6]) {
  ifreq ifr{};
  // The tun driver answers this on its own descriptor, so no interface name is needed; mac is left
  // untouched on failure.
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return false;
  std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return true;
}

int TapReadFrame(int fd, uint8_t* buffer, size_t capacity, int timeoutMs) {
  if (fd < 0 || !buffer || capacity == 0) return -1;
  for (;;) {
    ssize_t n = read(fd, buffer, capacity);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    int w = WaitFor(fd, POLLIN, timeoutMs);
    if (w < 0) return -1;
    if (w == 0) return 0;
    // Readable now; read once more, and report "nothing" rather than waiting again if another reader won.
    n = read(fd, buffer, capacity);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EINTR) return 0;
    return -1;
  }
}

// Makes at most two write attempts with one wait between them. A short count is a failure and the
// rest is not sent, since the device would take it as a separate frame.
bool TapWriteFrame(int fd, const uint8_t* frame, size_t length, int timeoutMs) {
  if (fd < 0 || !frame || length == 0) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = write(fd, frame, length);
    if (n >= 0) return static_cast<size_t>(n) == length;
    if (errno == EINTR) {
      // An interrupted call does not use up an attempt: the loop's increment brings the counter
      // back to where it was.
      --attempt;
      continue;
    }
    if (errno != EAGAIN || attempt == 1) return false;
    if (WaitFor(fd, POLLOUT, timeoutMs) <= 0) return false;
  }
  return false;
}

int TapReadFrameParts(int fd, uint8_t* head, size_t headLength, uint8_t* body, size_t capacity, int timeoutMs) {
  if (fd < 0 || !head || !body || capacity == 0) return -1;
  // readv fills head completely before body: with a headLength of 10, a return of 1524 means 1514
  // bytes in body, and a return of 10 or less means body got nothing.
  iovec parts[2] = {{head, headLength}, {body, capacity}};
  for (;;) {
    ssize_t n = readv(fd, parts, 2);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    // Also ends the loop after its single wait, because timeoutMs is set to 0 once poll has
    // reported the descriptor readable.
    if (timeoutMs == 0) return 0;
    int w = WaitFor(fd, POLLIN, timeoutMs);
    if (w < 0) return -1;
    if (w == 0) return 0;
    // Readable now: one more read, and "nothing" rather than another wait if another reader won.
    timeoutMs = 0;
  }
}

bool TapWriteFrameParts(int fd, const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
                        int timeoutMs) {
  if (!body || bodyLength == 0) return false;
  const FramePart part{body, bodyLength};
  return TapWriteFrameGather(fd, head, headLength, &part, 1, timeoutMs);
}

// All parts go out in one writev because the device takes each write as one whole frame. The
// header may be left out with headLength 0, and a part may be empty, but not null with a length.
bool TapWriteFrameGather(int fd, const uint8_t* head, size_t headLength, const FramePart* parts, size_t count,
                         int timeoutMs) {
  constexpr size_t kMostParts = 128;
  if (fd < 0 || !parts || count == 0 || count > kMostParts || (headLength > 0 && !head)) return false;
  iovec vectors[kMostParts + 1];
  vectors[0] = {const_cast<uint8_t*>(head), headLength};
  // The full frame length, which writev must return: a 10-byte header with parts of 54 and 1460
  // bytes gives 1524.
  size_t total = headLength;
  for (size_t i = 0; i < count; ++i) {
    if (!parts[i].data && parts[i].length > 0) return false;
    vectors[i + 1] = {const_cast<uint8_t*>(parts[i].data), parts[i].length};
    total += parts[i].length;
  }
  // Refuses a call whose parts are all empty, since a header alone is no frame.
  if (total == headLength) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = writev(fd, vectors, static_cast<int>(count + 1));
    if (n >= 0) return static_cast<size_t>(n) == total;
    if (errno == EINTR) {
      --attempt;
      continue;
    }
    if (errno != EAGAIN || attempt == 1) return false;
    if (WaitFor(fd, POLLOUT, timeoutMs) <= 0) return false;
  }
  return false;
}

void CloseTapDevice(int fd) {
  // A negative value is ignored, so the fd of a failed open can be passed in as it is.
  if (fd >= 0) close(fd);
}

}  // namespace platform
