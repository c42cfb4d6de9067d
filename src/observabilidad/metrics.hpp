// observabilidad/metrics.hpp: the two process-wide counters. Lock-free and
// thread-safe; they start at zero and only grow.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace observabilidad {

// Messages stored in their device's log table.
void IncProcesados(uint64_t n);
// Errors counted (failed marks of staging rows).
void IncErrores();

struct Metrics {
  uint64_t procesados = 0;
  uint64_t errores = 0;
};
// Two separate atomic reads (procesados first), not one snapshot.
Metrics GetMetrics();

// While one is alive on a thread, the counts of work that thread makes (the
// stored messages here and the detailed counts of duplicates, pending rows,
// alarms, alerts, lost side effects, the last store) wait in it: Aplicar()
// counts them, for work its transaction committed; those still waiting when
// it ends are dropped, for work rolled back. Errors and times count at once:
// they happened either way.
class CuentasDiferidas {
 public:
  CuentasDiferidas();  // REQUIRES: none alive on this thread
  ~CuentasDiferidas();
  CuentasDiferidas(const CuentasDiferidas&) = delete;
  CuentasDiferidas& operator=(const CuentasDiferidas&) = delete;
  void Aplicar();

 private:
  std::vector<std::function<void()>> cuentas_;
};

// The counts waiting on the calling thread, or null when none is alive.
std::vector<std::function<void()>>* CuentasEnEspera();

// Makes the count `cuenta` now, or keeps it in the thread's CuentasDiferidas.
template <class F>
void Contar(F&& cuenta) {
  if (auto* espera = CuentasEnEspera()) {
    espera->emplace_back(std::forward<F>(cuenta));
  } else {
    cuenta();
  }
}

}  // namespace observabilidad
