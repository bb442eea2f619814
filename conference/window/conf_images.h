// Conversions between the engine's 32-bit pictures and the window's images.
#pragma once
#include <QImage>

#include "conference/engine/conf_pictures.h"

// A copy; null for a missing or inconsistent bitmap.
QImage ConfBitmapToImage(const qmconf::ConfBitmap* bitmap);
// Opaque B, G, R, A rows.
qmconf::ConfBitmap ImageToConfBitmap(const QImage& image);
