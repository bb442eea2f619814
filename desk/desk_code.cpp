// Code file, code making and checking, and the desktop channel's firewall rule.
#include "desk/desk_code.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "desk/desk_constants.h"
#include "engine/firewall/firewall_rules.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"

namespace qm {
namespace {

// Loading and making codes are one critical section, re-entrant since a load makes codes itself.
std::recursive_mutex& CodeMutex() {
  static std::recursive_mutex m;
  return m;
}
std::atomic<uint64_t> g_generation{0};
std::atomic<uint64_t> g_serial{0};
std::atomic<bool> g_firewallAsked{false};

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string StripBlanksAndDashes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '-') out.push_back(c);
  }
  return out;
}

bool SixDigits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool SystemRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One uniform digit: bytes of 250 and above are thrown away, so every digit is equally likely.
bool RandomDigit(char& digit) {
  for (int tries = 0; tries < 64; ++tries) {
    uint8_t b = 0;
    if (!SystemRandom(&b, 1)) return false;
    if (b < 250) {
      digit = static_cast<char>('0' + b % 10);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DeskCodePath() {
  std::filesystem::path base = platform::AppDataDir();
  if (base.empty()) return {};
  std::filesystem::path folder = base / "Quelmora";
  mkdir(folder.c_str(), 0700);  // failure ignored: the write reports nothing either
  return (folder / "deskcode.txt").string();
}

bool IsWeakDeskCode(const std::string& code) {
  if (!SixDigits(code)) return false;
  bool equal = true, up = true, down = true;
  for (size_t i = 1; i < 6; ++i) {
    if (code[i] != code[0]) equal = false;
    if (code[i] != code[i - 1] + 1) up = false;
    if (code[i] != code[i - 1] - 1) down = false;
  }
  return equal || up || down;
}

namespace {

std::string MakeDeskCode(bool endSessions) {
  std::lock_guard<std::recursive_mutex> lock(CodeMutex());
  std::string code;
  for (int attempt = 0; attempt < 32 && code.empty(); ++attempt) {
    std::string candidate;
    for (int i = 0; i < 6; ++i) {
      char d = 0;
      if (!RandomDigit(d)) return {};
      candidate.push_back(d);
    }
    if (!IsWeakDeskCode(candidate)) code = candidate;
  }
  if (code.empty()) return {};
  std::string path = DeskCodePath();
  if (!path.empty()) {
    std::string error;
    // A failed write is not reported: the code is still the one in force for this call.
    platform::WriteFileAtomically(path, code.data(), code.size(), 0600, error);
  }
  if (endSessions) g_generation.fetch_add(1);
  g_serial.fetch_add(1);
  return code;
}

}  // namespace

std::string RegenerateDeskCode() { return MakeDeskCode(true); }

std::string ReplaceDeskCodeKeepingSessions() { return MakeDeskCode(false); }

std::string LoadDeskCode(uint64_t& generation) {
  std::lock_guard<std::recursive_mutex> lock(CodeMutex());
  std::string code = LoadDeskCode();
  generation = g_generation.load();
  return code;
}

std::string LoadDeskCode() {
  std::lock_guard<std::recursive_mutex> lock(CodeMutex());
  std::string path = DeskCodePath();
  if (!path.empty()) {
    // A link in the code's place is not followed: it reads as no file, and the new code replaces the link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      char buf[63];
      size_t got = 0;
      while (got < sizeof(buf)) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      close(fd);
      std::string text(buf, got);
      size_t zero = text.find('\0');
      if (zero != std::string::npos) text.resize(zero);
      std::string cleaned = StripBlanksAndDashes(Trim(text));
      if (SixDigits(cleaned)) return cleaned;
    }
  }
  return MakeDeskCode(true);
}

std::string NormalizeDeskCode(const std::string& received) {
  std::string s = StripBlanksAndDashes(Trim(received));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool DeskCodeMatches(const std::string& consoleCode, const std::string& normalizedReceived) {
  if (consoleCode.empty()) return false;
  unsigned diff = consoleCode.size() != normalizedReceived.size() ? 1u : 0u;
  for (size_t i = 0; i < consoleCode.size(); ++i) {
    unsigned char r = i < normalizedReceived.size() ? static_cast<unsigned char>(normalizedReceived[i]) : 0;
    diff |= static_cast<unsigned char>(consoleCode[i]) ^ r;
  }
  return diff == 0;
}

uint64_t DeskCodeGeneration() { return g_generation.load(); }

uint64_t DeskCodeSerial() { return g_serial.load(); }

void AddDeskFirewallRule(int port) {
  if (g_firewallAsked.exchange(true)) return;
  if (port < 1 || port > 65535) return;
  // The outcome is not checked: without the right to change rules nothing is added. The call waits for nft (it is
  // bounded by the runner's time-out) rather than leaving a thread behind that could outlive the process's state.
  ReplaceFirewallRule({"QuelmoraDesk", true, "tcp dport " + std::to_string(port)});
}

}  // namespace qm
