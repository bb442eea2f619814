// The desktop on a real X server (Xvfb started by the test): the decoded picture against an xwd screenshot, the
// cursor drawn at the pointer, and the viewer's input landing in an X client of the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "desk/desk_code.h"
#include "desk/desk_server.h"
#include "desk/desk_x11.h"
#include "platform/clock.h"
#include "platform/process_runner.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/wait_for.h"
#include "tests/support/desk/desk_test_client.h"
#include "tests/support/desk/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace {

// The fixture's X screen has to have exactly this size: the test window, its XImage and the cursor
// index arithmetic are all laid out for it. The screenshot test checks it against the size in the
// xwd header.
constexpr int kW = 1920, kH = 1080;

// The header fields of an xwd file are big-endian on every host. The cast comes before the shift
// by 24 so that a first byte of 0x80 or more does not land in the sign bit of an int.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The root window as xwd writes it, as BGRX pixels.
bool XwdScreenshot(const std::string& display, const std::string& file, std::vector<uint32_t>& pixels, int& width,
                   int& height) {
  platform::ProcessRequest req;
  req.program = "/usr/bin/xwd";
  req.args = {"-root", "-silent", "-display", display, "-out", file};
  req.timeoutMs = 20000;
  platform::ProcessResult res;
  if (!platform::RunProcess(req, &res) || res.exitCode != 0) return false;
  std::string data = qmtest::ReadText(file);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
  // The fixed part of the header is 100 bytes, so this check has to come before the field reads
  // below, the last of which ends at byte 79.
  if (data.size() < 100) return false;
  uint32_t headerSize = Be32(d), byteOrder = Be32(d + 28), bpp = Be32(d + 44), bpl = Be32(d + 48);
  uint32_t ncolors = Be32(d + 76);
  width = static_cast<int>(Be32(d + 16));
  height = static_cast<int>(Be32(d + 20));
  // The header size already includes the window name that follows the fixed fields. The colour
  // table comes next, 12 bytes an entry, and then the pixels.
  size_t offset = headerSize + ncolors * 12;
  // The loop below steps four bytes a pixel, so any other depth is refused, as is a file cut short
  // before its last row.
  if (bpp != 32 || data.size() < offset + static_cast<size_t>(bpl) * height) return false;
  pixels.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are bpl bytes apart, which may be more than width * 4 when they are padded.
      const uint8_t* p = d + offset + static_cast<size_t>(y) * bpl + x * 4;
      // Byte order 0 means least significant byte first: the bytes 99 66 33 00 give 0x00336699.
      uint32_t v = byteOrder == 0 ? (p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24) : Be32(p);
      // The top byte carries no colour on a 24-bit screen, so it is cleared to keep it out of
      // comparisons.
      pixels[static_cast<size_t>(y) * width + x] = v & 0x00FFFFFFu;
    }
  }
  return true;
}

// Plain floating-point area average, kept apart from the one under test.
std::vector<uint8_t> ReferenceScale(const std::vector<uint32_t>& src, int sw, int sh, int dw, int dh) {
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  double rx = double(sw) / dw, ry = double(sh) / dh;
  for (int oy = 0; oy < dh; ++oy) {
    for (int ox = 0; ox < dw; ++ox) {
      double acc[3] = {0, 0, 0}, total = 0;
      // The source area that one output pixel covers. From 1920 to 1280 the ratio is 1.5, so
      // output column 1 spans 1.5 to 3.0: half of source column 1 and the whole of column 2.
      double x0 = ox * rx, x1 = (ox + 1) * rx, y0 = oy * ry, y1 = (oy + 1) * ry;
      // The test against sh, like the one against sw below, keeps a rounding error in y1 or x1
      // from reaching past the last row or column.
      for (int y = int(y0); y < sh && y < y1; ++y) {
        double wy = std::min(y1, y + 1.0) - std::max(y0, double(y));
        for (int x = int(x0); x < sw && x < x1; ++x) {
          double w = wy * (std::min(x1, x + 1.0) - std::max(x0, double(x)));
          uint32_t p = src[static_cast<size_t>(y) * sw + x];
          for (int c = 0; c < 3; ++c) acc[c] += w * ((p >> (8 * c)) & 0xFF);
          total += w;
        }
      }
      // Dividing by the summed weights gives the mean, and 0.5 rounds it to the nearest level. The
      // fourth byte of each pixel stays 0 from the vector's construction.
      for (int c = 0; c < 3; ++c) out[(static_cast<size_t>(oy) * dw + ox) * 4 + c] = uint8_t(acc[c] / total + 0.5);
    }
  }
  return out;
}

// Gives each test its own X server and a client connection to it. TearDown runs before the members
// are destroyed, so the connection is closed while the Xvfb object still exists.
class DeskX11Test : public ::testing::Test {
 protected:
  qmtest::Xvfb xvfb;
  qmtest::TempDir dir{"desk-x11"};
  Display* dpy = nullptr;
  Window win = 0;

  void SetUp() override {
    ASSERT_TRUE(xvfb.Start()) << "Xvfb did not start";
    // Set before any desk server is made, because the maker functions handed to it in StartServer
    // take no display name.
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    setenv("QUELMORA_APPDATA", dir.path.c_str(), 1);
    dpy = XOpenDisplay(xvfb.display.c_str());
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when dpy can still be null.
    if (dpy) XCloseDisplay(dpy);
  }

  // A full-screen window of the test's own, above everything, with a picture put into it.
  void ShowWindow(const std::vector<uint32_t>& picture, long events = ExposureMask) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    // The mask must include ExposureMask whatever else a caller asks for, or the wait for Expose
    // below never ends.
    a.event_mask = events;
    a.background_pixel = 0;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    XEvent e;
    // Drawing into a window that is not yet viewable is lost, so this blocks until the first
    // Expose. Events that arrive before it are dropped.
    do XNextEvent(dpy, &e);
    while (e.type != Expose);
    if (!picture.empty()) {
      // The image only wraps the caller's pixels without copying them, so a picture that is not
      // empty must hold kW * kH of them.
      XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<uint32_t*>(picture.data())), kW, kH, 32, kW * 4);
      XPutImage(dpy, win, DefaultGC(dpy, 0), img, 0, 0, 0, 0, kW, kH);
      // XDestroyImage also frees the data pointer. These pixels belong to the vector, so the
      // pointer is cleared first.
      img->data = nullptr;
      XDestroyImage(img);
    }
    // The capture runs over another connection. Waiting for the server here makes sure the picture
    // is on the screen before anyone reads it.
    XSync(dpy, False);
  }

  // Port 0 lets the system choose a free port, which is known only once the server has bound it,
  // hence the wait. A timeout is a non-fatal failure, so the caller still gets the server.
  std::unique_ptr<qm::DeskServer> StartServer() {
    qm::DeskServerSettings s;
    s.bindAddress = "127.0.0.1";
    s.port = 0;
    s.allowLoopback = true;
    s.addFirewallRule = false;
    s.makeFrameSource = qm::MakeDeskX11FrameSource;
    s.makeInjector = qm::MakeDeskX11Injector;
    auto server = std::make_unique<qm::DeskServer>(std::move(s));
    server->Start();
    EXPECT_TRUE(qmtest::WaitFor(3000, [&] { return server->BoundPort() != 0; }));
    return server;
  }
};

// A desktop-like scene: smooth gradients, flat panels and some hard edges.
std::vector<uint32_t> Scene() {
  std::vector<uint32_t> p(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // Red and green run from 0 to 254 across the screen, and blue swings between 68 and 188, so
      // no channel leaves its byte.
      uint32_t r = x * 255 / kW, g = y * 255 / kH, b = 128 + int(60 * std::sin(x / 90.0) * std::cos(y / 70.0));
      if (x > 200 && x < 900 && y > 150 && y < 700) r = g = b = 236;  // a window
      // Has to follow the panel fill, which covers the same rows and would paint over it.
      if (x > 200 && x < 900 && y > 150 && y < 180) r = 40, g = 60, b = 120;  // its title bar
      p[static_cast<size_t>(y) * kW + x] = b | g << 8 | r << 16;
    }
  }
  return p;
}

TEST_F(DeskX11Test, DecodedCanvasMatchesAnXwdScreenshot) {
  ShowWindow(Scene());
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, kW - 1, kH - 1);  // keep the cursor out of the way
  XSync(dpy, False);
  // The screenshot is taken before the server starts. Nothing on the screen changes in between, so
  // both show the same picture.
  std::vector<uint32_t> shot;
  int sw = 0, sh = 0;
  ASSERT_TRUE(XwdScreenshot(xvfb.display, (dir.path / "root.xwd").string(), shot, sw, sh));
  ASSERT_EQ(sw, kW);
  ASSERT_EQ(sh, kH);
  auto server = StartServer();
  qmtest::DeskTestClient v;
  ASSERT_TRUE(v.Connect(server->BoundPort()));
  ASSERT_TRUE(v.Hello(qm::kDeskMagicV2, qm::LoadDeskCode()));
  qmtest::DeskTestFrame f;
  ASSERT_TRUE(v.ReadFrame(f));
  ASSERT_EQ(f.width, 1280u);
  ASSERT_EQ(f.height, 720u);
  std::vector<uint8_t> reference = ReferenceScale(shot, sw, sh, 1280, 720);
  double psnr = qmtest::DeskPsnr(reference.data(), v.canvas.data(), 1280 * 720);
  // With a peak of 255, 30 dB is a mean squared error of about 65, or roughly 8 levels a channel.
  // That leaves room for lossy coding but not for a shifted or wrongly coloured picture.
  EXPECT_GE(psnr, 30.0);
  RecordProperty("psnr_db", std::to_string(psnr));
  server->Stop();
  server->WaitForSessions(3000);
}

TEST_F(DeskX11Test, CursorIsDrawnAtThePointer) {
  // A single flat colour, so that any pixel that differs from it must come from the cursor.
  ShowWindow(std::vector<uint32_t>(static_cast<size_t>(kW) * kH, 0x00336699u));
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 700, 400);
  XSync(dpy, False);
  XFixesCursorImage* c = XFixesGetCursorImage(dpy);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->x, 700);
  qm::DeskX11FrameSource source;
  std::string error;
  ASSERT_TRUE(source.Open(xvfb.display, error)) << error;
  qm::DeskCapture cap;
  ASSERT_TRUE(source.CaptureDesktop(cap, 1920));
  ASSERT_EQ(cap.picture.width, kW);
  EXPECT_TRUE(cap.cursorShowing);
  EXPECT_EQ(cap.cursorX, 700);
  EXPECT_EQ(cap.cursorY, 400);
  int opaque = 0;
  for (int y = 0; y < c->height; ++y) {
    for (int x = 0; x < c->width; ++x) {
      // XFixes stores each 32-bit ARGB pixel in an unsigned long, which is 64 bits wide on many
      // systems, hence the cast.
      uint32_t argb = static_cast<uint32_t>(c->pixels[y * c->width + x]);
      // Partly transparent pixels are blended with the window behind them, so only the fully
      // opaque ones can be compared exactly.
      if ((argb >> 24) != 0xFF) continue;
      ++opaque;
      // The pointer position is the hotspot, not the image's corner. With a hotspot of (4, 4),
      // image pixel (0, 0) would land at (696, 396).
      uint32_t got = cap.picture.pixels[static_cast<size_t>(400 - c->yhot + y) * kW + 700 - c->xhot + x];
      EXPECT_EQ(got & 0xFFFFFF, argb & 0xFFFFFF) << x << "," << y;
    }
  }
  // Without this a cursor with no opaque pixels would pass, since the loop would have compared
  // nothing.
  EXPECT_GT(opaque, 10);
  // Moved away, the picture there is the window's colour again.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 100, 100);
  XSync(dpy, False);
  ASSERT_TRUE(source.CaptureDesktop(cap, 1920));
  EXPECT_EQ(cap.picture.pixels[static_cast<size_t>(400) * kW + 700] & 0xFFFFFF, 0x336699u);
  // Scaled to the smooth preset, the cursor is drawn at the scaled position.
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 960, 540);
  XSync(dpy, False);
  // At half size the pointer at (960, 540) belongs at (480, 270), the middle of the 40 by 40 area
  // searched below. Scaling blends the cursor's edges, so pixels are only counted, not compared.
  ASSERT_TRUE(source.CaptureDesktop(cap, 960));
  ASSERT_EQ(cap.picture.width, 960);
  int changed = 0;
  for (int y = 270 - 20; y < 270 + 20; ++y)
    for (int x = 480 - 20; x < 480 + 20; ++x)
      if ((cap.picture.pixels[static_cast<size_t>(y) * 960 + x] & 0xFFFFFF) != 0x336699u) ++changed;
  EXPECT_GT(changed, 5);
  XFree(c);
}

// Captures into one picture make again only what changed: a still screen marks no tile, a filled rectangle and a
// moved pointer mark the tiles they touch, and the picture always equals a fresh capture of the same screen.
TEST_F(DeskX11Test, RepeatedCapturesRedoOnlyTheChangedTiles) {
  std::vector<uint32_t> picture(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) picture[static_cast<size_t>(y) * kW + x] = (x * 7 & 255) | (y * 3 & 255) << 8 | ((x ^ y) & 255) << 16;
  }
  ShowWindow(picture);
  for (int width : {960, 1280, 1920}) {
    SCOPED_TRACE(width);
    // The round before left the pointer at (1500, 900), so each width starts again from the same
    // place.
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 700, 400);
    XSync(dpy, False);
    qm::DeskX11FrameSource source;
    std::string error;
    ASSERT_TRUE(source.Open(xvfb.display, error)) << error;
    qm::DeskCapture cap;
    ASSERT_TRUE(source.CaptureDesktop(cap, width));
    // An empty list means that the whole picture is new, not that nothing changed. A still screen
    // gives a full list of zeros instead.
    EXPECT_TRUE(cap.changed.empty()) << "the first capture is whole";
    auto marked = [&] {
      int n = 0;
      for (uint8_t m : cap.changed) n += m;
      return n;
    };
    // A newly opened source has no earlier picture to build on, so its first capture is whole and
    // serves as the reference. A failed open or capture counts as a mismatch.
    auto sameAsFresh = [&] {
      qm::DeskX11FrameSource other;
      std::string e;
      qm::DeskCapture fresh;
      if (!other.Open(xvfb.display, e) || !other.CaptureDesktop(fresh, width)) return false;
      return fresh.picture.pixels == cap.picture.pixels;
    };
    // Tiles are 32 by 32 pixels of the scaled picture, rounded up at the edges: 1920 by 1080 gives
    // 60 across and 34 down, 960 by 540 gives 30 and 17.
    const int across = (cap.picture.width + 31) / 32;
    ASSERT_TRUE(source.CaptureDesktop(cap, width));
    ASSERT_EQ(cap.changed.size(), static_cast<size_t>(across) * ((cap.picture.height + 31) / 32));
    EXPECT_EQ(marked(), 0) << "a still screen";
    const std::vector<uint32_t> before = cap.picture.pixels;
    // The low byte is 192, 0 and 128 for the three widths. With one fixed colour the second round
    // would repaint the rectangle left by the first, and no pixel would differ.
    XSetForeground(dpy, DefaultGC(dpy, 0), 0x00F0E000u | static_cast<unsigned>(width & 255));  // new each time
    XFillRectangle(dpy, win, DefaultGC(dpy, 0), 300, 200, 100, 50);
    XSync(dpy, False);
    ASSERT_TRUE(source.CaptureDesktop(cap, width));
    EXPECT_TRUE(sameAsFresh());
    // Every tile whose pixels differ is marked; the marks stay near the rectangle.
    int differing = 0;
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] == cap.picture.pixels[i]) continue;
      ++differing;
      const int x = static_cast<int>(i) % cap.picture.width, y = static_cast<int>(i) / cap.picture.width;
      // Checked one way only: a differing pixel needs a marked tile, but a marked tile may hold no
      // difference. The count below limits such extra marks.
      EXPECT_TRUE(cap.changed[static_cast<size_t>(y / 32) * across + x / 32]) << x << "," << y;
    }
    EXPECT_GT(differing, 0);
    // The limit is 24, 18 and 12 tiles for the three widths. At 1920 the rectangle covers columns
    // 9 to 12 and rows 6 to 7, which is 8 tiles; at 960 it covers only 3.
    EXPECT_LE(marked(), 4 * 3 * 1920 / width);
    // The pointer moves: its old and new places are made again, the old one without a trace of it.
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 1500, 900);
    XSync(dpy, False);
    ASSERT_TRUE(source.CaptureDesktop(cap, width));
    EXPECT_GT(marked(), 0);
    // A cursor no larger than a tile touches at most 2 by 2 tiles, and there are two places, the
    // old and the new.
    EXPECT_LE(marked(), 8);
    EXPECT_TRUE(sameAsFresh());
    // Marks describe one capture only, so those of the pointer's move must be gone here.
    ASSERT_TRUE(source.CaptureDesktop(cap, width));
    EXPECT_EQ(marked(), 0);
  }
}

// What the test's own X client saw.
struct Seen {
  std::vector<std::string> events;
};

TEST_F(DeskX11Test, ViewerInputLandsInAnXClient) {
  ShowWindow({}, ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask);
  // Key events go to the window with the focus, and the server refuses the focus to a window that
  // is not viewable. ShowWindow's wait for Expose has made sure that it is.
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XAutoRepeatOff(dpy);  // the key held at the end would otherwise repeat until the session lets it go
  XSync(dpy, False);
  auto server = StartServer();
  qmtest::DeskTestClient v;
  ASSERT_TRUE(v.Connect(server->BoundPort()));
  ASSERT_TRUE(v.Hello(qm::kDeskMagicV2, qm::LoadDeskCode()));
  std::vector<uint8_t> msg;
  qm::AppendDeskMouseMove(msg, 32768, 16384);
  qm::AppendDeskMouseButton(msg, 1, true);
  qm::AppendDeskMouseButton(msg, 1, false);
  qm::AppendDeskMouseButton(msg, 2, true);
  qm::AppendDeskMouseButton(msg, 2, false);
  qm::AppendDeskWheel(msg, 120);
  // Two half notches have to add up to one click of button 5; the single 120 above is one click of
  // button 4.
  qm::AppendDeskWheel(msg, -60);
  qm::AppendDeskWheel(msg, -60);
  qm::AppendDeskKey(msg, 0x41, true);
  qm::AppendDeskKey(msg, 0x41, false);
  qm::AppendDeskKey(msg, 0xA0, true);
  // Sent while the left Shift (0xA0) is held, so the client must see the capital, 42, where the
  // earlier unshifted 0x41 gives the small letter, 61.
  qm::AppendDeskKey(msg, 0x42, true);
  qm::AppendDeskKey(msg, 0x42, false);
  qm::AppendDeskKey(msg, 0xA0, false);
  qm::AppendDeskKey(msg, 0x25, true);
  qm::AppendDeskKey(msg, 0x25, false);
  // The last character is a surrogate pair in UTF-16 but has to arrive as one key. Characters
  // beyond Latin-1 show up as 0x1000000 plus the code point, so U+4E2D becomes 1004e2d.
  qm::AppendDeskText(msg, u"x\u00e9\u4e2d\U0001F600");
  qm::AppendDeskKey(msg, 0x43, true);  // held when the viewer leaves
  ASSERT_TRUE(v.Send(msg));
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      // Xlib caches the keyboard mapping. Without the refresh, a key whose meaning has just
      // changed would still be looked up under its old symbol.
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == MotionNotify) {
        seen.push_back("motion " + std::to_string(e.xmotion.x_root) + " " + std::to_string(e.xmotion.y_root));
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        seen.push_back(std::string(e.type == ButtonPress ? "press " : "release ") + std::to_string(e.xbutton.button));
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        char text[16] = {};
        KeySym sym = 0;
        XLookupString(&e.xkey, text, sizeof(text), &sym, nullptr);
        if (sym == NoSymbol || sym == 0) sym = XLookupKeysym(&e.xkey, 0);
        char hex[32];
        snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(sym));
        seen.push_back(std::string(e.type == KeyPress ? "down " : "up ") + hex);
      }
    }
    // This key is the last message sent, so once it is seen the whole input has arrived and
    // closing cuts nothing off.
    if (!closed && !seen.empty() && seen.back() == "down 63") {
      v.Close();  // the session's end lets go of the held key
      closed = true;
    }
    if (closed && !seen.empty() && seen.back() == "up 63") break;
    // Polling with XPending and a short sleep keeps the deadline in force; a plain XNextEvent
    // would block for good if an event failed to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Order and count must match exactly. The motion fits 0 to 65535 scaled onto 0 to 1919 and 0 to
  // 1079 with the fraction dropped: 32768 gives 959.5 and 16384 gives 269.7.
  std::vector<std::string> want = {
      "motion 959 269", "press 1",  "release 1", "press 3",  "release 3", "press 4",  "release 4",
      "press 5",        "release 5", "down 61",  "up 61",    "down ffe1", "down 42",  "up 42",
      "up ffe1",        "down ff51", "up ff51",  "down 78",  "up 78",     "down e9",  "up e9",
      "down 1004e2d",   "up 1004e2d", "down 101f600", "up 101f600", "down 63", "up 63"};
  EXPECT_EQ(seen, want);
  server->Stop();
  server->WaitForSessions(3000);
}

TEST(DeskX11Open, WithoutADisplayTheLayersSaySo) {
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  qm::DeskX11FrameSource source;
  std::string error;
  EXPECT_FALSE(source.Open("", error));
  EXPECT_NE(error.find("Wayland sessions are not supported"), std::string::npos) << error;
  qm::DeskX11Injector injector;
  EXPECT_FALSE(injector.Open("", error));
  // The maker has no error text to hand back, so it reports the failed open as a null pointer.
  EXPECT_EQ(qm::MakeDeskX11FrameSource(), nullptr);
}

}  // namespace

namespace {

// The width alone decides the scale and the height follows: 3840 to 960 is a quarter, so 1080
// becomes 270; a third gives 360 and a half gives 540.
TEST(DeskX11Wide, TwoMonitorsSideBySideScaleToThePresetWidth) {
  qmtest::Xvfb xvfb;
  ASSERT_TRUE(xvfb.Start("3840x1080x24"));
  qm::DeskX11FrameSource source;
  std::string error;
  ASSERT_TRUE(source.Open(xvfb.display, error)) << error;
  struct Case {
    int preset, width, height;
  } cases[] = {{0, 960, 270}, {1, 1280, 360}, {2, 1920, 540}};
  for (const Case& c : cases) {
    // A new capture for each preset, while the one open source serves all three widths in turn.
    qm::DeskCapture cap;
    ASSERT_TRUE(source.CaptureDesktop(cap, qm::DeskQualityPreset(c.preset).width));
    EXPECT_EQ(cap.picture.width, c.width);
    EXPECT_EQ(cap.picture.height, c.height);
    EXPECT_EQ(cap.picture.pixels.size(), static_cast<size_t>(c.width) * c.height);
  }
}

}  // namespace
