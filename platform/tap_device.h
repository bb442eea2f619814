// The kernel's TAP device (/dev/net/tun as an Ethernet interface without packet information): open, link state,
// hardware address, and frame reads and writes with bounded waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class TapOpenStatus {
  Ok,
  NoDriver,    // /dev/net/tun is missing or the kernel has no TUN/TAP support
  OpenFailed,  // the device exists but could not be opened or attached (errorCode says why)
};

struct TapOpenResult {
  TapOpenStatus status = TapOpenStatus::OpenFailed;
  int fd = -1;           // close-on-exec, non-blocking
  std::string name;      // the interface name the kernel gave the device
  int errorCode = 0;     // errno of the failing call
  // Frames read and written carry a 10-byte virtio-net header in front, and the kernel may hand over TCP
  // super-frames and frames whose checksum is left to the device (see OpenTapDevice's offload).
  bool vnetHeader = false;
  int offloadError = 0;  // errno of the offload step the kernel refused (the device is then opened plain)
};

// Whether /dev/net/tun can be opened at all (the counterpart of finding an installed TAP driver).
TapOpenStatus ProbeTapDriver(int* errorCode);

// Creates (or attaches to) the TAP interface of that name in the calling thread's network namespace. The interface
// lives as long as the descriptor stays open. A name of 16 bytes or more is refused with EINVAL.
TapOpenResult OpenTapDevice(const std::string& name);
// The same with offloads asked for: the virtio-net header, checksum offload and TCP segmentation offload for IPv4
// and IPv6. When the kernel refuses any of these steps the device is opened plain, as OpenTapDevice does, and
// offloadError says why.
TapOpenResult OpenTapDeviceWithOffload(const std::string& name);

// Sets or clears the interface's up flag (the link state the system calls media status).
bool SetInterfaceUp(const std::string& name, bool up);

// The hardware address the kernel holds for the device behind the descriptor.
bool TapHardwareAddress(int fd, uint8_t mac[6]);

// Waits up to timeoutMs for one frame. Returns its length (at most capacity; the rest of a longer frame is
// lost), 0 when none arrived in time, -1 on a device error.
int TapReadFrame(int fd, uint8_t* buffer, size_t capacity, int timeoutMs);

// Writes one frame, waiting up to timeoutMs while the device cannot take it. False on error or time-out.
bool TapWriteFrame(int fd, const uint8_t* frame, size_t length, int timeoutMs);

// TapReadFrame into two parts: the first headLength bytes of the frame into `head`, the rest into `body`. Returns
// the whole length read (0 when nothing came within timeoutMs; 0 ms = only what is queued).
int TapReadFrameParts(int fd, uint8_t* head, size_t headLength, uint8_t* body, size_t capacity, int timeoutMs);

// Writes one frame given as a header part and a body part (one writev), with the wait of TapWriteFrame.
bool TapWriteFrameParts(int fd, const uint8_t* head, size_t headLength, const uint8_t* body, size_t bodyLength,
                        int timeoutMs);

// One run of bytes of a frame written in parts.
struct FramePart {
  const uint8_t* data = nullptr;
  size_t length = 0;
};
// Writes one frame given as a header part and up to 128 body parts one after the other (one writev), with the wait
// of TapWriteFrame.
bool TapWriteFrameGather(int fd, const uint8_t* head, size_t headLength, const FramePart* parts, size_t count,
                         int timeoutMs);

void CloseTapDevice(int fd);

}  // namespace platform
