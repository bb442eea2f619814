// Parsing and applying the viewer's input messages.
#include "desk/desk_input.h"

#include "desk/desk_constants.h"
#include "desk/desk_protocol.h"

namespace qm {
namespace {

// Low byte first: the bytes 0x34 0x12 give 0x1234. It reads two bytes unchecked, so the length
// test must come before it.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool DeskKeyIsExtended(uint16_t vk) { return (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 163 || vk == 165; }

// Applies whole messages from the front of the buffer and leaves an incomplete tail for the next
// call. Messages ahead of an invalid one have already taken effect when the error is returned.
DeskInputResult ApplyDeskInput(std::vector<uint8_t>& input, DeskQuality& quality, bool& fullRequested,
                               DeskInputInjector& injector, DeskHeldInput& held) {
  size_t pos = 0;
  DeskInputResult result = DeskInputResult::Ok;
  while (pos < input.size()) {
    const uint8_t* m = input.data() + pos;
    size_t left = input.size() - pos;
    uint8_t type = m[0];
    if (type == 0 || type > 7) {
      result = DeskInputResult::InvalidType;
      break;
    }
    // Total lengths, type byte included; type 7 carries its own count, so its entry is replaced
    // below.
    static constexpr size_t kLengths[8] = {0, 5, 3, 3, 4, 2, 1, 0};
    size_t length = kLengths[type];
    if (type == 7) {
      if (left < 3) break;
      length = 3 + 2 * static_cast<size_t>(U16(m + 1));
      // The cap allows 4094 units (8191 bytes); 4095 would make 8193 and is refused before its
      // text is awaited.
      if (length > kDeskInputMaxPending) {
        result = DeskInputResult::OversizedText;
        break;
      }
    }
    if (left < length) break;
    switch (static_cast<DeskMsgType>(type)) {
      case DeskMsgType::MouseMove:
        injector.MouseMove(U16(m + 1), U16(m + 3));
        break;
      case DeskMsgType::MouseButton: {
        int button = m[1];
        bool down = m[2] != 0;
        // Leaves only the switch, so the message is still skipped by its length.
        if (button < 1 || button > 3) break;
        if (down) {
          // A repeated press of a held button is dropped, whereas a release is passed on even when
          // nothing was held.
          if (held.buttons.insert(button).second) injector.MouseButton(button, true);
        } else {
          held.buttons.erase(button);
          injector.MouseButton(button, false);
        }
        break;
      }
      case DeskMsgType::Wheel:
        // Signed: 0xFF88 becomes -120.
        injector.Wheel(static_cast<int16_t>(U16(m + 1)));
        break;
      case DeskMsgType::Key: {
        uint16_t vk = U16(m + 1);
        bool down = m[3] != 0;
        if (down) {
          if (held.keys.insert(vk).second) injector.Key(vk, true, DeskKeyIsExtended(vk));
        } else {
          held.keys.erase(vk);
          injector.Key(vk, false, DeskKeyIsExtended(vk));
        }
        break;
      }
      case DeskMsgType::Quality:
        quality = DeskQualityPreset(m[1]);
        break;
      case DeskMsgType::FullFrame:
        fullRequested = true;
        break;
      case DeskMsgType::Text: {
        size_t n = U16(m + 1);
        for (size_t i = 0; i < n; ++i) {
          char16_t unit = static_cast<char16_t>(U16(m + 3 + 2 * i));
          if (unit != 0) injector.TextUnit(unit);
        }
        break;
      }
    }
    pos += length;
  }
  if (result != DeskInputResult::Ok) {
    // Without a valid length the next message's start is unknown, so the rest is dropped too.
    input.clear();
    return result;
  }
  input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

// Emptying both sets makes a second call do nothing.
void ReleaseDeskHeldInput(DeskInputInjector& injector, DeskHeldInput& held) {
  for (uint16_t vk : held.keys) injector.Key(vk, false, DeskKeyIsExtended(vk));
  for (int button : held.buttons) injector.MouseButton(button, false);
  held.keys.clear();
  held.buttons.clear();
}

}  // namespace qm
