// Camera capture: the machine's first video capture device, frames delivered as top-down BGR rows.
// V4L2 mmap streaming underneath; a process-wide opener that tests replace with a fake source.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Outcome of opening the camera; each names one way the start can fail.
enum class VideoOpenResult {
  Ok,
  Unsupported,  // the capture system itself cannot start on this machine
  NoDevice,     // no capture device, or the devices cannot be listed
  Busy,         // the first capture device cannot be opened or is held by another program
  OpenFailed,   // the device opened but streaming cannot be set up
  NoFormat,     // the device offers no pixel format this layer can turn into BGR
};

// Outcome of one read.
enum class VideoReadResult {
  Frame,     // `frame` holds a new picture
  NoFrame,   // nothing arrived within the wait; try again
  BadFrame,  // a frame arrived but could not be used (damaged, short, undecodable); try again
  Failed,    // the stream broke (device unplugged, driver error); the source is finished
};

// One picture: `height` rows of `width` pixels, 3 bytes each in blue, green, red order, top row first,
// rows `stride` bytes apart (always width * 3 here).
struct VideoFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bgr;
};

class VideoSource {
 public:
  virtual ~VideoSource() = default;
  // The negotiated frame size (never 0: a device that reports 0 is taken as the requested size).
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // A short name of the chosen device format for logs ("YUYV", "MJPG", "BGR3", ...).
  virtual std::string FormatName() const = 0;
  // Waits at most `timeoutMs` for the next frame. `frame` is reused between calls to avoid allocations.
  virtual VideoReadResult Read(VideoFrame* frame, int timeoutMs) = 0;
};

// Opens the first capture device and asks for `width` x `height`. `detail` (optional) receives the
// device path and the system's own reason on failure, for logs.
using VideoCaptureOpener = std::function<VideoOpenResult(int width, int height, std::unique_ptr<VideoSource>* out,
                                                         std::string* detail)>;

VideoOpenResult OpenVideoCapture(int width, int height, std::unique_ptr<VideoSource>* out, std::string* detail);

// Replaces the opener for the whole process (tests); an empty function restores V4L2.
void SetVideoCaptureOpener(VideoCaptureOpener opener);

// Folder searched for video device nodes (video0, video1, ... in number order); default "/dev". Tests point
// it at a folder of their own. An empty path restores the default.
void SetVideoDeviceDir(const std::string& dir);

// The device formats (V4L2 fourcc codes) this layer uses, in the order it tries them: direct 24-bit BGR and
// RGB first, then 32-bit, then YUYV, then MJPEG. `offered` lists what the device enumerates; the result keeps
// only those, in preference order.
std::vector<uint32_t> VideoFormatCandidates(const std::vector<uint32_t>& offered);

// The V4L2 implementation itself, whatever opener is installed.
VideoOpenResult OpenV4l2Capture(int width, int height, std::unique_ptr<VideoSource>* out, std::string* detail);

// Pixel conversions into packed top-down BGR (dst holds width * height * 3 bytes). Each returns false when
// the source is too short for the given size and stride.
// YUYV 4:2:2 (Y0 U Y1 V), BT.601 limited range, as cameras send it.
bool YuyvToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst);
// 24-bit rows in B, G, R or R, G, B order.
bool Bgr24ToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst);
bool Rgb24ToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst);
// 32-bit rows in B, G, R, X order (the fourth byte dropped).
bool Bgrx32ToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst);
// A JPEG (camera MJPEG) of any size up to 8192 x 8192 into `frame`; the JPEG's own size wins.
bool MjpegToBgr(const uint8_t* src, size_t srcLen, VideoFrame* frame);

}  // namespace platform
