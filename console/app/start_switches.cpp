// Lower-casing goes character by character, so every index in the lower copy is the same in the given text.
#include "console/app/start_switches.h"

#include <QStringList>
#include <algorithm>

namespace {

QString LowerCopy(const QString& text) {
  QString lower = text;
  // QString::toLower on the whole text can change its length: U+0130 becomes two characters. Every
  // later index would then be off by one in the given text.
  for (QChar& c : lower) c = c.toLower();
  return lower;
}

// The unchanged text after the first occurrence of the switch, or a null string when it is absent.
bool ValueAfter(const StartSwitches& s, const char* name, QString& value) {
  // The name has to be written in lower case, because it is looked up in the lowered text only.
  const QString key = QString::fromLatin1(name);
  const qsizetype at = s.lower.indexOf(key);
  // Here `value` keeps what it held before, so callers read it only after a true result.
  if (at < 0) return false;
  value = s.arguments.mid(at + key.size());
  return true;
}

}  // namespace

uint32_t LeadingNumber(const QString& text) {
  uint64_t n = 0;
  for (QChar c : text) {
    // Only ASCII digits count: "1234 --minimized" gives 1234, while a leading blank or sign gives
    // 0.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
    n = n * 10 + static_cast<uint64_t>(c.unicode() - '0');
    // Clamping at each step keeps n below 2^32 before the next multiplication, so the 64-bit
    // product cannot overflow however many digits follow.
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(n);
}

StartSwitches ParseStartSwitches(const QString& arguments) {
  StartSwitches s;
  s.arguments = arguments;
  s.lower = LowerCopy(arguments);
  auto has = [&](const char* name) { return s.lower.contains(QString::fromLatin1(name)); };

  // The first match ends the chain: "--install-service --await=5" leaves await false and awaitPid
  // 0. The switches below are tested independently of it.
  if (has("--install-service")) {
    s.installService = true;
  } else if (has("--start-service")) {
    s.startService = true;
  } else {
    QString value;
    if (ValueAfter(s, "--await=", value)) {
      s.await = true;
      // "--await=" without digits still sets await, with a pid of 0.
      s.awaitPid = LeadingNumber(value);
    }
  }
  QString value;
  if (ValueAfter(s, "--shot=", value)) {
    s.shot = true;
    // The value takes in everything that follows: "--shot=/tmp/a --minimized" gives the base
    // "/tmp/a --minimized" and sets minimized as well.
    s.shotBase = value.trimmed();
  }
  if (ValueAfter(s, "--desk=", value)) {
    s.desk = true;
    // Only the first two commas divide the value, so the base may contain more: "--desk=ann, 42
    // ,/tmp/a,b" gives peer "ann", code "42" and base "/tmp/a,b". Fields that are missing stay
    // empty, which DeskComplete tests.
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

static QString QuotedArgument(const QString& argument) {
  // An empty argument is not plain, so it is logged as "" instead of vanishing between two blanks.
  bool plain = !argument.isEmpty();
  for (QChar c : argument) {
    const char16_t u = c.unicode();
    plain = plain && ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      QStringView(u"-_./=:,+@%*~").contains(c));
  }
  if (plain) return argument;
  QString out = QStringLiteral("\"");
  for (qsizetype i = 0; i < argument.size(); ++i) {
    const QChar c = argument[i];
    const char16_t u = c.unicode();
    // Escaping the backslash itself keeps the log unambiguous: a typed \n appears as \\n, a real
    // line feed as \n.
    if (u == '"' || u == '\\') {
      out += QLatin1Char('\\');
      out += c;
    } else if (u == '\n') {
      out += QStringLiteral("\\n");
    } else if (u == '\r') {
      out += QStringLiteral("\\r");
    } else if (u == '\t') {
      out += QStringLiteral("\\t");
    } else if (u < 0x20 || u == 0x7f) {
      out += QString::asprintf("\\x%02x", static_cast<unsigned>(u));
    } else if (c.isHighSurrogate() && i + 1 < argument.size() && argument[i + 1].isLowSurrogate()) {
      const char32_t code = QChar::surrogateToUcs4(c, argument[i + 1]);
      if (QChar::isPrint(code)) {
        out += c;
        out += argument[i + 1];
      } else {
        out += QString::asprintf("\\U%08x", static_cast<unsigned>(code));
      }
      ++i;
    } else if (u >= 0x80 && (!c.isPrint() || c.category() == QChar::Separator_Line ||
                             c.category() == QChar::Separator_Paragraph)) {
      // Line and paragraph separators, direction overrides, C1 controls, lone surrogates.
      out += QString::asprintf("\\u%04x", static_cast<unsigned>(u));
    } else {
      out += c;
    }
  }
  return out + QLatin1Char('"');
}

// Finds the code's range in the joined text, then walks the arguments with `start` and `end` as
// their positions in that text and cuts out the overlap. The search needs the joined text because
// a code containing blanks can be spread over several arguments.
QString StartSwitches::ArgumentsForLog() const {
  const QStringList list = argumentList.isEmpty() ? arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts) : argumentList;
  const QString text = list.join(QLatin1Char(' '));
  // The code is the field between the first and the second comma of the value, as the parser reads it.
  qsizetype from = -1, to = -1;
  const QString key = QStringLiteral("--desk=");
  const qsizetype at = LowerCopy(text).indexOf(key);
  const qsizetype first = at < 0 ? -1 : text.indexOf(QLatin1Char(','), at + key.size());
  if (first >= 0) {
    qsizetype second = text.indexOf(QLatin1Char(','), first + 1);
    // Without a second comma the parser takes the rest of the text as the code, so the range to
    // mask ends there too.
    if (second < 0) second = text.size();
    if (!text.mid(first + 1, second - first - 1).trimmed().isEmpty()) {
      from = first + 1;
      to = second;
    }
  }
  // Each argument quoted on its own; the code's characters give way to one mask in the first argument they touch.
  QStringList logged;
  qsizetype start = 0;
  bool masked = false;
  for (const QString& argument : list) {
    const qsizetype end = start + argument.size();
    QString piece = argument;
    // For {"--desk=ann,12", "34,/tmp/x"} the code is the range 11 to 16. The first argument (0 to
    // 13) loses 11 to 13 and gets the mask, the second (14 to 23) loses 14 to 16:
    // --desk=ann,****** ,/tmp/x.
    const qsizetype cutFrom = std::max(start, from), cutTo = std::min(end, to);
    if (from >= 0 && cutFrom < cutTo) {
      piece = argument.left(cutFrom - start) + (masked ? QString() : QStringLiteral("******")) +
              argument.mid(cutTo - start);
      masked = true;
      // An argument lying wholly inside an already masked code is dropped, but `start` must still
      // move past it and its blank.
      if (piece.isEmpty()) {
        start = end + 1;
        continue;
      }
    }
    logged.push_back(QuotedArgument(piece));
    start = end + 1;
  }
  return logged.join(QLatin1Char(' '));
}

QStringList ArgumentList(int argc, char** argv) {
  QStringList list;
  for (int i = 1; i < argc; ++i) list.push_back(QString::fromLocal8Bit(argv[i]));
  return list;
}

StartSwitches ParseStartArguments(const QStringList& list) {
  StartSwitches s = ParseStartSwitches(list.join(QLatin1Char(' ')));
  s.argumentList = list;
  return s;
}

QString ArgumentText(int argc, char** argv) {
  QString text;
  for (int i = 1; i < argc; ++i) {
    // Tests the index, not whether the text is empty, so an empty first argument still gets its
    // blank, as in a join of ArgumentList.
    if (i > 1) text += QLatin1Char(' ');
    text += QString::fromLocal8Bit(argv[i]);
  }
  return text;
}
