// Host and members on loopback for the conference session tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "conf_test_support.h"
#include "conference/engine/conference_client.h"
#include "conference/engine/conference_host.h"

namespace qmconf {
// Reaches the host's history and id counter directly, for the bounds that would take hundreds of frames.
struct ConferenceHostTestAccess {
  // Puts one chat line into the history without a member or a frame, so a test can fill it to its
  // bound in a plain loop.
  static void AddChat(ConferenceHost& h, int32_t id, const std::string& name, uint32_t time, const std::string& text) {
    h.AddChatToHistory(id, name, time, text);
  }
  // Only the byte count matters here: the block is filled with 0x5A and does not hold a real JPEG,
  // while the name and the 10 by 10 size stay fixed.
  static void AddPicture(ConferenceHost& h, int32_t id, size_t bytes) {
    std::vector<uint8_t> jpeg(bytes, 0x5A);
    h.AddPictureToHistory(id, "p", jpeg.data(), jpeg.size(), 10, 10);
  }
  static void SetNextMemberId(ConferenceHost& h, int32_t id) {
    // The counter is changed under the members lock, so a test can set it on a running host.
    std::lock_guard<std::mutex> g(h.m_membersLock);
    h.m_nextMemberId = id;
  }
};
}  // namespace qmconf

namespace qmtest {

inline qmconf::ConfHostOptions LoopbackHost(uint16_t port = 0) {
  qmconf::ConfHostOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = port;
  o.allowLoopback = true;
  o.membersPerAddress = qmconf::kMaxMemberId;  // every member of a test comes from loopback
  o.wrongCodeDelayMs = 100;
  o.useAudio = false;
  o.useCamera = false;
  return o;
}

inline qmconf::ConfClientOptions LoopbackClient(uint16_t port) {
  qmconf::ConfClientOptions o;
  o.port = port;
  o.reconnectPauseMs = 100;
  o.reconnectAttempts = 3;
  o.handshakeTimeoutMs = 2000;
  o.useAudio = false;
  return o;
}

struct Member {
  RecordingSink sink;
  qmconf::ConferenceClient client;
  // Options passed in replace the loopback defaults completely, and then port is ignored in favour
  // of options->port. The sink is declared before the client, so it is destroyed after it and the
  // pointer handed over in Join outlives the client.
  explicit Member(uint16_t port, const std::string& dir = std::string(),
                  std::optional<qmconf::ConfClientOptions> options = std::nullopt)
      : client(options ? *options : LoopbackClient(port)) {
    client.m_receiveDir = dir;
  }
  bool Join(const std::string& name, const std::string& code = "1234") {
    std::string err;
    return client.Start("127.0.0.1", code, name, &sink, err);
  }
};

// The same seed and size give the same bytes on every run, and the returned copy is what a test
// compares the received file with.
inline std::string WriteRandomFile(const std::filesystem::path& path, size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = char(rng());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // function returns.
  std::ofstream(path, std::ios::binary) << data;
  return data;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qmtest
