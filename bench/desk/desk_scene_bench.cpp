// Four scenes on a 1920x1080 Xvfb (static desktop, typing in an xterm, a scrolling text band of ~30 % of the
// screen, full-screen animation): our desktop stream per preset beside ffmpeg x11grab coding MJPEG, like for like:
// both 4:2:0 at the same width and frame rate, and ffmpeg's quality matched to ours per scene at equal PSNR. For the
// match, frames sampled from the scene and scaled to the preset's width are coded by our coder and by ffmpeg (fed
// the same frames) at every quality number; ffmpeg's bytes at our PSNR lie between its two neighbouring numbers, and
// both live runs are interpolated there. Prints bytes per frame and CPU side by side, then CPU per viewer with
// eight standard viewers at once.
//   desk_scene_bench [seconds per run, default 5]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "desk/desk_code.h"
#include "desk/desk_server.h"
#include "desk/desk_x11.h"
#include "platform/program_paths.h"
#include "platform/screen_capture.h"
#include "tests/support/desk/desk_test_client.h"
#include "tests/support/desk/xvfb.h"

namespace {

constexpr int kW = 1920, kH = 1080;
// Length of each measured run; main sets it before any run starts.
int g_seconds = 5;

// CPU time of the calling thread alone, so two readings can be subtracted only if they were taken
// on the same thread.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
// Steady clock, so a change of the system time cannot distort a measured span. Only differences
// mean anything.
double NowS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts one session's captures and the CPU its thread spent between them (capture, hashing, coding, sending).
struct Meter {
  std::atomic<int> captures{0};
  // firstCpu at -1 means no capture has happened since the last reset; the next capture fills in
  // both values.
  std::atomic<double> firstCpu{-1}, lastCpu{0};
  void Reset() {
    captures = 0;
    firstCpu = -1;
  }
  // Runs from the start of the first capture to the start of the last, so it covers one cycle
  // fewer than there were captures: 11 captures span 10 cycles.
  double CpuMs() const { return firstCpu.load() < 0 ? 0 : lastCpu.load() - firstCpu.load(); }
};

// The meters of the sessions running now, one per session in the order they started.
struct Meters {
  // Sessions add their meters while the main thread resets or takes them.
  std::mutex mutex;
  // Shared ownership lets a session go on writing to its meter after Take has removed it from the
  // list.
  std::vector<std::shared_ptr<Meter>> all;
  std::shared_ptr<Meter> Add() {
    std::lock_guard<std::mutex> lock(mutex);
    all.push_back(std::make_shared<Meter>());
    return all.back();
  }
  // Empties the list in one step, so the next run sees only meters added from then on.
  std::vector<std::shared_ptr<Meter>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Meter>> out;
    out.swap(all);
    return out;
  }
  // Opens the measuring window: called once the viewers have warmed up, so first pictures are left
  // out.
  void ResetAll() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& m : all) m->Reset();
  }
};

// Wraps the real frame source and notes the thread's CPU time on every capture. As the reading is
// taken before the inner capture starts, the distance between two readings is a full cycle: this
// capture plus whatever the session's thread does before it asks for the next one.
class MeteredSource : public qm::DeskFrameSource {
 public:
  MeteredSource(std::unique_ptr<qm::DeskFrameSource> inner, std::shared_ptr<Meter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}
  bool CaptureDesktop(qm::DeskCapture& capture, int widthLimit) override {
    double cpu = ThreadCpuMs();
    if (meter_->firstCpu.load() < 0) meter_->firstCpu = cpu;
    meter_->lastCpu = cpu;
    meter_->captures++;
    return inner_->CaptureDesktop(capture, widthLimit);
  }

 private:
  std::unique_ptr<qm::DeskFrameSource> inner_;
  std::shared_ptr<Meter> meter_;
};

// A started program and the read end of its output pipe; -1 stands for none, which Stop relies on.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts a program with input and errors on /dev/null and its output on a pipe or /dev/null.
// args[0] must be a path, because posix_spawn does not search PATH. On failure pid is -1. The
// caller has to wait for the child and close out, which Stop does.
Child Spawn(const std::vector<std::string>& args, bool captureOut) {
  Child c;
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the child from holding the pipe's own descriptors; the duplicate placed on
  // descriptor 1 does not inherit the flag and stays open.
  if (captureOut && pipe2(fds, O_CLOEXEC) != 0) return c;
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  // argv points into the strings of a, so a must not change until the spawn is done.
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (captureOut) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (captureOut) {
    // The parent gives up its write end; while it stayed open, reading the pipe would never reach
    // the end.
    close(fds[1]);
    c.out = fds[0];
  }
  return c;
}

// Waits after SIGTERM so that no zombie remains and the program is really gone before the next
// scene. Does nothing for an empty Child, which is what scenes without a program hold.
void Stop(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    waitpid(c.pid, nullptr, 0);
  }
  if (c.out >= 0) close(c.out);
  c = Child{};
}

// A desktop-like picture: gradients, a light window with text-like lines, a title bar.
std::vector<uint32_t> DesktopPicture() {
  std::vector<uint32_t> p(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint32_t r = x * 255 / kW, g = y * 255 / kH, b = 128 + static_cast<int>(60 * std::sin(x / 90.0) * std::cos(y / 70.0));
      if (x > 1000 && x < 1800 && y > 100 && y < 900) {
        r = g = b = 245;
        // Marks cover ten rows of every twenty, the first at 131 to 139 and the next at 150 to
        // 159. The second test breaks each row into short dark pieces with gaps, like letters.
        if ((y - 130) % 20 < 10 && (x * 7 + y * 3) % 37 < 24 && y > 130) r = g = b = 40;
      }
      // Comes after the window test because it overrides its top rows, 101 to 129.
      if (x > 1000 && x < 1800 && y > 100 && y < 130) r = 40, g = 60, b = 120;
      p[static_cast<size_t>(y) * kW + x] = b | g << 8 | r << 16;
    }
  }
  return p;
}

// A full-screen window beneath everything else, with its own connection to the X server. That
// connection is used by one thread at a time: the animation thread while it runs, the main thread
// before it starts and after it has been joined.
struct Background {
  Display* dpy = nullptr;
  Window win = 0;
  std::atomic<bool> animate{false};
  std::thread thread;

  void Show(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    XSetWindowAttributes a{};
    // Keeps a window manager from moving or framing the window.
    a.override_redirect = True;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect, &a);
    XMapWindow(dpy, win);
    // Puts it at the bottom, so the terminals of the other scenes appear above it.
    XLowerWindow(dpy, win);
    Put(DesktopPicture());
  }
  void Put(const std::vector<uint32_t>& pic) {
    // The image only wraps the caller's pixels: 24-bit colour in 32-bit units, kW * 4 = 7680 bytes
    // a row.
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(pic.data())), kW, kH, 32, kW * 4);
    XPutImage(dpy, win, DefaultGC(dpy, 0), img, 0, 0, 0, 0, kW, kH);
    // XDestroyImage would also free the pixels, which belong to the vector, so they are detached
    // first.
    img->data = nullptr;
    XDestroyImage(img);
    // Waits until the server has handled the request, so the picture is drawn when Put returns.
    XSync(dpy, False);
  }
  // Full-screen animation at 25 pictures a second: moving colour waves over everything.
  void StartAnimation() {
    animate = true;
    thread = std::thread([this] {
      std::vector<uint32_t> pic(static_cast<size_t>(kW) * kH);
      for (int t = 0; animate; ++t) {
        for (int y = 0; y < kH; ++y) {
          for (int x = 0; x < kW; ++x) {
            // Each colour moves at its own speed and wraps at 256, so practically every pixel
            // changes from one picture to the next. At x = 0 red goes 0, 6, 12.
            uint32_t r = static_cast<uint32_t>((x + 6 * t) & 255), g = static_cast<uint32_t>((y + 3 * t) & 255);
            uint32_t b = static_cast<uint32_t>(((x + y) / 2 + 9 * t) & 255);
            pic[static_cast<size_t>(y) * kW + x] = b | g << 8 | r << 16;
          }
        }
        Put(pic);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  void StopAnimation() {
    animate = false;
    // The thread must have ended before the next line draws on the same connection.
    if (thread.joinable()) thread.join();
    Put(DesktopPicture());
  }
  void Close() {
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
  }
};

std::string Ffmpeg() { return platform::ProgramPath("ffmpeg"); }

// Reads until the other side closes or an error occurs. With keep false the data is dropped and
// only counted, which suits live runs whose output is not looked at.
std::string ReadAllFrom(int fd, size_t* count = nullptr, bool keep = true) {
  std::string out;
  char buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (keep) out.append(buf, static_cast<size_t>(n));
  }
  if (count) *count = total;
  return out;
}

// Frames of one scene as the screen showed them, each scaled to a preset's size by our scaler.
struct Sample {
  int width = 0, height = 0;
  std::vector<std::vector<uint32_t>> frames;
};

// Copies up to count frames of the screen, gapMs apart. It returns fewer if a grab fails and none
// if the display cannot be opened.
std::vector<std::vector<uint32_t>> GrabFrames(const std::string& display, int count, int gapMs) {
  std::vector<std::vector<uint32_t>> out;
  platform::ScreenCapture screen;
  std::string error;
  if (!screen.Open(display, error)) return out;
  for (int i = 0; i < count; ++i) {
    if (!screen.Grab()) break;
    std::vector<uint32_t> f(static_cast<size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y) {
      // Copied row by row because a screen row may be longer than the kW pixels wanted.
      std::copy(screen.Pixels() + static_cast<size_t>(y) * screen.Stride(),
                screen.Pixels() + static_cast<size_t>(y) * screen.Stride() + kW, f.data() + static_cast<size_t>(y) * kW);
    }
    out.push_back(std::move(f));
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  return out;
}

// Uses the product's own size rule and scaler, so both coders are compared on the pixels our
// stream would code.
Sample Scale(const std::vector<std::vector<uint32_t>>& frames, int width) {
  Sample s;
  qm::DeskScaledSize(kW, kH, width, s.width, s.height);
  for (const auto& f : frames) {
    qm::DeskPicture p;
    qm::DeskScalePicture(f.data(), kW, kH, kW, p, s.width, s.height);
    s.frames.push_back(std::move(p.pixels));
  }
  return s;
}

struct Coded {
  double psnr = 0, bytes = 0;  // means over the sample's frames
};

// Decodes a JPEG and compares it with the scaled frame it was made from. Both coders' output goes
// through this one decoder, so decoding differences cannot favour either. A picture that does not
// decode counts as 0 dB.
double PsnrOf(const Sample& s, size_t i, const uint8_t* jpeg, size_t size, qm::DeskJpegCodec& codec) {
  std::vector<uint8_t> canvas(static_cast<size_t>(s.width) * s.height * 4);
  if (!codec.DeskDecodeJpeg(canvas.data(), canvas.size(), s.width, s.height, {0, 0, s.width, s.height}, jpeg, size)) {
    return 0;
  }
  return qmtest::DeskPsnr(reinterpret_cast<const uint8_t*>(s.frames[i].data()), canvas.data(), canvas.size() / 4);
}

Coded CodeOurs(const Sample& s, int quality) {
  Coded c;
  qm::DeskJpegCodec codec;
  std::vector<uint8_t> jpeg;
  for (size_t i = 0; i < s.frames.size(); ++i) {
    codec.DeskEncodeJpeg(s.frames[i].data(), s.width, s.width, s.height, quality, jpeg);
    c.bytes += jpeg.size();
    c.psnr += PsnrOf(s, i, jpeg.data(), jpeg.size(), codec);
  }
  c.psnr /= s.frames.size();
  c.bytes /= s.frames.size();
  return c;
}

// ffmpeg fed the very frames as raw video, coding 4:2:0 MJPEG with its optimal Huffman tables at quality q.
Coded CodeFfmpeg(const Sample& s, int q) {
  Coded c;
  std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return c;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return c;
  }
  // bgr0 is how these pixels lie in memory on a little-endian machine: blue lowest, the top byte
  // unused. The size must be given because raw video carries none.
  std::vector<std::string> args = {Ffmpeg(), "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgr0",
                                   "-s", size, "-r", "10", "-i", "pipe:0", "-vf", "format=yuvj420p", "-c:v", "mjpeg",
                                   "-huffman", "optimal", "-q:v", std::to_string(q), "-f", "mjpeg", "pipe:1"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies by now. Keeping out[1] open here would stop the read below from
  // ever reaching the end.
  close(in[0]);
  close(out[1]);
  // Writing needs its own thread: ffmpeg puts out pictures while it is still being fed, and with
  // both pipes full a single thread would block for good.
  std::thread writer([&] {
    for (const auto& f : s.frames) {
      const char* p = reinterpret_cast<const char*>(f.data());
      size_t left = f.size() * 4;
      while (left > 0) {
        // A pipe may accept only part of the data, so p and left advance by what was actually
        // written.
        ssize_t n = write(in[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    // Tells ffmpeg that the input is complete; it then finishes its output and exits.
    close(in[1]);
  });
  std::string mjpeg = ReadAllFrom(out[0]);
  writer.join();
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  // Each picture starts with its SOI marker and a segment marker; entropy-coded data never holds that sequence.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < mjpeg.size(); ++i) {
    if (static_cast<uint8_t>(mjpeg[i]) == 0xFF && static_cast<uint8_t>(mjpeg[i + 1]) == 0xD8 &&
        static_cast<uint8_t>(mjpeg[i + 2]) == 0xFF) {
      starts.push_back(i);
    }
  }
  // Unless there is exactly one picture per frame they cannot be paired, and the result stays
  // zero.
  if (starts.size() != s.frames.size()) return c;
  qm::DeskJpegCodec codec;
  for (size_t i = 0; i < starts.size(); ++i) {
    // A picture reaches to the start of the next one, the last to the end of the output.
    size_t end = i + 1 < starts.size() ? starts[i + 1] : mjpeg.size();
    c.bytes += end - starts[i];
    c.psnr += PsnrOf(s, i, reinterpret_cast<const uint8_t*>(mjpeg.data()) + starts[i], end - starts[i], codec);
  }
  c.psnr /= s.frames.size();
  c.bytes /= s.frames.size();
  return c;
}

// ffmpeg's two neighbouring quality numbers around our PSNR and where ours lies between them (0 at the better one).
struct Match {
  // On ffmpeg's scale a lower number is better quality; the search runs from 2 to 31.
  int better = 2, worse = 2;
  double at = 0;
  Coded ours, ffBetter, ffWorse;
  // With 100,000 and 80,000 bytes and at = 0.5 this gives about 89,443, the geometric mean.
  // Without two usable sizes there is nothing to interpolate, since the logarithm needs positive
  // values.
  double FfmpegBytes() const {  // at our PSNR, log-linear between the two
    if (ffBetter.bytes <= 0 || ffWorse.bytes <= 0) return ffBetter.bytes;
    return std::exp(std::log(ffBetter.bytes) + at * (std::log(ffWorse.bytes) - std::log(ffBetter.bytes)));
  }
};

// Codes the sample with our coder once, then with ffmpeg from its best number downwards until its
// PSNR is no longer above ours. That number and the one before enclose our quality.
Match MatchFfmpeg(const Sample& s, int quality) {
  Match m;
  m.ours = CodeOurs(s, quality);
  Coded prev = CodeFfmpeg(s, 2);
  m.ffBetter = m.ffWorse = prev;
  if (prev.psnr <= m.ours.psnr) return m;  // ffmpeg's best is below ours: compared at its best
  for (int q = 3; q <= 31; ++q) {
    Coded c = CodeFfmpeg(s, q);
    if (c.psnr <= m.ours.psnr) {
      m.better = q - 1;
      m.worse = q;
      m.ffBetter = prev;
      m.ffWorse = c;
      // With 40 dB before, 38 dB now and ours at 39.5 dB, at is 0.5 / 2 = 0.25: a quarter of the
      // way to the worse number.
      m.at = prev.psnr > c.psnr ? (prev.psnr - m.ours.psnr) / (prev.psnr - c.psnr) : 0;
      return m;
    }
    prev = c;
  }
  // Even the worst number is still above our PSNR, so ffmpeg is compared at 31 and nothing is
  // interpolated.
  m.better = m.worse = 31;
  m.ffBetter = m.ffWorse = prev;
  return m;
}

struct Ours {
  double capturesPerS = 0, bytesPerS = 0, cpuMsPerCapture = 0;
};

// One viewer of the preset for the run's seconds; its session's meter is the newest one.
Ours RunOurs(int port, Meters& meters, int preset) {
  Ours r;
  qmtest::DeskTestClient v;
  // A failed connection returns zeros, which main treats as no result for its ratios.
  if (!v.Connect(port) || !v.Hello(qm::kDeskMagicV2, qm::LoadDeskCode())) return r;
  std::vector<uint8_t> q;
  qm::AppendDeskQuality(q, static_cast<uint8_t>(preset));
  v.Send(q);
  qmtest::DeskTestFrame f;
  int width = 0, height = 0;
  qm::DeskScaledSize(kW, kH, qm::DeskQualityPreset(preset).width, width, height);
  // At least one second, and until the canvas has the preset's width, so frames sent before the
  // requested quality took effect are not measured.
  double warm = NowS() + 1.0;
  while (NowS() < warm || static_cast<int>(v.canvasWidth) != width) {
    if (!v.ReadFrame(f, 5000)) return r;
  }
  meters.ResetAll();
  double start = NowS(), end = start + g_seconds;
  size_t bytes = 0;
  while (NowS() < end) {
    if (!v.ReadFrame(f, 5000)) break;
    bytes += f.bytes;
  }
  // Measured, not taken from g_seconds, because the last read can run past the end.
  double took = NowS() - start;
  auto all = meters.Take();
  if (all.empty()) return r;
  const Meter& m = *all.back();
  int captures = m.captures;
  r.capturesPerS = captures / took;
  r.bytesPerS = bytes / took;
  // CpuMs spans one cycle fewer than there were captures, hence the divisor; a single capture
  // spans none.
  if (captures > 1) r.cpuMsPerCapture = m.CpuMs() / (captures - 1);
  return r;
}

// CPU time of a process so far (user and system), in ms.
double ProcessCpuMs(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = 0;
  const char* p = strrchr(buf, ')');  // the name may hold blanks
  unsigned long utime = 0, stime = 0;
  // Skips the bracket and the blank, then the state and ten more fields, to reach user and system
  // time. Suppressed fields do not count in the result, so success is 2.
  if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  // Clock ticks to ms: at 100 ticks a second, 250 ticks are 2500 ms.
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

struct ManyViewers {
  double sessions = 0;  // % of a core per viewer: its session
  double xserver = 0;   // % of a core per viewer: the X server answering its grabs
};

// Several viewers of one preset at once, each reading on its own thread: CPU of their sessions and of the X server
// per viewer, in per cent of one core.
ManyViewers RunManyViewers(int port, Meters& meters, int preset, int viewers, pid_t xserver) {
  // Drops meters left from earlier runs, so the sum below covers these viewers only.
  meters.Take();
  std::atomic<bool> stop{false};
  // Viewers that fail to connect are counted too; otherwise the wait below would never end.
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < viewers; ++i) {
    readers.emplace_back([&, i] {
      qmtest::DeskTestClient v;
      // Two sessions per address at most: each pair of viewers has its own loopback address.
      if (!v.Connect(port, "127.0.1." + std::to_string(1 + i / 2)) || !v.Hello(qm::kDeskMagicV2, qm::LoadDeskCode())) {
        ++ready;
        return;
      }
      std::vector<uint8_t> q;
      qm::AppendDeskQuality(q, static_cast<uint8_t>(preset));
      v.Send(q);
      qmtest::DeskTestFrame f;
      ++ready;
      // Reads on and throws the frames away, so that the session is not held up by a viewer that
      // stopped reading.
      while (!stop) {
        if (!v.ReadFrame(f, 5000)) break;
      }
    });
  }
  while (ready < viewers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lets the first full pictures pass before the window opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  meters.ResetAll();
  double start = NowS(), xStart = ProcessCpuMs(xserver);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_seconds * 1000));
  double took = NowS() - start, xCpu = ProcessCpuMs(xserver) - xStart;
  double cpu = 0;
  // Taken while the viewers are still connected, so the time spent on shutting down stays out.
  auto all = meters.Take();
  for (auto& m : all) cpu += m->CpuMs();
  stop = true;
  // The threads use this function's local variables by reference, so they must end before it
  // returns.
  for (auto& t : readers) t.join();
  ManyViewers r;
  // CPU ms per second divided by 10 is per cent of a core: 1000 ms in 5 s is 20 %, and 2.5 % for
  // each of eight viewers.
  if (!all.empty()) r.sessions = cpu / took / 10.0 / viewers;
  r.xserver = xCpu / took / 10.0 / viewers;
  return r;
}

struct Theirs {
  double fps = 0, bytesPerS = 0, cpuMsPerFrame = 0;
};

// The command line for live coding of the display. The height of -2 keeps the proportions and
// rounds to an even number, which suits 4:2:0, and -t ends the run by itself after g_seconds.
std::vector<std::string> FfmpegArgs(const std::string& display, int width, double fps, int q) {
  char rate[32];
  snprintf(rate, sizeof(rate), "%.3f", fps);
  return {Ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", rate,
          "-video_size", "1920x1080", "-i", display, "-vf",
          "scale=" + std::to_string(width) + ":-2:flags=area,format=yuvj420p", "-c:v", "mjpeg", "-huffman", "optimal",
          "-q:v", std::to_string(q), "-t", std::to_string(g_seconds), "-f", "mjpeg", "pipe:1"};
}

Theirs RunFfmpeg(const std::string& display, int width, double fps, int q) {
  Theirs t;
  Child c = Spawn(FfmpegArgs(display, width, fps, q), true);
  if (c.pid < 0) return t;
  double start = NowS();
  size_t bytes = 0;
  // Empties the pipe while ffmpeg works, as it would stall on a full one, and returns when it has
  // closed its output.
  ReadAllFrom(c.out, &bytes, false);
  int status = 0;
  rusage ru{};
  // wait4 reports the CPU time of this one child; usage over all children would mix in earlier
  // runs.
  wait4(c.pid, &status, 0, &ru);
  close(c.out);
  double took = NowS() - start;
  double cpu = ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
  // The number asked for, not counted: 10 a second over 5 s are 50 frames.
  double frames = fps * g_seconds;
  t.fps = frames / std::max(took, 1e-3);
  t.bytesPerS = bytes / static_cast<double>(g_seconds);
  t.cpuMsPerFrame = cpu / frames;
  return t;
}

double LoadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one second; text that is not a number reads as 0 and becomes 1 as well.
  if (argc > 1) g_seconds = std::max(1, atoi(argv[1]));
  if (Ffmpeg().empty()) {
    fprintf(stderr, "ffmpeg is not installed (scripts/setup installs it)\n");
    return 1;
  }
  char tmpl[] = "/tmp/desk-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  // Set before the server's threads start, since changing the environment while another thread
  // reads it is not allowed.
  setenv("QUELMORA_APPDATA", tmpl, 1);
  qmtest::Xvfb xvfb;
  if (!xvfb.Start()) {
    fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // The terminals started later inherit this and open on the virtual screen.
  setenv("DISPLAY", xvfb.display.c_str(), 1);
  Background bg;
  bg.Show(xvfb.display);
  {
    Display* d = XOpenDisplay(xvfb.display.c_str());
    // Moves the pointer to the bottom right corner, away from the scenes' content.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, kW - 1, kH - 1);
    XCloseDisplay(d);
  }

  // Declared before the server because the frame source factory keeps a reference to it.
  Meters meters;
  qm::DeskServerSettings s;
  s.bindAddress = "127.0.0.1";
  // Port 0 lets the system choose a free one; the loop after Start polls for it, up to 100 times
  // 20 ms.
  s.port = 0;
  s.allowLoopback = true;
  s.addFirewallRule = false;
  s.makeFrameSource = [&meters]() -> std::unique_ptr<qm::DeskFrameSource> {
    auto x = qm::MakeDeskX11FrameSource();
    if (!x) return nullptr;
    // Each new source gets its own fresh meter at the end of the list, where RunOurs looks for its
    // session.
    return std::make_unique<MeteredSource>(std::move(x), meters.Add());
  };
  qm::DeskServer server(s);
  server.Start();
  for (int i = 0; i < 100 && server.BoundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int port = server.BoundPort();
  printf("load average at the start: %.1f on %ld cores\n", LoadAverage(), sysconf(_SC_NPROCESSORS_ONLN));

  // The index decides what is started below: 1 and 2 run a terminal, 3 the animation, 0 nothing.
  const char* scenes[] = {"static desktop", "typing in an xterm", "scrolling band 30%", "full-screen animation"};
  std::string term = platform::ProgramPath("xterm");
  if (term.empty()) term = "/usr/bin/xterm";
  printf("\nPSNR in dB of whole frames sampled from the scene; q: ffmpeg's numbers around ours; bytes per frame at\n"
         "equal PSNR (ffmpeg's interpolated); CPU in ms per captured frame and %% of a core per viewer.\n");
  printf("%-22s %-2s | %5s %4s %5s | %8s %8s %5s | %7s %9s %9s %5s | %6s %6s %5s %5s\n", "scene", "p", "PSNR", "q",
         "ffdB", "our B/f", "ffm B/f", "x", "our c/s", "our B/f", "ffm B/f", "x", "ms/cap", "ms/frm", "cpu x",
         "%core");
  double worstLive = 0, worstCoded = 0;
  ManyViewers perViewer[4];
  for (int sc = 0; sc < 4; ++sc) {
    Child app;
    if (sc == 1) {
      app = Spawn({term, "-fa", "Monospace", "-fs", "12", "-geometry", "90x30+100+150", "-e", "/bin/sh", "-c",
                   "while :; do for c in t h e ' ' q u i c k ' ' b r o w n ' ' f o x ' '; do printf '%s' \"$c\"; "
                   "sleep 0.1; done; done"},
                  false);
    } else if (sc == 2) {
      app = Spawn({term, "-fa", "Monospace", "-fs", "12", "-geometry", "236x18+0+380", "-e", "/bin/sh", "-c",
                   "i=0; while :; do i=$((i+1)); echo \"line $i: the quick brown fox jumps over the lazy dog "
                   "0123456789 abcdefghijklmnopqrstuvwxyz\"; sleep 0.03; done"},
                  false);
    } else if (sc == 3) {
      bg.StartAnimation();
    }
    // Gives the terminal time to open and draw before the samples are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Six frames with 150 ms pauses, so a moving scene is sampled at different moments. All three
    // presets are scaled from these same frames.
    std::vector<std::vector<uint32_t>> frames = GrabFrames(xvfb.display, 6, 150);
    for (int p = 0; p < 3; ++p) {
      qm::DeskQuality q = qm::DeskQualityPreset(p);
      Sample sample = Scale(frames, q.width);
      Match m = MatchFfmpeg(sample, q.jpegQuality);
      // Our run and ffmpeg's follow one another, so they do not compete for the processor.
      Ours o = RunOurs(port, meters, p);
      double fps = 1000.0 / q.intervalMs;
      Theirs better = RunFfmpeg(xvfb.display, q.width, fps, m.better);
      // With equal numbers at is 0 and a second run would add nothing.
      Theirs worse = m.worse == m.better ? better : RunFfmpeg(xvfb.display, q.width, fps, m.worse);
      double ffPerFrame = 0;
      if (better.bytesPerS > 0 && worse.bytesPerS > 0) {
        // The same log-linear step as in FfmpegBytes, applied to the live byte rates and then
        // divided by the frame rate.
        ffPerFrame = std::exp(std::log(better.bytesPerS) + m.at * (std::log(worse.bytesPerS) - std::log(better.bytesPerS))) / fps;
      }
      // Divided by captures, so a capture that led to no data still counts as a frame, just as
      // ffmpeg codes every frame it grabs.
      double ourPerFrame = o.capturesPerS > 0 ? o.bytesPerS / o.capturesPerS : 0;
      double coded = m.FfmpegBytes() > 0 ? m.ours.bytes / m.FfmpegBytes() : 0;
      double live = ffPerFrame > 0 ? ourPerFrame / ffPerFrame : 0;
      // CPU is interpolated linearly between the two runs, at the same point as the bytes.
      double ffCpu = better.cpuMsPerFrame + m.at * (worse.cpuMsPerFrame - better.cpuMsPerFrame);
      worstLive = std::max(worstLive, live);
      worstCoded = std::max(worstCoded, coded);
      char qtext[16];
      // Numbers 4 and 5 with at = 0.3 print as 4.3.
      snprintf(qtext, sizeof(qtext), "%.1f", m.better + m.at * (m.worse - m.better));
      printf("%-22s %-2d | %5.1f %4s %5.1f | %8.0f %8.0f %5.3f | %7.1f %9.0f %9.0f %5.3f | %6.2f %6.2f %5.2f %5.1f\n",
             scenes[sc], p, m.ours.psnr, qtext, m.ffBetter.psnr + m.at * (m.ffWorse.psnr - m.ffBetter.psnr),
             m.ours.bytes, m.FfmpegBytes(), coded, o.capturesPerS, ourPerFrame, ffPerFrame, live, o.cpuMsPerCapture,
             ffCpu, ffCpu > 0 ? o.cpuMsPerCapture / ffCpu : 0, o.cpuMsPerCapture * o.capturesPerS / 10.0);
      // A row takes several runs to produce, so it is shown at once even when the output goes to a
      // file.
      fflush(stdout);
    }
    // Runs while the scene is still playing, which is why the animation and the terminal are
    // stopped only afterwards.
    perViewer[sc] = RunManyViewers(port, meters, 1, 8, xvfb.Pid());
    if (sc == 3) bg.StopAnimation();
    Stop(app);
  }
  printf("\neight standard viewers at once, %% of a core per viewer (its session + the X server's grabs):");
  for (int sc = 0; sc < 4; ++sc) printf("  %s %.1f + %.1f", scenes[sc], perViewer[sc].sessions, perViewer[sc].xserver);
  printf("\nworst bytes per frame against ffmpeg at equal PSNR: coded frames %.3fx, live stream %.3fx (target 1.0x: %s)\n",
         worstCoded, worstLive, worstLive <= 1.0 && worstCoded <= 1.0 ? "met" : "not met");
  printf("load average at the end: %.1f\n", LoadAverage());
  // The server stops and its sessions get time to end while the virtual screen they capture still
  // exists.
  server.Stop();
  server.WaitForSessions(3000);
  bg.Close();
  return 0;
}
