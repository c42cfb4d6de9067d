/*
 * Reads the clock and turns microsecond instants into local calendar time, with one atomic
 * override that lets tests replace the instant Ahora returns.
 */
#include "base/tiempo.hpp"

#include <atomic>

namespace base {

std::tm Local(Fecha t) {
  // floor rounds towards the past: half a second before the epoch falls in second -1, where
  // truncation would give 0.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

std::string FormatFechaLocal(Fecha t) {
  std::tm local = Local(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

namespace {
std::atomic<int64_t> fijada{0};  // microseconds; 0: the system clock
}  // namespace

Fecha Ahora() {
  if (int64_t us = fijada.load(std::memory_order_relaxed); us != 0) return Fecha(std::chrono::microseconds(us));
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void FijarAhoraParaPruebas(std::optional<Fecha> t) {
  fijada = t ? t->time_since_epoch().count() : 0;
}

}  // namespace base
