// Text conversions, byte sizes, flicker-free refreshes and the engine log sink.
#include "ui/text_helpers.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <memory>

#include "ui/window_handles.h"

// Converts text between UTF-8 and QString, formats sizes, and updates widgets only after comparing
// them with the wanted state. Engine lines take the longest path: PostEngineLogLine turns the C
// string into a QString through Utf8ToCString, then posts it to a window found by handle, so the
// engine's thread never touches the widget. FormatByteSize picks the unit and leaves the decimals
// to FormatUnit.
QString Utf8ToCString(const char* utf8) {
  if (!utf8 || !*utf8) return QString();
  QString text = QString::fromUtf8(utf8, static_cast<qsizetype>(std::strlen(utf8)));
  qsizetype nul = text.indexOf(QChar(0));
  if (nul >= 0) text.truncate(nul);
  return text;
}

QByteArray CStringToUtf8(const QString& text) {
  std::string bytes = CStringToUtf8String(text);
  // The explicit size carries over NUL characters inside the text, where a plain C string would
  // end.
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

namespace {
// One decimal with a point whatever the desktop's locale.
QString FormatUnit(double value, const char* unit) {
  // Created once and kept. uselocale switches the calling thread only, so other threads keep their
  // locale, and the old one must be put back before returning.
  static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  locale_t old = uselocale(c);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
  uselocale(old);
  return QString::fromLatin1(buffer);
}
}  // namespace

// 1536 gives "1.5 KB" and 1048577 gives "1.0 MB". Negative values pass none of the tests and come
// out as plain bytes.
QString FormatByteSize(int64_t bytes) {
  if (bytes > 1073741824LL) return FormatUnit(static_cast<double>(bytes) / 1073741824.0, "GB");
  if (bytes > 1048576LL) return FormatUnit(static_cast<double>(bytes) / 1048576.0, "MB");
  if (bytes > 1024LL) return FormatUnit(static_cast<double>(bytes) / 1024.0, "KB");
  return QString::number(static_cast<qlonglong>(bytes)) + QStringLiteral(" B");
}

void SetTextIfChanged(QWidget* window, const QString& text) {
  if (!window) return;
  if (auto* label = qobject_cast<QLabel*>(window)) {
    if (label->text() != text) label->setText(text);
  } else if (auto* button = qobject_cast<QAbstractButton*>(window)) {
    if (button->text() != text) button->setText(text);
  } else if (auto* edit = qobject_cast<QLineEdit*>(window)) {
    if (edit->text() != text) edit->setText(text);
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(window)) {
    // setPlainText also resets the cursor and the undo history, so skipping equal text preserves
    // both.
    if (plain->toPlainText() != text) plain->setPlainText(text);
  } else if (window->windowTitle() != text) {
    window->setWindowTitle(text);
  }
}

void ShowIfChanged(QWidget* window, bool show) {
  if (!window) return;
  // isHidden is the widget's own state. isVisible would also be false under a hidden parent, and a
  // child already set to show would be shown again on each call.
  bool visible = !window->isHidden();
  if (visible == show) return;
  if (show) {
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->show();
  } else {
    window->hide();
  }
}

QString BackendModeName(BackendMode mode) {
  return mode == BackendMode::Service ? QStringLiteral("后台服务") : QStringLiteral("本机引擎");
}

void PostEngineLogLine(int level, const char* text, void* user) {
  WindowHandle window = reinterpret_cast<WindowHandle>(user);
  // Only an early exit that saves the conversion; the post looks the handle up again under the
  // table's lock.
  if (!window || !IsWindow(window)) return;
  auto line = std::make_unique<QString>(Utf8ToCString(text));
  // A window gone between the check and the post frees the line with the event.
  PostAppMessage(window, WM_APP_LOG_LINE, static_cast<intptr_t>(level), std::move(line));
}
