// TapAdapter: one opened TAP interface of a network (device, MAC, name, address, MTU, metric and routes), and the
// `ip` runner and strict address checks it configures the interface with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/adapter/adapter_constants.h"
#include "engine/adapter/frame_offload.h"

namespace qm {

class TapAdapter {
 public:
  TapAdapter() = default;
  ~TapAdapter();
  TapAdapter(const TapAdapter&) = delete;
  TapAdapter& operator=(const TapAdapter&) = delete;
  // Moves close the target first and leave the source closed (no device, zero MAC).
  TapAdapter(TapAdapter&& other) noexcept;
  TapAdapter& operator=(TapAdapter&& other) noexcept;

  // Creates the TAP interface named connectionName ("Quelmora" in the product; tests pick their own), sets its
  // link up and learns its MAC. True at once when already open. On failure the error text says why.
  bool Open(const std::string& connectionName, std::string* error);
  // Sets the link down and closes the device, which removes the interface. Call after the reader has stopped.
  void Close();

  // Gives the interface the IPv4 address with the prefix length (1..32), then MTU 1400 and metric 5. Skips
  // everything when the address is already there.
  bool SetAddress(const std::string& ipv4, int prefixLength, std::string* error);
  // Adds a route to prefix/length (1..32) through the interface with metric 5. A route that `ip` refuses (for
  // instance one already there) is logged and still counts as success; malformed input is refused.
  bool AddRoute(const std::string& prefix, int prefixLength, std::string* error);
  // Forgets the neighbour entries learned on the interface.
  bool FlushDestinationCache();

  // One frame into buffer: its length, 0 when none arrived within 300 ms, -1 on error or when closed. On an
  // offloading device the virtio-net header is taken off (a super-frame comes whole, cut at `capacity`).
  int Read(uint8_t* buffer, size_t capacity);
  // One frame as the device gives it: on an offloading device the virtio-net header goes to `vnet` and the frame
  // (up to 64 KiB) to buffer, on a plain one `vnet` is left empty. Waits up to waitMs (0 = only what is queued).
  int ReadOffloaded(uint8_t* buffer, size_t capacity, VnetHeader& vnet, int waitMs);
  // One frame of 1..1600 bytes; false for a closed adapter, a null frame, a bad length or a failed write.
  // Writes from several threads are safe: the kernel takes each frame whole.
  bool Write(const uint8_t* frame, size_t length);
  // One Ethernet frame given as its 14-byte header and its IPv4 packet (the parts one after the other, at most
  // 128), with the virtio-net header on an offloading device (a TCP super-frame of up to 64 KiB is then allowed).
  // A header that asks for an offload is refused on a plain device.
  bool WriteWithHeader(const VnetHeader& vnet, const uint8_t ethernet[14], const ByteRange* parts, size_t count);

  // Whether the device was opened with the virtio-net header and its offloads.
  bool Offloading() const { return vnet_; }

  bool IsOpen() const { return fd_ >= 0; }
  // The device descriptor (non-blocking, close-on-exec) for a reader that waits on it itself; -1 when closed.
  int Fd() const { return fd_; }
  const uint8_t* Mac() const { return mac_; }
  const std::string& ConnectionName() const { return connectionName_; }
  bool Configured() const { return configured_; }

 private:
  int fd_ = -1;
  uint8_t readBuffer_[kTapReadBufferBytes] = {};
  uint8_t mac_[6] = {};
  std::string connectionName_;
  bool configured_ = false;
  bool vnet_ = false;
};

// Whether adapters are opened with offloads: on unless QUELMORA_TAP_OFFLOAD is "0", "off" or "no".
bool TapOffloadWanted();

// Runs a program of the program table with an argument list and waits at most 15 s: its exit code, 259 when it
// was still running, 1 when no exit code could be read, -1 when it could not be started.
int RunHiddenExitCode(const std::string& program, const std::vector<std::string>& args);

// Whether the named interface (compared case-insensitively) carries the IPv4 address given as dotted text.
bool AdapterHasIPv4(const std::string& connectionName, const std::string& ipv4);

// Exactly four decimal numbers 0..255 separated by dots, one to three digits each, nothing before or after.
bool ParseIpv4Strict(const std::string& text, uint32_t* hostOrder);
// The netmask of a prefix length 1..32 in host order (0 for anything else).
uint32_t PrefixToMask(int prefixLength);

}  // namespace qm
