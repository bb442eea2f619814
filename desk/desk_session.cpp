// One viewer's session: the hello and its code, then the streaming loop with version-2 tiles or version-1 pictures.
#include "desk/desk_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "desk/desk_code.h"
#include "desk/desk_protocol.h"
#include "platform/clock.h"

namespace qm {
namespace {

// Runs one viewer's connection from its hello to the close. RunDeskSession reads the hello against
// a deadline, has the shared state judge the code, and on acceptance gives the socket to a
// Streamer. That loops on the same thread: each pass either applies waiting input or, once the
// interval is over, captures the desktop and sends what changed, as tiles for version 2 or a whole
// JPEG for version 1. A pass that returns false ends the stream; then held keys are released, the
// socket is closed and the slot goes back.
uint64_t NowMs() { return platform::MonotonicNs() / 1000000u; }

void SetTimeouts(int fd, int sendMs, int recvMs) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{sendMs / 1000, (sendMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  timeval rv{recvMs / 1000, (recvMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rv, sizeof(rv));
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class Streamer {
 public:
  Streamer(DeskServer::State& state, int fd, int version, uint64_t generation)
      : state_(state), fd_(fd), version_(version), generation_(generation) {}

  void Run() {
    std::unique_ptr<DeskFrameSource> source;
    std::unique_ptr<DeskInputInjector> injector;
    if (state_.settings.makeFrameSource) source = state_.settings.makeFrameSource();
    if (state_.settings.makeInjector) injector = state_.settings.makeInjector();
    // A new code ends the viewers that came in under an older one.
    while (state_.running && DeskCodeGeneration() == generation_) {
      if (!Pass(source.get(), injector.get())) break;
    }
    // Reached however the loop ended, so a key held when the connection broke does not stay down
    // on the desktop.
    if (injector) ReleaseDeskHeldInput(*injector, held_);
  }

 private:
  bool Pass(DeskFrameSource* source, DeskInputInjector* injector) {
    pollfd pfd{fd_, POLLIN, 0};
    // A zero time-out only asks whether input waits; the pauses are the sleeps further down.
    int ready = poll(&pfd, 1, 0);
    if (ready < 0) return errno == EINTR;
    if (ready > 0) {
      uint8_t buf[kDeskInputReadMax];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
      if (n <= 0) return false;
      input_.insert(input_.end(), buf, buf + n);
      // Returns without capturing, so waiting input is drained before the next picture. A result
      // other than Ok ends the session.
      if (injector) return ApplyDeskInput(input_, quality_, fullRequested_, *injector, held_) == DeskInputResult::Ok;
      // Messages are still parsed without an injector, so quality and full-frame requests work and
      // the stream stays in step.
      NullInjector none;
      return ApplyDeskInput(input_, quality_, fullRequested_, none, held_) == DeskInputResult::Ok;
    }
    uint64_t now = NowMs();
    if (lastCaptureMs_ != 0 && now - lastCaptureMs_ < static_cast<uint64_t>(quality_.intervalMs)) {
      SleepMs(kDeskIdleSleepMs);
      return true;
    }
    // Set before the capture, so a failed one is also retried only after the interval.
    lastCaptureMs_ = now;
    if (!source || !source->CaptureDesktop(capture_, quality_.width)) return true;
    if (capture_.black) {
      ++blackCount_;
      // A few black captures are let pass before the viewer is told. The header is then repeated
      // only after kDeskZeroRepeatMs without a send.
      if (blackCount_ >= kDeskBlackCapturesBeforeZero && (!zeroSent_ || now - lastSendMs_ > kDeskZeroRepeatMs)) {
        uint8_t zero[kDeskFrameHeaderBytes] = {};
        if (!DeskSendAll(fd_, zero, sizeof(zero))) return false;
        lastSendMs_ = now;
        zeroSent_ = true;
        // Forgets what the viewer was shown: force_ makes version 1 send the next picture, and the
        // empty grid makes version 2 send it in full.
        force_ = true;
        lastHash_ = 0;
        lastJpeg_.clear();
        prevGrid_.clear();
      }
      SleepMs(kDeskBlackSleepMs);
      return true;
    }
    blackCount_ = 0;
    zeroSent_ = false;
    return version_ == 2 ? FrameV2(now) : FrameV1(now);
  }

  bool FrameV2(uint64_t now) {
    const DeskPicture& pic = capture_.picture;
    // Only the tiles the source marked can hash differently from the last pass.
    std::vector<uint64_t> grid;
    // The old hashes can be reused only for a picture of the same size; an empty change list leads
    // to hashing every tile.
    if (!capture_.changed.empty() && pic.width == prevWidth_ && pic.height == prevHeight_ && !prevGrid_.empty()) {
      grid = prevGrid_;
      RehashTiles(pic.pixels.data(), pic.width, pic.height, capture_.changed, grid);
    } else {
      grid = HashTileGrid(pic.pixels.data(), pic.width, pic.height);
    }
    bool full = fullRequested_ || prevGrid_.empty() || pic.width != prevWidth_ || pic.height != prevHeight_;
    fullRequested_ = false;
    std::vector<DeskTileRect> rects;
    if (!full) {
      // Rounded up so a partial tile at the edge counts: with tiles of 64, a height of 1080 gives
      // 17 rows.
      int across = (pic.width + kDeskTileSize - 1) / kDeskTileSize;
      int down = (pic.height + kDeskTileSize - 1) / kDeskTileSize;
      rects = MergeChangedTiles(prevGrid_, grid, across, down, pic.width, pic.height);
      int64_t area = 0;
      for (const DeskTileRect& r : rects) area += static_cast<int64_t>(r.width) * r.height;
      if (rects.size() > kDeskMaxRects) full = true;
      else if (area > static_cast<int64_t>(pic.width) * pic.height * 3 / 5) full = true;
      else if (!rects.empty() && now - lastFullMs_ >= kDeskFullFrameEveryMs) full = true;
    }
    if (full) {
      rects.assign(1, DeskTileRect{0, 0, pic.width, pic.height});
      lastFullMs_ = now;
    }
    // Stored before anything is sent. That holds because a failed encode or send below ends the
    // session, so the grid cannot drift from what the viewer has.
    prevGrid_ = std::move(grid);
    prevWidth_ = pic.width;
    prevHeight_ = pic.height;
    uint8_t head[kDeskFrameHeaderBytes];
    if (rects.empty()) {
      if (now - lastKeepAliveMs_ > kDeskKeepAliveMs) {
        PutDeskFrameV2Header({static_cast<uint32_t>(pic.width), static_cast<uint32_t>(pic.height), 0}, head);
        if (!DeskSendAll(fd_, head, sizeof(head))) return false;
        lastKeepAliveMs_ = lastSendMs_ = now;
      }
      return true;
    }
    // Every tile is coded before the header goes out, so a tile that cannot be coded never leaves a frame torn.
    out_.clear();
    PutDeskFrameV2Header(
        {static_cast<uint32_t>(pic.width), static_cast<uint32_t>(pic.height), static_cast<uint32_t>(rects.size())},
        head);
    out_.insert(out_.end(), head, head + sizeof(head));
    for (const DeskTileRect& r : rects) {
      if (!codec_.DeskEncodeRect(pic, r, quality_.jpegQuality, jpeg_)) return false;
      uint8_t tile[kDeskTileHeaderBytes];
      PutDeskTileHeader({r.x, r.y, r.width, r.height, static_cast<uint32_t>(jpeg_.size())}, tile);
      out_.insert(out_.end(), tile, tile + sizeof(tile));
      out_.insert(out_.end(), jpeg_.begin(), jpeg_.end());
    }
    if (!DeskSendAll(fd_, out_.data(), out_.size())) return false;
    // Read again, since coding and a slow send can take long after `now`.
    lastSendMs_ = lastKeepAliveMs_ = NowMs();
    return true;
  }

  bool FrameV1(uint64_t now) {
    const DeskPicture& pic = capture_.picture;
    uint64_t hash = HashFrameSample(pic.pixels.data(), pic.width, pic.height);
    // The pointer's position is part of the hash, so moving it over a still desktop sends a new
    // picture.
    if (capture_.cursorShowing) hash = MixCursorIntoHash(hash, capture_.cursorX, capture_.cursorY);
    if (force_ || hash != lastHash_) {
      if (!codec_.DeskEncodeJpeg(pic.pixels.data(), pic.width, pic.width, pic.height, quality_.jpegQuality, jpeg_)) {
        // lastHash_ and force_ are unchanged here, so the next capture tries again.
        return true;
      }
      lastHash_ = hash;
      lastJpeg_ = jpeg_;
      lastWidth_ = pic.width;
      lastHeight_ = pic.height;
      force_ = false;
      return SendV1(now);
    }
    // Version 1 has no keep-alive header, so the last JPEG is sent again instead.
    if (!lastJpeg_.empty() && now - lastSendMs_ > kDeskV1RepeatMs) return SendV1(now);
    return true;
  }

  bool SendV1(uint64_t now) {
    uint8_t head[kDeskFrameHeaderBytes];
    PutDeskFrameV1Header(
        {static_cast<uint32_t>(lastJpeg_.size()), static_cast<uint32_t>(lastWidth_), static_cast<uint32_t>(lastHeight_)},
        head);
    out_.assign(head, head + sizeof(head));
    out_.insert(out_.end(), lastJpeg_.begin(), lastJpeg_.end());
    if (!DeskSendAll(fd_, out_.data(), out_.size())) return false;
    lastSendMs_ = now;
    return true;
  }

  struct NullInjector : DeskInputInjector {
    void MouseMove(uint16_t, uint16_t) override {}
    void MouseButton(int, bool) override {}
    void Wheel(int16_t) override {}
    void Key(uint16_t, bool, bool) override {}
    void TextUnit(char16_t) override {}
  };

  // A plain reference is enough, because RunDeskSession holds the shared pointer until Run has
  // returned.
  DeskServer::State& state_;
  int fd_;
  int version_;
  uint64_t generation_;
  DeskQuality quality_ = DeskQualityPreset(1);
  // Holds the start of a message whose remaining bytes have not arrived yet.
  std::vector<uint8_t> input_;
  DeskHeldInput held_;
  bool fullRequested_ = false;
  uint64_t lastCaptureMs_ = 0, lastSendMs_ = 0;
  int blackCount_ = 0;
  bool zeroSent_ = false;
  bool force_ = true;
  uint64_t lastHash_ = 0;
  std::vector<uint8_t> lastJpeg_;
  int lastWidth_ = 0, lastHeight_ = 0;
  // Tile hashes of the last version-2 picture; empty means the next one goes out in full.
  std::vector<uint64_t> prevGrid_;
  int prevWidth_ = 0, prevHeight_ = 0;
  uint64_t lastFullMs_ = 0, lastKeepAliveMs_ = 0;
  DeskCapture capture_;
  DeskJpegCodec codec_;
  std::vector<uint8_t> jpeg_, out_;
};

}  // namespace

void RunDeskSession(std::shared_ptr<DeskServer::State> state, int fd, std::string address, uint64_t acceptedMs) {
  SetTimeouts(fd, kDeskHelloTimeoutMs, kDeskHelloTimeoutMs);
  auto judge = [&](bool rightCode) {
    DeskHelloVerdict verdict = state->JudgeHello(address, rightCode);
    if (verdict.newCodeDue && !ReplaceDeskCodeKeepingSessions().empty() && state->settings.onCodeReplaced) {
      state->settings.onCodeReplaced();
    }
    return verdict;
  };
  std::string line;
  if (!ReadDeskHelloLine(fd, acceptedMs + kDeskHelloDeadlineMs, line)) {
    // A hello that never came held a slot of the eight for its whole deadline: it costs what a wrong code costs,
    // so a few members reconnecting without a word cannot keep every viewer out.
    judge(false);
  } else {
    DeskHello hello = ParseDeskHello(line);
    if (hello.version == 0) {
      // An unknown magic is denied without being judged, so it does not count as a wrong code.
      DeskSendAll(fd, kDeskAnswerDeny, 5);
    } else {
      uint64_t generation = 0;
      // The generation comes with the code that is compared, so a code replaced before streaming
      // starts ends Run at its first check.
      std::string code = LoadDeskCode(generation);
      DeskHelloVerdict verdict = judge(DeskCodeMatches(code, NormalizeDeskCode(hello.code)));
      if (verdict.outcome == DeskHelloOutcome::Denied) {
        // The slot stays taken during this delay, which slows down repeated guesses.
        SleepMs(state->settings.denyDelayMs);
        DeskSendAll(fd, kDeskAnswerDeny, 5);
      } else if (verdict.outcome == DeskHelloOutcome::Accepted) {
        if (verdict.delayed) SleepMs(state->settings.denyDelayMs);
        if (DeskSendAll(fd, kDeskAnswerOk, 3)) {
          // Replaces the hello time-outs, which still applied while the answer was sent.
          SetTimeouts(fd, kDeskStreamSendTimeoutMs, kDeskStreamRecvTimeoutMs);
          Streamer(*state, fd, hello.version, generation).Run();
        }
      }
      // Refused: the door shut while this hello was on its way; it closes without a byte, as at the accept.
    }
  }
  // Closed before the slot is returned, so once WaitForSessions reports none, the viewers' sockets
  // are closed too.
  close(fd);
  state->SessionEnded(address);
}

}  // namespace qm
