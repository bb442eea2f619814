// The conference window's rectangles: a design canvas of 1200 x 724 units scaled to the client size.
#pragma once
#include "ui/rect.h"

constexpr int kConfDesignWidth = 1200;
constexpr int kConfDesignHeight = 724;

struct ConfLayout {
  double scaleX = 1.0, scaleY = 1.0;
  Rect header, maxButton, minButton, closeButton;
  Rect chat, scrollBar, toolbar;
  Rect pictureButton, emojiButton, fileButton, shotButton, clearButton, styleButton;
  Rect edit, hint, sendButton, status;
  Rect camera, cameraButton, micButton, voice, hostBox, members, endButton, footNote;
};

// A client area of zero size counts as the design size.
ConfLayout ComputeConfLayout(int clientWidth, int clientHeight);
// One design rectangle in pixels (each edge scaled, + 0.5, truncated).
Rect ScaleDesignRect(const Rect& design, double sx, double sy);
