/*
 * Runs the evaluation of alert controls against a real database. Most tests store a vehicle with
 * its controls, build a report, evaluate it at a chosen current time and then compare alert rows,
 * notification rows, log lines and metric text. One test goes through the worker from a staged raw
 * message, and the last one loads thousands of rows to inspect query plans. Rows, logs and
 * counters accumulate, so repeated cases use a new identifier or compare with a count taken just
 * before.
 */
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "observabilidad/detalle.hpp"
#include "observabilidad/metrics.hpp"
#include "procesadores/controles/notificacion.hpp"

namespace procesadores {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// Wednesday 2024-05-01, 12:00:00 on the report's clock.
const base::Fecha kMiercoles = sys_days(2024y / May / 1) + 12h;

// The age is cut to whole minutes before it is compared: 360 min 59 s counts as 360 and is
// evaluated, 361 is not. A report ahead of the clock is evaluated too.
TEST_F(ControlTest, AgeCutOffInWholeMinutes) {
  int64_t movil = Vehiculo("age");
  Control(movil, 3, {}, {}, "80");
  struct Case { const char* name; base::Fecha now; bool evaluated; };
  const Case kCases[] = {
      {"360 min 59 s", kMiercoles + 360min + 59s, true},
      {"361 min", kMiercoles + 361min, false},
      {"report in the future", kMiercoles - 5h, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_db::ReportePrueba m;
    Reporte(m, "age", kMiercoles, 100);
    // All cases share one vehicle and one control, so each is judged by the change in the counts,
    // not by their totals.
    int64_t before = Alertas();
    int logs = LogCount("No se procesan alertas para reportes antiguos");
    ASSERT_TRUE(Evaluar(m, c.now));
    EXPECT_EQ(Alertas(), before + (c.evaluated ? 1 : 0));
    EXPECT_EQ(LogCount("No se procesan alertas para reportes antiguos"), logs + (c.evaluated ? 0 : 1));
  }
}

// A report too late to evaluate is counted by reason, and a run of them is
// told once at info, then its end with how many went unevaluated.
TEST_F(ControlTest, LateReportsAreCountedAndToldOncePerRun) {
  int64_t movil = Vehiculo("tarde");
  Control(movil, 3, {}, {}, "80");
  // Reads the counter out of the exposition text; stoll stops at the line end. A series that is
  // absent gives -1, which the assertion on the first reading turns into a failure.
  auto omitidas = [] {
    const std::string texto = observabilidad::TextoPrometheus();
    const std::string serie = "flotad_control_evaluations_skipped_total{reason=\"late\"} ";
    const size_t p = texto.find(serie);
    return p == std::string::npos ? -1 : std::stoll(texto.substr(p + serie.size()));
  };
  // Every report carries the same time and only the current time moves. A failed assertion in here
  // leaves the lambda, not the test.
  auto evaluar = [&](base::Fecha ahora) {
    testing_db::ReportePrueba m;
    Reporte(m, "tarde", kMiercoles, 100);
    ASSERT_TRUE(Evaluar(m, ahora));
  };
  evaluar(kMiercoles + 1h);  // on time: no run of skips open
  const int64_t antes = omitidas();
  ASSERT_GE(antes, 0);
  const int dichos = LogCount("No se evalúan los controles"), vueltas = LogCount("Se vuelven a evaluar");
  // At +7h the first run opens and is logged, +8h extends it silently, +1h is on time and closes
  // it with a count of 2, and +9h opens a second run. That makes three skips, two opening lines
  // and one closing line.
  for (base::Fecha ahora : {kMiercoles + 7h, kMiercoles + 8h, kMiercoles + 1h, kMiercoles + 9h}) evaluar(ahora);
  EXPECT_EQ(omitidas(), antes + 3);
  EXPECT_EQ(LogCount("No se evalúan los controles de los reportes con más de unas 3 h de atraso"), dichos + 2)
      << Logs();
  EXPECT_EQ(LogCount("Se vuelven a evaluar los controles"), vueltas + 1);
  EXPECT_EQ(LogCount("2 reportes atrasados sin evaluar"), 1) << Logs();
  evaluar(kMiercoles + 1h);  // closes the run for the tests after this one
}

TEST_F(ControlTest, TimeWindowsAndWeekdays) {
  struct Case {
    const char* name;
    std::optional<std::string> desde, hasta, dias;
    base::Fecha fecha;
    bool applies;
  };
  const base::Fecha dia = sys_days(2024y / May / 1);  // a Wednesday
  // Both bounds are inclusive to the second, and a start later than the end wraps past midnight.
  // Equal bounds, or a NULL start, do not restrict the time. For weekdays, NULL means no
  // restriction while an empty list matches no day; x is Wednesday, j is Thursday, and four days
  // after the base date is a Sunday.
  const Case kCases[] = {
      {"08-18 at 08:00", "08:00:00", "18:00:00", {}, dia + 8h, true},
      {"08-18 at 18:00", "08:00:00", "18:00:00", {}, dia + 18h, true},
      {"08-18 at 18:00:01", "08:00:00", "18:00:00", {}, dia + 18h + 1s, false},
      {"08-18 at 07:59:59", "08:00:00", "18:00:00", {}, dia + 8h - 1s, false},
      {"22-06 at 23:30", "22:00:00", "06:00:00", {}, dia + 23h + 30min, true},
      {"22-06 at 05:59:59", "22:00:00", "06:00:00", {}, dia + 6h - 1s, true},
      {"22-06 at 12:00", "22:00:00", "06:00:00", {}, dia + 12h, false},
      {"equal bounds", "10:00:00", "10:00:00", {}, dia + 15h, true},
      {"NULL start", std::nullopt, "10:00:00", {}, dia + 15h, true},
      {"days NULL", {}, {}, std::nullopt, dia + 12h, true},
      {"lmxjv on Wednesday", {}, {}, "lmxjv", dia + 12h, true},
      {"lmxjv on Sunday", {}, {}, "lmxjv", dia + days(4) + 12h, false},
      {"only x on Wednesday", {}, {}, "x", dia + 12h, true},
      {"only j on Wednesday", {}, {}, "j", dia + 12h, false},
      {"empty days", {}, {}, "", dia + 12h, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A vehicle of its own for each case keeps the controls of earlier cases from firing on this
    // report.
    std::string ident = "win" + std::to_string(n++);
    OpcionesControl o;
    o.desde = c.desde;
    o.hasta = c.hasta;
    o.dias = c.dias;
    // Speed 100 against a limit of 80 would fire by itself, so only the window and the weekdays
    // decide the result.
    Control(Vehiculo(ident), 3, {}, {}, "80", o);
    testing_db::ReportePrueba m;
    Reporte(m, ident, c.fecha, 100);
    // Evaluating at the report's own time keeps the age cut-off out of the picture.
    ASSERT_TRUE(Evaluar(m, c.fecha));
    EXPECT_EQ(Alertas("AlerControl_DispID = '" + ident + "'"), c.applies ? 1 : 0);
  }
}

TEST_F(ControlTest, OnlyActivePlainControlsOfKnownTypesFireInServerOrder) {
  int64_t movil = Vehiculo("sel");
  OpcionesControl inactivo, combinado, plano;
  inactivo.estado = 0;
  combinado.combinado = 1;
  plano.combinado = 0;
  Control(movil, 3, {}, {}, "80", inactivo);
  Control(movil, 3, {}, {}, "80", combinado);
  int64_t primero = Control(movil, 3, {}, {}, "80", plano);
  int64_t segundo = Control(movil, 10, {}, {}, {}, OpcionesControl{.nombre = " 1 "});
  // None of these types, nor a NULL type, has a check that may fire. They must pass without an
  // alert and, as the log comparison below shows, without a log line.
  for (std::optional<int64_t> tipo : {std::optional<int64_t>(5), std::optional<int64_t>(9),
                                      std::optional<int64_t>(20), std::optional<int64_t>(28),
                                      std::optional<int64_t>(0), std::optional<int64_t>()}) {
    Control(movil, tipo, "1", "1", "1");
  }
  // A control whose id is 0 is skipped before its check runs.
  ASSERT_TRUE(db::RunScript(t_.cfg(),
                            "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
                            "INSERT INTO control_alertas (IdControlAlerta, ControlAlerta_Estado) VALUES (0, 1);"
                            "INSERT INTO criterios (Crit_IdTipoAlerta, Crit_Val3) VALUES (3, '80');"
                            "INSERT INTO asignacion_controles VALUES (NULL, " + std::to_string(movil) +
                                ", LAST_INSERT_ID(), 0);"));
  testing_db::ReportePrueba m;
  Reporte(m, "sel", kMiercoles, 100);
  // Taken after the setup, so only lines logged by the evaluation count.
  size_t logs = logs_.size();
  // The detailed metrics count the alerts written, by type.
  auto porTipo = [](const char* tipo) {
    const std::string t = observabilidad::TextoPrometheus();
    const std::string clave = std::string("flotad_control_alerts_total{type=\"") + tipo + "\"} ";
    const size_t i = t.find(clave);
    // A missing series reads as 0 here, because a type may not be listed until its first alert is
    // written.
    return i == std::string::npos ? 0 : std::stoll(t.substr(i + clave.size()));
  };
  const int64_t tipo3 = porTipo("3"), tipo10 = porTipo("10");
  ASSERT_TRUE(Evaluar(m, kMiercoles));
  EXPECT_EQ(porTipo("3"), tipo3 + 1);
  EXPECT_EQ(porTipo("10"), tipo10 + 1);
  EXPECT_EQ(logs_.size(), logs) << Logs();
  // Ordering by the generated id gives the order of insertion, which shows the order in which the
  // controls fired.
  auto rows = pool().Query("SELECT AlerControl_IdControl, AlerControl_Tipo FROM alertas_controles ORDER BY IdAlerControl");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int(0).value(), primero);
  EXPECT_EQ((*rows)[1].Int(0).value(), segundo);
  EXPECT_EQ((*rows)[1].Int(1).value(), 10);
}

TEST_F(ControlTest, AlertRowWithAndWithoutTheReadColumns) {
  struct Case { const char* name; std::optional<std::string> hasta; bool leer; };
  // An alert is stored as already read only when the limit lies after the current time and is
  // written with a space. The T-separated form is treated as no limit, although its date is in the
  // future.
  const Case kCases[] = {
      {"read until 2099", "2099-01-01 00:00:00", true},
      {"read until the past", "2020-01-01 00:00:00", false},
      {"T-separated", "2099-01-01T00:00:00", false},
  };
  int n = 0;
  // Ten minutes after the report, so that a read time of 12:10:00 cannot be confused with the
  // report's 12:00:00.
  const base::Fecha now = kMiercoles + 10min;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string ident = "leido" + std::to_string(n++);
    OpcionesControl o;
    o.hastaLeido = c.hasta;
    o.usuario = 7;
    int64_t movil = Vehiculo(ident, "DOM" + std::to_string(n));
    int64_t id = Control(movil, 3, {}, {}, "80", o);
    Token(7, "tok", 1, 1, "2024-01-01 00:00:00");
    testing_db::ReportePrueba m;
    Reporte(m, ident, kMiercoles, 100);
    int64_t notif = Notificaciones();
    ASSERT_TRUE(Evaluar(m, now));
    std::string want = "3|" + std::to_string(movil) + "|" + std::to_string(id) + "|" + ident +
                       "|2024-05-01 12:00:00|100.00|90|-34.500000|-58.250000|1|Posicion|3.25|"
                       "{\"completo\":1}|1.2.3.4:5||42|Texto del control||";
    // An alert stored as read carries the evaluation time, and its reader is 236 rather than the
    // control's own user 7.
    want += c.leer ? "2024-05-01 12:10:00|236|1" : "NULL|NULL|0";
    // CONCAT_WS leaves out NULL arguments together with their separator, so the nullable columns
    // are wrapped in IFNULL to keep every position fixed. Empty strings do keep theirs, hence the
    // doubled bars in the expected text.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', AlerControl_Tipo, AlerControl_Movil, "
                     "AlerControl_IdControl, AlerControl_DispID, AlerControl_FechaGPS, "
                     "AlerControl_Velocidad, AlerControl_Rumbo, AlerControl_Latitud, "
                     "AlerControl_Longitud, AlerControl_Evento, AlerControl_Entradas, "
                     "AlerControl_Edad, AlerControl_ReporteCompleto, AlerControl_Puerto, "
                     "AlerControl_PC, AlerControl_NroMensaje, AlerControl_TextoInforme, "
                     "AlerControl_Direccion, IFNULL(AlerControl_FechaLeido, 'NULL'), "
                     "IFNULL(AlerControl_UsuarioLeido, 'NULL'), AlerControl_Mail) FROM "
                     "alertas_controles WHERE AlerControl_DispID = '" + ident + "'"),
              want);
    // These two values cannot be predicted, so only their presence is checked.
    EXPECT_EQ(Scalar("SELECT AlerControl_FechaServidor IS NOT NULL AND AlerControl_IdCriterio > 0 "
                     "FROM alertas_controles WHERE AlerControl_DispID = '" + ident + "'"),
              "1");
    // An alert that is already read queues no notification; the others queue one each for the
    // token stored above.
    EXPECT_EQ(Notificaciones(), notif + (c.leer ? 0 : 1));
  }
}

TEST_F(ControlTest, NotificationRows) {
  int64_t movil = Vehiculo("noti", "");  // empty registration
  OpcionesControl o;
  o.usuario = 7;
  o.informe = std::nullopt;  // NULL report text: empty body and text, IdInforme 0
  Control(movil, 3, {}, {}, "80", o);
  OpcionesControl otro;
  otro.usuario = 8;  // only tokens of another service or inactive
  Control(movil, 3, {}, {}, "80", otro);
  Control(movil, 3, {}, {}, "80");  // no user: no notification
  // Only active tokens of service 1 qualify, and among them the last modified wins. The inactive
  // token and the one of service 2 are newer than "nueva" on purpose: choosing by date alone would
  // pick one of them.
  Token(7, "vieja", 1, 1, "2024-01-01 00:00:00");
  Token(7, "nueva", 1, 1, "2024-03-01 00:00:00");
  Token(7, "inactiva", 1, 0, "2024-04-01 00:00:00");
  Token(7, "servicio2", 2, 1, "2024-04-01 00:00:00");
  Token(8, "servicio2", 2, 1, "2024-04-01 00:00:00");
  Token(8, "inactiva", 1, 0, "2024-04-01 00:00:00");
  testing_db::ReportePrueba m;
  // Evaluation happens at 14:00 but the report says 13:45, so the expected data field proves that
  // the report's time is sent.
  Reporte(m, "noti", sys_days(2024y / May / 1) + 13h + 45min, 100);
  ASSERT_TRUE(Evaluar(m, kMiercoles + 2h));
  // All three controls store an alert; having no user or no usable token only suppresses the
  // notification.
  EXPECT_EQ(Alertas(), 3);
  EXPECT_EQ(Alertas("AlerControl_IdInforme = 0 AND AlerControl_TextoInforme = ''"), 1);
  ASSERT_EQ(Notificaciones(), 1);
  // The brackets make the trailing space visible that an empty registration leaves in the title.
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', CONCAT('[', titulo, ']'), cuerpo, datos, app_id, uuid, "
                   "usuario, fecha_envio IS NOT NULL) FROM fcm_send"),
            "[ALERTA MOVIL ]||{\"fecha_alerta\": \"2024-05-01 13:45:00\"}|1|nueva|7|1");
  // The same report is evaluated again without being recognised as a repeat: it adds one more
  // notification.
  ASSERT_TRUE(Evaluar(m, kMiercoles + 2h));
  EXPECT_EQ(Notificaciones(), 2) << "one row per alert";
}

TEST_F(ControlTest, FailuresInsideTheLoop) {
  int64_t movil = Vehiculo("fallos");
  OpcionesControl o;
  o.usuario = 7;
  Token(7, "tok", 1, 1, "2024-01-01 00:00:00");
  Control(movil, 3, {}, {}, "80", o);
  OpcionesControl roto;
  // The zone id 1 serves as a marker by which the update below finds this one criterion.
  roto.idZona = 1;
  int64_t malo = Control(movil, 3, {}, {}, "80", roto);
  // A zone id that is not a number: that control cannot be read, the other can.
  ASSERT_TRUE(pool().Exec("ALTER TABLE criterios MODIFY Crit_Val4_IdZona VARCHAR(10)"));
  ASSERT_TRUE(pool().Exec("UPDATE criterios SET Crit_Val4_IdZona = 'abc' WHERE Crit_Val4_IdZona = '1'"));
  testing_db::ReportePrueba m;
  Reporte(m, "fallos", kMiercoles, 100);
  // One unreadable control does not fail the call: it is logged and skipped, and the loop goes on
  // with the next.
  ASSERT_TRUE(Evaluar(m, kMiercoles));
  EXPECT_EQ(LogCount("Error escaneando control: "), 1) << Logs();
  EXPECT_EQ(Alertas(), 1);
  EXPECT_EQ(Alertas("AlerControl_IdControl = " + std::to_string(malo)), 0);

  // The alert insert fails; the notification is still queued.
  ASSERT_TRUE(pool().Exec("RENAME TABLE alertas_controles TO alertas_controles_x"));
  ASSERT_TRUE(Evaluar(m, kMiercoles));
  EXPECT_EQ(LogCount("Error insertando alerta de control: "), 1) << Logs();
  // One row from the first evaluation and one from this one, although this one stored no alert.
  EXPECT_EQ(Notificaciones(), 2);

  // The control statement fails: an error, nothing logged here.
  size_t logs = logs_.size();
  // The evaluation is called directly with a schema that does not exist, so the statement fails
  // before any control is read. The error goes back to the caller, whose task it is to log it; the
  // worker test below checks that line.
  auto s = ProcesarControles(*pools_.alertaDB, "no_such_db", nombres_.confDBReportes, m.r, kMiercoles);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("error ejecutando query de controles: ", 0), 0u) << s.error().message();
  // The underlying error stays attached behind the added prefix, so the reason is not lost.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(logs_.size(), logs);
}

// Through the worker: the stored message fires its controls (battery and
// temperature read from the raw message), and a failing control statement is
// logged with the worker's line while the message is still marked and counted.
TEST_F(ControlTest, WorkerRunsTheControlsOfEveryStoredMessage) {
  int64_t movil = Vehiculo("wk", "AA000AA");
  OpcionesControl o;
  o.usuario = 3;
  Token(3, "tok3", 1, 1, "2024-01-01 00:00:00");
  Control(movil, 3, {}, {}, "80", o);
  Control(movil, 26, {}, {}, "20", o);
  Control(movil, 27, "-20", "8", {}, o);
  // The worker is given no current time here, so the message carries the real one to stay within
  // the age cut-off.
  int64_t ts = static_cast<int64_t>(std::time(nullptr));
  // One message satisfies all three controls: speed 95 against 80, battery 12.5 against 20, and
  // 9.5, sent as a string, outside the range from -20 to 8.
  Stage(R"({"ident":"wk","record.seqnum":1,"position.speed":95,"battery.level":12.5,"rus.val2":"9.5","position.timestamp":)" +
        std::to_string(ts) + "}");
  Run();
  EXPECT_EQ(Alertas(), 3) << Logs();
  EXPECT_EQ(Alertas("AlerControl_Tipo IN (3, 26, 27)"), 3);
  EXPECT_EQ(Alertas("AlerControl_ReporteCompleto LIKE '{\"din\":0,%'"), 3) << "the record's encoding";
  EXPECT_EQ(Notificaciones(), 3);
  EXPECT_EQ(Scalar("SELECT titulo FROM fcm_send LIMIT 1"), "ALERTA MOVIL AA000AA");

  // Changed only after the first message went through, so the failure below comes from the control
  // statement alone.
  nombres_.confDBSistema = "no_such_db";
  auto before = observabilidad::GetMetrics();
  Stage(R"({"ident":"wk","record.seqnum":2,"position.timestamp":)" + std::to_string(ts) + "}");
  Run();
  EXPECT_EQ(LogCount("Error procesando controles para wk: error ejecutando query de controles: "), 1) << Logs();
  // A failed evaluation does not hold the message back: it still counts as processed and is
  // marked, so it is not picked up again.
  EXPECT_EQ(observabilidad::GetMetrics().procesados, before.procesados + 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 2);
}

}  // namespace
}  // namespace procesadores

namespace procesadores {
namespace {

// With every joined table sized as in production, the control statement and
// the token lookup reach their rows through indexes: no full scan anywhere.
TEST_F(ControlTest, ConfigurationIndexesServeTheControlAndTokenStatements) {
  // Enough rows to make index lookups pay off. On nearly empty tables the optimizer may prefer a
  // full scan, and the plans would prove nothing.
  const std::string n = "3000";
  // The seq_1_to_ tables come from MariaDB's sequence engine, so the test needs that server. Equal
  // numbers link each device to its own vehicle, control and criterion. The second assignment of
  // controls spreads 3000 rows over 50 controls, 60 each, and closed assignments from 2020 double
  // the device history. ANALYZE refreshes the statistics, so the plans reflect these rows.
  ASSERT_TRUE(db::RunScript(t_.cfg(), fmt::format(R"(
    INSERT INTO dispositivos (IdDispositivo, Disp_ID) SELECT seq, CONCAT('dev', seq) FROM seq_1_to_{0};
    INSERT INTO moviles (IdMovil, Movil_Dominio, Movil_Estado) SELECT seq, CONCAT('M', seq), 1 FROM seq_1_to_{0};
    INSERT INTO asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado, AsigDisp_FechaAlta)
      SELECT seq, seq, 1, NOW() FROM seq_1_to_{0};
    INSERT INTO asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, AsigDisp_Estado, AsigDisp_FechaAlta)
      SELECT seq, seq, 0, '2020-01-01' FROM seq_1_to_{0};
    INSERT INTO criterios (IdCriterio, Crit_IdTipoAlerta, Crit_Val3) SELECT seq, 3, '80' FROM seq_1_to_{0};
    INSERT INTO informes (IdInforme, Informe_Texto) SELECT seq, 'x' FROM seq_1_to_{0};
    INSERT INTO control_alertas (IdControlAlerta, ControlAlerta_IdInforme, ControlAlerta_Estado, ControlAlerta_IdUsuario)
      SELECT seq, seq, 1, seq FROM seq_1_to_{0};
    INSERT INTO asignacion_controles (AsignacionControles_IdMovil, AsignacionControles_IdCriterio, AsignacionControles_IdControl)
      SELECT seq, seq, seq FROM seq_1_to_{0};
    INSERT INTO asignacion_controles (AsignacionControles_IdMovil, AsignacionControles_IdCriterio, AsignacionControles_IdControl)
      SELECT seq, seq, 1 + (seq MOD 50) FROM seq_1_to_{0};
    INSERT INTO dato_kilometraje (DatoKmIdMovil, DatoKmIdControl, DatoKmDistancia) SELECT seq, seq, 1 FROM seq_1_to_{0};
    INSERT INTO token_firebase (usuario_id, dispositivo_uuid, servicio, activado, fecha_modificacion)
      SELECT seq MOD 1000, CONCAT('t', seq), 1 + seq MOD 2, 1, NOW() FROM seq_1_to_{0};
    ANALYZE TABLE dispositivos, moviles, asignacion_dispositivo, criterios, informes, control_alertas,
      asignacion_controles, dato_kilometraje, token_firebase;
  )", n)));
  // Runs the statement under EXPLAIN, fails for each table that is scanned, and returns
  // "table:type" pairs for further checks.
  auto explain = [&](const std::string& sql, std::initializer_list<db::Param> params) {
    auto rows = pool().Query("EXPLAIN " + sql, params);
    EXPECT_TRUE(rows) << rows.error().message();
    std::string plan;
    // EXPECT_TRUE does not stop the lambda, so the loop tests rows itself before reading from it.
    for (size_t i = 0; rows && i < rows->size(); ++i) {
      // Columns 2 and 3 of EXPLAIN are the table and the access type, where ALL means that every
      // row is read.
      std::string table(( *rows)[i].Raw(2)), type((*rows)[i].Raw(3));
      plan += table + ":" + type + " ";
      EXPECT_NE(type, "ALL") << "full scan of " << table;
    }
    return plan;
  };
  // The parameters are the device identifier, the time of day three times for the window
  // comparisons, and a LIKE pattern for the weekday letter.
  std::string plan = explain(ControlStatement(t_.cfg().Database),
                             {std::string_view("dev1500"), std::string_view("12:00:00"),
                              std::string_view("12:00:00"), std::string_view("12:00:00"),
                              std::string_view("%x%")});
  // The access type ref is an equality lookup through an index, so the search starts from the
  // device and not from some larger set.
  EXPECT_NE(plan.find("dispositivos:ref"), std::string::npos) << plan;
  // Only the check for full scans inside the lambda matters here, so the returned plan is dropped.
  explain(TokenStatement(t_.cfg().Database), {int64_t{7}});
}

}  // namespace
}  // namespace procesadores
