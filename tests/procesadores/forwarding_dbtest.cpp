/*
 * Checks against a real database what happens to a message once it is stored: a copy for the
 * company that integrates the vehicle, and an alarm row when the event is configured as one. A
 * test first seeds the device, vehicle or event settings, then either calls one step directly with
 * a report built in memory or stages JSON and runs the whole worker. Results are read back as row
 * counts, joined column text and log lines. The seed rows must exist before the step runs, since
 * the steps look them up.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "observabilidad/detalle.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/integracion.hpp"
#include "reporte_prueba.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

using namespace std::chrono_literals;

// Idents unique to this process and test: gps and gps_reportes are shared by
// every test database.
std::string UniqueIdent(const char* tag) {
  // The process id separates test programs running at the same time, the counter separates calls
  // within one: in process 4321 the first call with "in" gives "in4321_0", the next "in4321_1".
  static int n = 0;
  return std::string(tag) + std::to_string(getpid()) + "_" + std::to_string(n++);
}

class ForwardingTest : public WorkerTest {
 protected:
  // A device on a vehicle with the given states and integrating company
  // (nullptr: no integration row; "NULL!": a NULL company).
  void Fleet(const std::string& ident, int asignacion, int movil, const char* empresa) {
    auto disp = pool().Exec("INSERT INTO gps.dispositivos (Disp_ID) VALUES (?)", {std::string_view(ident)});
    auto mov = pool().Exec("INSERT INTO gps.moviles (Movil_Dominio, Movil_Estado) VALUES ('AB123CD', ?)",
                           {int64_t{movil}});
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with incomplete
    // rows; it also requires the helper to return void.
    ASSERT_TRUE(disp && mov);
    // The generated id is what links the vehicle to its device and company, because each call
    // inserts the same Movil_Dominio.
    auto idMovil = static_cast<int64_t>(mov->last_insert_id);
    ASSERT_TRUE(pool().Exec(
        "INSERT INTO gps.asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, "
        "AsigDisp_Estado) VALUES (?, ?, ?)",
        {static_cast<int64_t>(disp->last_insert_id), idMovil, int64_t{asignacion}}));
    // Has to come before the string_view below, which must not be built from a null pointer.
    if (empresa == nullptr) return;
    // The marker is "NULL!" because plain "NULL" is itself a company text that a test stores.
    db::Param e = std::string_view(empresa) == "NULL!" ? db::Param(db::Null{}) : db::Param(std::string_view(empresa));
    ASSERT_TRUE(pool().Exec(
        "INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) VALUES (?, ?)",
        {idMovil, e}));
  }

  // Only the ident and message number vary, so two calls with equal arguments send identical
  // reports. The status is returned unchecked, which lets a test expect a failure. The company is
  // looked up through alertaDB and the copy is written through dstDB.
  base::Status Integrar(const std::string& ident, const std::string& nro) {
    testing_db::ReportePrueba m;
    m.d().Ident = ident;
    m.d().PositionSpeed = 12.5;
    m.d().PositionDirection = 90;
    m.d().PositionLatitude = -34.5;
    m.d().PositionLongitude = -58.25;
    m.d().Din = 5;
    m.d().Peer = "peer";
    m.staged.RawJSON = R"({"raw":true})";
    // 1734567890 seconds is 2024-12-19 00:24:50 in UTC, the text expected in Reporte_FechaGPS.
    m.r.fechaGPS = db::Time(1734567890s);
    m.r.eventNumber = "12";
    m.r.eventDescription = "Exceso";
    m.r.edadHoras = 1.5;
    m.r.nroMensaje = nro;
    m.r.ignicion = "SI";
    return procesadores::ProcesarIntegracion(*pools_.dstDB, m.r, *pools_.alertaDB);
  }
  // Counts by ident alone in a shared table, so a reused ident would also count another test's
  // copies. The ident is pasted into the SQL and must not contain a quote.
  int64_t Copias(const std::string& ident) {
    return Count("SELECT COUNT(*) FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = '" +
                 ident + "'");
  }

  // The event goes in as text, as a message carries it, so that its conversion to a number is
  // tested too.
  base::Status Alarma(const std::string& ident, const std::string& evento) {
    testing_db::ReportePrueba m;
    m.d().Ident = ident;
    m.r.fechaTexto = "2024-12-18 21:24:50";
    m.r.eventDescription = "Puerta";
    m.r.eventNumber = evento;
    m.r.latitud = "-34.500000";
    m.r.longitud = "-58.250000";
    m.r.completo = "{\"x\":1}";
    return procesadores::ProcesarAlertas(*pools_.alertaDB, nombres_.confDBSistema, m.r);
  }
  void Configurar(const std::string& ident, int evento, const char* alarma) {
    db::Param flag = alarma ? db::Param(std::string_view(alarma)) : db::Param(db::Null{});
    ASSERT_TRUE(pool().Exec(
        "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto, "
        "dispconf_alarma) VALUES (?, ?, 'texto', ?)",
        {std::string_view(ident), int64_t{evento}, flag}));
  }
};

TEST_F(ForwardingTest, AlarmMarkedEventWritesOneRowPerMessage) {
  // The setting holds the number 7, and both "07" and "7" must match it. The alarm row keeps the
  // text as received, and two messages give two rows.
  Configurar("al", 7, "1");
  ASSERT_TRUE(Alarma("al", "07"));
  ASSERT_TRUE(Alarma("al", "7"));
  EXPECT_EQ(LogCount("ProcesarAlertas: dispID=al, evento=07"), 1) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 2);
  // CONCAT_WS skips NULL but keeps empty strings, so the "||" near the end shows that
  // Alerta_Direccion is stored empty, not NULL.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', Alerta_DispID, Alerta_FechaGPS, Alerta_EventoDescripcion, "
                   "Alerta_Evento, Alerta_Latitud, Alerta_Longitud, Alerta_ReporteCompleto, "
                   "Alerta_Direccion, Alerta_FechaServidor IS NOT NULL) FROM alertas ORDER BY IdAlerta LIMIT 1"),
            "al|2024-12-18 21:24:50|Puerta|07|-34.500000|-58.250000|{\"x\":1}||1");
}

// An event that is not an alarm, or has no setting, is a normal outcome and succeeds. A flag that
// is NULL or not a number, or an event text that does not convert, is an error.
TEST_F(ForwardingTest, AlarmOutcomesWithoutARow) {
  Configurar("al", 0, "0");
  Configurar("al", 2, "2");
  Configurar("al", 3, nullptr);
  Configurar("al", 4, "abc");
  struct Case { const char* evento; bool ok; const char* log; };
  const Case kCases[] = {
      {"00", true, "No es alarma para dispID=al, evento=0"},
      {"2", true, "No es alarma para dispID=al, evento=2"},
      {"9", true, "No se encontró configuración de alarma para dispID=al, evento=9"},
      {"3", false, "Error consultando dispconf_alarma: "},
      {"4", false, "Error consultando dispconf_alarma: "},
      {"", false, "Error convirtiendo evento a int: parsing \"\": invalid syntax"},
      {"7a", false, "Error convirtiendo evento a int: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.evento);
    // Compared as a difference because cases share log text: "3" and "4" expect the same line, and
    // the line for "" also contains the prefix expected for "7a".
    int before = LogCount(c.log);
    EXPECT_EQ(Alarma("al", c.evento).has_value(), c.ok);
    EXPECT_EQ(LogCount(c.log), before + 1) << Logs();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 0);
}

TEST_F(ForwardingTest, IntegratedVehicleGetsOneCopyPerMessageNumber) {
  std::string ident = UniqueIdent("in");
  Fleet(ident, 1, 1, "77");
  ASSERT_TRUE(Integrar(ident, "10"));
  // The repeated number still returns success; it shows only in the log and in the count, three
  // sends leaving two copies.
  ASSERT_TRUE(Integrar(ident, "10"));
  ASSERT_TRUE(Integrar(ident, "11"));
  EXPECT_EQ(Copias(ident), 2);
  EXPECT_EQ(LogCount("Integración guardada para " + ident), 2);
  EXPECT_EQ(LogCount("Reporte integración duplicado para " + ident + " nroMensaje 10"), 1);
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', Reporte_FechaGPS, Reporte_Velocidad, Reporte_Latitud, "
                   "Reporte_Evento, Reporte_Entradas, Reporte_Completo, Reporte_NroMensaje, "
                   "Reporte_Val1, Reporte_RUS, Reporte_Ignicion, Reporte_IdEmpresa) FROM "
                   "gps_reportes.reportes_integracion WHERE Reporte_IdDisp = '" + ident +
                   "' ORDER BY idreporte LIMIT 1"),
            "2024-12-19 00:24:50|12.50|-34.5|12|5|{\"raw\":true}|10||4|SI|77");
}

TEST_F(ForwardingTest, CopiesWithoutANumberAreDuplicatesOnlyWhenIdentical) {
  std::string ident = UniqueIdent("nn");
  Fleet(ident, 1, 1, "77");
  // Varies the time and the raw text while the number stays "0", which counts as having none; the
  // duplicate check then rests on time and text together.
  auto integrar = [&](int64_t t, std::string_view raw) {
    testing_db::ReportePrueba m;
    m.d().Ident = ident;
    m.staged.RawJSON = raw;
    m.r.fechaGPS = db::Time(std::chrono::seconds(t));
    m.r.nroMensaje = "0";
    return procesadores::ProcesarIntegracion(*pools_.dstDB, m.r, *pools_.alertaDB);
  };
  ASSERT_TRUE(integrar(1000, R"({"a":1})"));
  ASSERT_TRUE(integrar(1000, R"({"a":2})"));  // same time, other text
  ASSERT_TRUE(integrar(1060, R"({"a":1})"));  // same text, other time
  // A comparison that ignored letter case would take this for the first message and leave three
  // copies instead of four.
  ASSERT_TRUE(integrar(1000, R"({"A":1})"));  // differs only in letter case
  ASSERT_TRUE(integrar(1000, R"({"a":1})"));  // identical: a duplicate
  EXPECT_EQ(Copias(ident), 4);
  EXPECT_EQ(LogCount("Reporte integración duplicado para " + ident + " nroMensaje 0"), 1) << Logs();
}

TEST_F(ForwardingTest, NoCompanyMeansNoCopy) {
  struct Case { const char* name; int asignacion, movil; const char* empresa; int64_t copias; };
  // Both the assignment and the vehicle must be active. Lowercase "null" counts as no company,
  // while "NULL" and "Null" are taken as company names, so the match is case-sensitive.
  const Case kCases[] = {
      {"inactive assignment", 0, 1, "5", 0}, {"inactive vehicle", 1, 0, "5", 0},
      {"no integration row", 1, 1, nullptr, 0}, {"company null", 1, 1, "null", 0},
      {"empty company", 1, 1, "", 0},        {"NULL column", 1, 1, "NULL!", 0},
      {"company NULL in capitals", 1, 1, "NULL", 1}, {"company Null", 1, 1, "Null", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string ident = UniqueIdent("nc");
    Fleet(ident, c.asignacion, c.movil, c.empresa);
    // Having no company is not a failure: the step succeeds in all eight cases, and only the log
    // and the missing copy tell them apart.
    ASSERT_TRUE(Integrar(ident, "1"));
    EXPECT_EQ(Copias(ident), c.copias);
    EXPECT_EQ(LogCount("No se encontró empresa integradora para " + ident + ": "), c.copias == 0 ? 1 : 0);
  }
  EXPECT_EQ(LogCount("No se encontró empresa integradora para "), 6);
  EXPECT_GE(LogCount(": <nil>"), 2) << "a company that was read but empty or \"null\"";
}

// A lookup that fails for a database reason is not "no company": the copy is
// lost, and that is an error for the caller to log and count.
TEST_F(ForwardingTest, ACompanyLookupThatFailsIsAnError) {
  std::string ident = UniqueIdent("db");
  Fleet(ident, 1, 1, "5");
  db::DBConfig cerrado = t_.cfg();
  cerrado.Port = "1";  // nothing listens there
  // Replaced after the fleet is seeded, and only this pool, so the lookup is what fails. Opening
  // does not report the closed port; the error appears when the lookup runs.
  pools_.alertaDB = db::Pool::Open(cerrado);
  auto s = Integrar(ident, "1");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("error leyendo la empresa integradora: "), std::string::npos)
      << s.error().message();
  EXPECT_EQ(LogCount("No se encontró empresa integradora"), 0);
  EXPECT_EQ(Copias(ident), 0);
}

TEST_F(ForwardingTest, WorkerForwardsStoredMessagesAndGoesOnAfterAFailedCopy) {
  using observabilidad::Efecto;
  using observabilidad::EfectosPerdidos;
  // Read before the run and compared as differences at the end, so losses counted earlier in the
  // process do not matter.
  const uint64_t copias = EfectosPerdidos(Efecto::kCopia), alarmas = EfectosPerdidos(Efecto::kAlarma);
  std::string ident = UniqueIdent("wk");
  Fleet(ident, 1, 1, "9");
  // Neither staged message names an event; both reach the alarm step as "00", which matches event
  // 0 here.
  Configurar(ident, 0, "1");
  // A position time no DATETIME can hold: the log table stores it adjusted
  // (insert-ignore), the integration insert fails.
  Stage(R"({"ident":")" + ident + R"(","record.seqnum":1,"position.timestamp":400000000000})");
  // A valid message behind the failing one: its copy and alarm show that the worker goes on after
  // a failure.
  Stage(R"({"ident":")" + ident + R"(","record.seqnum":2,"position.timestamp":1734567890,"position.latitude":-34.5,"position.longitude":-58})");
  Run();
  EXPECT_EQ(LogCount("Error insertando reporte integración para " + ident + ": "), 1) << Logs();
  // A failed copy is logged once, by the step itself, unlike the failed alarm below, which leaves
  // a line from the step and another from its caller.
  EXPECT_EQ(LogCount("Error en integración para " + ident + ": "), 0) << "one line for one failure";
  EXPECT_EQ(LogCount("ProcesarAlertas: dispID=" + ident + ", evento=00"), 2);
  EXPECT_EQ(Copias(ident), 1);
  // The alarm of the first message fails the same way, and is logged and returned.
  EXPECT_EQ(LogCount("No se pudo guardar la alerta: "), 1);
  EXPECT_EQ(LogCount("Error procesando alertas para " + ident + ": "), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas WHERE Alerta_DispID = '" + ident + "'"), 1);
  EXPECT_EQ(Scalar("SELECT Alerta_Latitud FROM alertas WHERE Alerta_DispID = '" + ident +
                   "' ORDER BY IdAlerta DESC LIMIT 1"),
            "-34.500000");
  // Both rows end up marked, including the one whose copy and alarm were lost, so a failed forward
  // does not leave its message pending.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 2);
  EXPECT_EQ(EfectosPerdidos(Efecto::kCopia) - copias, 1u) << "counted as lost";
  EXPECT_EQ(EfectosPerdidos(Efecto::kAlarma) - alarmas, 1u);
}

}  // namespace
}  // namespace servicio
