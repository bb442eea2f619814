// The viewer's input messages applied to the local desktop through an injector, with the keys and buttons that a
// session holds down, so they can be let go when it ends.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

#include "desk/desk_image.h"

namespace qm {

// Where input goes: the X11 injector in the console, a recording one in tests. Coordinates 0..65535 over the
// whole desktop; buttons 1 left, 2 right, 3 middle; wheel 120 per notch, positive away from the user.
class DeskInputInjector {
 public:
  virtual ~DeskInputInjector() = default;
  virtual void MouseMove(uint16_t x, uint16_t y) = 0;
  virtual void MouseButton(int button, bool down) = 0;
  virtual void Wheel(int16_t delta) = 0;
  // `extended` marks the keys that a Windows desktop needs flagged (navigation block, right control and alt).
  virtual void Key(uint16_t virtualKey, bool down, bool extended) = 0;
  // One Unicode character, typed as a press and a release.
  virtual void TextUnit(char16_t unit) = 0;
};

// True for the virtual keys that carry the extended flag: 33..40, 45, 46, 163, 165.
bool DeskKeyIsExtended(uint16_t virtualKey);

// What one session holds pressed.
struct DeskHeldInput {
  std::set<int> buttons;
  std::set<uint16_t> keys;
};

enum class DeskInputResult {
  Ok,             // every complete message applied; a partial one kept
  InvalidType,    // a type byte of 0 or above 7: the stream is out of step, the session ends
  OversizedText,  // a Text message that can never fit in the pending input: the session ends
};

// Applies every complete message from the front of `input` and keeps the rest there. A press is injected only when
// the key or button is not already held by this session; a release always goes through.
DeskInputResult ApplyDeskInput(std::vector<uint8_t>& input, DeskQuality& quality, bool& fullRequested,
                               DeskInputInjector& injector, DeskHeldInput& held);

// Lets go of everything the session holds (at its end).
void ReleaseDeskHeldInput(DeskInputInjector& injector, DeskHeldInput& held);

}  // namespace qm
