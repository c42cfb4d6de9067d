#include "observabilidad/metrics.hpp"

#include <atomic>

namespace observabilidad {
namespace {
std::atomic<uint64_t> procesados{0};
std::atomic<uint64_t> errores{0};
}  // namespace

void IncProcesados(uint64_t n) { procesados.fetch_add(n, std::memory_order_relaxed); }
void IncErrores() { errores.fetch_add(1, std::memory_order_relaxed); }

Metrics GetMetrics() {
  Metrics m;
  m.procesados = procesados.load(std::memory_order_relaxed);
  m.errores = errores.load(std::memory_order_relaxed);
  return m;
}

}  // namespace observabilidad
