// Field extraction of tagged feed lines and the conference's byte sizes.
#include "conference/window/conf_notices.h"

// Cuts tagged feed lines at their bars, formats byte sizes and keeps the book of start notices.
// Offer reads the code and the fallback name with SplitTagField and appends, so the vector stays
// in order of arrival, which Find relies on.
QString SplitTagField(const QString& line, int n) {
  int start = 0;
  for (int i = 0; i < n; ++i) {
    int bar = line.indexOf(QLatin1Char('|'), start);
    if (bar < 0) return QString();
    start = bar + 1;
  }
  int end = line.indexOf(QLatin1Char('|'), start);
  return end < 0 ? line.mid(start) : line.mid(start, end - start);
}

QString TagTail(const QString& line) {
  int start = 0;
  for (int i = 0; i < 3; ++i) {
    int bar = line.indexOf(QLatin1Char('|'), start);
    if (bar < 0) return QString();
    start = bar + 1;
  }
  return line.mid(start);
}

// Negative sizes take the first branch. 1536 gives "1.5 KB", and 1048575 still gives "1024.0 KB"
// because the unit is chosen before rounding.
QString ConfFormatByteSize(int64_t bytes) {
  if (bytes < 1024) return QString::asprintf("%lld B", static_cast<long long>(bytes));
  if (bytes < 1048576) return QString::asprintf("%.1f KB", bytes / 1024.0);
  return QString::asprintf("%.1f MB", bytes / 1048576.0);
}

bool ConfStartBook::Offer(const QString& line, const QString& senderNode, const QString& senderIp, uint64_t nowMs,
                          const QString& senderName) {
  if (!line.startsWith(kConfTag) || SplitTagField(line, 1) != QLatin1String("start")) return false;
  const QString code = SplitTagField(line, 2);
  if (code.isEmpty() || senderNode.isEmpty() || senderIp.isEmpty()) return false;
  for (const auto& n : notices_)
    if (n.code == code && n.senderNode == senderNode) return false;  // the first start of this sender stands
  const QString hostName = senderName.isEmpty() ? SplitTagField(line, 3) : senderName;
  notices_.push_back(ConfStartNotice{code, hostName, senderIp, senderNode, nowMs});
  return true;
}

// Both code and sender must match, so a stop from another node leaves the notice in place.
bool ConfStartBook::Remove(const QString& code, const QString& senderNode) {
  for (auto it = notices_.begin(); it != notices_.end(); ++it) {
    if (it->code == code && it->senderNode == senderNode) {
      notices_.erase(it);
      return true;
    }
  }
  return false;
}

const ConfStartNotice* ConfStartBook::Find(const QString& code) const {
  // Searches from the back, so when two senders use one code the later notice wins.
  for (auto it = notices_.rbegin(); it != notices_.rend(); ++it)
    if (it->code == code) return &*it;
  return nullptr;
}
