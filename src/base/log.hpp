// base/log.hpp: the one process-wide logger. Every line goes to standard error,
// prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ". Each call
// names its line's level; when standard error is the journal (JOURNAL_STREAM
// names it, the systemd convention) each line starts with its syslog priority
// ("<3>" ... "<7>"), which the journal takes as the line's priority and strips.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace base {

// Texts and errors in a log line are cut at these lengths (then
// "…(N bytes)"), so a megabyte ident or message cannot flood the log: the
// service logs them on every try.
inline constexpr size_t kTextoEnLog = 200;
inline constexpr size_t kErrorEnLog = 1000;

// `s`, or its first `max` bytes (never half a UTF-8 character) followed by
// "…(N bytes)" with N the whole length.
std::string Recortar(std::string_view s, size_t max);

namespace detalle_log {
template <class T>
decltype(auto) Acotar(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Recortar(std::string_view(v), kTextoEnLog);
  } else if constexpr (std::is_same_v<T, Error>) {
    return Recortar(v.message(), kErrorEnLog);
  } else {
    return (v);
  }
}

template <class... As>
std::string Formatear(fmt::string_view f, const As&... as) {
  return fmt::vformat(f, fmt::make_format_args(as...));
}
}  // namespace detalle_log

// A line's level. kSiempre: the start-up and stop lines, written whatever the
// threshold (priority notice in the journal).
enum class Nivel { kDebug, kInfo, kWarning, kError, kSiempre };

// Writes one already formatted line, its control bytes (0x00-0x1F, 0x7F) as
// \xNN so device input cannot forge lines or reach the terminal. Thread-safe.
void LogLine(Nivel nivel, std::string_view line);

// Lines below the threshold are neither formatted nor written. The threshold
// is kDebug (every line) unless set.
void FijarNivelDeLog(Nivel minimo);
bool NivelActivo(Nivel n);
// FLOTAD_LOG_LEVEL: error, warning, info or debug in any letter case; unset
// or empty: debug. Anything else is an error naming the variable.
Result<Nivel> NivelDesdeEntorno();
// Whether standard error is the journal: JOURNAL_STREAM holds the device and
// inode of standard error (checked once, at the first line).
bool HaciaElDiario();

// The format is checked against the arguments as given; texts and errors are
// cut (see above) before they are written.
template <class... Args>
void LogEn(Nivel nivel, fmt::format_string<Args...> f, Args&&... args) {
  if (!NivelActivo(nivel)) return;
  LogLine(nivel,
          detalle_log::Formatear(fmt::string_view(f), detalle_log::Acotar<std::remove_cvref_t<Args>>(args)...));
}
// Routine, once per message or cycle.
template <class... Args>
void LogDebug(fmt::format_string<Args...> f, Args&&... args) {
  LogEn(Nivel::kDebug, f, std::forward<Args>(args)...);
}
// What the service does that an operator may want to follow.
template <class... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  LogEn(Nivel::kInfo, f, std::forward<Args>(args)...);
}
// Something to look at: the service coped (a retry, a row held back).
template <class... Args>
void LogAviso(fmt::format_string<Args...> f, Args&&... args) {
  LogEn(Nivel::kWarning, f, std::forward<Args>(args)...);
}
// Something failed: data, a side effect or a connection was lost.
template <class... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  LogEn(Nivel::kError, f, std::forward<Args>(args)...);
}
// The start-up and stop lines.
template <class... Args>
void LogSiempre(fmt::format_string<Args...> f, Args&&... args) {
  LogEn(Nivel::kSiempre, f, std::forward<Args>(args)...);
}

// A line formatted with its texts and errors cut as in a log line (not yet
// escaped).
template <class... Args>
std::string LineaCortada(fmt::format_string<Args...> f, Args&&... args) {
  return detalle_log::Formatear(fmt::string_view(f), detalle_log::Acotar<std::remove_cvref_t<Args>>(args)...);
}

// A line a command-line tool writes to standard error: cut and escaped as a
// log line is, without the date.
void AvisoLinea(std::string_view line);
template <class... Args>
void Aviso(fmt::format_string<Args...> f, Args&&... args) {
  AvisoLinea(LineaCortada(f, std::forward<Args>(args)...));
}

// Sends log lines to `sink` instead of standard error (tests); nullptr restores
// standard error. Not thread-safe against concurrent Log calls.
using LogSink = void (*)(std::string_view line, void* ctx);
void SetLogSinkForTesting(LogSink sink, void* ctx);

}  // namespace base
