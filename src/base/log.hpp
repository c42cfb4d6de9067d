// base/log.hpp: the one process-wide logger. Every line goes to standard error,
// prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ". No levels.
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

// Writes one already formatted line, its control bytes (0x00-0x1F, 0x7F) as
// \xNN so device input cannot forge lines or reach the terminal. Thread-safe.
void LogLine(std::string_view line);

// The format is checked against the arguments as given; texts and errors are
// cut (see above) before they are written.
// Every line has a level, decided by its format (the table in log.cpp, the
// same as the operations guide's); lines below the threshold are neither
// formatted nor written. The threshold is kDebug (every line) unless set.
enum class Nivel { kDebug, kInfo, kWarning, kError };
Nivel NivelDe(std::string_view formato);
void FijarNivelDeLog(Nivel minimo);
bool NivelActivo(Nivel n);
// FLOTAD_LOG_LEVEL: error, warning, info or debug in any letter case; unset
// or empty: debug. Anything else is an error naming the variable.
Result<Nivel> NivelDesdeEntorno();

template <class... Args>
void Log(fmt::format_string<Args...> f, Args&&... args) {
  const fmt::string_view formato(f);
  if (!NivelActivo(NivelDe(std::string_view(formato.data(), formato.size())))) return;
  LogLine(detalle_log::Formatear(fmt::string_view(f), detalle_log::Acotar<std::remove_cvref_t<Args>>(args)...));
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
