/*
 * Keeps the two totals and a per-thread pointer to the list of the live CuentasDiferidas, which
 * Contar consults to count at once or queue.
 */
#include "observabilidad/metrics.hpp"

#include <atomic>

namespace observabilidad {
namespace {
std::atomic<uint64_t> procesados{0};
std::atomic<uint64_t> errores{0};
thread_local std::vector<std::function<void()>>* diferidas = nullptr;
}  // namespace

CuentasDiferidas::CuentasDiferidas() { diferidas = &cuentas_; }
CuentasDiferidas::~CuentasDiferidas() { diferidas = nullptr; }

void CuentasDiferidas::Aplicar() {
  // Emptying the list afterwards keeps a second Aplicar from counting the same work twice.
  for (auto& c : cuentas_) c();
  cuentas_.clear();
}

std::vector<std::function<void()>>* CuentasEnEspera() { return diferidas; }

void IncProcesados(uint64_t n) {
  Contar([n] { procesados.fetch_add(n, std::memory_order_relaxed); });
}
void IncErrores() { errores.fetch_add(1, std::memory_order_relaxed); }

Metrics GetMetrics() {
  Metrics m;
  m.procesados = procesados.load(std::memory_order_relaxed);
  m.errores = errores.load(std::memory_order_relaxed);
  return m;
}

}  // namespace observabilidad
