// X11 screen capture: XShmGetImage of the root window (XGetImage where shared memory is not offered) and the
// XFixes cursor image.
#include "platform/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Copies the X11 root window into 32-bit pixels and reads the pointer's image and position. Open
// has to succeed first; it also settles whether shared memory and XFixes are offered. Grab asks
// for the current screen size, lets Prepare rebuild the shared buffer when that changed, and
// points pixels_ into the image it filled. When Prepare gives up on shared memory it clears
// useShm_, and Grab then fetches a new image with XGetImage on each call. The casts are needed
// because the class keeps its Xlib objects as void*.
Display* D(void* p) { return static_cast<Display*>(p); }
XImage* I(void* p) { return static_cast<XImage*>(p); }
XShmSegmentInfo* S(void* p) { return static_cast<XShmSegmentInfo*>(p); }

// X errors of one display (a failed shared-memory attach, a vanished window) must not end the process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

ScreenCapture::ScreenCapture() {}

ScreenCapture::~ScreenCapture() {
  // Comes before the connection is closed, because detaching the shared memory still talks to the
  // server.
  Release();
  if (display_) XCloseDisplay(D(display_));
}

bool ScreenCapture::Open(const std::string& display, std::string& error) {
  const char* name = display.empty() ? getenv("DISPLAY") : display.c_str();
  if (!name || !*name) {
    error = getenv("WAYLAND_DISPLAY") ? "no X11 display: Wayland sessions are not supported" : "no X11 display (DISPLAY is not set)";
    return false;
  }
  XInitThreads();
  // Replaces Xlib's default handler, which would exit the process, and does so for every X
  // connection in the process.
  XSetErrorHandler(IgnoreXError);
  display_ = XOpenDisplay(name);
  if (!display_) {
    error = std::string("cannot open X11 display ") + name;
    return false;
  }
  root_ = DefaultRootWindow(D(display_));
  Visual* visual = DefaultVisual(D(display_), DefaultScreen(D(display_)));
  // Pixels are handed out as 0xRRGGBB in a uint32_t without conversion, so the visual must already
  // have that layout; a 16-bit display is refused here.
  if (DefaultDepth(D(display_), DefaultScreen(D(display_))) < 24 || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    error = "unsupported X11 pixel format (24-bit true colour needed)";
    return false;
  }
  useShm_ = XShmQueryExtension(D(display_));
  int eventBase = 0, errorBase = 0;
  haveFixes_ = XFixesQueryExtension(D(display_), &eventBase, &errorBase);
  return true;
}

// Picks the branch by useShm_, so the flag must still say how image_ was made: Prepare calls this
// before it may clear the flag.
void ScreenCapture::Release() {
  if (image_) {
    if (useShm_ && shm_) {
      XShmDetach(D(display_), S(shm_));
      // Waits until the server has handled the detach before the memory is unmapped here.
      XSync(D(display_), False);
      XDestroyImage(I(image_));
      shmdt(S(shm_)->shmaddr);
      shmctl(S(shm_)->shmid, IPC_RMID, nullptr);
      delete S(shm_);
      shm_ = nullptr;
    } else {
      // An image from XGetImage owns its pixels and they are freed with it; a shared-memory image
      // does not, hence the separate shmdt above.
      XDestroyImage(I(image_));
    }
    image_ = nullptr;
  }
  pixels_ = nullptr;
}

// Giving up on shared memory is not a failure: the result is true with image_ null and useShm_
// false, which sends Grab to XGetImage.
bool ScreenCapture::Prepare(int width, int height) {
  Release();
  if (!useShm_) return true;
  Display* d = D(display_);
  int screen = DefaultScreen(d);
  XShmSegmentInfo* info = new XShmSegmentInfo{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, info,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!image) {
    delete info;
    useShm_ = false;
    return true;
  }
  // Sized by the image's own row length, padding included: 1920x1080 at 32 bits gives 7680 * 1080
  // = 8294400 bytes.
  info->shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (info->shmid < 0) {
    XDestroyImage(image);
    delete info;
    useShm_ = false;
    return true;
  }
  info->shmaddr = image->data = static_cast<char*>(shmat(info->shmid, nullptr, 0));
  info->readOnly = False;
  // Marked for removal at once: the segment goes away with the last detach, even if this process dies.
  bool attached = info->shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, info);
  // The server handles the attach request before the segment is marked for removal.
  XSync(d, False);
  shmctl(info->shmid, IPC_RMID, nullptr);
  if (!attached) {
    if (info->shmaddr != reinterpret_cast<char*>(-1)) shmdt(info->shmaddr);
    // XDestroyImage would otherwise try to free memory that did not come from the heap.
    image->data = nullptr;
    XDestroyImage(image);
    delete info;
    useShm_ = false;  // a remote X server has no shared memory with us
    return true;
  }
  image_ = image;
  shm_ = info;
  return true;
}

bool ScreenCapture::Grab() {
  if (!display_) return false;
  Display* d = D(display_);
  Window rootReturn;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  if (!XGetGeometry(d, root_, &rootReturn, &x, &y, &w, &h, &border, &depth) || w == 0 || h == 0) return false;
  // The last condition covers a size that is unchanged while the shared image does not exist yet.
  if (static_cast<int>(w) != width_ || static_cast<int>(h) != height_ || (useShm_ && !image_)) {
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    if (!Prepare(width_, height_)) return false;
  }
  if (useShm_ && image_) {
    if (!XShmGetImage(d, root_, I(image_), 0, 0, AllPlanes)) return false;
  } else {
    if (image_) XDestroyImage(I(image_));
    image_ = XGetImage(d, root_, 0, 0, w, h, AllPlanes, ZPixmap);
    if (!image_) return false;
  }
  XImage* image = I(image_);
  // A depth of 24 does not settle this: the server may pack such pixels into 3 bytes, which cannot
  // be read as uint32_t.
  if (image->bits_per_pixel != 32) return false;
  pixels_ = reinterpret_cast<const uint32_t*>(image->data);
  // Rows may be padded, so step by this and not by the width; 7680 bytes per line make 1920
  // pixels.
  stride_ = image->bytes_per_line / 4;
  return true;
}

bool ScreenCapture::Cursor(CursorImage& out) {
  out = CursorImage{};
  if (!display_) return false;
  Display* d = D(display_);
  if (haveFixes_) {
    XFixesCursorImage* c = XFixesGetCursorImage(d);
    if (c) {
      out.showing = c->width > 0 && c->height > 0;
      out.x = c->x;
      out.y = c->y;
      out.xhot = c->xhot;
      out.yhot = c->yhot;
      out.width = c->width;
      out.height = c->height;
      out.argb.resize(static_cast<size_t>(c->width) * c->height);
      // XFixes hands the pixels out as longs, 32 significant bits each.
      for (size_t i = 0; i < out.argb.size(); ++i) out.argb[i] = static_cast<uint32_t>(c->pixels[i]);
      XFree(c);
      return true;
    }
  }
  // Without a cursor image only the position is filled in: showing stays false and argb empty, yet
  // the result is true.
  Window rootReturn, child;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(d, root_, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  out.x = rx;
  out.y = ry;
  return true;
}

}  // namespace platform
