// The per-batch memo against the plain statement sequence: the same messages
// through both store the same rows, and the control list filtered in code
// selects what the full control statement selects.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/tiempo.hpp"
#include "control_fixture.hpp"
#include "db/memo.hpp"
#include "observabilidad/detalle.hpp"
#include "observabilidad/metrics.hpp"
#include "servicio/reparto.hpp"
#include "tools/flota_sim.hpp"

namespace procesadores {
namespace {

using namespace std::chrono;

// "" when equal, else the first row where they part.
std::string PrimeraDiferencia(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "<none>", y = i < b.size() ? b[i] : "<none>";
    if (x != y) return "row " + std::to_string(i) + "\n  " + x + "\n  " + y;
  }
  return "";
}

// Controls of type 10 whose event always matches, so each fires exactly when
// the list applies it: every kind of window and weekday text the columns can
// hold, against report times at each edge of every weekday.
TEST_F(ControlTest, TheListFilteredInCodeSelectsWhatTheStatementSelects) {
  int64_t movil = Vehiculo("ventanas");
  const std::optional<std::string> N;
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> ventanas = {
      {N, N}, {"06:00:00", "22:00:00"}, {"22:00:00", "06:00:00"}, {"06:00:00", N}, {N, "06:00:00"},
      {"", "10:00:00"}, {"10:00:00", ""}, {"abc", "10:00:00"}, {"25:00:00", "03:00:00"},
      {"-1:00:00", "05:00:00"}, {"10:00:00", "10:00:00"}, {"6:00", "22:00"}, {"21:59:59", "6"},
      {"23:59:59", "0:0:1"}};
  const std::vector<std::optional<std::string>> dias = {N,   "",     "l",   "L",       "dS",
                                                         "xyz", "á", "lmxjvsd", "Lunes", "%"};
  for (const auto& [desde, hasta] : ventanas) {
    for (const auto& d : dias) {
      OpcionesControl o{.desde = desde, .hasta = hasta, .dias = d, .informe = "x", .nombre = "1"};
      Control(movil, 10, {}, {}, {}, o);
    }
  }
  const base::Fecha lunes = sys_days(2024y / May / 6);
  std::vector<base::Fecha> momentos;
  for (int dia = 0; dia < 7; ++dia) {
    for (auto h : {0s, 1s, 5h + 59min + 59s, 6h + 0s, 10h + 0s, 12h + 0s, 21h + 59min + 59s, 22h + 0s,
                   22h + 1s, 23h + 59min + 59s}) {
      momentos.push_back(lunes + days(dia) + h);
    }
  }
  auto evaluar = [&](bool conMemo) {
    ASSERT_TRUE(pool().Exec("DELETE FROM alertas_controles"));
    db::Memo memo;
    db::Memo::Alcance alcance(conMemo ? &memo : nullptr);
    for (base::Fecha t : momentos) {
      testing_db::ReportePrueba m;
      Reporte(m, "ventanas", t);
      ASSERT_TRUE(Evaluar(m, t));
    }
    if (conMemo) {
      EXPECT_EQ(memo.lecturas(), 1u) << "one read of the list for every report";
    }
  };
  evaluar(false);
  const std::vector<std::string> sinMemo = AlertasEnOrden();
  evaluar(true);
  EXPECT_EQ(PrimeraDiferencia(sinMemo, AlertasEnOrden()), "");
  EXPECT_GT(sinMemo.size(), momentos.size() * 20) << "the windows let many through";
  EXPECT_LT(sinMemo.size(), momentos.size() * ventanas.size() * dias.size()) << "and hold many back";
}

// The feeder's traffic on the sample fleet, with controls of every type, a
// configuration change between two batches and failed statements, through the
// plain sequence and through the memo: every output row and counter agree.
class MemoTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    Dia(sys_days(2024y / May / 8) + 15h);
  }
  void TearDown() override {
    base::FijarAhoraParaPruebas(std::nullopt);
    ControlTest::TearDown();
  }

  // The integration table is shared by every test database: each test that
  // runs the fleet takes a day of its own there (tests run side by side).
  void Dia(base::Fecha ahora) {
    ahora_ = ahora;
    base::FijarAhoraParaPruebas(ahora_);
    const auto dia = floor<days>(ahora_);
    diaIntegracion_ = fmt::format("Reporte_FechaGPS >= '{}' AND Reporte_FechaGPS < '{}'",
                                  db::FormatUtc(dia).substr(0, 10), db::FormatUtc(dia + days(1)).substr(0, 10));
  }
  base::Fecha ahora_;
  std::string diaIntegracion_;

  // The rows of `tabla` in the order of `orden`, every column but those that
  // take the server's clock, NULL told apart from text.
  std::vector<std::string> Volcar(const std::string& tabla, const std::string& orden,
                                  const std::string& donde = "1") {
    std::string nombre = tabla;
    std::erase(nombre, '`');
    auto cols = pool().Query(
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        "IF(LOCATE('.', ?) > 0, SUBSTRING_INDEX(?, '.', 1), DATABASE()) AND TABLE_NAME = "
        "SUBSTRING_INDEX(?, '.', -1) AND COLUMN_NAME NOT LIKE '%FechaServidor' AND COLUMN_NAME NOT IN ('fecha_envio', 'idreporte') "
        "AND (? = 0 OR EXTRA NOT LIKE '%auto_increment%') ORDER BY ORDINAL_POSITION",
        {std::string_view(nombre), std::string_view(nombre), std::string_view(nombre), int64_t{sinIds_}});
    EXPECT_TRUE(cols && !cols->empty()) << tabla;
    std::string lista;
    for (size_t i = 0; cols && i < cols->size(); ++i) {
      lista += std::string(i ? ", " : "") + "IFNULL(CAST(`" + std::string((*cols)[i].Raw(0)) +
               "` AS CHAR), '<null>')";
    }
    auto rows = pool().Query("SELECT CONCAT_WS('|', " + lista + ") FROM " + tabla + " WHERE " + donde +
                             " ORDER BY " + orden);
    EXPECT_TRUE(rows) << tabla << ": " << rows.error().message();
    std::vector<std::string> out;
    for (size_t i = 0; rows && i < rows->size(); ++i) out.emplace_back((*rows)[i].Raw(0));
    return out;
  }

  struct Salida {
    std::map<std::string, std::vector<std::string>> tablas;
    uint64_t procesados, errores, perdidos;  // perdidos: copies and control evaluations lost
    int64_t cercania = 0;                    // alerts of the proximity check
  };

  // `lotes`: each batch in one transaction.
  Salida Correr(bool memo, bool lotes = false) {
    estado_ = servicio::EstadoTabla{};
    estado_.memo = memo;
    estado_.lotes = lotes;
    estado_.escritores = escritores_;
    estado_.primeraEspera = std::chrono::milliseconds(0);  // a refused row is tried on the next pass
    // The integration table is shared with other tests; this run's rows are
    // the only ones of its day.
    EXPECT_TRUE(pool().Exec("DELETE FROM gps_reportes.reportes_integracion WHERE " + diaIntegracion_));
    const auto antes = observabilidad::GetMetrics();
    const uint64_t perdidosAntes = observabilidad::EfectosPerdidos(observabilidad::Efecto::kCopia) +
                                   observabilidad::EfectosPerdidos(observabilidad::Efecto::kControles);
    tools::FlotaSimulada flota({.dispositivos = dispositivos_, .duplicados = 0.03, .demorados = 0.03, .semilla = 11,
                                .inicio = duration_cast<seconds>(ahora_.time_since_epoch()).count() - 3600});
    for (int i = 0; i < mensajes_; ++i) {
      Stage(flota.Siguiente());
      if (i == mensajes_ / 2) StageDeLosBordes();
    }
    std::vector<std::string> porLote;
    const int lotes = 30 + mensajes_ / 50;
    for (int lote = 0; lote < lotes; ++lote) {
      if (lote == loteCambio_ / escritores_) {
        // The fleet application changes its configuration between two batches.
        EXPECT_TRUE(db::RunScript(t_.cfg(),
                                  "UPDATE criterios SET Crit_Val3 = '60' WHERE IdCriterio = 1;"
                                  "UPDATE zona_puntos SET Zona_Longitud = -58.379 WHERE IdZona = 1 AND Zona_Orden = 2;"
                                  "UPDATE control_alertas SET ControlAlerta_Estado = 0 WHERE IdControlAlerta = 3;"
                                  "UPDATE dispositivos_configuracion SET DispConf_Texto = 'Posicion GPS' "
                                  "WHERE DispConf_NroEvento = 1;"));
      }
      if (lote == 12 / escritores_) {
        EXPECT_TRUE(pool().Exec("TRUNCATE TABLE logs_rechazados"));
      }
      Run();
      // The last positions as each batch leaves them, not only at the end: a
      // later batch would hide a row a batch left wrong. (Batches of several
      // writers are larger: only the end is compared then.)
      for (std::string& fila : Volcar(dst_ + "ultima_posicion", "Reporte_IdDisp")) {
        porLote.push_back(std::to_string(lote) + "|" + std::move(fila));
      }
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 0"), 0)
        << Scalar("SELECT GROUP_CONCAT(id, ' ', LEFT(json_data, 60)) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 0");
    const auto despues = observabilidad::GetMetrics();
    Salida s{{}, despues.procesados - antes.procesados, despues.errores - antes.errores,
             observabilidad::EfectosPerdidos(observabilidad::Efecto::kCopia) +
                 observabilidad::EfectosPerdidos(observabilidad::Efecto::kControles) - perdidosAntes};
    for (int i = 0; i < dispositivos_; ++i) {
      const std::string t = "`LOG_" + tools::IdentDispositivo(i) + "`";
      if (Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                pools_.dstDB->Base() + "' AND TABLE_NAME = 'LOG_" + tools::IdentDispositivo(i) + "'") == 0) {
        continue;  // a device without messages
      }
      s.tablas[t] = Volcar(dst_ + t, "IdReporte");
    }
    for (const char* ident : {"CASO", "caso"}) {
      const std::string t = std::string("`LOG_") + ident + "`";
      s.tablas[t] = Volcar(dst_ + t, "IdReporte");
    }
    s.tablas["flespi_1"] = Volcar(src_ + "flespi_1", "id");
    s.tablas["ultima_posicion"] = Volcar(dst_ + "ultima_posicion", "Reporte_IdDisp");
    if (!porDispositivo_) s.tablas["ultima_posicion por lote"] = std::move(porLote);
    // By device, in each device's order, where several writers interleave
    // the devices' rows differently.
    s.tablas["alertas"] = Volcar("alertas", porDispositivo_ ? "Alerta_DispID, IdAlerta" : "IdAlerta");
    // The proximity check reads the leader's table: under several writers a
    // leader stored by another writer is seen once that writer committed,
    // so its verdicts are counted apart.
    s.tablas["alertas_controles"] =
        porDispositivo_ ? Volcar("alertas_controles", "AlerControl_DispID, IdAlerControl", "AlerControl_Tipo <> 13")
                        : Volcar("alertas_controles", "IdAlerControl");
    s.tablas["fcm_send"] = porDispositivo_ ? Volcar("fcm_send", "titulo, IdFcm", "cuerpo <> 'Cerca del movil lider'")
                                           : Volcar("fcm_send", "1");
    s.cercania = Count("SELECT COUNT(*) FROM alertas_controles WHERE AlerControl_Tipo = 13");
    s.tablas["dato_kilometraje"] = Volcar("dato_kilometraje", "DatoKmIdMovil, DatoKmIdControl");
    s.tablas["integracion"] = Volcar("gps_reportes.reportes_integracion", "Reporte_IdDisp, Reporte_FechaGPS, Reporte_Completo",
                                     diaIntegracion_);
    return s;
  }

  void Limpiar() {
    std::string script = "SET FOREIGN_KEY_CHECKS = 0; TRUNCATE TABLE " + src_ + "flespi_1; TRUNCATE TABLE " + dst_ +
                         "ultima_posicion;";
    for (const char* t : {"alertas_controles", "dato_kilometraje", "fcm_send", "alertas"}) {
      script += std::string("TRUNCATE TABLE ") + t + ";";
    }
    for (int i = 0; i < dispositivos_; ++i) {
      script += "DROP TABLE IF EXISTS " + dst_ + "`LOG_" + tools::IdentDispositivo(i) + "`;";
    }
    script += "DROP TABLE IF EXISTS " + dst_ + "`LOG_CASO`, " + dst_ + "`LOG_caso`;";
    ASSERT_TRUE(db::RunScript(t_.cfg(), script));
    CargarFlota();
  }

  void CargarFlota() {
    CargarFlotaDeEjemplo(
        "DELETE FROM criterios; DELETE FROM zona_puntos; DELETE FROM zonas; "
        "DELETE FROM control_alertas; DELETE FROM asignacion_controles; DELETE FROM informes; "
        "DELETE FROM dispositivos_configuracion; DELETE FROM modelos_reportes; "
        "DELETE FROM traduccion_subtrama; DELETE FROM dispositivos; DELETE FROM moviles; "
        "DELETE FROM asignacion_dispositivo; DELETE FROM token_firebase;",
        dispositivos_);
  }

  // Real-shaped messages (no number, a fractional time) where a batch must
  // decide as the server does: one with a 4-byte character the log table's
  // utf8 alters, staged twice (both stored: the probe of the second finds no
  // equal text), and two devices whose idents differ only in letter case,
  // which share one ultima_posicion row (a heartbeat of one, then a position
  // of the other).
  void StageDeLosBordes() {
    const int64_t t = duration_cast<seconds>(ahora_.time_since_epoch()).count() - 1800;
    const std::string alterado = R"({"ident":")" + tools::IdentDispositivo(2) + R"(","timestamp":)" +
                                 std::to_string(t) + R"(.25,"position.latitude":-34.6,"position.longitude":-58.4,)"
                                 R"("position.speed":12,"vehicle.state":")" + "\xF0\x9F\x9A\x97" + R"("})";
    Stage(alterado);
    Stage(alterado);
    Stage(R"({"ident":"CASO","timestamp":)" + std::to_string(t + 10) + R"(.5,"battery.voltage":12.1})");
    Stage(R"({"ident":"caso","timestamp":)" + std::to_string(t + 20) +
          R"(.75,"position.latitude":-34.61,"position.longitude":-58.41,"position.speed":30})");
  }

  // Failures injected by content, so both runs meet the same ones: the first
  // mark of every row whose id ends in 7 fails, and so do the control alerts
  // of one vehicle at some speeds, the log inserts of a third of one
  // device's messages until the 12th batch (held back, then stored on a later
  // pass), and the last-position writes of a quarter of another device's
  // messages. A refusal depends on the row alone, as a server's does: a
  // statement of several rows that one of them fails is refused whole.
  void Fallas() {
    for (const char* momento : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(db::RunScript(
          t_.cfg(), std::string("CREATE TRIGGER IF NOT EXISTS ") + dst_ + "falla_ultima_" + momento + " BEFORE " +
                        momento + " ON " + dst_ + "ultima_posicion FOR EACH ROW IF NEW.Reporte_IdDisp = '" +
                        tools::IdentDispositivo(6) + "' AND SECOND(NEW.Reporte_FechaGPS) % 4 = 0 THEN "
                        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'ultima posicion fallida'; END IF;"));
    }
    const std::string log = "LOG_" + tools::IdentDispositivo(5);
    const std::string aqui = pool().Prefijo();  // the test's own tables, named from triggers elsewhere
    ASSERT_TRUE(helper::CreateTableIfNotExists(*pools_.dstDB, log));
    ASSERT_TRUE(db::RunScript(t_.cfg(), "CREATE TABLE IF NOT EXISTS logs_rechazados (x INT) ENGINE=Aria;"
                                        "TRUNCATE TABLE logs_rechazados; INSERT INTO logs_rechazados VALUES (1);"
                                        "CREATE TRIGGER IF NOT EXISTS " + dst_ + "falla_log BEFORE INSERT ON " + dst_ + "`" + log +
                                        "` FOR EACH ROW IF SECOND(NEW.Reporte_FechaGPS) % 3 = 0 AND EXISTS "
                                        "(SELECT 1 FROM " + aqui + "logs_rechazados) THEN "
                                        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'log fallido'; END IF;"));
    ASSERT_TRUE(db::RunScript(
        t_.cfg(),
        "CREATE TABLE IF NOT EXISTS marcas_fallidas (id INT PRIMARY KEY) ENGINE=Aria;"
        "TRUNCATE TABLE marcas_fallidas;"
        "CREATE TRIGGER IF NOT EXISTS " + src_ + "falla_marca BEFORE UPDATE ON " + src_ + "flespi_1 FOR EACH ROW "
        "IF NEW.proceso_parseado = 1 AND NEW.id % 10 = 7 AND NOT EXISTS (SELECT 1 FROM " + aqui + "marcas_fallidas "
        "WHERE id = NEW.id) THEN INSERT INTO " + aqui + "marcas_fallidas VALUES (NEW.id); SIGNAL SQLSTATE '45000' "
        "SET MESSAGE_TEXT = 'marca fallida'; END IF;"
        "CREATE TRIGGER IF NOT EXISTS falla_alerta BEFORE INSERT ON alertas_controles FOR EACH ROW "
        "IF NEW.AlerControl_Movil = 4 AND FLOOR(NEW.AlerControl_Velocidad) % 3 = 0 THEN "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'alerta fallida'; END IF;"));
  }

  // Both runs on the same fleet, failures and `antes` (run after the fleet is
  // loaded); every output row and counter compared.
  // `a` and `b`: {memo, lotes} of each run.
  void Comparar(const std::string& antes = "", std::pair<bool, bool> a = {false, false},
                std::pair<bool, bool> b = {true, false}) {
    CargarFlota();
    Fallas();
    if (!antes.empty()) {
      auto hecho = db::RunScript(t_.cfg(), antes);
      ASSERT_TRUE(hecho) << hecho.error().message();
    }
    const Salida primera = Correr(a.first, a.second);
    Limpiar();
    Fallas();
    if (!antes.empty()) {
      auto hecho = db::RunScript(t_.cfg(), antes);
      ASSERT_TRUE(hecho) << hecho.error().message();
    }
    const Salida segunda = Correr(b.first, b.second);
    Verificar(primera, segunda);
  }
  void Verificar(const Salida& plana, const Salida& conMemo);
  void CompararEscritores(const std::string& antes = "");
  int64_t cercaniaConUno_ = 0;
  // Each batch in one transaction against every statement on its own, with
  // the memo on in both: the same rows and counts. A batch whose mark the
  // server refuses is stored again a message at a time: marks fail here in
  // some batches only, so both ways are compared.
  void CompararLotes(const std::string& antes = "") {
    minimoErrores_ = 2;
    sinIds_ = true;
    const std::string aqui = pool().Prefijo();
    Comparar(antes + "DROP TRIGGER " + src_ + "falla_marca; CREATE TRIGGER " + src_ + "falla_marca BEFORE UPDATE ON " + src_ +
                 "flespi_1 FOR EACH ROW IF NEW.proceso_parseado = 1 AND NEW.id % 300 = 37 AND NOT EXISTS (SELECT 1 "
                 "FROM " + aqui + "marcas_fallidas WHERE id = NEW.id) THEN INSERT INTO " + aqui +
                 "marcas_fallidas VALUES (NEW.id); SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'marca fallida'; END IF;",
             plana_ ? std::pair{false, false} : std::pair{true, false}, {true, true});
    EXPECT_EQ(LogCount("deshecho") + LogCount("COMMIT") + LogCount("no se pudo abrir su transacción"), 0)
        << "no batch was rolled back or stored outside a transaction: " << Logs();
    EXPECT_GT(LogCount("guardado mensaje por mensaje: su marca fue rechazada"), 0);
    if (dispositivos_ == 10) {
      EXPECT_GT(LogCount("se guardan una por una"), 0) << "a multi-row insert was refused on one row's content";
    }
  }
  int dispositivos_ = 10;
  int mensajes_ = 700;
  // Writers per staging table, and the batch (of one writer's size) before
  // which the configuration changes.
  int escritores_ = 1;
  int loteCambio_ = 3;
  bool porDispositivo_ = false;
  bool compararErrores_ = true;
  // CompararLotes's first run: the plain sequence (no memo, nothing read
  // ahead) instead of the memo a message at a time.
  bool plana_ = false;
  uint64_t minimoErrores_ = 10;
  // Rows compared in their order without their auto-increment ids: a batch
  // rolled back and stored again leaves a gap in them.
  bool sinIds_ = false;
};

TEST_F(MemoTest, TheMemoStoresWhatThePlainSequenceStores) { Comparar(); }

// Each batch in one transaction against every statement on its own, with the
// memo on in both: the same rows, ids and counts.
// A batch whose mark the server refuses is stored again a message at a time:
// marks fail here in some batches only, so both ways are compared.
TEST_F(MemoTest, TheBatchStoresWhatMessageByMessageStores) {
  Dia(sys_days(2024y / May / 11) + 15h);
  CompararLotes();
}

// Where fleets run it, three databases on one server under one account (each
// batch one transaction on one connection for the three), the batch against
// the plain sequence: nothing memoised or read ahead on one side.
TEST_F(MemoTest, TheBatchStoresWhatMessageByMessageStoresOnThreeDatabases) {
  Dia(sys_days(2024y / May / 12) + 15h);
  TresBases();
  plana_ = true;
  CompararLotes();
}

// And for 500 devices with a few messages each, where a batch holds about
// one message per device and its configuration is read ahead for all of them.
TEST_F(MemoTest, TheBatchStoresWhatMessageByMessageStoresForFiveHundredDevices) {
  Dia(sys_days(2024y / May / 13) + 15h);
  TresBases();
  dispositivos_ = 500;
  mensajes_ = 1500;
  plana_ = true;
  // Every device's configuration its own: an event text that names it, and
  // on each vehicle a control that fires on its position reports, so an
  // answer given to the wrong device shows in its rows.
  CompararLotes(
      "UPDATE dispositivos_configuracion SET DispConf_Texto = CONCAT(DispConf_Texto, ' ', RIGHT(dispconf_dispid, 3));"
      "INSERT INTO criterios (IdCriterio, Crit_Nombre, Crit_IdTipoAlerta) VALUES (14, '1', 10);"
      "INSERT INTO control_alertas (IdControlAlerta, ControlAlerta_IdInforme, ControlAlerta_Estado, "
      "ControlAlerta_Combinado, ControlAlerta_IdUsuario) VALUES (14, 3, 1, 0, 101);"
      "INSERT INTO asignacion_controles (AsignacionControles_IdMovil, AsignacionControles_IdCriterio, "
      "AsignacionControles_IdControl) SELECT seq, 14, 14 FROM seq_11_to_500;");
  EXPECT_GT(Count("SELECT COUNT(DISTINCT AlerControl_Movil) FROM alertas_controles WHERE AlerControl_Movil > 10"), 50)
      << "alerts of many vehicles";
}

// At 600 devices, each with controls that read its own log table (stops,
// distance): no statement that names a device's table is prepared, so the
// connection's cache of prepared statements holds the fleet's shared ones
// and prepares stay a small fraction of the messages.
TEST_F(MemoTest, PerDeviceStatementsAreNeverPrepared) {
  Dia(sys_days(2024y / May / 18) + 15h);
  TresBases();
  dispositivos_ = 600;
  mensajes_ = 1800;
  CargarFlota();
  ASSERT_TRUE(db::RunScript(t_.cfg(), "INSERT INTO asignacion_controles (AsignacionControles_IdMovil, "
                                      "AsignacionControles_IdCriterio, AsignacionControles_IdControl) "
                                      "SELECT m.seq, c.seq, c.seq FROM seq_11_to_600 AS m JOIN seq_10_to_12 AS c;"));
  Fallas();
  const uint64_t antes = db::SentenciasPreparadas();
  const Salida s = Correr(true, true);
  const uint64_t preparadas = db::SentenciasPreparadas() - antes;
  EXPECT_GT(s.procesados, 1500u);
  EXPECT_LT(static_cast<double>(preparadas) / static_cast<double>(s.procesados), 0.1)
      << preparadas << " prepares for " << s.procesados << " messages";
}

// A statement that gives every (vehicle, distance control) pair of the fleet
// a total of `km`: run twice on a schema without the key, each pair is held
// twice.
std::string TotalesDeDistancia(int km) {
  return fmt::format("INSERT INTO dato_kilometraje SELECT AsignacionControles_IdMovil, AsignacionControles_IdControl, "
                     "{} FROM asignacion_controles JOIN criterios ON AsignacionControles_IdCriterio = IdCriterio "
                     "WHERE Crit_IdTipoAlerta = 4;",
                     km);
}

// The fleet application's schema may have no key on the distance totals: a
// (vehicle, control) pair held twice is evaluated twice by both, in the same
// order.
TEST_F(MemoTest, TheSameWithoutTheDistanceTotalsKey) {
  Dia(sys_days(2024y / May / 9) + 15h);
  ASSERT_TRUE(pool().Exec("ALTER TABLE dato_kilometraje DROP PRIMARY KEY"));
  Comparar(TotalesDeDistancia(0) + TotalesDeDistancia(0));
  EXPECT_GT(Count("SELECT COUNT(*) FROM (SELECT 1 FROM dato_kilometraje GROUP BY DatoKmIdMovil, DatoKmIdControl "
                  "HAVING COUNT(*) = 2) AS d"),
            0)
      << "pairs held twice";
}

// Without the key, also with the totals a batch writes first (the control
// statement's order changes once a pair has one) and with a pair held twice
// with different totals (each evaluated with its own): the memo reads the
// control statement for each message there.
TEST_F(MemoTest, TheSameWithoutTheDistanceTotalsKeyFromNoTotals) {
  Dia(sys_days(2024y / May / 14) + 15h);  // its own day of the shared integration table
  ASSERT_TRUE(pool().Exec("ALTER TABLE dato_kilometraje DROP PRIMARY KEY"));
  Comparar();
  EXPECT_GT(Count("SELECT COUNT(*) FROM dato_kilometraje"), 0) << "totals written by the run";
}
TEST_F(MemoTest, TheSameWithoutTheDistanceTotalsKeyWithTwoTotalsOfAPair) {
  Dia(sys_days(2024y / May / 15) + 15h);
  ASSERT_TRUE(pool().Exec("ALTER TABLE dato_kilometraje DROP PRIMARY KEY"));
  Comparar(TotalesDeDistancia(0) + TotalesDeDistancia(7));
}
// And each batch in one transaction against the plain sequence there, on the
// three databases.
TEST_F(MemoTest, TheBatchStoresWhatMessageByMessageStoresWithoutTheDistanceTotalsKey) {
  Dia(sys_days(2024y / May / 16) + 15h);
  TresBases();
  plana_ = true;
  ASSERT_TRUE(pool().Exec("ALTER TABLE dato_kilometraje DROP PRIMARY KEY"));
  CompararLotes(TotalesDeDistancia(0) + TotalesDeDistancia(7));
}

// Four writers on the table against one, each batch in one transaction per
// writer: every device's rows the same, in its order. The configuration
// changes where both have read the same rows. Rows refused are tried once a
// pass, and passes are larger with four writers: the errors counted differ,
// so they are not compared.
TEST_F(MemoTest, FourWritersStoreWhatOneStores) {
  Dia(sys_days(2024y / May / 17) + 15h);
  CompararEscritores();
  // Staged at once, the leader's rows a writer sees are those of the batch
  // before (400 rows of the fleet earlier here, a few hundred milliseconds in
  // service): the verdicts may differ by that much.
  EXPECT_GT(cercaniaConUno_, 0);
}

// And for 500 devices, each with its own configuration and a control of its
// own, where each writer's share of a batch is about a hundred devices.
TEST_F(MemoTest, FourWritersStoreWhatOneStoresForFiveHundredDevices) {
  Dia(sys_days(2024y / May / 19) + 15h);
  dispositivos_ = 500;
  mensajes_ = 1500;
  CompararEscritores(
      "UPDATE dispositivos_configuracion SET DispConf_Texto = CONCAT(DispConf_Texto, ' ', RIGHT(dispconf_dispid, 3));"
      "INSERT INTO criterios (IdCriterio, Crit_Nombre, Crit_IdTipoAlerta) VALUES (14, '1', 10);"
      "INSERT INTO control_alertas (IdControlAlerta, ControlAlerta_IdInforme, ControlAlerta_Estado, "
      "ControlAlerta_Combinado, ControlAlerta_IdUsuario) VALUES (14, 3, 1, 0, 101);"
      "INSERT INTO asignacion_controles (AsignacionControles_IdMovil, AsignacionControles_IdCriterio, "
      "AsignacionControles_IdControl) SELECT seq, 14, 14 FROM seq_11_to_500;");
  EXPECT_GT(Count("SELECT COUNT(DISTINCT AlerControl_Movil) FROM alertas_controles WHERE AlerControl_Movil > 10"), 50)
      << "alerts of many vehicles";
}

// Four writers on the table against one, on three databases, each batch in
// one transaction per writer, `antes` run after the fleet in both: the same
// rows per device, no batch rolled back, every writer storing.
void MemoTest::CompararEscritores(const std::string& antes) {
  TresBases();
  // A lock wait of 30 s, not 5: once in five CI runs on a loaded machine two
  // writers' transactions waited on each other past 5 s here, and a batch
  // rolled back and stored again after the configuration change stores
  // other rows. A wait that never ends still fails.
  auto conEspera = [](db::DBConfig c) {
    c.timeouts.bloqueo = 30;
    return db::Pool::Open(c, {10, 10, {}});
  };
  pools_.srcDB = conEspera(origen_->cfg());
  pools_.dstDB = conEspera(destino_->cfg());
  pools_.alertaDB = conEspera(t_.cfg());
  sinIds_ = true;
  porDispositivo_ = true;
  loteCambio_ = 4;
  compararErrores_ = false;
  auto preparar = [&] {
    Fallas();
    if (!antes.empty()) {
      auto hecho = db::RunScript(t_.cfg(), antes);
      ASSERT_TRUE(hecho) << hecho.error().message();
    }
  };
  CargarFlota();
  preparar();
  Salida uno = Correr(true, true);
  cercaniaConUno_ = uno.cercania;
  Limpiar();
  preparar();
  escritores_ = 4;
  Salida cuatro = Correr(true, true);
  ASSERT_TRUE(estado_.reparto);
  for (size_t w = 0; w < 4; ++w) EXPECT_FALSE(estado_.reparto->parte(w).tablasLog.empty()) << "writer " << w << " stored";
  // A row whose mark failed is named again by the next mark of its cycle;
  // the last of a writer's share has none, so the next pass finds it stored
  // and deletes its staging row instead. Four writers end four shares a
  // batch where one ends one: their staging rows are the other's, less a
  // few deleted that way.
  std::multiset<std::string> quedan(cuatro.tablas["flespi_1"].begin(), cuatro.tablas["flespi_1"].end());
  size_t borradas = 0;
  for (const std::string& fila : uno.tablas["flespi_1"]) {
    if (auto it = quedan.find(fila); it != quedan.end()) {
      quedan.erase(it);
    } else {
      ++borradas;
    }
  }
  EXPECT_TRUE(quedan.empty()) << quedan.size() << " staging rows four writers left that one did not";
  EXPECT_LE(borradas, uno.tablas["flespi_1"].size() / 50) << "staging rows deleted after a failed last mark";
  uno.tablas.erase("flespi_1");
  cuatro.tablas.erase("flespi_1");
  Verificar(uno, cuatro);
  EXPECT_EQ(LogCount("deshecho") + LogCount("Deadlock"), 0) << "no writer's batch was rolled back: " << Logs();
}

void MemoTest::Verificar(const Salida& plana, const Salida& conMemo) {
  EXPECT_GT(plana.procesados, 500u);
  EXPECT_GT(plana.errores, minimoErrores_) << "marks failed on the way";
  if (dispositivos_ == 10) {
    EXPECT_GT(LogCount("Error insertando alerta de control"), 0) << "alert inserts failed on the way";
    EXPECT_GT(LogCount("Error insertando en LOG_" + tools::IdentDispositivo(5)), 0) << "log inserts refused on the way";
  }
  EXPECT_EQ(conMemo.procesados, plana.procesados);
  if (compararErrores_) {
    EXPECT_EQ(conMemo.errores, plana.errores);
  }
  EXPECT_EQ(conMemo.perdidos, plana.perdidos) << "side effects lost";
  for (const auto& [tabla, filas] : plana.tablas) {
    SCOPED_TRACE(tabla);
    EXPECT_FALSE(filas.empty());
    EXPECT_EQ(PrimeraDiferencia(filas, conMemo.tablas.at(tabla)), "");
  }
  for (int tipo : {3, 4, 6, 7, 8, 10, 11, 12, 13, 26, 27}) {
    if (dispositivos_ != 10) break;  // the parts need more messages per device to play out
    if (tipo == 13 && porDispositivo_) continue;  // counted apart
    EXPECT_GT(Count("SELECT COUNT(*) FROM alertas_controles WHERE AlerControl_Tipo = " + std::to_string(tipo)), 0)
        << "type " << tipo << " fires in the run";
  }
}

}  // namespace
}  // namespace procesadores
