// The design rectangles of the conference window and their scaling.
#include "conference/window/conf_layout.h"

// Fits the window's fixed design rectangles to its current size. ComputeConfLayout derives one
// factor per axis and passes each rectangle through ScaleDesignRect, which rounds the four edges
// rather than a width and height, so rectangles sharing a design edge still meet. At 1.5 on both
// axes the chat area 19, 67, 833, 523 becomes 29, 101, 1250, 785.
Rect ScaleDesignRect(const Rect& d, double sx, double sy) {
  return Rect(static_cast<int>(d.left * sx + 0.5), static_cast<int>(d.top * sy + 0.5),
              static_cast<int>(d.right * sx + 0.5), static_cast<int>(d.bottom * sy + 0.5));
}

ConfLayout ComputeConfLayout(int w, int h) {
  // An empty size falls back to the design size, which gives scale 1 instead of collapsed
  // rectangles.
  if (w <= 0 || h <= 0) {
    w = kConfDesignWidth;
    h = kConfDesignHeight;
  }
  ConfLayout l;
  l.scaleX = static_cast<double>(w) / kConfDesignWidth;
  l.scaleY = static_cast<double>(h) / kConfDesignHeight;
  // The arguments are left, top, right and bottom edges, not a width and height.
  auto S = [&](int a, int b, int c, int d) { return ScaleDesignRect(Rect(a, b, c, d), l.scaleX, l.scaleY); };
  l.header = S(0, 0, 1200, 58);
  l.maxButton = S(1062, 10, 1100, 48);
  l.minButton = S(1104, 10, 1142, 48);
  l.closeButton = S(1146, 10, 1184, 48);
  l.chat = S(19, 67, 833, 523);
  l.scrollBar = S(820, 69, 828, 521);
  l.toolbar = S(19, 530, 833, 568);
  l.pictureButton = S(27, 532, 70, 566);
  l.emojiButton = S(80, 532, 123, 566);
  l.fileButton = S(133, 532, 176, 566);
  l.shotButton = S(186, 532, 229, 566);
  l.clearButton = S(238, 532, 295, 566);
  l.styleButton = S(713, 532, 823, 566);
  l.edit = S(19, 574, 833, 628);
  l.hint = S(19, 634, 727, 668);
  l.sendButton = S(737, 634, 833, 668);
  l.status = S(19, 676, 833, 704);
  l.camera = S(847, 67, 1181, 300);
  l.cameraButton = S(847, 307, 1010, 346);
  l.micButton = S(1018, 307, 1181, 346);
  l.voice = S(847, 353, 1181, 384);
  l.hostBox = S(847, 391, 1181, 468);
  l.members = S(847, 476, 1181, 606);
  l.endButton = S(847, 613, 1181, 656);
  l.footNote = S(847, 662, 1181, 700);
  return l;
}
