// The run log's notable-line filter and the split of service log batches.
#include "console/mainwnd/run_log_filter.h"

namespace mainwnd {

const char* const kNotableKeywords[14] = {"连接", "断开", "启动", "停止", "接管", "释放", "广播",
                                          "文件", "授权", "加入", "退出", "更新", "登录", "设置"};

}  // namespace mainwnd

bool IsNotableLogLine(const QString& text) {
  auto has = [&](const char* needle) { return text.contains(QString::fromUtf8(needle), Qt::CaseSensitive); };
  if (has("[错误]")) return true;
  if (has("TUN")) return false;
  if (has("[警告]")) {
    for (const char* quiet : {"握手", "签名", "重放", "丢弃", "会话重置"})
      if (has(quiet)) return false;
    return true;
  }
  for (const char* keyword : mainwnd::kNotableKeywords)
    if (has(keyword)) return true;
  return false;
}

QStringList SplitServiceLogBatch(const QString& batch) {
  QStringList lines;
  QString current;
  for (qsizetype i = 0; i < batch.size(); ++i) {
    const QChar c = batch[i];
    if (c == QChar('\r') || c == QChar('\n')) {
      lines.append(current);
      current.clear();
      if (c == QChar('\r') && i + 1 < batch.size() && batch[i + 1] == QChar('\n')) ++i;
    } else {
      current.append(c);
    }
  }
  lines.append(current);
  return lines;
}
