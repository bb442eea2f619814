// The console's per-user desktop settings file (desktop-settings.txt) and the autostart entry that goes with it.
#pragma once
#include <QByteArray>
#include <QString>
#include <filesystem>

struct DesktopSettings {
  QString receiveDir;
  QString rdpPort = QStringLiteral("19973");
  bool rdpMaximize = false;
  bool autoStart = false;
  bool topmost = false;
  bool lightTheme = false;
};

// The most the reader takes of the file.
inline constexpr int kDesktopSettingsReadLimit = 4095;

// Applies the file's lines onto `settings`: keys exactly as written, later lines win, malformed lines skipped.
// The port always ends as "19973", whatever the file says.
void ParseDesktopSettings(const QByteArray& bytes, DesktopSettings& settings);
// The six CRLF lines, UTF-8.
QByteArray FormatDesktopSettings(const DesktopSettings& settings);

// <application data>/Quelmora/desktop-settings.txt.
std::filesystem::path DesktopSettingsPath();
// <application data>/autostart/QuelmoraDesktop.desktop (the desktop's per-user autostart folder).
std::filesystem::path AutostartEntryPath();
// The entry's text: it starts the executable with "--minimized".
QByteArray AutostartEntryText(const QString& executable);
// Writes the entry when on, removes it when off. False when that did not succeed.
bool ApplyAutostartEntry(bool on, const QString& executable);
