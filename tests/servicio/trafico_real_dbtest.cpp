// Real flespi traffic through the worker: messages dated by `timestamp` or
// `server.timestamp` instead of position.timestamp, and messages without a
// position (heartbeats, status reports).
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/tiempo.hpp"
#include "tools/flota_sim.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

class TraficoRealTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    base::FijarAhoraParaPruebas(std::nullopt);
    WorkerTest::TearDown();
  }

  static int64_t Ahora() { return static_cast<int64_t>(std::time(nullptr)); }
  // The stored reading of a report dated `segundos`: 3 hours earlier, UTC.
  static std::string Fecha(int64_t segundos) {
    return base::FormatFechaLocal(base::Fecha(std::chrono::seconds(segundos - 3 * 3600)));
  }

  // Every output row the pipeline wrote, as sorted texts; the columns that
  // hold the processing time (FechaServidor, FechaLeido) are left out.
  std::multiset<std::string> Salidas(const std::string& sql) {
    std::multiset<std::string> out;
    auto rows = pool().Query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    for (size_t i = 0; rows && i < rows->size(); ++i) out.insert(std::string((*rows)[i].Raw(0)));
    return out;
  }
};

// Which key dates a report, and the age it gives.
TEST_F(TraficoRealTest, ReportsAreDatedByTheFirstTimeKeyTheMessageHas) {
  const int64_t t = Ahora() - 7200, otro = t - 86400;
  struct Caso {
    std::string ident, claves;
    std::string fecha;  // stored Reporte_FechaGPS
    std::string edad;   // stored Reporte_Edad
  };
  const std::string ts = std::to_string(t), ots = std::to_string(otro);
  const std::vector<Caso> casos = {
      {"pts", R"("position.timestamp":)" + ts + R"(,"timestamp":)" + ots, Fecha(t), "2.00"},
      {"ts", R"("timestamp":)" + ts + R"(,"server.timestamp":)" + ots, Fecha(t), "2.00"},
      {"tsnull", R"("position.timestamp":null,"timestamp":)" + ts, Fecha(t), "2.00"},
      {"frac", R"("timestamp":)" + ts + R"(.987654,"server.timestamp":)" + ts + ".99", Fecha(t), "2.00"},
      {"srv", R"("server.timestamp":)" + ts + ".5", Fecha(t), "2.00"},
      {"nada", R"("position.latitude":1,"position.longitude":2)", "1969-12-31 21:00:00", "0.00"},
  };
  for (const Caso& c : casos) {
    Stage(R"({"ident":")" + c.ident + R"(",)" + c.claves + "}");
  }
  Run();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.ident);
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', Reporte_FechaGPS, Reporte_Edad) FROM `LOG_" + c.ident + "`"),
              c.fecha + "|" + c.edad);
    EXPECT_EQ(Scalar("SELECT Reporte_FechaGPS FROM ultima_posicion WHERE Reporte_IdDisp = '" +
                     c.ident + "'"),
              c.fecha);
  }
  // A message without a number and its re-delivery: the probe compares the
  // message's own time, so the second is recognised and deleted.
  Stage(R"({"ident":"ts","timestamp":)" + ts + R"(,"server.timestamp":)" + ots + "}");
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `LOG_ts`"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), static_cast<int64_t>(casos.size()));
}

// The published messages, made recent, each stored with its own time; the
// status message of the masked device (no position) after its position
// message changes nothing in ultima_posicion but the time and the text.
TEST_F(TraficoRealTest, PublishedFlespiMessagesAreStoredWithTheirOwnTimes) {
  std::string dir = FLOTAD_SCHEMA;
  dir = dir.substr(0, dir.rfind("/db/"));
  std::istringstream in(testing_db::ReadFile(dir + "/tests/datos/flespi-samples.jsonl"));
  std::vector<std::string> lineas;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lineas.push_back(l);
  }
  ASSERT_EQ(lineas.size(), 7u);
  // Line 6 (a position) before line 5 (a status message of the same device),
  // each 10 minutes after the previous one, the fraction kept.
  const std::vector<size_t> orden = {0, 1, 2, 3, 5, 4, 6};
  const std::regex ts(R"re("timestamp":([0-9]+)(\.[0-9]+)?)re");
  const int64_t base = Ahora() - 3600;
  std::map<std::string, std::vector<int64_t>> fechas;  // ident -> times staged
  for (size_t k = 0; k < orden.size(); ++k) {
    const int64_t t = base + static_cast<int64_t>(k) * 600;
    std::string m = std::regex_replace(lineas[orden[k]], ts, "\"timestamp\":" + std::to_string(t) + "$2");
    auto d = modelos::DecodeFlespiData(m);
    ASSERT_TRUE(d) << m;
    ASSERT_FALSE(d->TienePositionTimestamp);
    fechas[d->Ident].push_back(t);
    Stage(m);
  }
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0) << Logs();
  for (const auto& [ident, ts] : fechas) {
    SCOPED_TRACE(ident);
    std::string esperadas;
    for (int64_t t : ts) esperadas += (esperadas.empty() ? "" : ",") + Fecha(t);
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Reporte_FechaGPS ORDER BY IdReporte) FROM `LOG_" + ident + "`"),
              esperadas);
  }
  EXPECT_EQ(LogCount("No se procesan alertas para reportes antiguos"), 0) << Logs();
  // The two messages without a position: NULL coordinates in the log.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT_WS('/', IFNULL(Reporte_Latitud, 'NULL'), "
                   "IFNULL(Reporte_Longitud, 'NULL')) ORDER BY IdReporte) FROM `LOG_015136001986400`"),
            "NULL/NULL");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(IFNULL(Reporte_Latitud, 'NULL') ORDER BY IdReporte) FROM "
                   "`LOG_################`"),
            "-17.724326,NULL");
  // ultima_posicion of the masked device: line 6's position, line 5's time and text.
  const int64_t tEstado = fechas["################"][1];
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', Reporte_Latitud, Reporte_Longitud, Reporte_FechaGPS, "
                   "LOCATE('Q0', Reporte_Completo) > 0) FROM ultima_posicion WHERE Reporte_IdDisp = "
                   "'################'"),
            "-17.724326|-63.171542|" + Fecha(tEstado) + "|1");
  // The heartbeat's device never reported a position: no coordinates at all.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', IFNULL(Reporte_Latitud, 'NULL'), Reporte_FechaGPS) FROM "
                   "ultima_posicion WHERE Reporte_IdDisp = '015136001986400'"),
            "NULL|" + Fecha(fechas["015136001986400"][0]));
}

// A device whose first message has no position, then a position, then a
// heartbeat: the heartbeat keeps the position and moves the time on.
TEST_F(TraficoRealTest, LastPositionKeepsItsCoordinatesThroughMessagesWithoutOne) {
  const int64_t t = Ahora() - 600;
  auto latido = [&](int64_t s) {
    return R"({"ident":"hb","timestamp":)" + std::to_string(s) + R"(.25,"battery.level":80})";
  };
  Stage(latido(t));
  Run();
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', IFNULL(Reporte_Latitud, 'NULL'), IFNULL(Reporte_Longitud, "
                   "'NULL'), Reporte_FechaGPS) FROM ultima_posicion WHERE Reporte_IdDisp = 'hb'"),
            "NULL|NULL|" + Fecha(t));
  // A present 0 is a position.
  Stage(R"({"ident":"hb","timestamp":)" + std::to_string(t + 60) +
        R"(,"position.latitude":0,"position.longitude":-58.5,"position.speed":7})");
  Run();
  Stage(latido(t + 120));
  Run();
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', Reporte_Latitud, Reporte_Longitud, Reporte_FechaGPS, "
                   "Reporte_Velocidad, Reporte_Completo LIKE '%battery%') FROM ultima_posicion "
                   "WHERE Reporte_IdDisp = 'hb'"),
            "0|-58.5|" + Fecha(t + 120) + "|7.00|1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = 'hb'"), 1);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(IFNULL(Reporte_Latitud, 'NULL') ORDER BY IdReporte) FROM LOG_hb"),
            "NULL,0,NULL");
}

// The sample fleet drives through its polygon, circle and route with every
// control type, once with positions only and once with a heartbeat (no
// position, no inputs) after every position: the same alerts at positions,
// distance totals and last positions; at a heartbeat only a stop time (11,
// 12) may fire, extending a stop the positions left under way.
TEST_F(TraficoRealTest, HeartbeatsBetweenPositionsOnlyExtendStops) {
  CargarFlotaDeEjemplo();
  // The integration table is shared by every test database: this run's
  // reports take a day of their own there (tests run side by side).
  using namespace std::chrono;
  const base::Fecha ahora = sys_days(2024y / May / 10) + 15h;
  base::FijarAhoraParaPruebas(ahora);
  const std::string diaIntegracion = "Reporte_FechaGPS >= '2024-05-10' AND Reporte_FechaGPS < '2024-05-11'";
  tools::FlotaSimulada flota({.dispositivos = 10, .duplicados = 0, .demorados = 0, .semilla = 7,
                              .inicio = duration_cast<seconds>(ahora.time_since_epoch()).count() - 3600,
                              .sinPosicion = 0});
  std::vector<std::string> posiciones;
  for (int i = 0; i < 400; ++i) posiciones.push_back(flota.Siguiente());

  const std::string alertasSql =
      "SELECT CONCAT_WS('|', AlerControl_Tipo, AlerControl_IdControl, AlerControl_DispID, "
      "AlerControl_FechaGPS, AlerControl_Latitud, AlerControl_Longitud) FROM alertas_controles WHERE "
      "AlerControl_Latitud IS NOT NULL";
  const std::string enLatidosSql = "SELECT AlerControl_Tipo FROM alertas_controles WHERE AlerControl_Latitud IS NULL";
  const std::string ultimaSql =
      "SELECT CONCAT_WS('|', Reporte_IdDisp, Reporte_Latitud, Reporte_Longitud) FROM ultima_posicion";
  const std::string kmSql =
      "SELECT CONCAT_WS('|', DatoKmIdControl, DatoKmIdMovil, DatoKmDistancia) FROM dato_kilometraje";
  const std::string fcmSql = "SELECT CONCAT_WS('|', titulo, cuerpo, datos, uuid) FROM fcm_send";
  const std::string alarmasSql =
      "SELECT CONCAT_WS('|', Alerta_DispID, Alerta_FechaGPS, Alerta_Latitud) FROM alertas";
  struct Resultado {
    std::multiset<std::string> alertas, ultima, km, fcm, alarmas, enLatidos;
  };
  auto correr = [&](bool conLatidos) {
    for (const std::string& m : posiciones) {
      Stage(m);
      if (!conLatidos) continue;
      auto d = modelos::DecodeFlespiData(m);
      ASSERT_TRUE(d);
      Stage(R"({"ident":")" + d->Ident + R"(","timestamp":)" + std::to_string(d->Timestamp + 5) +
            R"(.5,"gsm.signal.level":70,"message.type":"H0"})");
    }
    for (int i = 0; i < 20 && Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") > 0; ++i) {
      Run();
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);
  };
  auto leer = [&] {
    return Resultado{Salidas(alertasSql), Salidas(ultimaSql), Salidas(kmSql), Salidas(fcmSql),
                     Salidas(alarmasSql), Salidas(enLatidosSql)};
  };
  auto limpiar = [&] {
    for (const char* t : {"flespi_1", "alertas_controles", "ultima_posicion", "dato_kilometraje",
                          "fcm_send", "alertas"}) {
      ASSERT_TRUE(pool().Exec(std::string("DELETE FROM ") + t));
    }
    // The integration table is shared with other tests: only this run's days.
    ASSERT_TRUE(pool().Exec("DELETE FROM gps_reportes.reportes_integracion WHERE " + diaIntegracion));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool().Exec("DROP TABLE IF EXISTS `LOG_" + tools::IdentDispositivo(i) + "`"));
    }
    estado_.tablasLog.clear();  // as a new start finds them
  };

  correr(false);
  const Resultado sin = leer();
  limpiar();
  correr(true);
  const Resultado con = leer();

  for (int tipo : {4, 6, 7, 8, 10, 11, 12, 13, 26, 27}) {
    EXPECT_GT(Count("SELECT COUNT(*) FROM alertas_controles WHERE AlerControl_Tipo = " +
                    std::to_string(tipo)), 0)
        << "the track fires type " << tipo;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `LOG_" + tools::IdentDispositivo(0) +
                  "` WHERE Reporte_Latitud IS NULL"), 40)
      << "the patrol's heartbeats are stored";
  EXPECT_EQ(con.alertas, sin.alertas);
  EXPECT_TRUE(sin.enLatidos.empty());
  for (const std::string& tipo : con.enLatidos) EXPECT_TRUE(tipo == "11" || tipo == "12") << tipo;
  // Every notification of the positions, and at most one more per alert at a heartbeat.
  EXPECT_TRUE(std::includes(con.fcm.begin(), con.fcm.end(), sin.fcm.begin(), sin.fcm.end()));
  EXPECT_LE(con.fcm.size(), sin.fcm.size() + con.enLatidos.size());
  EXPECT_EQ(con.km, sin.km);
  EXPECT_EQ(con.ultima, sin.ultima);
  EXPECT_EQ(con.alarmas, sin.alarmas);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gps_reportes.reportes_integracion WHERE Reporte_Latitud IS NULL AND " +
                  diaIntegracion),
            Count("SELECT COUNT(*) FROM `LOG_" + tools::IdentDispositivo(0) +
                  "` WHERE Reporte_Latitud IS NULL") +
                Count("SELECT COUNT(*) FROM `LOG_" + tools::IdentDispositivo(1) +
                      "` WHERE Reporte_Latitud IS NULL"))
      << "the integrated vehicles' copies store what their log rows store";
  EXPECT_EQ(LogCount("Error"), 0) << Logs();
}

}  // namespace
}  // namespace servicio
