// The run log's filter: which engine, worker and service lines matter to a user.
#pragma once
#include <QString>
#include <QStringList>

namespace mainwnd {

// The keywords that make a line notable, in the order they are tested.
extern const char* const kNotableKeywords[14];

}  // namespace mainwnd

// Errors always pass; adapter chatter never does unless it is an error; warnings about handshakes, signatures,
// replays, drops and session resets stay out; anything else passes only with one of the keywords.
bool IsNotableLogLine(const QString& text);

// The lines of a service log batch: split at every line break ("\r\n", "\n" or "\r"); the text after the last
// break is a line too (empty when the batch ends with a break).
QStringList SplitServiceLogBatch(const QString& batch);
