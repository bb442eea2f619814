// nas.json read and written.
#include "console/mainwnd/nas_config.h"

#include <QFile>
#include <unistd.h>

#include <filesystem>

#include "backend/utf8_convert.h"
#include "engine/json/json_value.h"
#include "platform/root_append.h"

namespace {

// Longer files are not a settings file of ours and are ignored.
constexpr qint64 kMaxNasJsonBytes = 4095;

QString StringMember(const qm::JsonValue& doc, const char* key) {
  const qm::JsonValue& v = doc.Get(key);
  return v.kind == qm::JsonKind::String ? QString::fromUtf8(v.text.data(), static_cast<qsizetype>(v.text.size()))
                                         : QString();
}

}  // namespace

std::string NasSettingsJson(const NasSettings& settings, int port) {
  qm::JsonValue doc = qm::JsonValue::MakeObject();
  doc.SetBool("enabled", settings.enabled);
  doc.SetString("root", CStringToUtf8String(settings.root));
  doc.SetString("template", CStringToUtf8String(settings.templateLabel));
  doc.SetString("name", CStringToUtf8String(settings.name));
  doc.SetNumber("port", static_cast<int32_t>(port));
  std::string text;
  doc.Serialize(text);
  return text;
}

bool LoadNasSettings(const QString& path, NasSettings& settings) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const qint64 size = file.size();
  std::string text;
  if (size >= 1 && size <= kMaxNasJsonBytes) text = file.readAll().toStdString();
  qm::JsonValue doc;
  if (!qm::ParseJson(text, doc) || !doc.IsObject()) return false;
  const qm::JsonValue& enabled = doc.Get("enabled");
  settings.enabled = enabled.kind == qm::JsonKind::Bool && enabled.boolean;
  settings.root = StringMember(doc, "root");
  settings.templateLabel = StringMember(doc, "template");
  settings.name = StringMember(doc, "name");
  return true;
}

bool SaveNasSettings(const QString& path, const NasSettings& settings, int port) {
  // Rewritten in place (the console users share it), reached without following a link someone else put there.
  const std::filesystem::path where = path.toStdString();
  const int fd = platform::OpenForRewrite(where.parent_path(), where.filename().string(), 0644, gid_t(-1));
  if (fd < 0) return false;
  QFile file;
  if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return false;
  }
  const std::string text = NasSettingsJson(settings, port);
  return file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}
