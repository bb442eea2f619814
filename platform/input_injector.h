// Synthetic input on the X11 display through XTest: pointer moves, buttons, keys by keysym and Unicode text.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

// The keysym of a Windows virtual-key code on a US layout, by key position (letters as lower case, so the shift
// state comes from the shift key itself); 0 when the code has no key here.
unsigned long VirtualKeyToKeysym(uint16_t virtualKey);

class InputInjector {
 public:
  InputInjector();
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Connects to the display (empty = $DISPLAY); false with an English reason without X11 or XTest.
  bool Open(const std::string& display, std::string& error);
  int ScreenWidth() const;
  int ScreenHeight() const;

  void MoveTo(int x, int y);
  // X button numbers: 1 left, 2 middle, 3 right, 4/5 wheel up/down.
  void Button(int button, bool down);
  // Presses or releases the key that gives this keysym. A keysym without a key is put on a spare key code for the
  // time of the press; the release goes to the code the press used.
  void Key(unsigned long keysym, bool down);
  // Types one Unicode character (press and release), whatever the keyboard layout.
  void TypeCodepoint(uint32_t codepoint);
  void Flush();

 private:
  int SpareKeycode(unsigned long keysym);
  void RestoreSpares();

  void* display_ = nullptr;
  int minKeycode_ = 0, maxKeycode_ = 0;
  std::vector<int> spares_;                    // key codes without a keysym, ours to borrow
  std::map<int, unsigned long> spareMapped_;   // borrowed code -> keysym put there
  size_t nextSpare_ = 0;
  std::map<unsigned long, int> pressedCode_;   // keysym -> code its press went to
};

}  // namespace platform
