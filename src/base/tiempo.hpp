// base/tiempo.hpp: instants and their local wall-clock readings.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace base {

// An instant, in microseconds since the epoch (the same type as db::Time).
using Fecha = std::chrono::sys_time<std::chrono::microseconds>;

// The calendar reading of t in the process's local time zone.
std::tm Local(Fecha t);
// "YYYY-MM-DD HH:MM:SS" in the process's local time zone.
std::string FormatFechaLocal(Fecha t);
// The current instant: the system clock, or the instant a test fixed.
Fecha Ahora();
// Makes Ahora() return `t` until called with nullopt (tests).
void FijarAhoraParaPruebas(std::optional<Fecha> t);

}  // namespace base
