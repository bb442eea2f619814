// The engine's one log call, its single process-wide sink, the thinning rule and the diagnostic file log.
#pragma once
#include <cstdint>

namespace qm {

enum LogLevel : int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Sink callback: (level, NUL-terminated UTF-8 line, sink's user pointer). Runs under the sink mutex: it must not
// call EngineLog itself and should return quickly.
using LogSinkCallback = void (*)(uint32_t level, const char* text, void* user);
// The host callback of the exported interface: (level, text, host's user pointer).
using HostLogCallback = void (*)(int level, const char* text, void* user);

// Formats into a 2048-byte buffer with a count of 2047 (so at most 2046 bytes reach the sink) and hands the line to
// the sink. Without a sink nothing happens.
void EngineLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces the sink under the sink mutex; after it returns the old sink is never called again.
void SetLogSink(LogSinkCallback callback, void* user);
// Installs ForwardEngineLog with an empty sink user pointer.
void InstallLogForwarder();
// Stores the host's callback (null silences the log) and installs ForwardEngineLog, both under the sink mutex.
void SetHostLogCallback(HostLogCallback callback, void* user);
// The sink that forwards to the host's callback, when one is set.
void ForwardEngineLog(uint32_t level, const char* text, void* ignored);

// Thinning of frequent events: the first 400 occurrences, then every 500th.
bool ShouldLogOccurrence(uint32_t count);

// Appends one line to relay-diag.log when the diag.on marker was found at the first call of the process.
void DiagLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether the diagnostic log is on (runs the one-time lookup).
bool DiagLogEnabled();

}  // namespace qm
