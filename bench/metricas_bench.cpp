// What the detailed metrics cost the worker: one timed step (two clock reads
// and a histogram update), one counter, and rendering a scrape. A message
// takes six timed steps, against a few hundred microseconds of client time.
// Also one log line as the worker writes three per message (standard error
// sent to /dev/null: the formatting, the escaping and the write itself).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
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

void BM_LineaDeLog(benchmark::State& state) {
  const int guardado = dup(2), nulo = open("/dev/null", O_WRONLY);
  dup2(nulo, 2);
  const std::string ident = "860000000000042";
  for (auto _ : state) base::LogDebug("ProcesarAlertas: dispID={}, evento={}", ident, "1");
  dup2(guardado, 2);
  close(nulo);
  close(guardado);
}
BENCHMARK(BM_LineaDeLog);

}  // namespace

BENCHMARK_MAIN();
