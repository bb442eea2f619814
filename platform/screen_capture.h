// The screen of the X11 display: the root window (all monitors) through shared memory, and the cursor's image.
// Wayland sessions are not supported: without an X display, Open fails and says so.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct CursorImage {
  bool showing = false;
  int x = 0, y = 0;        // pointer position on the screen
  int xhot = 0, yhot = 0;  // hot spot inside the image
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // premultiplied ARGB, row by row
};

class ScreenCapture {
 public:
  ScreenCapture();
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Connects to the display (empty = $DISPLAY). False with an English reason when there is no X display or its
  // pixel format is not 32-bit true colour.
  bool Open(const std::string& display, std::string& error);
  // Reads the whole root window; the pixels stay valid until the next Grab. Follows a change of the screen size.
  bool Grab();
  const uint32_t* Pixels() const { return pixels_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return stride_; }  // in pixels
  // The current cursor image and pointer position; false when the display cannot tell.
  bool Cursor(CursorImage& out);

 private:
  void Release();
  bool Prepare(int width, int height);

  void* display_ = nullptr;
  unsigned long root_ = 0;
  void* image_ = nullptr;
  void* shm_ = nullptr;  // XShmSegmentInfo when shared memory is in use
  bool useShm_ = false;
  bool haveFixes_ = false;
  const uint32_t* pixels_ = nullptr;
  int width_ = 0, height_ = 0, stride_ = 0;
};

}  // namespace platform
