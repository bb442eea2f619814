// The tray log: one line per start-up decision and tray event in logs/tray.log of the machine folder, usable before
// any window exists and from several processes at once.
#pragma once
#include <QString>
#include <filesystem>

// Appends "[YYYY-MM-DD hh:mm:ss] text\r\n" (local time, UTF-8, at most 1023 characters with the line end cut
// off a longer text). Every failure is silent.
void AppendTrayLog(const QString& text);

// The file the lines go to: logs/tray.log in the machine folder, or in the per-user state folder when the machine
// folder does not exist and cannot be made.
std::filesystem::path TrayLogPath();
