// UTF-16 <-> UTF-8 at the console's borders, through Qt's own codec.
#include "backend/utf8_convert.h"

#include <QByteArray>

std::string CStringToUtf8String(const QString& text) {
  if (text.isEmpty()) return std::string();
  // Qt writes '?' for a lone surrogate; the system conversion writes U+FFFD, and so do we.
  QString clean = text;
  for (qsizetype i = 0; i < clean.size(); ++i) {
    QChar c = clean.at(i);
    if (c.isHighSurrogate() && i + 1 < clean.size() && clean.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      clean[i] = QChar(QChar::ReplacementCharacter);
    }
  }
  QByteArray bytes = clean.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString Utf8ToCString(const std::string& utf8) {
  if (utf8.empty()) return QString();
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
