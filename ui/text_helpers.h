// Text at the border between window texts (UTF-16) and UTF-8 data, byte sizes, refreshes that change nothing when
// nothing changed, and the engine log sink that carries engine lines to the main window.
#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>

#include "backend/service_backend.h"
#include "backend/utf8_convert.h"

class QWidget;

// Null, or text that converts to nothing before its terminator, gives an empty string; the result ends at its
// first NUL character.
QString Utf8ToCString(const char* utf8);
// The UTF-8 bytes of the whole string; empty for an empty string.
QByteArray CStringToUtf8(const QString& text);

// Units of 1024, one decimal; each boundary belongs to the smaller unit ("1024 B", "1024.0 KB").
QString FormatByteSize(int64_t bytes);

// Sets the widget's text only when it differs, so a label refreshed every second does not repaint. The text is
// what the widget shows: a label's, a button's or an edit's text, else the window title.
void SetTextIfChanged(QWidget* window, const QString& text);
// Shows (without activating) or hides the widget only when its own visibility differs; nothing for null.
void ShowIfChanged(QWidget* window, bool show);

// "后台服务" for the background service, "本机引擎" for every other mode.
QString BackendModeName(BackendMode mode);

// The engine's log callback (the C interface's log callback type): `user` carries the main window's handle (a
// WindowHandle). The line is posted as WM_APP_LOG_LINE with the level and a QString payload; a gone window drops
// it, a failed post frees it.
void PostEngineLogLine(int level, const char* text, void* user);
