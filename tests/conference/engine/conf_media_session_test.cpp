// Voice and camera through a conference on loopback, with in-memory voice devices and a scripted camera.
#include <gtest/gtest.h>

#include <algorithm>

#include "conf_session_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/media/fake_camera.h"
#include "tests/support/media/memory_pcm.h"

using namespace qmconf;
using namespace qmtest;
using Kind = ConfEventKind;

namespace {

std::vector<int16_t> Tone(int16_t value, size_t samples) { return std::vector<int16_t>(samples, value); }

// Builds one Audio payload: a sender byte, then 320 samples of 16 bits, so 1 + 320 * 2 = 641
// bytes, the size AllSamples insists on.
Bytes AudioPayload(uint8_t sender, int16_t value) {
  Bytes p;
  PutU8(p, sender);
  for (int i = 0; i < 320; ++i) PutU16(p, uint16_t(value));
  return p;
}

// Samples start at offset 1, behind the sender byte. With 641 bytes the last pair begins at 639,
// so i + 1 stays inside the payload. One differing sample fails the whole block, which means a mix
// of two voices does not count as either of them.
bool AllSamples(const Bytes& payload, int16_t value) {
  if (payload.size() != 641) return false;
  for (size_t i = 1; i + 1 < payload.size(); i += 2)
    if (int16_t(GetU16(&payload[i])) != value) return false;
  return true;
}

bool Contains(const std::vector<int16_t>& v, int16_t value) { return std::find(v.begin(), v.end(), value) != v.end(); }

// Reads Audio frames until one from the sender arrives carrying only `value`.
bool HearFrom(RawMember& r, uint8_t sender, int16_t value, int timeoutMs = 3000) {
  // The deadline covers the whole search, while each read waits at most 200 ms, so a quiet line is
  // simply tried again. Blocks from other senders, or with other samples in them, are skipped
  // rather than failing the search.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Bytes payload;
  while (std::chrono::steady_clock::now() < end) {
    if (!r.ReadUntil(ConfMsgType::Audio, payload, 200)) continue;
    if (payload[0] == sender && AllSamples(payload, value)) return true;
  }
  return false;
}

// Sends at the pace of a live microphone: 50 blocks of 320 samples make a second, hence 20 ms
// between blocks, and 25 blocks last about half a second. The sender byte is a parameter of its
// own, not taken from r, so that a test can speak under another member's id.
void Speak(RawMember& r, uint8_t sender, int16_t value, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    r.Send(ConfMsgType::Audio, AudioPayload(sender, value));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The sink is set before Start so that it is in place for whatever starting reports. The host
// keeps a plain pointer to it, so the caller's sink has to outlive the returned host; the tests
// declare it first for that reason. A failed start is recorded but the host is still returned.
std::unique_ptr<ConferenceHost> StartHost(RecordingSink& sink, ConfHostOptions o) {
  auto host = std::make_unique<ConferenceHost>(std::move(o));
  host->m_window = &sink;
  std::string err;
  EXPECT_TRUE(host->Start("1234", "主持人", err)) << err;
  return host;
}

}  // namespace

TEST(ConfVoice, AMembersVoiceReachesOthersAndNeverItself) {
  // Declared before the host and the members, so it is destroyed after them and its devices last
  // as long as their users.
  MemoryPcmScope pcm;
  pcm->QueueCapture(Tone(8000, 320 * 50));  // Ann's microphone: one second at 8000
  RecordingSink sink;
  auto host = StartHost(sink, LoopbackHost());
  ConfClientOptions o = LoopbackClient(host->BoundPort());
  o.useAudio = true;
  Member ann(host->BoundPort(), "", o);
  ASSERT_TRUE(ann.Join("Ann"));
  RawMember r;
  ASSERT_TRUE(r.Join(host->BoundPort(), "1234", "Raw"));
  EXPECT_TRUE(HearFrom(r, uint8_t(ann.client.m_ownMemberId), 8000));
  EXPECT_TRUE(Eventually(2000, [&] { return ann.client.m_micAvailable.load(); }));

  // Real voice first, forged voice second, over one connection: once the forged blocks are sent,
  // the 5000 blocks have shown that this path does reach Ann's speaker.
  Speak(r, uint8_t(r.id), 5000, 25);
  Speak(r, uint8_t(ann.client.m_ownMemberId), 7000, 10);  // claims to be Ann: dropped by the host
  ASSERT_TRUE(Eventually(3000, [&] { return Contains(pcm->Played(), 5000); }));
  // Waiting until nobody counts as speaking gives late blocks time to be played. The two checks
  // for absent values below would mean little on a snapshot taken while sound is still arriving.
  EXPECT_TRUE(Eventually(3000, [&] { return ann.client.m_speakingCount.load() == 0; }));
  auto played = pcm->Played();
  EXPECT_FALSE(Contains(played, 7000));
  EXPECT_FALSE(Contains(played, 8000));  // Ann's own voice never comes back to her
}

TEST(ConfVoice, TheHostsVoiceItsSwitchAndItsSpeaker) {
  MemoryPcmScope pcm;
  // 150 blocks are three seconds of sound, so the microphone still has something to deliver while
  // the level and the playback are checked.
  pcm->QueueCapture(Tone(6000, 320 * 150));
  RecordingSink sink;
  ConfHostOptions o = LoopbackHost();
  o.useAudio = true;
  auto host = StartHost(sink, o);
  RawMember r;
  ASSERT_TRUE(r.Join(host->BoundPort(), "1234", "Raw"));
  EXPECT_TRUE(HearFrom(r, 0, 6000));
  EXPECT_TRUE(Eventually(2000, [&] { return host->m_micLevel.load() == 75; }));  // 6000 * 100 / 8000
  EXPECT_TRUE(host->m_micAvailable);

  Speak(r, uint8_t(r.id), 3000, 25);
  EXPECT_TRUE(Eventually(3000, [&] { return Contains(pcm->Played(), 3000); }));
  // The host plays what members say but not its own microphone, although both pass through it.
  EXPECT_FALSE(Contains(pcm->Played(), 6000));

  host->SetMicOn(false);
  // Read without waiting: SetMicOn(false) has to clear the level before it returns, not at the
  // next captured block.
  EXPECT_EQ(host->m_micLevel, 0);
  // Blocks sent just before the switch may still be on their way and would look like a microphone
  // that is on. After this pause the loop reads until 100 ms, five block lengths, pass without an
  // Audio frame; only then does silence for 500 ms prove the switch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Bytes payload;
  while (r.ReadUntil(ConfMsgType::Audio, payload, 100)) {
  }  // what was queued before the switch
  EXPECT_FALSE(HearFrom(r, 0, 6000, 500));
  host->Stop();
  EXPECT_FALSE(host->m_micAvailable);
}

TEST(ConfCamera, OpenFailuresShowTheirStatus) {
  FakeCameraScope cam;
  // Each way of failing to open has its own text, compared whole, so a change of wording in the
  // host must be made here too.
  struct Case {
    platform::VideoOpenResult result;
    const char* status;
  } cases[] = {
      {platform::VideoOpenResult::Unsupported, "系统不支持摄像头采集（V4L2 初始化失败）"},
      {platform::VideoOpenResult::NoDevice, "未检测到摄像头（插上摄像头后重开会议即可）"},
      {platform::VideoOpenResult::Busy, "摄像头被其他程序占用，打不开"},
      {platform::VideoOpenResult::OpenFailed, "摄像头打开失败（无法创建采集器）"},
      {platform::VideoOpenResult::NoFormat, "摄像头不支持 RGB 输出格式，无法推流"},
  };
  for (auto& c : cases) {
    // Set before the host starts, as starting is what leads to the camera being opened. A new host
    // per case keeps one status from being taken for the next.
    cam->SetOpenResult(c.result);
    RecordingSink sink;
    ConfHostOptions o = LoopbackHost();
    o.useCamera = true;
    auto host = StartHost(sink, o);
    EXPECT_TRUE(Eventually(2000, [&] { return host->StatusText() == c.status; })) << host->StatusText();
    EXPECT_FALSE(host->m_cameraAvailable);
    // A member still gets the idle keep-alive: an empty picture.
    Member m(host->BoundPort());
    ASSERT_TRUE(m.Join("Ann"));
    // Members are not told the reason: all five failures look to them like a camera the host has
    // hidden.
    EXPECT_TRUE(Eventually(3000, [&] { return m.client.StatusText() == "发起人已隐藏摄像头"; }));
  }
  // The requested size is recorded even though none of these opens succeeded.
  EXPECT_EQ(cam->LastRequestedWidth(), 640);
  EXPECT_EQ(cam->LastRequestedHeight(), 360);
}

TEST(ConfCamera, PicturesPreviewSwitchStallAndLoss) {
  FakeCameraScope cam;
  cam->SetSize(640, 360);
  cam->PushFrame(FakeCamera::SolidFrame(640, 360, 200, 30, 30));
  RecordingSink sink;
  ConfHostOptions o = LoopbackHost();
  o.useCamera = true;
  auto host = StartHost(sink, o);
  ASSERT_TRUE(Eventually(2000, [&] { return host->StatusText() == "摄像头 640×360 · 麦克风开"; }))
      << host->StatusText();
  // The status line joins camera size and microphone state, and it follows the switch at once, so
  // no waiting is needed here.
  host->SetMicOn(false);
  EXPECT_EQ(host->StatusText(), "摄像头 640×360 · 麦克风静音");
  host->SetMicOn(true);
  ConfBitmapPtr preview;
  int w = 0, h = 0;
  uint64_t counter = 0;
  ASSERT_TRUE(Eventually(2000, [&] { return host->CopyPreview(preview, w, h, counter); }));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(preview->pixels[0], 200);  // blue byte of the first pixel, exact (no JPEG in between)

  Member m(host->BoundPort());
  ASSERT_TRUE(m.Join("Ann"));
  ConfBitmapPtr pic;
  ASSERT_TRUE(Eventually(3000, [&] { return m.client.CopyVideoFrame(pic, w, h, counter); }));
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  // The member's picture went through JPEG, so the blue value 200 may come back as anything from
  // 188 to 212.
  EXPECT_NEAR(pic->pixels[0], 200, 12);
  EXPECT_TRUE(Eventually(2000, [&] { return m.client.StatusText().empty(); }));

  // The host's own status and preview change within the call and are checked directly. The member
  // learns of it over the network, so its status is waited for first and its picture checked after
  // that.
  host->SetCameraOn(false);
  EXPECT_EQ(host->StatusText(), "摄像头已隐藏");
  EXPECT_FALSE(host->CopyPreview(preview, w, h, counter));
  EXPECT_TRUE(Eventually(3000, [&] { return m.client.StatusText() == "发起人已隐藏摄像头"; }));
  EXPECT_FALSE(m.client.CopyVideoFrame(pic, w, h, counter));
  host->SetCameraOn(true);
  EXPECT_TRUE(Eventually(3000, [&] { return m.client.CopyVideoFrame(pic, w, h, counter); }));

  // A camera that delivers nothing for a while still shows its last picture, not a hidden camera.
  for (int i = 0; i < 80; ++i) cam->PushResult(platform::VideoReadResult::NoFrame);
  // Remembers the picture counter at the start of the stall. It has to be higher at the end, which
  // shows that pictures kept reaching the member and not merely that the old one stayed on
  // display.
  uint64_t before = 0;
  m.client.CopyVideoFrame(pic, w, h, before);
  bool hidden = false;
  // Watches for at least 120 * 20 ms = 2.4 s and keeps any single lapse in `hidden`, so a brief
  // flicker fails the test as well.
  for (int i = 0; i < 120; ++i) {
    if (m.client.StatusText() == "发起人已隐藏摄像头" || !m.client.CopyVideoFrame(pic, w, h, counter)) hidden = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(hidden);
  EXPECT_GT(counter, before);

  // The camera goes away: its status, and members lose the picture.
  cam->PushResult(platform::VideoReadResult::Failed);
  EXPECT_TRUE(Eventually(5000, [&] { return host->StatusText() == "摄像头读帧中断（设备可能被拔出）"; }))
      << host->StatusText();
  EXPECT_FALSE(host->m_cameraAvailable);
  // A lost camera reaches members as the same text as a hidden one; only the host's status tells
  // the two apart.
  EXPECT_TRUE(Eventually(3000, [&] { return m.client.StatusText() == "发起人已隐藏摄像头"; }));
}
