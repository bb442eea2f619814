// The desktop settings file and the autostart entry.
#include "console/mainwnd/desktop_settings.h"

#include <QStringList>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/known_folders.h"

namespace {

// The Exec key's quoting: a path with blanks or reserved characters goes in double quotes, with the four
// characters that stay special inside them escaped.
QString ExecArgument(const QString& path) {
  // Characters that force the quotes. The percent sign is tested separately because it also needs
  // doubling: "/opt/my app/q" only gains quotes, while "/opt/50%/q" becomes "/opt/50%%/q" within
  // quotes.
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  // An empty path counts as not plain, so it comes out as a pair of quotes and still stands as an
  // argument.
  bool plain = !path.isEmpty();
  for (QChar c : path)
    if (kReserved.contains(c) || c == '%') plain = false;
  QString escaped;
  for (QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    // A single percent sign would start a field code in the Exec key.
    if (c == '%') escaped += '%';
    escaped += c;
  }
  if (plain) return escaped;
  return '"' + escaped + '"';
}

}  // namespace

// Keys absent from the bytes leave their fields as the caller had them, the port excepted, so the
// caller's struct supplies the defaults.
void ParseDesktopSettings(const QByteArray& bytes, DesktopSettings& s) {
  const QString text = QString::fromUtf8(bytes.left(kDesktopSettingsReadLimit));
  for (const QString& raw : text.split('\n')) {
    // Trimming also removes the carriage return that splitting at the line feed leaves behind.
    const QString line = raw.trimmed();
    const int eq = line.indexOf('=');
    // Skips a line without "=" (-1) and one with nothing before it (0).
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    // The split is at the first "=" only, so "receiveDir=/a=b" gives the folder "/a=b".
    const QString value = line.mid(eq + 1).trimmed();
    if (key == QLatin1String("receiveDir")) {
      s.receiveDir = value;
    } else if (key == QLatin1String("rdpPort")) {
      s.rdpPort = value;
    } else if (key == QLatin1String("rdpMaximize")) {
      // Only "1" switches a flag on; a line with another value, even "true", switches it off.
      s.rdpMaximize = value == QLatin1String("1");
    } else if (key == QLatin1String("autoStart")) {
      s.autoStart = value == QLatin1String("1");
    } else if (key == QLatin1String("topmost")) {
      s.topmost = value == QLatin1String("1");
    } else if (key == QLatin1String("theme")) {
      s.lightTheme = value == QLatin1String("light");
    }
  }
  // Set after the loop, so that no rdpPort line can override it.
  s.rdpPort = QStringLiteral("19973");
}

// Plain appends: a folder or port text holding "%1".."%9" stays what it is.
QByteArray FormatDesktopSettings(const DesktopSettings& s) {
  // The keys and the words "1", "light" and so on are the ones ParseDesktopSettings compares with;
  // change both functions together.
  const auto flag = [](bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); };
  const QString text = QStringLiteral("receiveDir=") + s.receiveDir + QStringLiteral("\r\nrdpPort=") + s.rdpPort +
                       QStringLiteral("\r\nrdpMaximize=") + flag(s.rdpMaximize) + QStringLiteral("\r\nautoStart=") +
                       flag(s.autoStart) + QStringLiteral("\r\ntopmost=") + flag(s.topmost) +
                       QStringLiteral("\r\ntheme=") + (s.lightTheme ? QStringLiteral("light") : QStringLiteral("dark")) +
                       QStringLiteral("\r\n");
  return text.toUtf8();
}

std::filesystem::path DesktopSettingsPath() { return platform::AppDataDir() / "Quelmora" / "desktop-settings.txt"; }

std::filesystem::path AutostartEntryPath() { return platform::AppDataDir() / "autostart" / "QuelmoraDesktop.desktop"; }

// The path is inserted in one pass, so a "%1" inside it is not replaced again.
QByteArray AutostartEntryText(const QString& executable) {
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Quelmora\n"
                           "Exec=%1 --minimized\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(ExecArgument(executable));
  return text.toUtf8();
}

bool ApplyAutostartEntry(bool on, const QString& executable) {
  const std::filesystem::path path = AutostartEntryPath();
  std::error_code ec;
  if (!on) {
    // Removing an entry that does not exist sets no error, so switching off twice succeeds both
    // times.
    std::filesystem::remove(path, ec);
    return !ec;
  }
  // Folders that already exist are no error either; the autostart folder may be absent in a new
  // account.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  const QByteArray text = AutostartEntryText(executable);
  std::string error;
  return platform::WriteFileAtomically(path.string(), text.constData(), static_cast<size_t>(text.size()), 0644,
                                       error);
}
