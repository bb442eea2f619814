// CMainFrame facet: the run log, its filter of notable lines, its length limit and cut, the engine's lines and
// the service's log batches.
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>

#include "console/mainwnd/main_frame.h"
#include "console/mainwnd/run_log_filter.h"

using namespace mainwnd;

namespace {

// The edit shows one line per CRLF; a lone CR or LF left by a cut shows as a line break too.
QString DisplayForm(const QString& text) {
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QChar('\r'), QChar('\n'));
  return shown;
}

QString LevelTag(int level) {
  switch (level) {
    case 3:
      return QString::fromUtf8("[错误] ");
    case 2:
      return QString::fromUtf8("[警告] ");
    case 0:
      return QString::fromUtf8("[调试] ");
    default:
      return QString::fromUtf8("[信息] ");
  }
}

}  // namespace

void CMainFrame::SetLogText(const QString& text) {
  m_logText = text;
  m_logEdit.setPlainText(DisplayForm(m_logText));
}

// Appends text after the cut: a log above the limit first loses its first half (the cut may fall inside a line);
// the edit then shows its end.
void CMainFrame::AppendToLog(const QString& text) {
  const int n = static_cast<int>(m_logText.size());
  if (n > kLogCutThreshold) SetLogText(m_logText.mid(n / 2));
  m_logText += text;
  QTextCursor cursor(m_logEdit.document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(DisplayForm(text));
  m_logEdit.verticalScrollBar()->setValue(m_logEdit.verticalScrollBar()->maximum());
}

void CMainFrame::AppendLog(const QString& text, bool onlyIfNotable) {
  if (onlyIfNotable && !IsNotableLogLine(text)) return;
  const QTime now = QTime::currentTime();
  AppendToLog(QString::asprintf("[%02d:%02d:%02d] ", now.hour(), now.minute(), now.second()) + text +
              QStringLiteral("\r\n"));
}

void CMainFrame::OnEngineLog(int level, std::unique_ptr<QString> line) {
  if (line) AppendLog(LevelTag(level) + *line, true);
  RefreshStatus();
}

void CMainFrame::AppendServiceLogs(const QString& batch) {
  if (batch.isEmpty()) return;
  QString accumulated;
  for (const QString& line : SplitServiceLogBatch(batch)) {
    if (IsNotableLogLine(line)) accumulated += line + QStringLiteral("\r\n");
  }
  if (!accumulated.isEmpty()) AppendToLog(accumulated);
}
