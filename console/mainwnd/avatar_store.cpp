// The avatar folder and its files.
#include "console/mainwnd/avatar_store.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/root_append.h"

namespace {

// One list serves three uses: FindAvatarIn's search order, the extensions StoreAvatar may copy
// under, and the names ClearAvatar deletes. An entry added or moved here changes all three.
const char* const kExtensions[4] = {".png", ".jpg", ".jpeg", ".bmp"};

QString InDir(const QString& dir, const QString& name) { return dir + QLatin1Char('/') + name; }

// Pictures are readable by every console user of the machine.
constexpr mode_t kAvatarMode = 0644;

// Fills `png` with a re-encoded picture; the bytes count only when the result is true. An empty
// file is turned away before any reader sees it.
bool ConvertToPng(const QString& picturePath, QByteArray& png) {
  const QFileInfo info(picturePath);
  if (!info.isFile() || info.size() <= 0 || info.size() > kMaxAvatarFileBytes) return false;
  QImageReader reader(picturePath);
  // The size comes from the picture's header, before read() allocates the pixels: 8192 by 8192
  // passes, 8193 by 10 does not. A format that cannot announce its size gives an invalid one and
  // is refused too.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0 || size.width() > kMaxAvatarSide ||
      size.height() > kMaxAvatarSide)
    return false;
  QImage picture;
  if (!reader.read(&picture) || picture.isNull()) return false;
  QBuffer out(&png);
  return out.open(QIODevice::WriteOnly) && picture.save(&out, "PNG");
}

// The folder's descriptor: names in it are made and replaced through it, never followed (other console users,
// and root's console, share the folder).
struct AvatarFolder {
  // A negative fd means the folder did not open; StoreAvatar and ClearAvatar test it before using
  // Write or Remove.
  explicit AvatarFolder(const QString& dir) : fd(platform::OpenFolderForNames(dir.toStdString(), false, 0)) {}
  ~AvatarFolder() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor twice.
  AvatarFolder(const AvatarFolder&) = delete;
  AvatarFolder& operator=(const AvatarFolder&) = delete;
  // The result is ignored because a name that does not exist is already in the wanted state.
  void Remove(const QString& name) const { unlinkat(fd, name.toStdString().c_str(), 0); }
  bool Write(const QString& name, const QByteArray& bytes) const {
    return platform::ReplaceFileAt(fd, name.toStdString(), bytes.constData(), static_cast<size_t>(bytes.size()),
                                   kAvatarMode);
  }
  int fd;
};

}  // namespace

// With only 0-9 and a-f allowed, a key cannot carry a slash or a dot into a path: "0a1b2c3d4e"
// passes, "0A1B2C3D4E" does not.
bool IsAvatarKey(const QString& key) {
  if (key.size() != 10) return false;
  for (QChar c : key)
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  return true;
}

QString AvatarDirPath() {
  namespace fs = std::filesystem;
  // The error_code overloads keep a failed creation from throwing; is_directory below decides
  // whether the machine folder is used.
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
  const AvatarFolder folder(dir);
  if (folder.fd < 0) return false;
  const QString target = key + QStringLiteral(".png");
  QByteArray png;
  if (ConvertToPng(picturePath, png) && folder.Write(target, png)) return true;
  // FindAvatarIn tries ".png" first, so a leftover one would hide a picture copied below as
  // ".jpg".
  folder.Remove(target);  // the old picture goes either way
  // Copied as it stands, under its own extension, only when that is a picture extension.
  const int dot = picturePath.lastIndexOf(QLatin1Char('.'));
  // The dot stays in: "photo.JPG" gives ".jpg". A name without a dot gives an empty text, which
  // matches no entry.
  const QString ext = dot < 0 ? QString() : picturePath.mid(dot).toLower();
  bool known = false;
  for (const char* e : kExtensions) known = known || ext == QLatin1String(e);
  if (!known) return false;
  const QFileInfo info(picturePath);
  if (!info.isFile() || info.size() > kMaxAvatarFileBytes) return false;
  QFile source(picturePath);
  if (!source.open(QIODevice::ReadOnly)) return false;
  // Asking for one byte more than the limit reveals a file that grew after its size was checked.
  const QByteArray bytes = source.read(kMaxAvatarFileBytes + 1);
  if (bytes.size() > kMaxAvatarFileBytes) return false;
  return folder.Write(key + ext, bytes);
}

void ClearAvatar(const QString& dir, const QString& key) {
  if (dir.isEmpty() || !IsAvatarKey(key)) return;
  const AvatarFolder folder(dir);
  if (folder.fd < 0) return;
  for (const char* ext : kExtensions) folder.Remove(key + QLatin1String(ext));
}
