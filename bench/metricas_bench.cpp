// What the detailed metrics cost the worker: one timed step (two clock reads
// and a histogram update), one counter, and rendering a scrape. A message
// takes six timed steps, against a few hundred microseconds of client time.
#include <benchmark/benchmark.h>

#include "observabilidad/detalle.hpp"

namespace {

void BM_PasoCronometrado(benchmark::State& state) {
  for (auto _ : state) {
    observabilidad::Cronometro c(observabilidad::Paso::kStorage);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PasoCronometrado);

void BM_Contador(benchmark::State& state) {
  for (auto _ : state) observabilidad::ContarDuplicado();
}
BENCHMARK(BM_Contador);

void BM_Scrape(benchmark::State& state) {
  observabilidad::ContadoresDe("source+destination+alert");
  observabilidad::FijarBacklog("flespi_1", 3);
  for (auto _ : state) {
    std::string t = observabilidad::TextoPrometheus();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
