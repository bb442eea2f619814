// The voice path on real ALSA streams: a config file of our own defines file and null PCMs, speech made by
// espeak-ng is captured through them, played through the mixer and read back from a FIFO.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "conference/media/audio_in.h"
#include "conference/media/audio_out.h"
#include "platform/audio_pcm.h"
#include "platform/process_runner.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/media/poll_until.h"

namespace {

namespace fs = std::filesystem;
using Samples = std::vector<int16_t>;

// Filled in by the environment's SetUp, so the helpers below can only be used from inside a
// running test.
fs::path g_dir;

// ALSA reads its configuration once per process, so the PCMs and their files are fixed for the whole run.
class AlsaEnvironment : public ::testing::Environment {
 public:
  // Everything here must be in place before the first PCM is opened: the FIFO, the config file and
  // the variable that leads ALSA to it.
  void SetUp() override {
    dir_ = std::make_unique<qmtest::TempDir>("qm-alsa");
    g_dir = dir_->path;
    ASSERT_EQ(mkfifo((g_dir / "out.fifo").c_str(), 0600), 0);
    std::ofstream cfg(g_dir / "asound.conf");
    // qmcap takes its samples from in.raw instead of its null slave, and qmplay copies what is
    // played into the FIFO. Both are raw, so the files hold bare samples with no header.
    cfg << "pcm.null { type null }\n"
        << "pcm.qmcap { type file slave.pcm { type null } file \"/dev/null\" infile \"" << (g_dir / "in.raw").string()
        << "\" format \"raw\" }\n"
        << "pcm.qmplay { type file slave.pcm { type null } file \"" << (g_dir / "out.fifo").string()
        << "\" format \"raw\" }\n";
    // Closing flushes the text, so ALSA finds the whole file when it reads it.
    cfg.close();
    setenv("ALSA_CONFIG_PATH", (g_dir / "asound.conf").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<qmtest::TempDir> dir_;
};
// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the object and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new AlsaEnvironment);

// Replaces the content of in.raw under its fixed name, since the config can't be pointed at
// another file later. It has to run before the recorder opens qmcap.
void WriteInput(const Samples& s) {
  std::ofstream f(g_dir / "in.raw", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

// Speech of a few seconds, 16 kHz mono 16-bit, made with espeak-ng and ffmpeg.
Samples Speech() {
  // The two programs run once, on the first call; later calls get a copy of the same samples.
  // EXPECT is used because ASSERT can't leave a lambda that returns a value.
  static Samples cached = [] {
    fs::path wav = g_dir / "speech.wav", raw = g_dir / "speech.raw";
    platform::ProcessRequest req;
    platform::ProcessResult res;
    req.program = "/usr/bin/espeak-ng";
    req.args = {"-w", wav.string(), "Quelmora conference, voice test. One, two, three, four."};
    req.captureOutput = true;
    EXPECT_TRUE(platform::RunProcess(req, &res) && res.exitCode == 0) << res.error << res.output;
    req.program = "/usr/bin/ffmpeg";
    req.args = {"-loglevel", "error", "-y", "-i", wav.string(), "-f", "s16le", "-ac", "1", "-ar", "16000",
                raw.string()};
    EXPECT_TRUE(platform::RunProcess(req, &res) && res.exitCode == 0) << res.error << res.output;
    std::ifstream f(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Two bytes make one sample; an odd last byte would be dropped.
    Samples s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
  }();
  return cached;
}

// Reads the playback FIFO as fast as it fills (null devices keep no time, so the mixer writes at full speed)
// and keeps the first `keep` samples plus every block that is not entirely silent; drains until the writer
// closes.
class FifoReader {
 public:
  // Must be constructed before the speaker opens qmplay, because opening a FIFO for writing needs
  // a reader at the other end. O_NONBLOCK lets this side open without waiting for a writer.
  explicit FifoReader(size_t keep) : keep_(keep) {
    fd_ = open((g_dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // Started last, when the descriptor and the other fields the thread uses are ready.
    thread_ = std::thread([this] { Run(); });
  }
  ~FifoReader() {
    // The thread looks at the flag at least after each 10 ms poll, so the join is short. The
    // descriptor is closed only after it, as the thread still reads from it until then.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  Samples Take() {
    std::lock_guard<std::mutex> hold(m_);
    return got_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_);
    return got_.size();
  }
  std::vector<Samples> Voiced() {
    std::lock_guard<std::mutex> hold(m_);
    return voiced_;
  }

 private:
  void Run() {
    // A FIFO without a writer also reads as 0 bytes, so an end of file counts as the writer's
    // close only after some data has come.
    bool seen = false;
    // Reads from a pipe don't respect block borders, so the bytes of an unfinished block wait here
    // for the next read.
    std::vector<uint8_t> partial;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n == 0 && seen) break;  // the writer closed
      if (n <= 0) {
        // After a hang-up poll can return at once with nothing to read; the pause keeps this loop
        // from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      seen = true;
      partial.insert(partial.end(), buf.begin(), buf.begin() + n);
      // A block is 320 samples of 2 bytes, or 20 ms at 16 kHz. With 1500 bytes collected, two
      // blocks are taken and 220 bytes stay behind.
      size_t blocks = partial.size() / 640;
      std::lock_guard<std::mutex> hold(m_);
      for (size_t b = 0; b < blocks; ++b) {
        Samples s(320);
        std::memcpy(s.data(), partial.data() + b * 640, 640);
        // Copied before the block may be moved away below. With a keep of 0 nothing is stored here
        // and only the voiced blocks remain.
        for (size_t i = 0; i < 320 && got_.size() < keep_; ++i) got_.push_back(s[i]);
        if (std::any_of(s.begin(), s.end(), [](int16_t v) { return v != 0; })) voiced_.push_back(std::move(s));
      }
      partial.erase(partial.begin(), partial.begin() + static_cast<long>(blocks * 640));
    }
  }
  size_t keep_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  Samples got_;
  std::vector<Samples> voiced_;
  std::thread thread_;
};

// The 320-sample blocks of `s` that are not entirely silent, in order.
std::vector<Samples> VoicedBlocks(const Samples& s) {
  std::vector<Samples> out;
  // An incomplete block at the end is left out.
  for (size_t i = 0; i + 320 <= s.size(); i += 320) {
    Samples b(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + 320));
    bool silent = true;
    for (int16_t v : b) silent = silent && v == 0;
    if (!silent) out.push_back(std::move(b));
  }
  return out;
}

// Sets both device names for one test and puts them back on every way out, including a failed
// ASSERT, so the next test doesn't inherit them.
struct DeviceNames {
  DeviceNames(const std::string& capture, const std::string& playback) {
    platform::SetPcmDeviceName(platform::PcmDirection::Capture, capture);
    platform::SetPcmDeviceName(platform::PcmDirection::Playback, playback);
  }
  ~DeviceNames() { platform::SetPcmDeviceName(""); }
};

TEST(AlsaVoice, DeviceNameSettingDefaultsToDefault) {
  EXPECT_EQ(platform::PcmDeviceName(platform::PcmDirection::Capture), "default");
  EXPECT_EQ(platform::PcmDeviceName(platform::PcmDirection::Playback), "default");
  // Without a direction the name applies to capture and playback together; an empty name goes back
  // to the default.
  platform::SetPcmDeviceName("null");
  EXPECT_EQ(platform::PcmDeviceName(platform::PcmDirection::Capture), "null");
  platform::SetPcmDeviceName("");
  EXPECT_EQ(platform::PcmDeviceName(platform::PcmDirection::Playback), "default");
  // The environment names the default device for a user without any code of ours.
  setenv("QUELMORA_AUDIO_DEVICE", "qmcap", 1);
  platform::SetPcmDeviceName("");
  EXPECT_EQ(platform::PcmDeviceName(platform::PcmDirection::Capture), "qmcap");
  EXPECT_EQ(platform::PcmDeviceName(platform::PcmDirection::Playback), "qmcap");
  // The variable belongs to the whole process, so it is removed and the name reset before other
  // tests run.
  unsetenv("QUELMORA_AUDIO_DEVICE");
  platform::SetPcmDeviceName("");
  EXPECT_EQ(platform::PcmDeviceName(platform::PcmDirection::Capture), "default");
}

TEST(AlsaVoice, UnknownDeviceGivesTheOpenTextsWithTheErrorNumber) {
  DeviceNames names("qm_no_such_device", "qm_no_such_device");
  AudioIn in;
  qmconf::AudioOut out;
  std::string e1, e2;
  EXPECT_FALSE(in.Open([](const uint8_t*, size_t) {}, &e1));
  EXPECT_FALSE(out.Open(&e2));
  unsigned code = 0;
  std::string reason;
  // The same device is opened directly to learn the error number, so the expected texts hold
  // whatever number ALSA gives.
  EXPECT_EQ(platform::OpenAlsaPcm("qm_no_such_device", platform::PcmDirection::Capture, &code, &reason), nullptr);
  EXPECT_NE(code, 0u);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(e1, "打开麦克风失败（错误 " + std::to_string(code) + "），可以只听不说");
  EXPECT_EQ(e2, "打开扬声器失败（错误 " + std::to_string(code) + "），可以听不到别人说话");
}

TEST(AlsaVoice, NullDevicesOpenCaptureSilenceAndClose) {
  DeviceNames names("null", "null");
  // Atomic because the callback runs while the test's own thread is polling the count.
  std::atomic<int> blocks{0};
  std::atomic<bool> nonSilent{false};
  AudioIn in;
  std::string error;
  ASSERT_TRUE(in.Open(
      [&](const uint8_t* b, size_t len) {
        EXPECT_EQ(len, 640u);
        for (size_t i = 0; i < len; ++i) nonSilent = nonSilent || b[i] != 0;
        ++blocks;
      },
      &error))
      << error;
  EXPECT_TRUE(qmtest::PollUntil([&] { return blocks >= 8; }));
  in.Close();
  EXPECT_FALSE(nonSilent);
  EXPECT_EQ(in.Level(), 0);
  // A second Close on a closed recorder must do no harm.
  in.Close();
}

TEST(AlsaVoice, RecorderCapturesSpeechBlockForBlock) {
  Samples speech = Speech();
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng made at least a second of speech";
  WriteInput(speech);
  DeviceNames names("qmcap", "null");
  // Guards got and levels, which the capture callback fills while this thread waits.
  std::mutex m;
  Samples got;
  std::vector<int> levels;
  AudioIn in;
  std::string error;
  ASSERT_TRUE(in.Open(
      [&](const uint8_t* b, size_t len) {
        Samples block(len / 2);
        std::memcpy(block.data(), b, len);
        std::lock_guard<std::mutex> hold(m);
        got.insert(got.end(), block.begin(), block.end());
        levels.push_back(AudioIn::BlockLevel(block.data(), 320));
      },
      &error))
      << error;
  // Capture is compared in whole blocks: 50000 samples would give 156 blocks, or 49920 samples,
  // and the last 80 would be left out.
  size_t whole = speech.size() / 320 * 320;
  ASSERT_TRUE(qmtest::PollUntil([&] {
    std::lock_guard<std::mutex> hold(m);
    return got.size() >= whole;
  }));
  // Closed before m is taken below, because a callback waiting for m could hold up the close.
  in.Close();
  std::lock_guard<std::mutex> hold(m);
  // Only the first samples are compared, since the recorder may deliver more blocks after the
  // speech has ended.
  ASSERT_TRUE(std::equal(speech.begin(), speech.begin() + static_cast<long>(whole), got.begin()));
  int loud = 0;
  for (int l : levels) loud += l > 5;
  EXPECT_GT(loud, 10) << "speech moves the meter";
}

TEST(AlsaVoice, PlayerWritesTheMixOfQueuedVoices) {
  DeviceNames names("null", "qmplay");
  // Keeps 16 blocks: the 5 that carry the mix and 11 that must be silent.
  FifoReader reader(320 * 16);
  qmconf::AudioOut out;
  // Fed before the open: the first five passes mix them, then silence follows.
  for (int k = 0; k < 5; ++k) {
    Samples a(320), b(320);
    for (int i = 0; i < 320; ++i) {
      // A rising ramp differs in every block, so lost or swapped blocks would show. The other
      // voice swings between -30000 and 30000 to drive the sum over the 16-bit range.
      a[i] = static_cast<int16_t>(k * 1000 + i);
      b[i] = static_cast<int16_t>(i % 2 ? 30000 : -30000);
    }
    // Two speaker ids make two voices to be added together; under one id the blocks would be
    // played one after the other.
    out.Feed(2, reinterpret_cast<const uint8_t*>(a.data()), 640);
    out.Feed(1, reinterpret_cast<const uint8_t*>(b.data()), 640);
  }
  std::string error;
  ASSERT_TRUE(out.Open(&error)) << error;
  ASSERT_TRUE(qmtest::PollUntil([&] { return reader.Count() >= 320 * 16; }));
  out.Close();
  Samples got = reader.Take();
  for (int k = 0; k < 5; ++k) {
    for (int i = 0; i < 320; ++i) {
      int v = (i % 2 ? 30000 : -30000) + k * 1000 + i;
      // Only the upper limit can be reached. For k = 3 and i = 1 the sum is 33001 and is held at
      // 32767, while the lowest sum is -30000, at k = 0 and i = 0.
      int16_t expect = static_cast<int16_t>(v > 32767 ? 32767 : v);
      ASSERT_EQ(got[static_cast<size_t>(k * 320 + i)], expect) << "block " << k << " sample " << i;
    }
  }
  for (size_t i = 5 * 320; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
}

TEST(AlsaVoice, SpeechCapturedRelayedAndPlayedArrivesUnchanged) {
  Samples speech = Speech();
  WriteInput(speech);
  DeviceNames names("qmcap", "qmplay");
  // Only voiced blocks are compared, because the mixer writes silence whenever its queue is empty
  // and the number of silent blocks depends on timing.
  std::vector<Samples> expected = VoicedBlocks(Samples(speech.begin(), speech.begin() + static_cast<long>(speech.size() / 320 * 320)));
  ASSERT_GT(expected.size(), 20u);
  FifoReader reader(0);
  // Shared with the capture callback, which keeps its own reference to the speaker.
  auto out = std::make_shared<qmconf::AudioOut>();
  std::string error;
  ASSERT_TRUE(out->Open(&error)) << error;
  AudioIn in;
  // Neither null device keeps time, so the recorder would outrun the mixer at will and the speaker's queue
  // would rightly drop blocks; the relay waits for the queue to drain instead.
  ASSERT_TRUE(in.Open(
      [out](const uint8_t* b, size_t len) {
        // The wait ends after a second at the latest, so a stalled speaker can't hold the
        // recorder's callback for ever.
        qmtest::PollUntil([&] { return out->QueuedBlocks(3) < 2; }, 1000);
        out->Feed(3, b, len);
      },
      &error))
      << error;
  ASSERT_TRUE(qmtest::PollUntil([&] { return reader.Voiced().size() >= expected.size(); }, 8000));
  // The recorder closes first, since its callback still feeds the speaker.
  in.Close();
  out->Close();
  std::vector<Samples> got = reader.Voiced();
  // Equal counts rule out a voiced block played twice; the loop below then checks content and
  // order.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "voiced block " << i;
}

}  // namespace
