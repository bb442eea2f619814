// Lower-casing goes character by character, so every index in the lower copy is the same in the given text.
#include "console/app/start_switches.h"

namespace {

QString LowerCopy(const QString& text) {
  QString lower = text;
  for (QChar& c : lower) c = c.toLower();
  return lower;
}

// The unchanged text after the first occurrence of the switch, or a null string when it is absent.
bool ValueAfter(const StartSwitches& s, const char* name, QString& value) {
  const QString key = QString::fromLatin1(name);
  const qsizetype at = s.lower.indexOf(key);
  if (at < 0) return false;
  value = s.arguments.mid(at + key.size());
  return true;
}

}  // namespace

uint32_t LeadingNumber(const QString& text) {
  uint64_t n = 0;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
    n = n * 10 + static_cast<uint64_t>(c.unicode() - '0');
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(n);
}

StartSwitches ParseStartSwitches(const QString& arguments) {
  StartSwitches s;
  s.arguments = arguments;
  s.lower = LowerCopy(arguments);
  auto has = [&](const char* name) { return s.lower.contains(QString::fromLatin1(name)); };

  if (has("--install-service")) {
    s.installService = true;
  } else if (has("--start-service")) {
    s.startService = true;
  } else {
    QString value;
    if (ValueAfter(s, "--await=", value)) {
      s.await = true;
      s.awaitPid = LeadingNumber(value);
    }
  }
  QString value;
  if (ValueAfter(s, "--shot=", value)) {
    s.shot = true;
    s.shotBase = value.trimmed();
  }
  if (ValueAfter(s, "--desk=", value)) {
    s.desk = true;
    const qsizetype first = value.indexOf(QLatin1Char(','));
    if (first < 0) {
      s.deskPeer = value.trimmed();
    } else {
      s.deskPeer = value.left(first).trimmed();
      const qsizetype second = value.indexOf(QLatin1Char(','), first + 1);
      if (second < 0) {
        s.deskCode = value.mid(first + 1).trimmed();
      } else {
        s.deskCode = value.mid(first + 1, second - first - 1).trimmed();
        s.deskBase = value.mid(second + 1).trimmed();
      }
    }
  }
  s.portable = has("--portable");
  s.elevated = has("--elevated");
  s.minimized = has("--minimized") || has("/min") || has("-min");
  return s;
}

QString StartSwitches::ArgumentsForLog() const {
  const QString key = QStringLiteral("--desk=");
  const qsizetype at = lower.indexOf(key);
  if (at < 0) return arguments;
  // The code is the field between the first and the second comma of the value, as the parser reads it.
  const qsizetype first = arguments.indexOf(QLatin1Char(','), at + key.size());
  if (first < 0) return arguments;
  qsizetype second = arguments.indexOf(QLatin1Char(','), first + 1);
  if (second < 0) second = arguments.size();
  if (arguments.mid(first + 1, second - first - 1).trimmed().isEmpty()) return arguments;
  return arguments.left(first + 1) + QStringLiteral("******") + arguments.mid(second);
}

QString ArgumentText(int argc, char** argv) {
  QString text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += QLatin1Char(' ');
    text += QString::fromLocal8Bit(argv[i]);
  }
  return text;
}
