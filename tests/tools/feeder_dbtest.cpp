/*
 * Feeds simulated device traffic through the staging table and the worker, then checks with SQL
 * what came out. Each test draws messages from a seeded FlotaSimulada, stages them with Stage,
 * calls Run five times and only then counts rows, since the worker runs only when called. The
 * first test follows message identity from staging to the per-device LOG_ tables; the second loads
 * the sample fleet first and looks at alerts, notifications and last positions.
 */
#include "tools/flota_sim.hpp"

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "modelos/flespi_data.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

// Both shapes: real traffic (mostly no record.seqnum, heartbeats) and the
// older one. A duplicate is a message sent again, text for text.
TEST_F(WorkerTest, FeederMessagesDecodeAndAreStoredOnceEach) {
  for (bool positionTimestamp : {false, true}) {
    SCOPED_TRACE(positionTimestamp ? "position.timestamp" : "real traffic");
    ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1"));
    tools::FlotaSimulada flota({.dispositivos = 7, .duplicados = 0.05, .demorados = 0.05,
                                .semilla = 3, .positionTimestamp = positionTimestamp});
    std::set<std::string> distinct;
    int duplicates = 0, sinPosicion = 0, sinNumero = 0;
    for (int i = 0; i < 300; ++i) {
      std::string m = flota.Siguiente();
      auto d = modelos::DecodeFlespiData(m);
      // Has to be an ASSERT, because the lines below dereference d.
      ASSERT_TRUE(d) << d.error().message() << "\n" << m;
      EXPECT_EQ(d->TienePositionTimestamp, positionTimestamp) << m;
      sinPosicion += !d->TienePosicion();
      sinNumero += d->RecordSeqnum == 0;
      // insert reports false for a text already in the set, so a repeat adds 1 here and nothing to
      // distinct: 300 messages with 12 repeats leave 288 texts, the total expected at the end.
      duplicates += !distinct.insert(m).second;
      Stage(m);
    }
    EXPECT_GT(duplicates, 0) << "the feeder should send some duplicates";
    if (positionTimestamp) {
      EXPECT_EQ(sinPosicion + sinNumero, 0);
    } else {
      // At the feeder's default share of 0.15, 300 messages hold about 45 heartbeats, so 20 leaves
      // room for chance.
      EXPECT_GT(sinPosicion, 20) << "heartbeats";
      EXPECT_GT(sinNumero, 150) << "most messages carry no record.seqnum";
    }
    for (int cycle = 0; cycle < 5; ++cycle) Run();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0) << Logs();
    // The captured lines are not cleared between the two shapes, so an error logged in the first
    // pass fails this check in the second as well.
    EXPECT_EQ(LogCount("Error"), 0) << Logs();
    int64_t stored = 0;
    // The bound must match .dispositivos above, or the sum misses tables.
    for (int i = 0; i < 7; ++i) {
      std::string table = "`LOG_" + tools::IdentDispositivo(i) + "`";
      stored += Count("SELECT COUNT(*) FROM " + table);
      EXPECT_EQ(Count("SELECT COUNT(*) - COUNT(DISTINCT Reporte_Completo) FROM " + table), 0);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table + " WHERE Reporte_FechaGPS < '2020-01-01'"), 0)
          << "every report dated by its message";
      // The DELETE at the top empties only the staging table; without this drop the second shape
      // would also count the first one's reports.
      ASSERT_TRUE(pool().Exec("DROP TABLE " + table));
    }
    EXPECT_EQ(stored, static_cast<int64_t>(distinct.size()));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), static_cast<int64_t>(distinct.size()))
        << "duplicate rows are deleted, the others kept as processed";
  }
}

}  // namespace
}  // namespace servicio

namespace servicio {
namespace {

// The local run's promise: with the sample fleet loaded, a minute of the
// feeder's traffic (about 300 messages) shows every kind of output.
TEST_F(WorkerTest, SampleFleetShowsEveryKindOfOutput) {
  CargarFlotaDeEjemplo();
  tools::FlotaSimulada flota({.dispositivos = 10, .duplicados = 0, .demorados = 0, .semilla = 1});
  for (int i = 0; i < 300; ++i) Stage(flota.Siguiente());
  for (int cycle = 0; cycle < 5; ++cycle) Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);
  EXPECT_GT(Count("SELECT COUNT(*) FROM alertas"), 0) << "device alarms";
  EXPECT_GT(Count("SELECT COUNT(*) FROM gps_reportes.reportes_integracion"), 0);
  for (int tipo : {3, 4, 6, 7, 8, 10, 11, 12, 13, 26, 27}) {
    EXPECT_GT(Count("SELECT COUNT(*) FROM alertas_controles WHERE AlerControl_Tipo = " +
                    std::to_string(tipo)), 0)
        << "control alerts of type " << tipo;
  }
  EXPECT_GT(Count("SELECT COUNT(*) FROM fcm_send WHERE uuid = 'token-telefono-101'"), 0);
  EXPECT_GT(Count("SELECT COUNT(*) FROM fcm_send WHERE uuid = 'token-telefono-102'"), 0);
  // With the two checks above, this pins the recipients to exactly these two tokens.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fcm_send WHERE uuid NOT IN ('token-telefono-101', 'token-telefono-102')"), 0);
  EXPECT_EQ(LogCount("Error"), 0) << Logs();
  EXPECT_EQ(LogCount("No se procesan alertas para reportes antiguos"), 0);
  // Heartbeats came between the positions, and none moved a vehicle to (0, 0).
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_Latitud IS NULL OR "
                  "(Reporte_Latitud = 0 AND Reporte_Longitud = 0)"), 0);
  // One row per simulated device, however many positions each one sent.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ultima_posicion"), 10);
}

}  // namespace
}  // namespace servicio
