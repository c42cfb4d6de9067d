// observabilidad/metrics.hpp: the two process-wide counters. Lock-free and
// thread-safe; they start at zero and only grow.
#pragma once

#include <cstdint>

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

}  // namespace observabilidad
