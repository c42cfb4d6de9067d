#include "base/tiempo.hpp"

namespace base {

std::tm Local(Fecha t) {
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

Fecha Ahora() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace base
