// Camera layer: pixel conversions against frames made by ffmpeg, the format order, and the V4L2 open path
// against device folders without a camera (no real camera can be reached here).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <linux/videodev2.h>

#include "platform/process_runner.h"
#include "platform/video_capture.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/media/fake_camera.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using platform::VideoOpenResult;

// Decodes one picture twice, through the platform converters and through ffmpeg, and compares the
// bytes. The fixture writes its reference files once into a shared temp folder; the tests read
// them back by name, and Diff reduces each comparison to a largest and a mean error. The other
// tests need no ffmpeg: they feed hand-built rows, lists of offered formats and prepared device
// folders. The device folder and the camera opener are settings outside the test objects, so a
// test that changes one has to put it back, mostly through a scope object.
Bytes ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A failed run is reported with ffmpeg's own output but does not stop the test. SetUpTestSuite
// ignores the result, so a failed step shows up again later as an empty reference, because ReadAll
// gives no bytes for a missing file.
bool Ffmpeg(const std::vector<std::string>& args) {
  platform::ProcessRequest req;
  platform::ProcessResult res;
  req.program = "/usr/bin/ffmpeg";
  req.args = {"-loglevel", "error", "-y"};
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.captureOutput = true;
  bool ok = platform::RunProcess(req, &res) && res.exitCode == 0;
  EXPECT_TRUE(ok) << res.error << res.output;
  return ok;
}

// Largest difference of any byte, and the mean difference.
std::pair<int, double> Diff(const Bytes& a, const Bytes& b) {
  // A size mismatch is reported without stopping, and the loop then covers only the shorter length
  // to stay in bounds. Two empty inputs give {0, 0.0}, the same as a perfect match, so a zero
  // difference alone does not prove that pixels were compared.
  EXPECT_EQ(a.size(), b.size());
  int maxd = 0;
  double sum = 0;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d = std::abs(int(a[i]) - int(b[i]));
    maxd = std::max(maxd, d);
    sum += d;
  }
  return {maxd, n ? sum / double(n) : 0.0};
}

// One test picture in every source format, made by ffmpeg from the same BGR frame.
class FfmpegFrames : public ::testing::Test {
 protected:
  static constexpr int kW = 640, kH = 360;
  static void SetUpTestSuite() {
    dir_ = new qmtest::TempDir("qm-video");
    fs::path d = dir_->path;
    std::string size = std::to_string(kW) + "x" + std::to_string(kH);
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=1", "-frames:v", "1", "-f", "rawvideo",
            "-pix_fmt", "bgr24", (d / "ref.bgr").string()});
    // Raw video has no header, so the pixel format and size have to stand before -i, where ffmpeg
    // applies them to the input. The second -pix_fmt, after -i, belongs to the output.
    auto from = [&](const std::string& fmt, const std::string& out) {
      Ffmpeg({"-f", "rawvideo", "-pix_fmt", "bgr24", "-s", size, "-i", (d / "ref.bgr").string(), "-f", "rawvideo",
              "-pix_fmt", fmt, (d / out).string()});
    };
    // Only this conversion loses data, since two neighbouring pixels share one U and one V. The
    // RGB variants below merely reorder or pad the bytes.
    from("yuyv422", "ref.yuyv");
    from("rgb24", "ref.rgb");
    from("bgr0", "ref.bgr0");
    // ffmpeg's own decoding of the YUYV frame, the reference for ours.
    Ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuyv422", "-s", size, "-i", (d / "ref.yuyv").string(), "-f", "rawvideo",
            "-pix_fmt", "bgr24", (d / "yuyv.bgr").string()});
    Ffmpeg({"-f", "rawvideo", "-pix_fmt", "bgr24", "-s", size, "-i", (d / "ref.bgr").string(), "-q:v", "2",
            "-f", "mjpeg", (d / "ref.jpg").string()});
    Ffmpeg({"-i", (d / "ref.jpg").string(), "-f", "rawvideo", "-pix_fmt", "bgr24", (d / "jpg.bgr").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Bytes File(const std::string& name) { return ReadAll(dir_->path / name); }
  static qmtest::TempDir* dir_;
};
qmtest::TempDir* FfmpegFrames::dir_ = nullptr;

TEST_F(FfmpegFrames, PackedRgbFormatsConvertExactly) {
  Bytes ref = File("ref.bgr");
  ASSERT_EQ(ref.size(), size_t(kW * kH * 3));
  // bpp gives both the expected file size and the stride. For bgr0 that is 640 * 4 = 2560 bytes a
  // row and 921600 bytes in all.
  struct Case {
    const char* file;
    int bpp;
    bool (*convert)(const uint8_t*, size_t, int, int, int, uint8_t*);
  } cases[] = {
      {"ref.bgr", 3, platform::Bgr24ToBgr},
      {"ref.rgb", 3, platform::Rgb24ToBgr},
      {"ref.bgr0", 4, platform::Bgrx32ToBgr},
  };
  for (const Case& c : cases) {
    Bytes src = File(c.file);
    ASSERT_EQ(src.size(), size_t(kW * kH * c.bpp)) << c.file;
    Bytes out(ref.size());
    ASSERT_TRUE(c.convert(src.data(), src.size(), kW, kH, kW * c.bpp, out.data())) << c.file;
    EXPECT_EQ(Diff(out, ref).first, 0) << c.file;
  }
}

TEST_F(FfmpegFrames, YuyvMatchesFfmpegsDecoding) {
  Bytes yuyv = File("ref.yuyv"), ffdec = File("yuyv.bgr"), ref = File("ref.bgr");
  ASSERT_EQ(yuyv.size(), size_t(kW * kH * 2));
  Bytes out(size_t(kW * kH * 3));
  ASSERT_TRUE(platform::YuyvToBgr(yuyv.data(), yuyv.size(), kW, kH, kW * 2, out.data()));
  auto [maxd, mean] = Diff(out, ffdec);
  // Both sides start from the same YUYV bytes, so the four levels only leave room for different
  // rounding in the colour arithmetic.
  EXPECT_LE(maxd, 4) << "mean " << mean;
  // Against the picture before subsampling, only the chroma loss remains.
  auto [maxr, meanr] = Diff(out, ref);
  // Only the mean is bounded here: at a sharp colour edge a single byte may be far off after the
  // shared chroma.
  EXPECT_LT(meanr, 4.0) << "max " << maxr;
}

TEST_F(FfmpegFrames, MjpegMatchesFfmpegsDecoding) {
  Bytes jpg = File("ref.jpg"), ffdec = File("jpg.bgr"), ref = File("ref.bgr");
  platform::VideoFrame f;
  // No size is passed in; the converter takes it from the JPEG data and fills width, height and
  // stride itself.
  ASSERT_TRUE(platform::MjpegToBgr(jpg.data(), jpg.size(), &f));
  EXPECT_EQ(f.width, kW);
  EXPECT_EQ(f.height, kH);
  EXPECT_EQ(f.stride, kW * 3);
  auto [maxd, mean] = Diff(f.bgr, ffdec);
  EXPECT_LE(maxd, 4) << "mean " << mean;
  EXPECT_LT(mean, 0.1) << "max " << maxd;
  auto [maxr, meanr] = Diff(f.bgr, ref);
  EXPECT_LT(meanr, 6.0) << "max " << maxr;

  // Damaged or foreign bytes never give a picture; a cut tail still does.
  EXPECT_FALSE(platform::MjpegToBgr(ref.data(), 5000, &f));
  EXPECT_FALSE(platform::MjpegToBgr(jpg.data(), 3, &f));
  EXPECT_FALSE(platform::MjpegToBgr(nullptr, 100, &f));
  // Cutting a quarter off the end leaves the JPEG header whole, so the picture's size is still
  // known.
  Bytes cut(jpg.begin(), jpg.begin() + long(jpg.size() * 3 / 4));
  EXPECT_TRUE(platform::MjpegToBgr(cut.data(), cut.size(), &f));
  EXPECT_EQ(f.width, kW);
}

TEST(VideoConvert, ShortSourcesAndStridesAreChecked) {
  // 3 x 2 pixels, rows padded to 16 bytes.
  Bytes bgr(16 * 2, 0), out(3 * 2 * 3, 0xEE);
  // Each byte encodes its place as y * 100 + x, while the seven padding bytes of a row stay 0. A
  // converter that ignored the stride would copy padding into the second row.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 9; ++x) bgr[size_t(y * 16 + x)] = uint8_t(y * 100 + x);
  ASSERT_TRUE(platform::Bgr24ToBgr(bgr.data(), 16 + 9, 3, 2, 16, out.data())) << "last row needs only 9 bytes";
  // Output rows are packed, so byte 9 starts the second row and comes from source offset 16, value
  // 100. Byte 17 is that row's last, 100 + 8.
  EXPECT_EQ(out[9], 100);
  EXPECT_EQ(out[17], 108);
  // The size needed is stride * (height - 1) + width * 3 = 16 + 9 = 25, so 24 bytes are one too
  // few.
  EXPECT_FALSE(platform::Bgr24ToBgr(bgr.data(), 16 + 8, 3, 2, 16, out.data()));
  EXPECT_FALSE(platform::Bgr24ToBgr(bgr.data(), bgr.size(), 3, 2, 8, out.data())) << "stride below a row";
  EXPECT_FALSE(platform::Bgr24ToBgr(bgr.data(), bgr.size(), 0, 2, 16, out.data()));
  EXPECT_FALSE(platform::Rgb24ToBgr(bgr.data(), bgr.size(), 3, -1, 16, out.data()));
  EXPECT_TRUE(platform::Bgrx32ToBgr(bgr.data(), 24, 3, 2, 12, out.data()));
  EXPECT_FALSE(platform::Bgrx32ToBgr(bgr.data(), 23, 3, 2, 12, out.data()));
  Bytes bgrx = {1, 2, 3, 99, 4, 5, 6, 99};
  ASSERT_TRUE(platform::Bgrx32ToBgr(bgrx.data(), bgrx.size(), 2, 1, 8, out.data()));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{1, 2, 3, 4, 5, 6}));

  // YUYV of an odd width: the last pixel takes the pair's colour; grey and saturated colours.
  struct Yuv {
    // Luma runs from 16 to 235 and is stretched to 0 to 255: y = 126 gives (126 - 16) * 255 / 219,
    // about 128. With u and v at 128 there is no colour, so b, g and r come out equal.
    uint8_t y, u, v;
    uint8_t b, g, r;
  } colours[] = {
      {16, 128, 128, 0, 0, 0},       {235, 128, 128, 255, 255, 255}, {126, 128, 128, 128, 128, 128},
      {82, 90, 240, 0, 0, 255},      {145, 54, 34, 0, 255, 0},       {41, 240, 110, 255, 0, 0},
  };
  for (const Yuv& c : colours) {
    // Two Y U Y V groups hold four pixels, but the width is 3. The third pixel uses the first Y of
    // the second group together with that group's U and V.
    Bytes yuyv = {c.y, c.u, c.y, c.v, c.y, c.u, c.y, c.v};
    Bytes px(9);
    ASSERT_TRUE(platform::YuyvToBgr(yuyv.data(), yuyv.size(), 3, 1, 8, px.data()));
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(px[size_t(i * 3)], c.b, 2) << int(c.y);
      EXPECT_NEAR(px[size_t(i * 3 + 1)], c.g, 2) << int(c.y);
      EXPECT_NEAR(px[size_t(i * 3 + 2)], c.r, 2) << int(c.y);
    }
    // An odd width still needs the whole last pair: the third pixel's V is byte 7, so seven bytes
    // are refused.
    EXPECT_FALSE(platform::YuyvToBgr(yuyv.data(), 7, 3, 1, 8, px.data()));
  }
}

// The order of the offered list must not matter. The cases fix BGR24, RGB24, YUYV as one sequence,
// BGR24 before XBGR32, YUYV before MJPEG and MJPEG before JPEG; a format offered twice appears
// once, and NV12 and H264 are left out.
TEST(VideoFormat, CandidatesKeepOurOrderAndOnlyWhatIsOffered) {
  struct Case {
    std::vector<uint32_t> offered, expected;
  } cases[] = {
      {{}, {}},
      {{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_H264}, {}},
      {{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}, {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}},
      {{V4L2_PIX_FMT_XBGR32, V4L2_PIX_FMT_BGR24}, {V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_XBGR32}},
      {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24},
       {V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_YUYV}},
      {{V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_MJPEG}, {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::VideoFormatCandidates(c.offered), c.expected);
}

// The destructor body runs before the member dir is destroyed, so the setting stops naming the
// folder before the folder object goes.
struct DeviceDir {
  qmtest::TempDir dir{"qm-v4l2"};
  DeviceDir() { platform::SetVideoDeviceDir(dir.path.string()); }
  ~DeviceDir() { platform::SetVideoDeviceDir(""); }
  fs::path operator/(const char* n) const { return dir.path / n; }
};

VideoOpenResult Open(std::string* detail) {
  std::unique_ptr<platform::VideoSource> src;
  VideoOpenResult r = platform::OpenVideoCapture(640, 360, &src, detail);
  // A source must exist exactly when the result is Ok. It is released on return, so callers see
  // only the result and the detail text.
  EXPECT_EQ(src != nullptr, r == VideoOpenResult::Ok);
  return r;
}

TEST(V4l2Open, FoldersWithoutACaptureDeviceGiveNoDevice) {
  std::string detail;
  {
    DeviceDir d;
    EXPECT_EQ(Open(&detail), VideoOpenResult::NoDevice) << "empty folder";
    // Nodes that are not video devices: a plain file, a character device of another kind, a dangling link,
    // and names that only look alike.
    std::ofstream(d / "video0") << "not a device";
    fs::create_symlink("/dev/null", d / "video1");
    fs::create_symlink(d / "gone", d / "video2");
    std::ofstream(d / "videoX") << "x";
    std::ofstream(d / "video") << "x";
    // A FIFO is the awkward node: a plain blocking open for reading would wait for a writer and
    // hang the test.
    ASSERT_EQ(mkfifo((d / "video3").c_str(), 0600), 0);
    EXPECT_EQ(Open(&detail), VideoOpenResult::NoDevice);
    EXPECT_NE(detail.find("no video capture device"), std::string::npos) << detail;
  }
  platform::SetVideoDeviceDir("/nonexistent/qm-video-folder");
  EXPECT_EQ(Open(&detail), VideoOpenResult::NoDevice);
  EXPECT_NE(detail.find("/nonexistent/qm-video-folder"), std::string::npos) << detail;
  platform::SetVideoDeviceDir("");
}

// A node that opens but is no camera counts as NoDevice in the test above; one whose open is
// refused must give Busy. File modes do not bind root, hence the two branches.
TEST(V4l2Open, NodeThatCannotBeOpenedIsBusy) {
  DeviceDir d;
  std::ofstream(d / "video0") << "held";
  chmod((d / "video0").c_str(), 0600);
  // The child runs under another user and has to get through the folder, so that the refusal comes
  // from the file's 0600 mode.
  chmod(d.dir.path.c_str(), 0755);
  if (geteuid() != 0) {
    std::string detail;
    // Without root the test's own file mode decides; make it unreadable to us.
    chmod((d / "video0").c_str(), 0);
    EXPECT_EQ(Open(&detail), VideoOpenResult::Busy) << detail;
    return;
  }
  // Root opens anything: look from an unprivileged child instead.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. Exit code 3 keeps a failed switch apart from a wrong result, which gives 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::unique_ptr<platform::VideoSource> src;
    std::string detail;
    VideoOpenResult r = platform::OpenV4l2Capture(640, 360, &src, &detail);
    // _exit skips destructors and exit handlers, so the child does not clean up the temp folder
    // that the parent still owns.
    _exit(r == VideoOpenResult::Busy && detail.find("Permission denied") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(V4l2Open, TheOpenerSeamReplacesAndRestoresV4l2) {
  {
    qmtest::FakeCameraScope cam;
    // The fake delivers 320 x 240 although 640 x 360 is asked for, so Width() must report what the
    // camera gives, not the request.
    cam->SetSize(320, 240);
    std::unique_ptr<platform::VideoSource> src;
    ASSERT_EQ(platform::OpenVideoCapture(640, 360, &src, nullptr), VideoOpenResult::Ok);
    EXPECT_EQ(cam->LastRequestedWidth(), 640);
    EXPECT_EQ(src->Width(), 320);
    auto red = qmtest::FakeCamera::SolidFrame(320, 240, 0, 0, 255);
    // Reads consume these in order: first the frame, then NoFrame, and once the queue is empty
    // Failed, because of FailWhenEmpty.
    cam->PushFrame(red);
    cam->PushResult(platform::VideoReadResult::NoFrame);
    cam->FailWhenEmpty(true);
    platform::VideoFrame f;
    EXPECT_EQ(src->Read(&f, 100), platform::VideoReadResult::Frame);
    EXPECT_EQ(f.bgr, red.bgr);
    EXPECT_EQ(src->Read(&f, 100), platform::VideoReadResult::NoFrame);
    EXPECT_EQ(src->Read(&f, 100), platform::VideoReadResult::Failed);
    // The source has to go while the fake still exists, so that the fake can count it as closed.
    src.reset();
    EXPECT_EQ(cam->OpenSources(), 0);
    cam->SetOpenResult(VideoOpenResult::NoFormat);
    EXPECT_EQ(platform::OpenVideoCapture(640, 360, &src, nullptr), VideoOpenResult::NoFormat);
  }
  DeviceDir d;
  std::string detail;
  EXPECT_EQ(Open(&detail), VideoOpenResult::NoDevice) << "V4L2 again once the fake is gone";
}

}  // namespace
