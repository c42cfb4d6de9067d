// base/log.hpp: the one process-wide logger. Every line goes to standard error,
// prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ". No levels.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Writes one already formatted line, its control bytes (0x00-0x1F, 0x7F) as
// \xNN so device input cannot forge lines or reach the terminal. Thread-safe.
void LogLine(std::string_view line);

template <class... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Sends log lines to `sink` instead of standard error (tests); nullptr restores
// standard error. Not thread-safe against concurrent Log calls.
using LogSink = void (*)(std::string_view line, void* ctx);
void SetLogSinkForTesting(LogSink sink, void* ctx);

}  // namespace base
