// Camera capture on V4L2: first capture node, format choice, mmap streaming, conversion to BGR rows.
#include "platform/video_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// Opens the first usable camera node, negotiates a pixel format and streams its frames through
// mapped driver buffers as packed BGR rows. Opening lists the nodes in number order, skips those
// that cannot capture, and hands the descriptor to a source object that setup then fills with
// format, size and mappings. Each read waits, takes one filled buffer, converts it and queues it
// again, so the driver keeps having room to write. The mutex here guards the installed opener and
// the device folder, which callers copy out before doing slow work. The pixel converters hold no
// stream state and can be called on their own.
std::mutex g_lock;
VideoCaptureOpener g_opener;
std::string g_deviceDir = "/dev";

constexpr unsigned kBufferCount = 4;        // mmap buffers asked of the driver
constexpr int kMaxJpegSide = 8192;          // camera JPEGs beyond this are refused before decoding
constexpr unsigned kPreferred[] = {
    V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_XBGR32, V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_BGR32,
    V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG,
};

// Repeats a call that a signal interrupted, so callers see only real failures; errno is still that
// of the last attempt when this returns negative.
int Xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// The code holds its first character in the lowest byte, so shifts of 0, 8, 16 and 24 give the
// letters in reading order. Padding spaces and zero bytes are dropped.
std::string FourccName(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((f >> (8 * i)) & 0xff);
    if (c != ' ' && c != '\0') s.push_back(c);
  }
  return s;
}

std::string SysReason(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The colour sums can leave the byte range, and a plain cast would wrap: -1 would become 255
// instead of 0.
inline uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Device nodes named video<N>, in number order.
bool ListVideoNodes(const std::string& dir, std::vector<std::string>* out, int* err) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *err = errno;
    return false;
  }
  // The number is stored first in the pair so that sorting is numeric: video2 comes before
  // video10, which sorting by name would reverse.
  std::vector<std::pair<long, std::string>> found;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strncmp(n, "video", 5) != 0 || n[5] == '\0') continue;
    bool digits = true;
    for (const char* p = n + 5; *p; ++p) digits = digits && (*p >= '0' && *p <= '9');
    // At most six digits are taken, which keeps the strtol result well within a long.
    if (!digits || std::strlen(n + 5) > 6) continue;
    found.emplace_back(std::strtol(n + 5, nullptr, 10), dir + "/" + n);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  for (auto& f : found) out->push_back(std::move(f.second));
  return true;
}

class V4l2Source final : public VideoSource {
 public:
  // Also cleans up after a setup that stopped halfway: streaming_ is set only after a successful
  // start, and maps_ holds only mappings that succeeded. Streaming stops before the buffers are
  // unmapped and the descriptor closed.
  ~V4l2Source() override {
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      Xioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (auto& m : maps_) munmap(m.first, m.second);
    if (fd_ >= 0) close(fd_);
  }

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  std::string FormatName() const override { return FourccName(format_); }

  VideoReadResult Read(VideoFrame* frame, int timeoutMs) override {
    // A broken stream stays broken: once set, broken_ makes every later read fail without touching
    // the device.
    if (broken_) return VideoReadResult::Failed;
    pollfd p{fd_, POLLIN, 0};
    // poll takes a negative timeout as waiting forever, so a negative value becomes an immediate
    // check instead.
    int rc = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (rc < 0) return errno == EINTR ? VideoReadResult::NoFrame : Fail();
    if (rc == 0) return VideoReadResult::NoFrame;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
      // The descriptor is non-blocking, so an empty queue shows up here as EAGAIN and is not a
      // fault of the stream.
      if (errno == EAGAIN) return VideoReadResult::NoFrame;
      return Fail();
    }
    VideoReadResult result = VideoReadResult::BadFrame;
    // The index is checked before it selects a mapping. A buffer the driver flagged as damaged
    // skips conversion but still goes back to the queue below.
    if (buf.index < maps_.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
      const uint8_t* data = static_cast<const uint8_t*>(maps_[buf.index].first);
      size_t used = std::min<size_t>(buf.bytesused, maps_[buf.index].second);
      // A raw frame reported with zero bytes is taken as filling the whole buffer, and the
      // converter still checks the length. A compressed frame has no fixed size, so zero stays
      // zero and the JPEG decoder refuses it.
      if (used == 0 && !Compressed()) used = maps_[buf.index].second;
      // Conversion must finish before the buffer is queued again, because from then on the driver
      // may overwrite the mapped memory.
      result = Convert(data, used, frame) ? VideoReadResult::Frame : VideoReadResult::BadFrame;
    }
    if (Xioctl(fd_, VIDIOC_QBUF, &buf) < 0) broken_ = true;  // this frame is still good; the next read fails
    return result;
  }

  // Filled in by the opening code: fd_ first, then the rest during setup. The position of an entry
  // in maps_ equals the driver's buffer index, which Read relies on.
  int fd_ = -1;
  uint32_t format_ = 0;
  int width_ = 0, height_ = 0, bytesPerLine_ = 0;
  bool streaming_ = false;
  std::vector<std::pair<void*, size_t>> maps_;

 private:
  bool Compressed() const { return format_ == V4L2_PIX_FMT_MJPEG || format_ == V4L2_PIX_FMT_JPEG; }

  VideoReadResult Fail() {
    broken_ = true;
    return VideoReadResult::Failed;
  }

  // JPEG frames bring their own size, while raw frames use the negotiated one. The raw path sets
  // the frame's size before converting, so a false result can leave a resized frame with old or
  // partial pixels.
  bool Convert(const uint8_t* data, size_t len, VideoFrame* frame) {
    if (Compressed()) return MjpegToBgr(data, len, frame);
    frame->width = width_;
    frame->height = height_;
    frame->stride = width_ * 3;
    frame->bgr.resize(static_cast<size_t>(width_) * height_ * 3);
    uint8_t* dst = frame->bgr.data();
    switch (format_) {
      case V4L2_PIX_FMT_YUYV: return YuyvToBgr(data, len, width_, height_, bytesPerLine_, dst);
      case V4L2_PIX_FMT_BGR24: return Bgr24ToBgr(data, len, width_, height_, bytesPerLine_, dst);
      case V4L2_PIX_FMT_RGB24: return Rgb24ToBgr(data, len, width_, height_, bytesPerLine_, dst);
      // Setup accepts only formats from the preference list, so what reaches this case is one of
      // the 32-bit layouts with blue first.
      default: return Bgrx32ToBgr(data, len, width_, height_, bytesPerLine_, dst);
    }
  }

  bool broken_ = false;
};

// Zero for the compressed formats means they have no fixed line length, so the stride check in
// setup never changes theirs.
int BytesPerPixel(uint32_t f) {
  switch (f) {
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24: return 3;
    case V4L2_PIX_FMT_YUYV: return 2;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return 0;
    default: return 4;
  }
}

// Negotiates the format, maps and queues the buffers, then starts streaming. Whatever it acquires
// is stored in the source at once, so an early return needs no cleanup here: the caller destroys
// the source.
VideoOpenResult SetUp(V4l2Source* s, const std::string& path, int width, int height, std::string* detail) {
  int fd = s->fd_;
  std::vector<uint32_t> offered;
  // Enumeration normally ends when the driver rejects an index past its last format; the limit of
  // 64 stops a driver that never does.
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    offered.push_back(d.pixelformat);
  }
  bool accepted = false;
  v4l2_format fmt{};
  for (uint32_t want : VideoFormatCandidates(offered)) {
    // The driver writes its answer into this structure, so it is rebuilt for each try to keep one
    // attempt's values out of the next.
    fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(width);
    fmt.fmt.pix.height = static_cast<uint32_t>(height);
    fmt.fmt.pix.pixelformat = want;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (Xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) {
      if (errno == EBUSY) {
        if (detail) *detail = SysReason(path + " VIDIOC_S_FMT", errno);
        return VideoOpenResult::Busy;
      }
      continue;
    }
    // A driver may succeed yet substitute another format, so only an exact match counts; otherwise
    // the next candidate is tried.
    if (fmt.fmt.pix.pixelformat == want) {
      accepted = true;
      break;
    }
  }
  if (!accepted) {
    if (detail) *detail = path + ": no usable pixel format";
    return VideoOpenResult::NoFormat;
  }
  s->format_ = fmt.fmt.pix.pixelformat;
  s->width_ = static_cast<int>(fmt.fmt.pix.width);
  s->height_ = static_cast<int>(fmt.fmt.pix.height);
  if (s->width_ <= 0 || s->height_ <= 0 || s->width_ > kMaxJpegSide || s->height_ > kMaxJpegSide) {
    s->width_ = width;
    s->height_ = height;
  }
  int bpp = BytesPerPixel(s->format_);
  s->bytesPerLine_ = static_cast<int>(fmt.fmt.pix.bytesperline);
  // A reported line length that is too small, such as 0, is replaced by the packed one. YUYV
  // stores pixels in pairs of 4 bytes, so width 641 needs 321 * 4 = 1284 bytes, not 1282.
  if (s->bytesPerLine_ < s->width_ * bpp) s->bytesPerLine_ = bpp == 2 ? ((s->width_ + 1) / 2) * 4 : s->width_ * bpp;

  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (Xioctl(fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 1) {
    // A successful call that grants no buffers leaves no useful errno, so ENOMEM stands in as the
    // reason.
    int err = req.count < 1 ? ENOMEM : errno;
    if (detail) *detail = SysReason(path + " VIDIOC_REQBUFS", err);
    return err == EBUSY ? VideoOpenResult::Busy : VideoOpenResult::OpenFailed;
  }
  // The driver may grant a different number than requested, so the loop follows the count it wrote
  // back.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (Xioctl(fd, VIDIOC_QUERYBUF, &buf) < 0) {
      if (detail) *detail = SysReason(path + " VIDIOC_QUERYBUF", errno);
      return VideoOpenResult::OpenFailed;
    }
    void* m = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
    if (m == MAP_FAILED) {
      if (detail) *detail = SysReason(path + " mmap", errno);
      return VideoOpenResult::OpenFailed;
    }
    // Recorded before queueing, so the destructor unmaps this buffer even if the next call fails.
    s->maps_.emplace_back(m, buf.length);
    if (Xioctl(fd, VIDIOC_QBUF, &buf) < 0) {
      if (detail) *detail = SysReason(path + " VIDIOC_QBUF", errno);
      return VideoOpenResult::OpenFailed;
    }
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Xioctl(fd, VIDIOC_STREAMON, &type) < 0) {
    if (detail) *detail = SysReason(path + " VIDIOC_STREAMON", errno);
    return errno == EBUSY ? VideoOpenResult::Busy : VideoOpenResult::OpenFailed;
  }
  s->streaming_ = true;
  return VideoOpenResult::Ok;
}

}  // namespace

// Walks the preference list rather than the device's list, so device order and duplicates do not
// matter: a device offering MJPEG then YUYV yields YUYV then MJPEG.
std::vector<uint32_t> VideoFormatCandidates(const std::vector<uint32_t>& offered) {
  std::vector<uint32_t> out;
  for (uint32_t f : kPreferred) {
    if (std::find(offered.begin(), offered.end(), f) != offered.end()) out.push_back(f);
  }
  return out;
}

// The first node that can capture and stream decides the result: if its setup fails, later nodes
// are not tried. `out` is written only on success.
VideoOpenResult OpenV4l2Capture(int width, int height, std::unique_ptr<VideoSource>* out, std::string* detail) {
  std::string dir;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    dir = g_deviceDir;
  }
  std::vector<std::string> nodes;
  int err = 0;
  if (!ListVideoNodes(dir, &nodes, &err)) {
    if (detail) *detail = SysReason(dir, err);
    return VideoOpenResult::NoDevice;
  }
  for (const std::string& path : nodes) {
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENODEV || errno == ENXIO) continue;  // gone or not a live device
      if (detail) *detail = SysReason(path, errno);
      return VideoOpenResult::Busy;
    }
    v4l2_capability cap{};
    if (Xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
      close(fd);
      continue;  // not a V4L2 node
    }
    // One device can expose several nodes. When device_caps is present it describes just this
    // node, while capabilities covers the whole device.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) {
      close(fd);
      continue;  // metadata, output or radio node
    }
    auto source = std::make_unique<V4l2Source>();
    // The source owns the descriptor from here on, so the paths below do not close it.
    source->fd_ = fd;
    VideoOpenResult r = SetUp(source.get(), path, width, height, detail);
    if (r == VideoOpenResult::Ok) *out = std::move(source);
    return r;
  }
  if (detail) *detail = dir + ": no video capture device";
  return VideoOpenResult::NoDevice;
}

VideoOpenResult OpenVideoCapture(int width, int height, std::unique_ptr<VideoSource>* out, std::string* detail) {
  VideoCaptureOpener opener;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Copied so that the lock is released before the call: the V4L2 opener takes the same
    // non-recursive mutex and would deadlock under it.
    opener = g_opener;
  }
  if (opener) return opener(width, height, out, detail);
  return OpenV4l2Capture(width, height, out, detail);
}

void SetVideoCaptureOpener(VideoCaptureOpener opener) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_opener = std::move(opener);
}

void SetVideoDeviceDir(const std::string& dir) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_deviceDir = dir.empty() ? "/dev" : dir;
}

namespace {
// The last row needs only its pixels, not its padding: 480 rows of 1280 bytes at stride 1344 need
// 1344 * 479 + 1280 = 645056 bytes.
bool Fits(size_t srcLen, int width, int height, int stride, int rowBytes) {
  if (width < 1 || height < 1 || stride < rowBytes) return false;
  return srcLen >= static_cast<size_t>(stride) * (height - 1) + static_cast<size_t>(rowBytes);
}
}  // namespace

bool YuyvToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst) {
  int rowBytes = ((width + 1) / 2) * 4;
  if (!src || !dst || !Fits(srcLen, width, height, stride, rowBytes)) return false;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(stride) * y;
    uint8_t* d = dst + static_cast<size_t>(width) * 3 * y;
    for (int x = 0; x < width; x += 2, s += 4) {
      // Fixed-point conversion scaled by 256, where the added 128 rounds. Y 81, U 90, V 240 gives
      // c 19370 and sums of -110, 2 and 65306 for blue, green and red; shifted and clipped, that
      // is 0, 0, 255.
      int d0 = s[1] - 128, e0 = s[3] - 128;
      int rv = 409 * e0 + 128, gv = -100 * d0 - 208 * e0 + 128, bv = 516 * d0 + 128;
      // Both pixels of a pair share one U and V. With an odd width the second pixel of the last
      // pair is skipped, so nothing is written past the row.
      for (int k = 0; k < 2 && x + k < width; ++k) {
        int c = 298 * (s[k * 2] - 16);
        *d++ = Clip((c + bv) >> 8);
        *d++ = Clip((c + gv) >> 8);
        *d++ = Clip((c + rv) >> 8);
      }
    }
  }
  return true;
}

bool Bgr24ToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst) {
  if (!src || !dst || !Fits(srcLen, width, height, stride, width * 3)) return false;
  for (int y = 0; y < height; ++y) {
    // Copying row by row drops any padding between source rows.
    std::memcpy(dst + static_cast<size_t>(width) * 3 * y, src + static_cast<size_t>(stride) * y,
                static_cast<size_t>(width) * 3);
  }
  return true;
}

bool Rgb24ToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst) {
  if (!src || !dst || !Fits(srcLen, width, height, stride, width * 3)) return false;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(stride) * y;
    uint8_t* d = dst + static_cast<size_t>(width) * 3 * y;
    for (int x = 0; x < width; ++x, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  return true;
}

bool Bgrx32ToBgr(const uint8_t* src, size_t srcLen, int width, int height, int stride, uint8_t* dst) {
  if (!src || !dst || !Fits(srcLen, width, height, stride, width * 4)) return false;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + static_cast<size_t>(stride) * y;
    uint8_t* d = dst + static_cast<size_t>(width) * 3 * y;
    for (int x = 0; x < width; ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return true;
}

bool MjpegToBgr(const uint8_t* src, size_t srcLen, VideoFrame* frame) {
  if (!src || srcLen < 4 || !frame || srcLen > 0x7fffffffu) return false;
  // One decompressor per thread: camera threads decode every frame and the handle is not thread-safe.
  struct Handle {
    tjhandle h = tjInitDecompress();
    ~Handle() {
      if (h) tjDestroy(h);
    }
  };
  thread_local Handle tj;
  if (!tj.h) return false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  unsigned char* in = const_cast<unsigned char*>(src);
  if (tjDecompressHeader3(tj.h, in, static_cast<unsigned long>(srcLen), &w, &h, &subsamp, &colorspace) != 0)
    return false;
  // Checked before the buffer is sized from the header's claim; at the limit a frame takes 8192 *
  // 8192 * 3 bytes, about 201 million.
  if (w < 1 || h < 1 || w > kMaxJpegSide || h > kMaxJpegSide) return false;
  frame->width = w;
  frame->height = h;
  frame->stride = w * 3;
  frame->bgr.resize(static_cast<size_t>(w) * h * 3);
  if (tjDecompress2(tj.h, in, static_cast<unsigned long>(srcLen), frame->bgr.data(), w, w * 3, h, TJPF_BGR, 0) !=
      0) {
    // A damaged tail still gives a usable picture; anything worse does not.
    if (tjGetErrorCode(tj.h) != TJERR_WARNING) return false;
  }
  return true;
}

}  // namespace platform
