// Conference notice lines of the broadcast feed ("#QMCONF|..." and "#QMM|..."): field extraction and the
// conference's own byte-size text.
#pragma once
#include <QString>
#include <cstdint>
#include <vector>

// The text after the n-th '|' up to the next '|' or the end; empty when the line has fewer than n '|'.
QString SplitTagField(const QString& line, int n);
// Everything after the third '|', further '|' included; empty when there are fewer than three.
QString TagTail(const QString& line);

inline const QString kConfTag = QStringLiteral("#QMCONF|");
inline const QString kConfChatTag = QStringLiteral("#QMM|");

// A start notice as the main window collects it: only the first per code and sender stands, and the host's
// address is the sender's own member address, never the one written in the text.
struct ConfStartNotice {
  QString code;
  QString hostName;
  QString hostIp;
  QString senderNode;
  uint64_t receivedAt = 0;  // monotonic ms when it was taken in
};

// "%lld B" below 1024 bytes, "%.1f KB" below 1 MiB, "%.1f MB" from there on (no GB step).
QString ConfFormatByteSize(int64_t bytes);

// The start notices a main window has collected. A start is taken only from a sender whose node and member
// address are known, once per code and sender; the newest sender of a code is the one found.
class ConfStartBook {
 public:
  // True when the line is a start notice that was recorded now. The host is named by senderName, the member
  // list's name of the sender; the line's own name only stands in when the list has none.
  bool Offer(const QString& line, const QString& senderNode, const QString& senderIp, uint64_t nowMs = 0,
             const QString& senderName = QString());
  // A stop of its own sender removes the code's notice; true when one was removed.
  bool Remove(const QString& code, const QString& senderNode);
  // The notice for the code, or null.
  const ConfStartNotice* Find(const QString& code) const;
  size_t Size() const { return notices_.size(); }

 private:
  std::vector<ConfStartNotice> notices_;
};
