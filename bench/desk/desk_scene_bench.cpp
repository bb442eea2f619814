// Four scenes on a 1920x1080 Xvfb (static desktop, typing in an xterm, a scrolling text band of ~30 % of the
// screen, full-screen animation): our desktop stream per preset beside ffmpeg x11grab coding MJPEG at the same width,
// frame rate and a quality of the same PSNR. Prints captures/s, bytes/s and CPU per frame side by side.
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
int g_seconds = 5;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
double NowS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts the session's captures and the CPU its thread spent between them (capture, hashing, coding, sending).
struct Meter {
  std::atomic<int> captures{0};
  std::atomic<double> firstCpu{-1}, lastCpu{0};
  void Reset() {
    captures = 0;
    firstCpu = -1;
  }
};

class MeteredSource : public qm::DeskFrameSource {
 public:
  MeteredSource(std::unique_ptr<qm::DeskFrameSource> inner, Meter* meter) : inner_(std::move(inner)), meter_(meter) {}
  bool CaptureDesktop(qm::DeskCapture& capture, int widthLimit) override {
    double cpu = ThreadCpuMs();
    if (meter_->firstCpu.load() < 0) meter_->firstCpu = cpu;
    meter_->lastCpu = cpu;
    meter_->captures++;
    return inner_->CaptureDesktop(capture, widthLimit);
  }

 private:
  std::unique_ptr<qm::DeskFrameSource> inner_;
  Meter* meter_;
};

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args, bool captureOut) {
  Child c;
  int fds[2] = {-1, -1};
  if (captureOut && pipe2(fds, O_CLOEXEC) != 0) return c;
  std::vector<std::string> a = args;
  std::vector<char*> argv;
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
    close(fds[1]);
    c.out = fds[0];
  }
  return c;
}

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
        if ((y - 130) % 20 < 10 && (x * 7 + y * 3) % 37 < 24 && y > 130) r = g = b = 40;
      }
      if (x > 1000 && x < 1800 && y > 100 && y < 130) r = 40, g = 60, b = 120;
      p[static_cast<size_t>(y) * kW + x] = b | g << 8 | r << 16;
    }
  }
  return p;
}

struct Background {
  Display* dpy = nullptr;
  Window win = 0;
  std::atomic<bool> animate{false};
  std::thread thread;

  void Show(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect, &a);
    XMapWindow(dpy, win);
    XLowerWindow(dpy, win);
    Put(DesktopPicture());
  }
  void Put(const std::vector<uint32_t>& pic) {
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(pic.data())), kW, kH, 32, kW * 4);
    XPutImage(dpy, win, DefaultGC(dpy, 0), img, 0, 0, 0, 0, kW, kH);
    img->data = nullptr;
    XDestroyImage(img);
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
    if (thread.joinable()) thread.join();
    Put(DesktopPicture());
  }
  void Close() {
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
  }
};

struct Ours {
  double capturesPerS = 0, bytesPerS = 0, cpuMsPerCapture = 0;
  double psnr = 0;
};

Ours RunOurs(int port, Meter& meter, int preset, const std::vector<uint8_t>* reference) {
  Ours r;
  qmtest::DeskTestClient v;
  if (!v.Connect(port) || !v.Hello(qm::kDeskMagicV2, qm::LoadDeskCode())) return r;
  std::vector<uint8_t> q;
  qm::AppendDeskQuality(q, static_cast<uint8_t>(preset));
  v.Send(q);
  qmtest::DeskTestFrame f;
  int width = qm::DeskQualityPreset(preset).width;
  double warm = NowS() + 1.0;
  while (NowS() < warm || static_cast<int>(v.canvasWidth) != width) {
    if (!v.ReadFrame(f, 5000)) return r;
  }
  if (reference && reference->size() == v.canvas.size()) {
    r.psnr = qmtest::DeskPsnr(reference->data(), v.canvas.data(), v.canvas.size() / 4);
  }
  meter.Reset();
  double start = NowS(), end = start + g_seconds;
  size_t bytes = 0;
  while (NowS() < end) {
    if (!v.ReadFrame(f, 5000)) break;
    bytes += f.bytes;
  }
  double took = NowS() - start;
  int captures = meter.captures;
  r.capturesPerS = captures / took;
  r.bytesPerS = bytes / took;
  if (captures > 1) r.cpuMsPerCapture = (meter.lastCpu - meter.firstCpu) / (captures - 1);
  return r;
}

struct Theirs {
  double fps = 0, bytesPerS = 0, cpuMsPerFrame = 0;
};

std::string Ffmpeg() { return platform::ProgramPath("ffmpeg"); }

std::vector<std::string> FfmpegArgs(const std::string& display, int width, double fps, int q, bool oneFrame) {
  char rate[32];
  snprintf(rate, sizeof(rate), "%.3f", fps);
  std::vector<std::string> a = {Ffmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab",
                                "-framerate", rate, "-video_size", "1920x1080", "-i", display,
                                "-vf", "scale=" + std::to_string(width) + ":-2:flags=area", "-c:v", "mjpeg",
                                "-q:v", std::to_string(q)};
  if (oneFrame) a.insert(a.end(), {"-frames:v", "1"});
  else a.insert(a.end(), {"-t", std::to_string(g_seconds)});
  a.insert(a.end(), {"-f", "mjpeg", "pipe:1"});
  return a;
}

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

Theirs RunFfmpeg(const std::string& display, int width, double fps, int q) {
  Theirs t;
  Child c = Spawn(FfmpegArgs(display, width, fps, q, false), true);
  if (c.pid < 0) return t;
  double start = NowS();
  size_t bytes = 0;
  ReadAllFrom(c.out, &bytes, false);
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  close(c.out);
  double took = NowS() - start;
  double cpu = ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
  double frames = fps * g_seconds;
  t.fps = frames / std::max(took, 1e-3);
  t.bytesPerS = bytes / static_cast<double>(g_seconds);
  t.cpuMsPerFrame = cpu / frames;
  return t;
}

// ffmpeg's quality number whose PSNR on the still desktop is closest to ours.
int CalibrateFfmpeg(const std::string& display, int width, const std::vector<uint8_t>& reference, double ours,
                    double& theirs) {
  int best = 5;
  double bestDiff = 1e9;
  qm::DeskJpegCodec codec;
  for (int q : {2, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20}) {
    Child c = Spawn(FfmpegArgs(display, width, 10, q, true), true);
    if (c.pid < 0) break;
    std::string jpeg = ReadAllFrom(c.out);
    waitpid(c.pid, nullptr, 0);
    close(c.out);
    int height = kH * width / kW;
    std::vector<uint8_t> canvas(static_cast<size_t>(width) * height * 4);
    if (!codec.DeskDecodeJpeg(canvas.data(), canvas.size(), width, height, {0, 0, width, height},
                              reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size())) {
      continue;
    }
    double p = qmtest::DeskPsnr(reference.data(), canvas.data(), canvas.size() / 4);
    if (std::fabs(p - ours) < bestDiff) {
      bestDiff = std::fabs(p - ours);
      best = q;
      theirs = p;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::max(1, atoi(argv[1]));
  if (Ffmpeg().empty()) {
    fprintf(stderr, "ffmpeg is not installed (scripts/setup installs it)\n");
    return 1;
  }
  char tmpl[] = "/tmp/desk-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("QUELMORA_APPDATA", tmpl, 1);
  qmtest::Xvfb xvfb;
  if (!xvfb.Start()) {
    fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", xvfb.display.c_str(), 1);
  Background bg;
  bg.Show(xvfb.display);
  {
    Display* d = XOpenDisplay(xvfb.display.c_str());
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, kW - 1, kH - 1);
    XCloseDisplay(d);
  }

  Meter meter;
  qm::DeskServerSettings s;
  s.bindAddress = "127.0.0.1";
  s.port = 0;
  s.allowLoopback = true;
  s.addFirewallRule = false;
  s.makeFrameSource = [&meter]() -> std::unique_ptr<qm::DeskFrameSource> {
    auto x = qm::MakeDeskX11FrameSource();
    if (!x) return nullptr;
    return std::make_unique<MeteredSource>(std::move(x), &meter);
  };
  qm::DeskServer server(s);
  server.Start();
  for (int i = 0; i < 100 && server.BoundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int port = server.BoundPort();

  // Calibration on the still desktop: the reference is the screen scaled to each preset's width.
  int ffq[3] = {5, 5, 5};
  double ourPsnr[3] = {0, 0, 0}, theirPsnr[3] = {0, 0, 0};
  {
    platform::ScreenCapture screen;
    std::string error;
    screen.Open(xvfb.display, error);
    screen.Grab();
    for (int p = 0; p < 3; ++p) {
      int w = qm::DeskQualityPreset(p).width, h = kH * w / kW;
      qm::DeskPicture scaled;
      qm::DeskScalePicture(screen.Pixels(), kW, kH, screen.Stride(), scaled, w, h);
      std::vector<uint8_t> ref(reinterpret_cast<const uint8_t*>(scaled.pixels.data()),
                               reinterpret_cast<const uint8_t*>(scaled.pixels.data()) + scaled.pixels.size() * 4);
      ourPsnr[p] = RunOurs(port, meter, p, &ref).psnr;
      ffq[p] = CalibrateFfmpeg(xvfb.display, w, ref, ourPsnr[p], theirPsnr[p]);
      printf("preset %d (%s, %d px, JPEG %d): our PSNR %.1f dB; ffmpeg -q:v %d gives %.1f dB\n", p,
             qm::DeskQualityName(p), w, qm::DeskQualityPreset(p).jpegQuality, ourPsnr[p], ffq[p], theirPsnr[p]);
    }
  }

  const char* scenes[] = {"static desktop", "typing in an xterm", "scrolling band 30%", "full-screen animation"};
  std::string term = platform::ProgramPath("xterm");
  if (term.empty()) term = "/usr/bin/xterm";
  printf("\n%-22s %-6s | %9s %11s %8s | %9s %11s %8s | %7s %7s\n", "scene", "preset", "ours c/s", "ours B/s",
         "ms/cap", "ffm f/s", "ffm B/s", "ms/frm", "bytes", "cpu");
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int p = 0; p < 3; ++p) {
      qm::DeskQuality q = qm::DeskQualityPreset(p);
      Ours o = RunOurs(port, meter, p, nullptr);
      Theirs t = RunFfmpeg(xvfb.display, q.width, 1000.0 / q.intervalMs, ffq[p]);
      printf("%-22s %-6d | %9.1f %11.0f %8.2f | %9.1f %11.0f %8.2f | %7.3f %7.3f\n", scenes[sc], p, o.capturesPerS,
             o.bytesPerS, o.cpuMsPerCapture, t.fps, t.bytesPerS, t.cpuMsPerFrame,
             t.bytesPerS > 0 ? o.bytesPerS / t.bytesPerS : 0, t.cpuMsPerFrame > 0 ? o.cpuMsPerCapture / t.cpuMsPerFrame : 0);
      fflush(stdout);
    }
    if (sc == 3) bg.StopAnimation();
    Stop(app);
  }
  server.Stop();
  server.WaitForSessions(3000);
  bg.Close();
  return 0;
}
