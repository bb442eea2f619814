// XTest input injection with the virtual-key table and borrowed spare key codes for keysyms without a key.
#include "platform/input_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace platform {
namespace {

// Turns virtual keys, keysyms, characters and pointer actions into XTest events on one X
// connection. Open connects and collects the key codes that carry no keysym; without a connection
// the input methods do nothing. Key uses the layout's own key where there is one and otherwise a
// code remapped by SpareKeycode, while TypeCodepoint goes through SpareKeycode every time. Pressed
// and borrowed codes are remembered, so that a release reaches the right key and the destructor
// can let go of held keys and empty the borrowed codes.
Display* D(void* p) { return static_cast<Display*>(p); }

struct VkEntry {
  uint16_t vk;
  unsigned long keysym;
};

// Generic and left-hand codes share a keysym, as 0x10 and 0xA0 both give Shift_L; digits, letters
// and function keys are computed before this table is searched.
const VkEntry kVirtualKeys[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab}, {0x0C, XK_Clear}, {0x0D, XK_Return}, {0x10, XK_Shift_L},
    {0x11, XK_Control_L}, {0x12, XK_Alt_L}, {0x13, XK_Pause}, {0x14, XK_Caps_Lock}, {0x1B, XK_Escape},
    {0x20, XK_space}, {0x21, XK_Prior}, {0x22, XK_Next}, {0x23, XK_End}, {0x24, XK_Home}, {0x25, XK_Left},
    {0x26, XK_Up}, {0x27, XK_Right}, {0x28, XK_Down}, {0x29, XK_Select}, {0x2A, XK_Print}, {0x2B, XK_Execute},
    {0x2C, XK_Print}, {0x2D, XK_Insert}, {0x2E, XK_Delete}, {0x2F, XK_Help}, {0x5B, XK_Super_L},
    {0x5C, XK_Super_R}, {0x5D, XK_Menu}, {0x60, XK_KP_0}, {0x61, XK_KP_1}, {0x62, XK_KP_2}, {0x63, XK_KP_3},
    {0x64, XK_KP_4}, {0x65, XK_KP_5}, {0x66, XK_KP_6}, {0x67, XK_KP_7}, {0x68, XK_KP_8}, {0x69, XK_KP_9},
    {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add}, {0x6C, XK_KP_Separator}, {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide}, {0x90, XK_Num_Lock}, {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L}, {0xA1, XK_Shift_R}, {0xA2, XK_Control_L}, {0xA3, XK_Control_R}, {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R}, {0xBA, XK_semicolon}, {0xBB, XK_equal}, {0xBC, XK_comma}, {0xBD, XK_minus},
    {0xBE, XK_period}, {0xBF, XK_slash}, {0xC0, XK_grave}, {0xDB, XK_bracketleft}, {0xDC, XK_backslash},
    {0xDD, XK_bracketright}, {0xDE, XK_apostrophe}, {0xE2, XK_less},
};

}  // namespace

unsigned long VirtualKeyToKeysym(uint16_t vk) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);  // F1..F24
  for (const VkEntry& e : kVirtualKeys) {
    if (e.vk == vk) return e.keysym;
  }
  return 0;
}

InputInjector::InputInjector() {}

InputInjector::~InputInjector() {
  if (!display_) return;
  // Keys still held are released while their codes still carry a keysym; the server would
  // otherwise keep them down after the connection closes.
  for (auto& [keysym, code] : pressedCode_) XTestFakeKeyEvent(D(display_), static_cast<unsigned>(code), False, 0);
  RestoreSpares();
  XSync(D(display_), False);
  XCloseDisplay(D(display_));
}

bool InputInjector::Open(const std::string& display, std::string& error) {
  const char* name = display.empty() ? getenv("DISPLAY") : display.c_str();
  if (!name || !*name) {
    error = getenv("WAYLAND_DISPLAY") ? "no X11 display: Wayland sessions are not supported" : "no X11 display (DISPLAY is not set)";
    return false;
  }
  XInitThreads();
  display_ = XOpenDisplay(name);
  if (!display_) {
    error = std::string("cannot open X11 display ") + name;
    return false;
  }
  int ev, er, major, minor;
  if (!XTestQueryExtension(D(display_), &ev, &er, &major, &minor)) {
    error = "the X server offers no XTest extension";
    return false;
  }
  XDisplayKeycodes(D(display_), &minKeycode_, &maxKeycode_);
  int perCode = 0;
  KeySym* map = XGetKeyboardMapping(D(display_), static_cast<KeyCode>(minKeycode_), maxKeycode_ - minKeycode_ + 1,
                                    &perCode);
  // Without a map there are no spares: TypeCodepoint then types nothing and Key drops keysyms the
  // layout lacks.
  if (map) {
    for (int code = minKeycode_; code <= maxKeycode_; ++code) {
      bool empty = true;
      for (int i = 0; i < perCode; ++i) {
        // The map holds perCode keysyms for each code from minKeycode_ on: with a minimum of 8 and
        // 7 per code, code 10 starts at index 14. One keysym on any level rules the code out as a
        // spare.
        if (map[(code - minKeycode_) * perCode + i] != NoSymbol) empty = false;
      }
      if (empty) spares_.push_back(code);
    }
    XFree(map);
  }
  return true;
}

int InputInjector::ScreenWidth() const { return display_ ? DisplayWidth(D(display_), DefaultScreen(D(display_))) : 0; }
int InputInjector::ScreenHeight() const {
  return display_ ? DisplayHeight(D(display_), DefaultScreen(D(display_))) : 0;
}

void InputInjector::MoveTo(int x, int y) {
  if (!display_) return;
  XTestFakeMotionEvent(D(display_), DefaultScreen(D(display_)), x, y, 0);
  XFlush(D(display_));
}

void InputInjector::Button(int button, bool down) {
  if (!display_ || button < 1) return;
  XTestFakeButtonEvent(D(display_), static_cast<unsigned>(button), down ? True : False, 0);
  XFlush(D(display_));
}

int InputInjector::SpareKeycode(unsigned long keysym) {
  for (auto& [code, mapped] : spareMapped_) {
    if (mapped == keysym) return code;
  }
  if (spares_.empty()) return 0;
  // Borrowed codes are handed out in turn and keep their keysym until their turn comes again: a client reads the
  // keysym when it handles the event, which may be after we sent it.
  int code = spares_[nextSpare_++ % spares_.size()];
  // nextSpare_ has already moved on, so the next call tries the following code instead of meeting
  // the same held one.
  for (auto& [sym, pressed] : pressedCode_) {
    if (pressed == code) return 0;  // still held: never remap a key under a press
  }
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(D(display_), code, 2, syms, 1);
  XSync(D(display_), False);
  spareMapped_[code] = keysym;
  return code;
}

void InputInjector::RestoreSpares() {
  for (auto& [code, mapped] : spareMapped_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(D(display_), code, 2, none, 1);
  }
  spareMapped_.clear();
}

void InputInjector::Key(unsigned long keysym, bool down) {
  if (!display_ || keysym == 0) return;
  Display* d = D(display_);
  if (!down) {
    auto it = pressedCode_.find(keysym);
    // The recorded code wins, because the press may have gone to a borrowed code that the layout
    // lookup does not give. The lookup serves a release without a recorded press.
    int code = it != pressedCode_.end() ? it->second : XKeysymToKeycode(d, keysym);
    if (it != pressedCode_.end()) pressedCode_.erase(it);
    if (code == 0) return;
    XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, 0);
    XFlush(d);
    return;
  }
  // The lookup ignores levels, so for a keysym on a shifted level the caller has to hold Shift
  // itself.
  int code = XKeysymToKeycode(d, keysym);
  if (code == 0) code = SpareKeycode(keysym);
  if (code == 0) return;
  pressedCode_[keysym] = code;
  XTestFakeKeyEvent(d, static_cast<unsigned>(code), True, 0);
  XFlush(d);
}

void InputInjector::TypeCodepoint(uint32_t cp) {
  if (!display_ || cp == 0 || cp > 0x10FFFF) return;
  // Latin-1 keysyms equal their code points; the rest of Unicode is 0x01000000 + code point.
  unsigned long keysym = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF) ? cp : 0x01000000ul + cp;
  if (cp == '\n' || cp == '\r') keysym = XK_Return;
  if (cp == '\t') keysym = XK_Tab;
  if (cp == 0x08) keysym = XK_BackSpace;
  // Text goes through a spare code mapped on both levels, so a held shift or the layout cannot change it.
  int code = SpareKeycode(keysym);
  if (code == 0) return;
  Display* d = D(display_);
  // Not entered in pressedCode_, since the release follows at once and the code is free for its
  // next turn.
  XTestFakeKeyEvent(d, static_cast<unsigned>(code), True, 0);
  XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, 0);
  XFlush(d);
}

void InputInjector::Flush() {
  // XSync also waits until the server has handled the requests, where XFlush only sends them.
  if (display_) XSync(D(display_), False);
}

}  // namespace platform
