// Conference host: its voice (microphone to the members, members' voices to the speaker) and its camera
// thread (frames to JPEG for the members, every third one to the host's own preview).
#include <thread>

#include "conference/engine/conference_host.h"
#include "conference/engine/conf_voice.h"
#include "platform/video_capture.h"

namespace qmconf {

// Runs the host's voice and camera loops, both of which pause through WaitRunning so that a stop
// cuts their waits short. RunVoice hands microphone frames to OnMicFrame, which queues them for
// each live member that is not lagging. CameraLoop opens the device once, then encodes each good
// frame to one JPEG shared by the members' queues and passes every third frame to StorePreview.
// The current JPEG and the preview have separate locks, so showing the preview does not block the
// sending side.
void ConferenceHost::AudioLoop() {
  if (!m_options.useAudio) return;
  RunVoice(VoiceParts{m_audioLock, m_audioOut, m_micAvailable, m_micLevel, m_speakingCount},
           [this](const uint8_t* bytes, size_t length) { OnMicFrame(bytes, length); },
           [this](int ms) { return WaitRunning(ms); });
}

// While muted nothing is sent at all, not even silence. The leading 0 byte marks the host as the
// speaker.
void ConferenceHost::OnMicFrame(const uint8_t* bytes, size_t length) {
  if (!m_running || !m_micOn) return;
  Bytes payload;
  payload.reserve(1 + length);
  PutU8(payload, 0);
  payload.insert(payload.end(), bytes, bytes + length);
  for (auto& m : MembersSnapshot()) {
    if (!m.queue || !m.queue->IsAlive()) continue;
    // A member whose link lags skips this 20 ms of the host's voice rather than fall further behind.
    if (m.queue->QueuedCount() <= kHostVoiceMaxQueued) m.queue->Enqueue(ConfMsgType::Audio, payload);
  }
}

namespace {

// The pointers are to string literals and stay valid. The empty result is left for Ok, which
// CameraLoop never passes.
const char* OpenFailureText(platform::VideoOpenResult r) {
  switch (r) {
    case platform::VideoOpenResult::Unsupported:
      return "系统不支持摄像头采集（V4L2 初始化失败）";
    case platform::VideoOpenResult::NoDevice:
      return "未检测到摄像头（插上摄像头后重开会议即可）";
    case platform::VideoOpenResult::Busy:
      return "摄像头被其他程序占用，打不开";
    case platform::VideoOpenResult::OpenFailed:
      return "摄像头打开失败（无法创建采集器）";
    case platform::VideoOpenResult::NoFormat:
      return "摄像头不支持 RGB 输出格式，无法推流";
    case platform::VideoOpenResult::Ok:
      break;
  }
  return "";
}

constexpr int kCameraWidth = 640;
constexpr int kCameraHeight = 360;
constexpr int kCameraReadWaitMs = 200;  // one read's wait, so that a stop is seen promptly

}  // namespace

void ConferenceHost::CameraLoop() {
  std::unique_ptr<platform::VideoSource> source;
  std::string detail;
  platform::VideoOpenResult opened = platform::OpenVideoCapture(kCameraWidth, kCameraHeight, &source, &detail);
  if (opened != platform::VideoOpenResult::Ok || !source) {
    // Ok without a source is turned into OpenFailed, as OpenFailureText would otherwise give an
    // empty status for a camera that does not run.
    if (opened == platform::VideoOpenResult::Ok) opened = platform::VideoOpenResult::OpenFailed;
    SetCameraStatus(OpenFailureText(opened));
    if (opened == platform::VideoOpenResult::Unsupported) m_cameraAvailable = false;
    return;
  }
  int width = source->Width() > 0 ? source->Width() : kCameraWidth;
  int height = source->Height() > 0 ? source->Height() : kCameraHeight;
  {
    std::lock_guard<std::mutex> g(m_cameraStatusLock);
    m_cameraStatus.clear();
    m_cameraAvailable = true;
  }
  {
    // The size is published before the first picture exists, so a reader can know the preview's
    // shape early.
    std::lock_guard<std::mutex> g(m_previewLock);
    m_previewWidth = width;
    m_previewHeight = height;
  }
  platform::VideoFrame frame;
  uint64_t n = 0;
  while (m_running) {
    // The device stays open while the camera is off; frames are just not read, so switching on
    // again needs no reopening.
    if (!m_cameraOn) {
      WaitRunning(kCameraOffSleepMs);
      continue;
    }
    platform::VideoReadResult r = source->Read(&frame, kCameraReadWaitMs);
    // Failed is final and ends the thread, while the results handled further down are retried.
    if (r == platform::VideoReadResult::Failed) {
      SetCameraStatus("摄像头读帧中断（设备可能被拔出）");
      m_cameraAvailable = false;
      {
        std::lock_guard<std::mutex> g(m_videoLock);
        m_currentJpeg.reset();
        m_videoWidth = m_videoHeight = 0;
      }
      // Members would otherwise keep the last picture of a camera that is gone.
      ClearVideoForMembers();
      if (m_window) m_window->PostFrame();
      break;
    }
    // Read has already waited, so there is no further sleep here.
    if (r == platform::VideoReadResult::NoFrame) continue;
    if (r == platform::VideoReadResult::BadFrame || frame.width < 1 || frame.height < 1 || frame.stride < 1) {
      WaitRunning(kCameraFrameSleepMs);
      continue;
    }
    Bytes jpeg;
    // A frame that fails to encode or comes out too large is not sent, and members keep the one
    // before; the preview below still gets its turn.
    if (EncodeBgrToJpeg(frame.bgr.data(), frame.width, frame.height, frame.stride, jpeg) && !jpeg.empty() &&
        jpeg.size() < kMaxVideoJpegBytes) {
      auto shared = std::make_shared<const Bytes>(std::move(jpeg));
      {
        std::lock_guard<std::mutex> g(m_videoLock);
        m_currentJpeg = shared;
        m_videoWidth = frame.width;
        m_videoHeight = frame.height;
        ++m_videoFrames;
      }
      // The JPEG is never changed once made, so every queue shares the one copy.
      bool live = m_cameraOn.load();
      for (auto& m : MembersSnapshot()) {
        if (!m.queue) continue;
        m.queue->repeatPicture = live;
        m.queue->SetVideo(shared, frame.width, frame.height);
      }
    }
    // n starts at 0, so the first good frame is previewed at once, then the fourth and the
    // seventh.
    if (n % 3 == 0) StorePreview(frame.bgr.data(), frame.width, frame.height, frame.stride);
    ++n;
    WaitRunning(kCameraFrameSleepMs);
  }
}

void ConferenceHost::StorePreview(const uint8_t* rows, int width, int height, int stride) {
  // The conversion runs before the lock is taken, which is then held only for the swap. If it
  // fails, the previous preview and its counter stay as they were.
  ConfBitmapPtr bmp = BitmapFromBgrRows(rows, width, height, stride);
  if (!bmp) return;
  {
    std::lock_guard<std::mutex> g(m_previewLock);
    m_preview = std::move(bmp);
    ++m_previewFrames;
    m_previewWidth = width;
    m_previewHeight = height;
  }
}

}  // namespace qmconf
