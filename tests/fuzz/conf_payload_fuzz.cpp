// Conference payloads as a peer may send them: the first byte picks the reader (chat, file begin, member list,
// picture decoder), the rest is its input. Received names must come out safe, and decoders must keep to the
// picture size bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conference/engine/conf_pictures.h"
#include "conference/engine/conf_protocol.h"
#include "conference/engine/received_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  switch (data[0] % 4) {
    case 0: {
      qmconf::ChatFields chat;
      if (qmconf::ParseChatPayload(p, n, chat)) {
        std::string name = qmconf::CleanDisplayName(chat.name);
        for (unsigned char c : name)
          if (c < 0x20 || c == 0x7F) abort();
      }
      break;
    }
    case 1: {
      qmconf::FileBeginFields f;
      if (qmconf::ParseFileBeginPayload(p, n, f)) {
        std::string safe = qmconf::ConfSafeFileName(f.name);
        if (safe.empty() || safe.size() > 255 || safe[0] == '.') abort();
        for (unsigned char c : safe)
          if (c < 0x20 || c == '/' || c == '\\') abort();
      }
      break;
    }
    case 2:
      qmconf::ParseMemberListText(p, n);
      break;
    default: {
      int w = 0, h = 0;
      qmconf::ConfBitmapPtr bmp = qmconf::DecodeImageToDib(p, n, w, h);
      if (bmp && (!qmconf::PictureSizeAllowed(bmp->width, bmp->height) ||
                  bmp->pixels.size() != size_t(bmp->width) * size_t(bmp->height) * 4))
        abort();
      break;
    }
  }
  return 0;
}
