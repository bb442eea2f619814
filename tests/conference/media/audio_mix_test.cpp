// Mixer, queue and level rules of the conference voice path, and the two objects on in-memory devices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "conference/media/audio_in.h"
#include "conference/media/audio_out.h"
#include "tests/support/media/memory_pcm.h"
#include "tests/support/media/poll_until.h"

namespace {

std::vector<uint8_t> Block(int16_t value) {
  std::vector<int16_t> s(320, value);
  std::vector<uint8_t> b(640);
  std::memcpy(b.data(), s.data(), 640);
  return b;
}

std::vector<uint8_t> NumberedBlock(int16_t first) {
  std::vector<int16_t> s(320);
  for (int i = 0; i < 320; ++i) s[i] = static_cast<int16_t>(first + i);
  std::vector<uint8_t> b(640);
  std::memcpy(b.data(), s.data(), 640);
  return b;
}

TEST(AudioMix, SumsSpeakersWithSaturation) {
  struct Case {
    std::vector<int16_t> voices;
    int16_t expected;
  } cases[] = {
      {{30000, 10000}, 32767},
      {{-30000, -10000}, -32768},
      {{1000, -250}, 750},
      {{12, 0, -12}, 0},
      {{32767}, 32767},
      // Saturation right after each addition, in id order: 32767 + 1000 stops at 32767, then −20000.
      {{30000, 10000, -20000}, 12767},
      {{-30000, -10000, 20000}, -12768},
  };
  for (const Case& c : cases) {
    qmconf::AudioOut out;
    for (size_t i = 0; i < c.voices.size(); ++i) {
      auto b = Block(c.voices[i]);
      out.FeedAt(static_cast<int32_t>(i + 1), b.data(), b.size(), 1000);
    }
    int16_t mix[320];
    EXPECT_EQ(out.MixPass(1000, mix), static_cast<int32_t>(c.voices.size()));
    for (int k = 0; k < 320; ++k) ASSERT_EQ(mix[k], c.expected) << "voices " << c.voices.size() << " k " << k;
  }
}

TEST(AudioMix, FeedKeepsFiveNewestBlocksOfExactlySixHundredFortyBytes) {
  qmconf::AudioOut out;
  for (int i = 0; i < 6; ++i) {
    auto b = NumberedBlock(static_cast<int16_t>(i * 1000));
    out.FeedAt(7, b.data(), b.size(), 100);
  }
  EXPECT_EQ(out.QueuedBlocks(7), 5u);
  int16_t mix[320];
  out.MixPass(100, mix);
  EXPECT_EQ(mix[0], 1000) << "the first block fed was dropped";
  EXPECT_EQ(mix[319], 1319);

  std::vector<uint8_t> odd(641, 1);
  for (size_t len : {size_t{0}, size_t{1}, size_t{639}, size_t{641}}) out.FeedAt(8, odd.data(), len, 100);
  EXPECT_FALSE(out.KnowsSpeaker(8));
  out.FeedAt(8, nullptr, 640, 100);
  EXPECT_FALSE(out.KnowsSpeaker(8));
}

TEST(AudioMix, SpeakingWindowAndForgetting) {
  qmconf::AudioOut out;
  auto b = Block(100);
  int16_t mix[320];
  // Fed 700 ms ago with a block still queued: mixed, not counted.
  out.FeedAt(1, b.data(), b.size(), 1000);
  EXPECT_EQ(out.MixPass(1700, mix), 0);
  EXPECT_EQ(mix[0], 100);
  // Fed 599 ms ago: counted.
  out.FeedAt(2, b.data(), b.size(), 2000);
  EXPECT_EQ(out.MixPass(2599, mix), 1);
  // Fed exactly 600 ms ago: no longer within the window.
  out.FeedAt(3, b.data(), b.size(), 3000);
  EXPECT_EQ(out.MixPass(3600, mix), 0);

  // Empty queues: kept up to 1000 ms after the last block, forgotten on the first pass beyond.
  EXPECT_TRUE(out.KnowsSpeaker(3));
  out.MixPass(4000, mix);
  EXPECT_TRUE(out.KnowsSpeaker(3)) << "exactly 1000 ms is not more than a second";
  out.MixPass(4001, mix);
  EXPECT_FALSE(out.KnowsSpeaker(3));
  EXPECT_FALSE(out.KnowsSpeaker(1));
  EXPECT_FALSE(out.KnowsSpeaker(2));
  for (int k = 0; k < 320; ++k) ASSERT_EQ(mix[k], 0);

  // A speaker with a block queued is never forgotten, however old its last feed.
  out.FeedAt(4, b.data(), b.size(), 5000);
  EXPECT_EQ(out.MixPass(9000, mix), 0);
  EXPECT_EQ(mix[0], 100);
  // A feed stamped just after the pass's clock counts as fresh.
  out.FeedAt(5, b.data(), b.size(), 9001);
  EXPECT_EQ(out.MixPass(9000, mix), 1);
}

TEST(AudioLevel, RootMeanSquareScaledToHundred) {
  struct Case {
    std::vector<int16_t> pattern;  // repeated over the 320 samples
    int32_t level;
  } cases[] = {
      {{8000}, 100}, {{-8000}, 100},       {{4000}, 50},   {{8000, -8000}, 100}, {{4000, -4000}, 50},
      {{0}, 0},      {{32767}, 100},       {{-32768}, 100}, {{79}, 0},           {{80}, 1},
      {{7999}, 99},  {{5657, -5657}, 70},  {{0, 8000}, 70},  // sqrt(32e6) = 5656.85 -> 5656 -> 70
  };
  for (const Case& c : cases) {
    std::vector<int16_t> s(320);
    for (int i = 0; i < 320; ++i) s[i] = c.pattern[i % c.pattern.size()];
    EXPECT_EQ(AudioIn::BlockLevel(s.data(), 320), c.level) << c.pattern[0];
  }
}

TEST(AudioDevices, OpenFailuresCarryTheErrorCode) {
  qmtest::MemoryPcmScope pcm;
  pcm->FailCaptureOpen(2);
  pcm->FailPlaybackOpen(16);
  AudioIn in;
  std::string error;
  EXPECT_FALSE(in.Open([](const uint8_t*, size_t) {}, &error));
  EXPECT_EQ(error, "打开麦克风失败（错误 2），可以只听不说");
  qmconf::AudioOut out;
  EXPECT_FALSE(out.Open(&error));
  EXPECT_EQ(error, "打开扬声器失败（错误 16），可以听不到别人说话");
  // Without a mixer the queues still fill (and stay bounded).
  auto b = Block(5);
  for (int i = 0; i < 8; ++i) out.Feed(3, b.data(), b.size());
  EXPECT_EQ(out.QueuedBlocks(3), 5u);
  in.Close();
  out.Close();
  EXPECT_EQ(in.Level(), 0);
}

TEST(AudioDevices, RecorderDeliversBlocksInOrderWithLevel) {
  qmtest::MemoryPcmScope pcm;
  std::vector<int16_t> script;
  for (int i = 0; i < 320 * 10; ++i) script.push_back(static_cast<int16_t>(i % 320 < 160 ? 4000 : -4000));
  for (int i = 0; i < 320 * 10; ++i) script[i] = static_cast<int16_t>(script[i] + (i / 320));
  pcm->QueueCapture(script);
  std::mutex m;
  std::vector<int16_t> got;
  std::vector<size_t> lengths;
  AudioIn in;
  std::string error;
  ASSERT_TRUE(in.Open(
      [&](const uint8_t* bytes, size_t len) {
        std::lock_guard<std::mutex> hold(m);
        lengths.push_back(len);
        const int16_t* s = reinterpret_cast<const int16_t*>(bytes);
        got.insert(got.end(), s, s + len / 2);
      },
      &error));
  // A second open while running does not touch the device.
  EXPECT_TRUE(in.Open(nullptr, &error));
  EXPECT_EQ(pcm->CaptureOpens(), 1);
  ASSERT_TRUE(qmtest::PollUntil([&] {
    std::lock_guard<std::mutex> hold(m);
    return got.size() >= script.size();
  }));
  int level = in.Level();
  in.Close();
  EXPECT_EQ(pcm->OpenStreams(), 0);
  EXPECT_EQ(in.Level(), 0);
  std::lock_guard<std::mutex> hold(m);
  for (size_t len : lengths) EXPECT_EQ(len, 640u);
  ASSERT_GE(got.size(), script.size());
  EXPECT_TRUE(std::equal(script.begin(), script.end(), got.begin()));
  // Silence follows the script, so the newest level has dropped to 0 or is still the script's 50.
  EXPECT_TRUE(level == 0 || level == 50) << level;
  // Closed objects open again.
  ASSERT_TRUE(in.Open([](const uint8_t*, size_t) {}, &error));
  EXPECT_EQ(pcm->CaptureOpens(), 2);
}

TEST(AudioDevices, PlayerMixesFedVoicesIntoTheDevice) {
  qmtest::MemoryPcmScope pcm;
  qmconf::AudioOut out;
  std::string error;
  ASSERT_TRUE(out.Open(&error));
  EXPECT_TRUE(out.Open(&error));
  EXPECT_EQ(pcm->PlaybackOpens(), 1);
  // The first four passes write silence at once.
  ASSERT_TRUE(qmtest::PollUntil([&] { return pcm->PlayedCount() >= 4 * 320; }));
  auto a = Block(1200), b = Block(-200);
  for (int i = 0; i < 3; ++i) {
    out.Feed(2, a.data(), a.size());
    out.Feed(1, b.data(), b.size());
  }
  ASSERT_TRUE(qmtest::PollUntil([&] {
    auto p = pcm->Played();
    return std::count(p.begin(), p.end(), int16_t{1000}) >= 3 * 320;
  }));
  EXPECT_TRUE(qmtest::PollUntil([&] { return out.SpeakingCount() == 0; }, 2000)) << "queues drained";
  // Nothing but silence and the mix was written, in whole blocks.
  auto p = pcm->Played();
  EXPECT_EQ(p.size() % 320, 0u);
  for (int16_t s : p) ASSERT_TRUE(s == 0 || s == 1000) << s;
  out.Close();
  EXPECT_EQ(pcm->OpenStreams(), 0);
  EXPECT_FALSE(out.KnowsSpeaker(1));
}

TEST(AudioDevices, PlayerKeepsPaceWithTheDevice) {
  qmtest::MemoryPcmScope pcm;
  qmconf::AudioOut out;
  std::string error;
  ASSERT_TRUE(out.Open(&error));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  size_t played = pcm->PlayedCount();
  out.Close();
  // 400 ms of a 16 kHz device is 6400 frames, plus the four blocks queued ahead.
  EXPECT_GE(played, 3200u) << "the mixer keeps writing";
  EXPECT_LE(played, 6400u + 4 * 320u + 640u);
}

TEST(AudioDevices, BrokenDeviceStopsTheMixNotTheOwner) {
  qmtest::MemoryPcmScope pcm;
  qmconf::AudioOut out;
  AudioIn in;
  std::string error;
  ASSERT_TRUE(out.Open(&error));
  ASSERT_TRUE(in.Open([](const uint8_t*, size_t) {}, &error));
  ASSERT_TRUE(qmtest::PollUntil([&] { return pcm->PlayedCount() > 0; }));
  pcm->BreakStreams(-19);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t n = pcm->PlayedCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pcm->PlayedCount(), n);
  auto b = Block(9);
  out.Feed(1, b.data(), b.size());
  in.Close();
  out.Close();
  EXPECT_EQ(pcm->OpenStreams(), 0);
}

}  // namespace
