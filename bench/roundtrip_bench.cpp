// One prepared round trip against the throwaway server (FLOTAD_TEST_DB_*).
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "db/pool.hpp"

namespace {

db::DBConfig Config() {
  // getenv returns null for an unset variable, and building a std::string from null is undefined,
  // so an unset one becomes empty text.
  auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
  return {env("FLOTAD_TEST_DB_HOST"), env("FLOTAD_TEST_DB_PORT"), env("FLOTAD_TEST_DB_USER"),
          env("FLOTAD_TEST_DB_PASS"), ""};
}

void BM_PreparedRoundTrip(benchmark::State& state) {
  auto pool = db::Pool::Open(Config(), {1, 1, {}});
  int64_t i = 0;
  for (auto _ : state) {
    // The parameter changes on every pass while the statement text stays the same, just as in
    // BM_ConnectionRoundTrip, which keeps the two figures comparable.
    auto r = pool->QueryRow("SELECT ? + 1", {i++});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      // SkipWithError marks the run as failed but does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // kIsRate divides the count by the elapsed time, and UseRealTime makes that wall time, which
  // includes waiting for the server: 5000 iterations in 2 s show as 2500.
  state.counters["stmts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreparedRoundTrip)->UseRealTime();

// The same statement on one connection without the pool: the pool's own cost
// per statement is the difference.
void BM_ConnectionRoundTrip(benchmark::State& state) {
  auto conn = db::Connection::Open(Config());
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  int64_t i = 0;
  // Declared outside the loop so that its construction and destruction are not timed.
  db::Rows rows;
  for (auto _ : state) {
    db::Param p[] = {i++};
    auto r = (*conn)->Query("SELECT ? + 1", p, &rows);
    benchmark::DoNotOptimize(r);
  }
  state.counters["stmts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectionRoundTrip)->UseRealTime();

void BM_TextRoundTrip(benchmark::State& state) {
  auto pool = db::Pool::Open(Config(), {1, 1, {}});
  for (auto _ : state) {
    auto r = pool->QueryRow("SELECT 1");
    benchmark::DoNotOptimize(r);
  }
  state.counters["stmts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
