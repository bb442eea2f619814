// The avatar folder and its files.
#include "console/mainwnd/avatar_store.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <filesystem>
#include <system_error>

#include "platform/known_folders.h"

namespace {

const char* const kExtensions[4] = {".png", ".jpg", ".jpeg", ".bmp"};

QString InDir(const QString& dir, const QString& name) { return dir + QLatin1Char('/') + name; }

bool ConvertToPng(const QString& picturePath, const QString& target) {
  const QFileInfo info(picturePath);
  if (!info.isFile() || info.size() <= 0 || info.size() > kMaxAvatarFileBytes) return false;
  QImageReader reader(picturePath);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0 || size.width() > kMaxAvatarSide ||
      size.height() > kMaxAvatarSide)
    return false;
  QImage picture;
  if (!reader.read(&picture) || picture.isNull()) return false;
  return picture.save(target, "PNG");
}

}  // namespace

bool IsAvatarKey(const QString& key) {
  if (key.size() != 10) return false;
  for (QChar c : key)
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  return true;
}

QString AvatarDirPath() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path machine = platform::ProgramDataQuelmoraDir();
  fs::create_directory(machine, ec);
  if (!fs::is_directory(machine, ec)) {
    machine = platform::StateQuelmoraDir();
    fs::create_directories(machine, ec);
  }
  const fs::path dir = machine / "avatars";
  fs::create_directory(dir, ec);  // one level; an existing folder is fine
  return QString::fromStdString(dir.string());
}

QString FindAvatarIn(const QString& dir, const QString& key) {
  if (dir.isEmpty() || !IsAvatarKey(key)) return QString();
  for (const char* ext : kExtensions) {
    const QString path = InDir(dir, key + QLatin1String(ext));
    if (QFileInfo(path).isFile()) return path;
  }
  return QString();
}

bool StoreAvatar(const QString& dir, const QString& key, const QString& picturePath) {
  if (dir.isEmpty() || !IsAvatarKey(key) || picturePath.isEmpty()) return false;
  const QString target = InDir(dir, key + QStringLiteral(".png"));
  QFile::remove(target);
  if (ConvertToPng(picturePath, target)) return true;
  QFile::remove(target);  // a half-written file is no picture
  // Copied as it stands, under its own extension, only when that is a picture extension.
  const int dot = picturePath.lastIndexOf(QLatin1Char('.'));
  const QString ext = dot < 0 ? QString() : picturePath.mid(dot).toLower();
  bool known = false;
  for (const char* e : kExtensions) known = known || ext == QLatin1String(e);
  if (!known) return false;
  const QFileInfo info(picturePath);
  if (!info.isFile() || info.size() > kMaxAvatarFileBytes) return false;
  const QString copy = InDir(dir, key + ext);
  if (copy != target) QFile::remove(copy);
  return QFile::copy(picturePath, copy);
}

void ClearAvatar(const QString& dir, const QString& key) {
  if (dir.isEmpty() || !IsAvatarKey(key)) return;
  for (const char* ext : kExtensions) QFile::remove(InDir(dir, key + QLatin1String(ext)));
}
