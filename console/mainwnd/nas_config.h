// nas.json: whether the console's NAS is meant to run, with its folder, template label and display name.
#pragma once
#include <QString>
#include <string>

struct NasSettings {
  bool enabled = false;
  QString root;
  QString templateLabel;
  QString name;
};

// The file's exact text: one compact object, keys in order, "port" always the site port.
std::string NasSettingsJson(const NasSettings& settings, int port);
// False (settings untouched) when the file cannot be read, is empty or over 4095 bytes, or is not JSON; members
// missing or of another type read as false or empty.
bool LoadNasSettings(const QString& path, NasSettings& settings);
// False when the file cannot be written.
bool SaveNasSettings(const QString& path, const NasSettings& settings, int port);
