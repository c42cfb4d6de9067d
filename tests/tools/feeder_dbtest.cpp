#include "tools/flota_sim.hpp"

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "modelos/flespi_data.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

TEST_F(WorkerTest, FeederMessagesDecodeAndAreStoredOnceEach) {
  tools::FlotaSimulada flota({.dispositivos = 7, .duplicados = 0.05, .demorados = 0.05, .semilla = 3});
  std::set<std::pair<std::string, int64_t>> distinct;
  int duplicates = 0;
  for (int i = 0; i < 300; ++i) {
    std::string m = flota.Siguiente();
    auto d = modelos::DecodeFlespiData(m);
    ASSERT_TRUE(d) << d.error().message() << "\n" << m;
    duplicates += !distinct.emplace(d->Ident, d->RecordSeqnum).second;
    Stage(m);
  }
  EXPECT_GT(duplicates, 0) << "the feeder should send some duplicates";
  for (int cycle = 0; cycle < 5; ++cycle) Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0) << Logs();
  EXPECT_EQ(LogCount("Error"), 0) << Logs();
  int64_t stored = 0;
  for (int i = 0; i < 7; ++i) {
    std::string table = "`LOG_" + tools::IdentDispositivo(i) + "`";
    stored += Count("SELECT COUNT(*) FROM " + table);
    EXPECT_EQ(Count("SELECT COUNT(*) - COUNT(DISTINCT Reporte_NroMensaje) FROM " + table), 0);
  }
  EXPECT_EQ(stored, static_cast<int64_t>(distinct.size()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), static_cast<int64_t>(distinct.size()))
      << "duplicate rows are deleted, the others kept as processed";
}

}  // namespace
}  // namespace servicio
