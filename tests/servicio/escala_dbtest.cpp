// What keeps the hot path's cost independent of history: the duplicate-probe
// index of the log tables, its migration onto existing tables, and the log
// statements of the control checks served by indexes.
#include <gtest/gtest.h>

#include "ctl/migrar.hpp"
#include "helper/log_historico.hpp"
#include "procesadores/controles/historial.hpp"
#include "procesadores/controles/tabla_log.hpp"
#include "procesadores/controles/zonas.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

std::string Msg(const std::string& ident, int64_t seqnum) {
  return R"({"ident":")" + ident + R"(","record.seqnum":)" + std::to_string(seqnum) + "}";
}

class EscalaTest : public WorkerTest {
 protected:
  // "index:column ..." of a table, in index and column order.
  std::string Indices(const std::string& tabla) {
    return Scalar("SELECT GROUP_CONCAT(INDEX_NAME, ':', COLUMN_NAME ORDER BY INDEX_NAME, SEQ_IN_INDEX "
                  "SEPARATOR ' ') FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = '" + tabla + "'");
  }
};

TEST_F(EscalaTest, NewLogTablesCarryTheProbeIndexAndTheProbeUsesIt) {
  Stage(Msg("idx", 30));
  Run();
  EXPECT_EQ(Indices("LOG_idx"),
            "fecha1:Reporte_FechaServidor fecha2:Reporte_FechaGPS IdReporte_UNIQUE:IdReporte "
            "id_disp:Reporte_IdDisp nro_mensaje:Reporte_NroMensaje nro_mensaje:Reporte_FechaGPS "
            "PRIMARY:IdReporte puerto:Reporte_Puerto");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                  "AND TABLE_NAME = 'LOG_idx'"), 25);
  // Found by its number; a row someone else wrote as "0030" is not message 30.
  ASSERT_TRUE(pool().Exec("UPDATE LOG_idx SET Reporte_NroMensaje = '0030'"));
  Stage(Msg("idx", 30));
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_idx"), 2);
  Stage(Msg("idx", 30));
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_idx"), 2) << "the canonical text is found";
}

TEST_F(EscalaTest, MigrationAddsTheIndexOnlyWhereItIsMissing) {
  // Two tables as an older service made them, one with the index, one with
  // another index starting with the number.
  for (const char* t : {"LOG_viejo1", "LOG_viejo2", "LOG_nuevo", "LOG_propio"}) {
    ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), t));
  }
  ASSERT_TRUE(pool().Exec("ALTER TABLE LOG_viejo1 DROP INDEX nro_mensaje"));
  ASSERT_TRUE(pool().Exec("ALTER TABLE LOG_viejo2 DROP INDEX nro_mensaje"));
  ASSERT_TRUE(pool().Exec("ALTER TABLE LOG_propio DROP INDEX nro_mensaje, ADD INDEX mio (Reporte_NroMensaje)"));
  ASSERT_TRUE(pool().Exec("INSERT INTO LOG_viejo1 (Reporte_NroMensaje) SELECT seq FROM seq_1_to_1000"));
  ASSERT_TRUE(pool().Exec("CREATE TABLE otra (x INT)"));
  std::vector<std::string> lineas;
  auto progreso = [&](std::string_view l) { lineas.emplace_back(l); };

  auto seco = ctl::Migrar(pool(), t_.cfg().Database, true, progreso);
  ASSERT_TRUE(seco) << seco.error().message();
  EXPECT_EQ(seco->tablas, 4);
  EXPECT_EQ(seco->conIndice, 2);
  EXPECT_EQ(seco->agregados, 2);
  EXPECT_EQ(Indices("LOG_viejo1").find("nro_mensaje"), std::string::npos) << "a dry run changes nothing";

  lineas.clear();
  auto r = ctl::Migrar(pool(), t_.cfg().Database, false, progreso);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->agregados, 2);
  EXPECT_EQ(r->fallidos, 0);
  ASSERT_EQ(lineas.size(), 2u);
  EXPECT_EQ(lineas[0].rfind("[3/4] LOG_viejo1: nro_mensaje index added (about ", 0), 0u) << lineas[0];
  EXPECT_EQ(lineas[1].rfind("[4/4] LOG_viejo2: ", 0), 0u) << lineas[1];
  for (const char* t : {"LOG_viejo1", "LOG_viejo2"}) {
    EXPECT_NE(Indices(t).find("nro_mensaje:Reporte_NroMensaje nro_mensaje:Reporte_FechaGPS"),
              std::string::npos) << t;
  }
  EXPECT_EQ(Indices("LOG_propio").find("nro_mensaje"), std::string::npos) << "left as it was";

  auto otra = ctl::Migrar(pool(), t_.cfg().Database, false, progreso);
  ASSERT_TRUE(otra);
  EXPECT_EQ(otra->agregados, 0);
  EXPECT_EQ(otra->conIndice, 4);
}

TEST_F(EscalaTest, AStagingTableWithoutItsIndexIsReportedOnce) {
  verificarIndicePendientes(pool(), "flespi_1");  // the reference schema has it
  EXPECT_EQ(LogCount("no tiene un índice que empiece por proceso_parseado"), 0);
  ASSERT_TRUE(pool().Exec("CREATE TABLE flespi_2 (id BIGINT PRIMARY KEY, json_data TEXT, proceso_parseado INT, KEY otro (id, proceso_parseado))"));
  verificarIndicePendientes(pool(), "flespi_2");
  EXPECT_EQ(LogCount("La tabla flespi_2 no tiene un índice que empiece por proceso_parseado"), 1) << Logs();
  EXPECT_EQ(LogCount("ALTER TABLE flespi_2 ADD INDEX idx_proceso_parseado (proceso_parseado)"), 1);
}

// With a long history, every log statement of the control checks reaches its
// rows through an index, never by reading the table.
TEST_F(EscalaTest, ControlCheckLogStatementsUseAnIndex) {
  ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_largo"));
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO LOG_largo (Reporte_FechaGPS, Reporte_Velocidad, Reporte_Ignicion, Reporte_Latitud, "
      "Reporte_Longitud, Reporte_NroMensaje) SELECT '2024-01-01' + INTERVAL seq MINUTE, seq MOD 3, "
      "IF(seq MOD 7 = 0, 'NO', 'SI'), '-34.6', '-58.4', seq FROM seq_1_to_20000"));
  ASSERT_TRUE(pool().Exec("ANALYZE TABLE LOG_largo"));
  const std::string tabla = procesadores::TablaLog(t_.cfg().Database, "largo");
  const std::string_view bound = "2024-01-10 00:00:00";
  // The reads stop at the report's own row, here one amid the history.
  const int64_t hastaId = 15000;
  struct Case { const char* name; std::string sql; std::vector<db::Param> params; };
  const Case kCases[] = {
      {"zone previous position", procesadores::ReporteAnteriorStatement(tabla), {bound, hastaId}},
      {"last movement", procesadores::UltimoMovimientoStatement(tabla, false), {bound, hastaId}},
      {"last ignition off", procesadores::UltimoMovimientoStatement(tabla, true), {bound, hastaId}},
      {"rows of the stop", procesadores::FilasDesdeStatement(tabla),
       {db::ParseDateTime("2024-01-09 20:00:00").value(), bound, hastaId}},
      {"second newest position", procesadores::SegundaPosicionStatement(tabla), {hastaId}},
      {"master position", procesadores::PosicionMaestroStatement(tabla), {bound, hastaId}},
  };
  // The duplicate probes: by number through nro_mensaje; without a number
  // through nro_mensaje or the time index, both bounded by the message.
  auto plan = pool().Query("EXPLAIN " + helper::ProbeStatement("LOG_largo"), {std::string_view("30")});
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[0].Raw(5), "nro_mensaje");
  plan = pool().Query("EXPLAIN " + helper::ProbeSinNumeroStatement("LOG_largo"),
                      {db::ParseDateTime("2024-01-05 00:00:00").value(), std::string_view("{}")});
  ASSERT_TRUE(plan);
  EXPECT_NE((*plan)[0].Raw(3), "ALL");
  EXPECT_TRUE((*plan)[0].Raw(5) == "nro_mensaje" || (*plan)[0].Raw(5) == "fecha2") << (*plan)[0].Raw(5);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto plan = pool().Query("EXPLAIN " + c.sql, std::span<const db::Param>(c.params));
    ASSERT_TRUE(plan) << plan.error().message();
    db::RowView row = (*plan)[0];
    EXPECT_NE(row.Raw(3), "ALL");
    EXPECT_EQ(row.Raw(5), "fecha2") << "type " << row.Raw(3) << ", extra " << row.Raw(9);
  }
}

}  // namespace
}  // namespace servicio
