#include "servicio/worker.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include <thread>

#include "helper/log_historico.hpp"
#include "helper/ultima_posicion.hpp"
#include "modelos/flespi_data.hpp"
#include "observabilidad/metrics.hpp"
#include "proxy_corte.hpp"
#include "observabilidad/detalle.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

std::string Msg(const std::string& ident, int64_t seqnum, const std::string& extra = "") {
  return R"({"ident":")" + ident + R"(","record.seqnum":)" + std::to_string(seqnum) +
         (extra.empty() ? "" : "," + extra) + "}";
}

TEST_F(WorkerTest, StoresANewDevicesMessageWithEveryColumn) {
  const std::string raw =
      R"({"ident":"dev1","peer":"10.1.2.3:5000","din":5,"record.seqnum":77,)"
      R"("position.speed":0,"position.direction":217.6,"position.latitude":-34.603722,)"
      R"("position.longitude":-58.381592,"position.timestamp":1734567890,)"
      R"("engine.ignition.status":true,"vehicle.mileage":12345.67,"battery.level":88})";
  Stage(raw);
  auto before = observabilidad::GetMetrics();
  Ciclo ciclo = Run();
  EXPECT_TRUE(ciclo.huboTrabajo);
  EXPECT_EQ(observabilidad::GetMetrics().procesados, before.procesados + 1);
  EXPECT_EQ(LogCount("Procesando tabla origen: flespi_1"), 1);

  auto rows = pool().Query(
      "SELECT Reporte_IdDisp, Reporte_FechaGPS, Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, "
      "Reporte_Longitud, Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, "
      "Reporte_Completo, Reporte_Puerto, Reporte_PC, Reporte_AlertaProcesada, Reporte_NroMensaje, "
      "Reporte_Val1, Reporte_Val2, Reporte_Val3, Reporte_Val4, Reporte_RUS, Reporte_Direccion, "
      "Reporte_Ignicion, Reporte_Mileage, Reporte_FechaServidor IS NOT NULL FROM `LOG_dev1`");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  db::RowView r = (*rows)[0];
  const char* want[] = {"dev1", "2024-12-18 21:24:50", "0.00", "218", "-34.603722", "-58.381592",
                        "00", "EVENTO SIN CODIFICAR", "5", nullptr, "10.1.2.3:5000", "", "NULL",
                        "77", "", "NULL", "NULL", "NULL", "217.6", "", "SI", "12345.7", "1"};
  for (size_t i = 0; i < std::size(want); ++i) {
    if (want[i] == nullptr) continue;
    EXPECT_EQ(r.IsNull(i) ? "NULL" : std::string(r.Raw(i)), want[i]) << "column " << i;
  }
  EXPECT_EQ(r.Raw(9), modelos::EncodeFlespiData(modelos::DecodeFlespiData(raw).value()));
  EXPECT_EQ(Scalar("SELECT proceso_parseado FROM flespi_1"), "1");
  EXPECT_EQ(Scalar("SELECT Reporte_Completo FROM ultima_posicion WHERE Reporte_IdDisp = 'dev1'"), raw);
}

TEST_F(WorkerTest, IgnitionText) {
  const std::pair<const char*, const char*> kCases[] = {
      {"true", "SI"}, {"false", "NO"}, {"1", "NO"}, {"\"true\"", "NO"}, {nullptr, "NO"}};
  int64_t seq = 1;
  for (auto [value, want] : kCases) {
    Stage(Msg("ign", seq++, value ? std::string("\"engine.ignition.status\":") + value : ""));
  }
  Run();
  seq = 1;
  for (auto [value, want] : kCases) {
    EXPECT_EQ(Scalar("SELECT Reporte_Ignicion FROM LOG_ign WHERE Reporte_NroMensaje = " +
                     std::to_string(seq++)),
              want)
        << (value ? value : "absent");
  }
}

TEST_F(WorkerTest, IdentsBecomeQuotedTableNames) {
  const std::string kIdents[] = {"a-b", "a.b", "a b", "a`b"};
  int64_t seq = 1;
  for (const auto& ident : kIdents) Stage(Msg(ident == "a`b" ? "a`b" : ident, seq++));
  Run();
  for (const auto& ident : kIdents) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                    "AND table_name = 'LOG_" + ident + "'"),
              1)
        << ident;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 4);
}

TEST_F(WorkerTest, TooLongIdentFailsCreationAndItsRowsStayPending) {
  const std::string ident(61, 'x');
  Stage(Msg(ident, 1));
  Stage(Msg(ident, 2));
  Stage(Msg("ok", 1));
  Ciclo ciclo = Run();
  EXPECT_EQ(LogCount("No se pudo crear la tabla destino LOG_" + ident + ": "), 1) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 1);
  EXPECT_TRUE(ciclo.sinMarcar.empty());
}

TEST_F(WorkerTest, ALogTableIsCreatedOnceAndAgainWhenDropped) {
  pools_.dstDB = t_.NewPool({1, 1, {}});  // one session to count its statements
  auto creadas = [&] {
    auto r = pools_.dstDB->QueryRow("SHOW SESSION STATUS LIKE 'Com_create_table'");
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::stoll(std::string((*r)[0].Raw(1))) : -1;
  };
  Stage(Msg("una", 1));
  Run();
  const int64_t antes = creadas();
  for (int i = 2; i <= 4; ++i) {
    Stage(Msg("una", i));
    Run();
  }
  EXPECT_EQ(creadas(), antes) << "batches after the first create nothing";
  ASSERT_TRUE(pool().Exec("DROP TABLE LOG_una"));
  Stage(Msg("una", 5));
  Run();
  EXPECT_EQ(creadas(), antes + 1);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Reporte_NroMensaje) FROM LOG_una"), "5");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);
}

// One statement writes the last position only where the table's keys allow
// one row per device; otherwise the probe decides between update and insert.
TEST_F(WorkerTest, TheLastPositionIsUpsertedOnlyWhereTheKeysMakeItExact) {
  pools_.dstDB = t_.NewPool({1, 1, {}});  // one session to count its statements
  auto cuenta = [&](const char* que) {
    auto r = pools_.dstDB->QueryRow(std::string("SHOW SESSION STATUS LIKE '") + que + "'");
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::stoll(std::string((*r)[0].Raw(1))) : -1;
  };
  EXPECT_EQ(helper::ClavePorDispositivo(pool()).value(), true);
  Stage(Msg("up", 1, R"("position.latitude":1,"position.longitude":2)"));
  Stage(Msg("up", 2, R"("position.latitude":3,"position.longitude":4)"));
  Run();
  EXPECT_EQ(cuenta("Com_update"), 0) << "the second message's row is written by the upsert";
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', COUNT(*), MAX(Reporte_Latitud), MAX(Reporte_NroMensaje)) "
                   "FROM ultima_posicion WHERE Reporte_IdDisp = 'up'"),
            "1|3|2");

  ASSERT_TRUE(pool().Exec("ALTER TABLE ultima_posicion DROP PRIMARY KEY, ADD KEY (Reporte_IdDisp)"));
  EXPECT_EQ(helper::ClavePorDispositivo(pool()).value(), false);
  estado_ = EstadoTabla{};
  Stage(Msg("up", 3, R"("position.latitude":5,"position.longitude":6)"));
  Stage(Msg("otro", 1));
  Stage(Msg("otro", 2));
  const int64_t updates = cuenta("Com_update");
  Run();
  EXPECT_EQ(cuenta("Com_update") - updates, 2) << "up:3 and otro:2 found their rows by the probe";
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(Reporte_IdDisp, ':', Reporte_NroMensaje) ORDER BY "
                   "Reporte_IdDisp) FROM ultima_posicion"),
            "otro:2,up:3");

  // A surrogate key beside the device's unique key: the upsert would use up
  // ids, so the probe writes the rows, and a new device takes the next id.
  ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM ultima_posicion; ALTER TABLE ultima_posicion ADD COLUMN "
                                      "id INT AUTO_INCREMENT PRIMARY KEY FIRST, ADD UNIQUE KEY u (Reporte_IdDisp)"));
  EXPECT_EQ(helper::ClavePorDispositivo(pool()).value(), false);
  estado_ = EstadoTabla{};
  Stage(Msg("up", 4));
  Stage(Msg("up", 5));
  Stage(Msg("nuevo", 1));
  Run();
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(Reporte_IdDisp, '=', id) ORDER BY id) FROM ultima_posicion"),
            "up=1,nuevo=2");
  // A second unique key: an upsert could update the row it matches.
  ASSERT_TRUE(pool().Exec("ALTER TABLE ultima_posicion DROP COLUMN id, ADD UNIQUE KEY n (Reporte_NroMensaje)"));
  EXPECT_EQ(helper::ClavePorDispositivo(pool()).value(), false);
  ASSERT_TRUE(pool().Exec("ALTER TABLE ultima_posicion DROP KEY n"));
  EXPECT_EQ(helper::ClavePorDispositivo(pool()).value(), true) << "the device's unique key alone";
}

TEST_F(WorkerTest, DuplicatesAreRecognisedAndTheirRowsDeleted) {
  Stage(Msg("dup", 5));
  Run();
  Stage(Msg("dup", 5, R"("position.speed":99)"));  // same number, other content
  Stage(Msg("dup", 6));
  Stage(Msg("dup", 6));
  Ciclo ciclo = Run();
  EXPECT_TRUE(ciclo.huboTrabajo);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_dup"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), 2) << "both duplicate rows are deleted";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);

  Stage(Msg("dup", 6));
  ciclo = Run();
  EXPECT_FALSE(ciclo.huboTrabajo) << "a batch of duplicates only stores nothing";
}

TEST_F(WorkerTest, DrainsOneHundredRowsPerCycle) {
  for (int i = 1; i <= 150; ++i) Stage(Msg("dev" + std::to_string(i % 7), i));
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 100);
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 150);
  int64_t stored = 0;
  for (int d = 0; d < 7; ++d) stored += Count("SELECT COUNT(*) FROM LOG_dev" + std::to_string(d));
  EXPECT_EQ(stored, 150);
  EXPECT_FALSE(Run().huboTrabajo);
}

TEST_F(WorkerTest, LastPositionIsInsertedThenReplacedEvenByOlderMessages) {
  Stage(Msg("up", 1, R"("position.timestamp":1734567890,"position.latitude":-34.5,"position.longitude":1)"));
  Run();
  EXPECT_EQ(Scalar("SELECT Reporte_NroMensaje FROM ultima_posicion WHERE Reporte_IdDisp = 'up'"), "1");
  Stage(Msg("up", 2, R"("position.timestamp":1700000000,"position.latitude":-30.25,"position.longitude":1)"));
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = 'up'"), 1);
  EXPECT_EQ(Scalar("SELECT CONCAT_WS('|', Reporte_NroMensaje, Reporte_Latitud, Reporte_FechaGPS) "
                   "FROM ultima_posicion WHERE Reporte_IdDisp = 'up'"),
            "2|-30.25|2023-11-14 19:13:20");
}

TEST_F(WorkerTest, EventNumberAndDescription) {
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, MODREP_FECHAMODIFICA) VALUES "
      "('EV1', '11', '2024-01-01'), ('EV1', '12', '2024-06-01'), ('EV1', NULL, '2025-01-01'), "
      "('EVN', NULL, '2024-01-01')"));
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO traduccion_subtrama (tipo_trama, entrada, valor, evento) VALUES "
      "('EVN', 'din.2', '1', '42'), ('EVN', 'din.3', '0', '43')"));
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, DispConf_Texto) VALUES "
      "('ev', 12, 'Exceso'), ('ev', 42, 'Puerta abierta')"));
  Stage(Msg("ev", 1, R"("report.code":"EV1")"));
  Stage(Msg("ev", 2, R"("report.code":"EVN","din.2":true,"din.3":true)"));
  Stage(Msg("ev", 3, R"("report.code":"EVN","din.2":false)"));
  Stage(Msg("ev", 4, R"("report.code":"nope")"));
  Run();
  auto row = [&](int seq) {
    return Scalar("SELECT CONCAT(Reporte_Evento, '|', Reporte_EventoDescripcion) FROM LOG_ev "
                  "WHERE Reporte_NroMensaje = " + std::to_string(seq));
  };
  EXPECT_EQ(row(1), "12|Exceso") << "the newest non-NULL catalogue row wins";
  EXPECT_EQ(row(2), "42|Puerta abierta") << "digital-input fallback";
  EXPECT_EQ(row(3), "00|EVENTO SIN CODIFICAR");
  EXPECT_EQ(row(4), "00|EVENTO SIN CODIFICAR");
}

TEST_F(WorkerTest, AFailedLogInsertStaysPendingAndIsNotMarkedByALaterMessage) {
  // A device table that exists with an unusable definition: the probe works,
  // the insert fails.
  ASSERT_TRUE(pool().Exec("CREATE TABLE LOG_bad (IdReporte INT, Reporte_NroMensaje VARCHAR(45))"));
  Stage(Msg("bad", 1), 3);
  Stage(Msg("good", 1), 4);
  auto before = observabilidad::GetMetrics();
  Ciclo ciclo = Run();
  EXPECT_EQ(LogCount("Error insertando en LOG_bad: "), 1) << Logs();
  EXPECT_EQ(Scalar("SELECT proceso_parseado FROM flespi_1 WHERE id = 3"), "0");
  EXPECT_EQ(Scalar("SELECT proceso_parseado FROM flespi_1 WHERE id = 4"), "1");
  EXPECT_TRUE(ciclo.sinMarcar.empty());
  EXPECT_EQ(observabilidad::GetMetrics().procesados, before.procesados + 1);
  // The last position was written before the failed insert, as for any message.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp = 'bad'"), 1);
}

// An insert the server interrupted (KILL QUERY, max_statement_time) rolled
// back: the row is pending for the next pass, not held back as bad content;
// past the statement limit (a lock, say) its device waits apart for a while.
TEST_F(WorkerTest, AnInterruptedInsertStaysPendingNotHeldBack) {
  ASSERT_TRUE(pool().Exec(helper::CreateTableStatement("LOG_corte")));
  estado_.primeraEspera = std::chrono::milliseconds(0);
  for (unsigned codigo : {db::kErQueryInterrupted, db::kErStatementTimeout}) {
    SCOPED_TRACE(codigo);
    ASSERT_TRUE(pool().Exec("DELETE FROM LOG_corte"));
    ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1"));
    ASSERT_TRUE(testing_db::InyectarRechazo(t_.cfg(), "LOG_corte", static_cast<int>(codigo), 1));
    Stage(Msg("corte", 1));
    Run();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_corte"), 0);
    if (codigo == db::kErStatementTimeout) {
      ASSERT_EQ(estado_.esperas.size(), 1u);
      EXPECT_EQ(estado_.esperas.begin()->second.motivo, observabilidad::Motivo::kLocked);
      EXPECT_TRUE(estado_.bloqueados.contains("corte"));
    } else {
      EXPECT_TRUE(estado_.esperas.empty()) << "held back as insert_refused";
    }
    Run();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_corte"), 1) << Logs();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 1);
    EXPECT_TRUE(estado_.bloqueados.empty());
  }
}

// An insert whose connection was lost may still commit on its server after the
// client saw the loss (a proxy cuts the client, not the statement): its
// message is probed only once the statement had time to settle, then found
// stored and finished, never inserted again.
TEST_F(WorkerTest, AnUnknownOutcomeIsProbedOnlyOnceTheLostStatementSettled) {
  FijarAsentamiento(std::chrono::milliseconds(800));
  Stage(Msg("lento", 1), 5);
  estado_.inciertos.emplace(5, EstadoTabla::Incierto{std::chrono::steady_clock::now(), {}});
  Run();
  EXPECT_EQ(Scalar("SELECT proceso_parseado FROM flespi_1 WHERE id = 5"), "0") << "left pending, not probed";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'LOG_lento'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_lento"), 0);
  // The lost insert commits late, within the settling time.
  estado_.desde = 0;
  Stage(Msg("lento", 1), 6);
  Run();
  ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1 WHERE id = 6"));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM LOG_lento"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  estado_.desde = 0;
  Run();
  EXPECT_EQ(Scalar("SELECT proceso_parseado FROM flespi_1 WHERE id = 5"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_lento"), 1) << "stored once";
  EXPECT_EQ(LogCount("Reporte 5 de lento guardado pese al error del insert"), 1) << Logs();
}

// Holds every row of `tabla` and the gap after them (no insert can pass) on a
// connection of its own until `segundos` have passed.
class Bloqueo {
 public:
  Bloqueo(const db::DBConfig& cfg, const std::string& tabla, int segundos) {
    auto c = db::Connection::Open(cfg);
    EXPECT_TRUE(c);
    if (!c) return;
    conn_ = std::move(*c);
    db::Rows rows;
    EXPECT_TRUE(conn_->Exec("BEGIN", {}));
    EXPECT_TRUE(conn_->Query("SELECT * FROM " + tabla + " FOR UPDATE", {}, &rows));
    hilo_ = std::thread([this, segundos] {
      std::this_thread::sleep_for(std::chrono::seconds(segundos));
      (void)conn_->Exec("COMMIT", {});
    });
  }
  ~Bloqueo() {
    if (hilo_.joinable()) hilo_.join();
  }

 private:
  std::unique_ptr<db::Connection> conn_;
  std::thread hilo_;
};

// A log insert that waits on a row lock longer than the read time-out: the
// server gives up first (its session limits are below the read time-out), so
// no copy is left waiting on the server while the message is tried again.
TEST_F(WorkerTest, AnInsertBehindALongLockWaitIsStoredOnce) {
  ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_espera"));
  db::DBConfig corto = t_.cfg();
  corto.timeouts.read = 3;
  pools_.dstDB = db::Pool::Open(corto, {4, 4, {}});
  Stage(Msg("espera", 1));
  const auto inicio = std::chrono::steady_clock::now();
  {
    Bloqueo bloqueo(t_.cfg(), "LOG_espera", 7);
    while (Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") > 0 &&
           std::chrono::steady_clock::now() - inicio < std::chrono::seconds(25)) {
      Run();
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // anything still waiting commits now
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_espera"), 1) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 1);
  // The lock wait and the statement limit are the same length: whichever
  // the server reaches first (1205, repeated by the pool, or 1969, left for
  // the next pass) shows that it gave up before the client.
  EXPECT_GE(LogCount("Error 1205 (") + LogCount("Error 1969 ("), 1) << "the server gave up first\n" << Logs();
}

// Another connection keeps one device's log table locked (a report's
// SELECT ... FOR UPDATE, an open purge): that device's rows wait, in order,
// while the rest of the fleet is stored, in one transaction per batch as
// message by message; once the lock is gone its rows follow.
TEST_F(WorkerTest, ALockOnOneDevicesTableHoldsThatDeviceBackNotTheFleet) {
  for (const bool lotes : {true, false}) {
    SCOPED_TRACE(lotes ? "batch" : "message by message");
    db::DBConfig cfg = t_.cfg();
    cfg.timeouts.bloqueo = 1;
    pools_.srcDB = db::Pool::Open(cfg, {4, 4, {}});
    pools_.dstDB = db::Pool::Open(cfg, {4, 4, {}});
    pools_.alertaDB = db::Pool::Open(cfg, {4, 4, {}});
    estado_ = EstadoTabla{};
    estado_.lotes = lotes;
    estado_.primeraEspera = std::chrono::milliseconds(500);
    ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1"));
    ASSERT_TRUE(pool().Exec("DROP TABLE IF EXISTS LOG_quieto, LOG_movil"));
    ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_quieto"));
    Stage(Msg("quieto", 1, R"("timestamp":1700000001)"));
    Run();  // quieto's table has a row to lock
    ASSERT_EQ(Count("SELECT COUNT(*) FROM LOG_quieto"), 1) << Logs();
    ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1"));
    {
      std::lock_guard lock(mu_);
      logs_.clear();
    }
    for (int k = 2; k <= 4; ++k) {
      Stage(Msg("quieto", k, "\"timestamp\":170000000" + std::to_string(k)));
      Stage(Msg("movil", k, "\"timestamp\":170000000" + std::to_string(k)));
    }
    const auto inicio = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration flota{};
    {
      Bloqueo bloqueo(t_.cfg(), "LOG_quieto", 6);
      while (std::chrono::steady_clock::now() - inicio < std::chrono::seconds(5)) {
        Run();
        if (flota == std::chrono::steady_clock::duration{} &&
            Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'LOG_movil'") == 1 &&
            Count("SELECT COUNT(*) FROM LOG_movil") == 3) {
          flota = std::chrono::steady_clock::now() - inicio;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_quieto"), 1) << "stored under the lock";
    }
    EXPECT_GT(flota.count(), 0) << "the fleet waited for the lock\n" << Logs();
    EXPECT_LT(flota, std::chrono::seconds(4)) << Logs();
    EXPECT_EQ(LogCount("LOG_quieto está bloqueada por otra conexión"), 1) << Logs();
    EXPECT_EQ(observabilidad::NombreMotivo(estado_.esperas.begin()->second.motivo), "locked");
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") > 0 &&
           std::chrono::steady_clock::now() < fin) {
      Run();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Its rows in their order, behind the one before the lock.
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(Reporte_NroMensaje ORDER BY IdReporte) FROM LOG_quieto"), "1,2,3,4")
        << Logs();
    EXPECT_EQ(LogCount("LOG_quieto ya no está bloqueada: las filas de quieto se guardan otra vez"), 1) << Logs();
    EXPECT_TRUE(estado_.bloqueados.empty());
    EXPECT_EQ(estado_.lotesDeshechos, 0) << "a locked device is no fault of the batch";
  }
}

// A connection cut while its insert waits on a lock (a proxy drops the client,
// the server keeps the statement): before the message is probed, the lost
// connection is killed on its server and seen gone, so the insert sent again
// is the only one that can commit.
TEST_F(WorkerTest, ALostInsertIsFencedBeforeItsProbe) {
  FijarAsentamiento(std::chrono::milliseconds(0));
  ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_cerco"));
  directo_ = t_.NewPool();
  testing_db::ProxyCorte proxy(std::stoi(t_.cfg().Port));
  db::DBConfig via = t_.cfg();
  via.Port = std::to_string(proxy.port());
  via.timeouts.read = 6;
  pools_.dstDB = db::Pool::Open(via, {4, 4, {}});
  Stage(Msg("cerco", 1));
  Run();  // warms the pool: the next message costs a probe, the last position and the insert
  ASSERT_EQ(Count("SELECT COUNT(*) FROM LOG_cerco"), 1);
  Stage(Msg("cerco", 2));
  {
    Bloqueo bloqueo(t_.cfg(), "LOG_cerco", 4);
    proxy.CortarTrasSentencia(3);
    Run();
    ASSERT_EQ(estado_.inciertos.size(), 1u) << Logs();
    Run();  // fences the lost insert, probes, sends it again: it waits for the lock
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_cerco WHERE Reporte_NroMensaje = '2'"), 1) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 2);
  EXPECT_TRUE(estado_.inciertos.empty());
}

TEST_F(WorkerTest, EachMarkNamesItsOwnIdAndThoseWhoseMarkFailed) {
  ASSERT_TRUE(pool().Exec("CREATE TABLE flespi_marks LIKE flespi_1"));
  // The first mark that touches row 9 fails; the counter is not transactional,
  // so the failed statement's rollback keeps its count.
  ASSERT_TRUE(db::RunScript(t_.cfg(),
                            "CREATE TABLE fallas (n INT) ENGINE=Aria; INSERT INTO fallas VALUES (0);"
                            "CREATE TRIGGER falla_marca BEFORE UPDATE ON flespi_marks FOR EACH ROW "
                            "IF NEW.id = 9 THEN UPDATE fallas SET n = n + 1; "
                            "IF (SELECT n FROM fallas) = 1 THEN SIGNAL SQLSTATE '45000' "
                            "SET MESSAGE_TEXT = 'marca fallida'; END IF; END IF;"));
  Stage(Msg("m", 1), 7, "flespi_marks");
  Stage(Msg("m", 2), 9, "flespi_marks");
  Stage(Msg("m", 3), 12, "flespi_marks");
  Stage(Msg("m", 4), 15, "flespi_marks");
  auto admin = db::Pool::Open(t_.admin(), {1, 1, {}});
  // The server's general log is every test's: one test at a time looks at
  // it (the lock is the admin connection's session's, gone with its pool).
  ASSERT_TRUE(admin->Exec("DO GET_LOCK('flotad_general_log', 300)"));
  std::string since = Scalar("SELECT NOW(6)");
  ASSERT_TRUE(admin->Exec("SET GLOBAL log_output = 'TABLE'"));
  ASSERT_TRUE(admin->Exec("SET GLOBAL general_log = 1"));
  const auto antes = observabilidad::GetMetrics();
  Ciclo ciclo = Run("flespi_marks");
  ASSERT_TRUE(admin->Exec("SET GLOBAL general_log = 0"));
  auto rows = admin->Query(
      "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE argument LIKE "
      "CONCAT('UPDATE `', ?, '`.`flespi_marks` SET proceso_parseado = 1 WHERE id IN (%') AND event_time >= ? "
      "AND command_type IN ('Query', 'Execute') ORDER BY event_time",
      {std::string_view(t_.cfg().Database), std::string_view(since)});
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> marks;
  const std::string prefijo = pool().Prefijo();
  for (size_t i = 0; i < rows->size(); ++i) marks.emplace_back((*rows)[i].Raw(0).substr(7 + prefijo.size()));
  EXPECT_EQ(marks, (std::vector<std::string>{
                       "`flespi_marks` SET proceso_parseado = 1 WHERE id IN (7)",
                       "`flespi_marks` SET proceso_parseado = 1 WHERE id IN (9)",
                       "`flespi_marks` SET proceso_parseado = 1 WHERE id IN (9,12)",
                       "`flespi_marks` SET proceso_parseado = 1 WHERE id IN (15)"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_marks WHERE proceso_parseado = 0"), 0);
  EXPECT_EQ(observabilidad::GetMetrics().errores, antes.errores + 1);
  EXPECT_EQ(LogCount("Error batch update: "), 1) << Logs();
  EXPECT_TRUE(ciclo.sinMarcar.empty());
}

TEST_F(WorkerTest, MessagesWithoutANumberAreDuplicatesOnlyWhenIdentical) {
  // No record.seqnum, fractional times, as flespi sends them.
  const std::string a = R"({"ident":"nn","timestamp":1706905170.17258,"position.timestamp":1706905170,"position.latitude":1})";
  const std::string b = R"({"ident":"nn","timestamp":1706905171.5,"position.timestamp":1706905170,"position.latitude":2})";
  const std::string c = R"({"ident":"nn","timestamp":1706905230.25,"position.timestamp":1706905230,"position.latitude":1})";
  Stage(a);
  Stage(b);  // same GPS time, other content
  Stage(c);
  Stage(a);  // exact re-delivery in the same batch
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_nn"), 3) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_nn WHERE Reporte_NroMensaje = '0'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), 3) << "only the re-delivery is deleted";
  EXPECT_EQ(Scalar("SELECT Reporte_Completo FROM LOG_nn ORDER BY IdReporte LIMIT 1"),
            modelos::EncodeFlespiData(modelos::DecodeFlespiData(a).value()));

  Stage(c);  // a later re-delivery
  Stage(Msg("num", 5));
  Stage(Msg("num", 5, R"("position.latitude":9)"));  // numbered: the number alone decides
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_nn"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_num"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), 4);
}

TEST_F(WorkerTest, MessagesTheFastParserRefusesAreStored) {
  const std::string kMensajes[] = {
      Msg("raro", 1, R"("x":18446744073709551616)"),
      Msg("raro", 2, R"("position.speed":18446744073709551616)"),
      Msg("raro", 3, R"("x":[1e400])"),
      Msg("raro", 4, R"("peer":"\ud800")"),
      Msg("raro", 5, R"("x":)" + std::string(1500, '[') + std::string(1500, ']')),
      Msg("raro", 6, R"("position.latitude":-0)"),
      Msg("raro", 7, R"("timestamp":1706905170.17258,"position.timestamp":1.7069051705e9)"),
  };
  for (const std::string& m : kMensajes) Stage(m);
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_raro"), 7) << Logs();
  EXPECT_EQ(Scalar("SELECT Reporte_Velocidad FROM LOG_raro WHERE Reporte_NroMensaje = '2'"),
            "9999999999999999.99") << "clamped to the column by the insert";
  EXPECT_EQ(Scalar("SELECT Reporte_Puerto FROM LOG_raro WHERE Reporte_NroMensaje = '4'"), "\uFFFD");
  EXPECT_EQ(Scalar("SELECT Reporte_FechaGPS FROM LOG_raro WHERE Reporte_NroMensaje = '7'"),
            "2024-02-02 17:19:30");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);
}

TEST_F(WorkerTest, UnreadableAndUndecodableRowsStayPending) {
  ASSERT_TRUE(pool().Exec("INSERT INTO flespi_1 (id, json_data) VALUES (1, NULL)"));
  Stage(R"({"ident":"x","position.latitude":"-34"})", 2);
  Stage("", 3);
  Stage("null", 4);  // the zero record: the device with the empty ident
  Run();
  EXPECT_EQ(LogCount("Error escaneando fila: id 1: "), 1) << Logs();
  EXPECT_EQ(LogCount("Error parseando JSON en registro 2: "), 1);
  EXPECT_EQ(LogCount("Error parseando JSON en registro 3: "), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_"), 1);
}

// A manual clock for the worker's hold-backs.
std::chrono::steady_clock::time_point relojPrueba{};
std::chrono::steady_clock::time_point RelojPrueba() { return relojPrueba; }

// After a restart, rows that did not decode before it were said by the run
// that met them: the new process counts them in its round's summary line,
// and says a row staged since on its own line, once.
TEST_F(WorkerTest, ARestartSumsTheRowsItsPredecessorAlreadyReported) {
  for (int i = 0; i < 3; ++i) Stage(R"({"ident":"bad","position.latitude":"-34"})");
  estado_.resumirPrevias = true;
  Run();
  Run();  // the round's end
  EXPECT_EQ(LogCount("Error parseando JSON en registro"), 0) << Logs();
  EXPECT_EQ(LogCount("3 filas más de flespi_1 quedan retenidas en esta vuelta sin línea propia (la más antigua: id 1; "
                     "3 undecodable)"),
            1)
      << Logs();
  Stage(R"({"ident":"bad","position.latitude":"-35"})");
  Run();
  EXPECT_EQ(LogCount("Error parseando JSON en registro 4: "), 1) << Logs();
}

TEST_F(WorkerTest, RowsThatStayPendingNeverStopNewerRowsAndWaitLongerEachTime) {
  estado_.reloj = RelojPrueba;
  for (int i = 0; i < 120; ++i) Stage(R"({"ident":"bad","position.latitude":"-34"})");
  Stage(Msg("late", 1));
  Stage(Msg("late", 2));
  Run();  // 100 undecodable rows
  Run();  // the other 20 and both new messages
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_late"), 2) << "new rows wait at most one pass";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 120);
  Run();
  Run();  // a whole pass over the table
  EXPECT_EQ(LogCount("Error parseando JSON en registro 1: "), 1) << "held back, not retried";
  relojPrueba += estado_.primeraEspera;
  Run();
  Run();  // its time has come: tried again (said at debug only), then held twice as long
  EXPECT_EQ(LogCount("Error parseando JSON en registro 1 otra vez: "), 1);
  relojPrueba += estado_.primeraEspera;
  Run();
  Run();
  EXPECT_EQ(LogCount("Error parseando JSON en registro 1 otra vez: "), 1);
  relojPrueba += estado_.primeraEspera;
  Run();
  Run();
  EXPECT_EQ(LogCount("Error parseando JSON en registro 1 otra vez: "), 2);
  EXPECT_EQ(LogCount("Error parseando JSON en registro 1: "), 1) << "its warning once for the run of tries";
}

// Rows stuck on their own content cost about one statement each per few
// minutes once their delay has grown, while a good row is stored at once.
TEST_F(WorkerTest, StuckRowsCostFewStatementsAndNeverDelayGoodOnes) {
  estado_.reloj = RelojPrueba;
  for (int i = 0; i < 100; ++i) {
    Stage(Msg(std::string(61, 'x') + std::to_string(i), 1));  // no table can have its name
  }
  auto simular = [&](std::chrono::seconds duracion) {
    for (auto t = std::chrono::seconds(0); t < duracion; t += std::chrono::seconds(1)) {
      Run();
      relojPrueba += std::chrono::seconds(1);
    }
  };
  // Each try of a row leaves it pending once (its line is bounded per round).
  auto tries = [] { return static_cast<int>(observabilidad::Pendientes(observabilidad::Motivo::kTable)); };
  const int inicio = tries();
  simular(std::chrono::minutes(10));
  int antes = tries() - inicio;
  EXPECT_GE(antes, 100 * 5) << "tried several times in the first minutes";
  simular(std::chrono::minutes(5));
  Stage(Msg("bueno", 7));
  Run();
  Run();  // a full batch of held rows moves the cursor past them
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_bueno"), 1) << "stored within two cycles (200 ms idle)";
  simular(std::chrono::minutes(5));
  int intentos = tries() - inicio - antes;
  EXPECT_LE(intentos, 100 * 3) << "at most a few tries per row in minutes 10 to 20";
  EXPECT_GE(intentos, 100) << "still tried";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 100);
}

// A block of held-back rows of any size: the first pass over it (reading the
// rows, holding them back) never pauses as idle cycles do, so healthy rows
// behind it are stored within one pass; a later pass over the held block
// reads ids only, with statements that do not grow with it, and each of its
// cycles pauses as an idle one does (it read nothing), so held rows cost no
// work between their tries.
TEST_F(WorkerTest, ABlockOfHeldRowsNeitherStallsNorGrowsTheSelect) {
  estado_.reloj = RelojPrueba;  // held rows stay held throughout
  directo_ = t_.NewPool();
  testing_db::ProxyCorte proxy(std::stoi(t_.cfg().Port));
  db::DBConfig via = t_.cfg();
  via.Port = std::to_string(proxy.port());
  pools_.srcDB = db::Pool::Open(via, {4, 4, {}});
  constexpr int kMalas = 20000;
  auto retenidasPorDecodificar = [] {
    const std::string texto = observabilidad::TextoPrometheus();
    const std::string serie = "flotad_rows_left_pending_total{reason=\"undecodable\"} ";
    const size_t p = texto.find(serie);
    return p == std::string::npos ? int64_t{-1} : std::stoll(texto.substr(p + serie.size()));
  };
  const int64_t retenidasAntes = retenidasPorDecodificar();
  ASSERT_TRUE(pool().Exec(fmt::format("INSERT INTO flespi_1 (json_data) SELECT "
                                      "'{{\"ident\":\"bad\",\"position.latitude\":\"-34\"}}' FROM seq_1_to_{}",
                                      kMalas)));
  for (int i = 1; i <= 30; ++i) Stage(Msg("good", i));
  ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_good"));
  // The supervisor's loop: a cycle with no work and nothing left beyond its
  // batch pauses 100 ms.
  int ciclos = 0, pausas = 0;
  auto ciclo = [&] {
    Ciclo c = Run();
    ++ciclos;
    if (!c.huboTrabajo && !c.quedanPendientes) ++pausas;
  };
  while (Count("SELECT COUNT(*) FROM LOG_good") < 30 && ciclos < 1000) ciclo();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_good"), 30);
  EXPECT_EQ(pausas, 0) << "after " << ciclos << " cycles";
  ASSERT_EQ(estado_.esperas.size(), static_cast<size_t>(kMalas));

  // A whole pass over the held block, from the first row to the end.
  while (estado_.desde != 0) ciclo();
  const long pedido = proxy.bytesPeticion(), leido = proxy.bytesRespuesta();
  const int antes = ciclos, pausasAntes = pausas;
  do ciclo(); while (estado_.desde != 0);
  EXPECT_LE(ciclos - antes, 6) << "5,000 ids looked through per cycle";
  EXPECT_EQ(pausas - pausasAntes, ciclos - antes) << "every cycle of the pass over held rows pauses";
  EXPECT_LT(proxy.bytesPeticion() - pedido, 4000) << "statements that do not name the held ids";
  EXPECT_LT(proxy.bytesRespuesta() - leido, kMalas * 20) << "ids, not texts";
  EXPECT_EQ(retenidasPorDecodificar() - retenidasAntes, kMalas) << "none read again while held";
  // A line per row up to 100 a round over the table, then one line for the rest.
  EXPECT_EQ(LogCount("Error parseando JSON en registro"), 100);
  EXPECT_EQ(LogCount(fmt::format("{} filas más de flespi_1 quedan retenidas en esta vuelta sin línea propia (la más "
                                 "antigua: id 101; {} undecodable)",
                                 kMalas - 100, kMalas - 100)),
            1)
      << Logs().substr(0, 3000);
}

TEST_F(WorkerTest, EmptyStagingTableTouchesNothing) {
  Ciclo ciclo = Run();
  EXPECT_FALSE(ciclo.huboTrabajo);
  EXPECT_EQ(LogCount("Procesando tabla origen: flespi_1"), 1);
  EXPECT_EQ(logs_.size(), 1u) << Logs();
}

TEST_F(WorkerTest, AFailingBatchSelectIsLogged) {
  Ciclo ciclo = Run("flespi_9");
  EXPECT_FALSE(ciclo.huboTrabajo);
  EXPECT_EQ(LogCount("Error ejecutando SELECT en flespi_9: "), 1) << Logs();
}

}  // namespace
}  // namespace servicio

namespace servicio {
namespace {

// The log insert's answer never arrives (the read time-out fires while a
// trigger holds it), yet it commits: the next pass finds the message stored
// and runs its remaining steps with the event stored in its row, instead of
// deleting it as a duplicate. The device's next message is not held back.
TEST_F(WorkerTest, AnInsertWhoseOutcomeWasUnknownIsFinishedNotDeleted) {
  AlarmaDeExceso("inc");
  ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_inc"));
  ASSERT_TRUE(pool().Exec("CREATE TRIGGER lento BEFORE INSERT ON LOG_inc FOR EACH ROW "
                          "SET NEW.Reporte_Val4 = IF(NEW.Reporte_NroMensaje = '1' AND SLEEP(2) = 0, NULL, NULL)"));
  db::DBConfig lento = t_.cfg();
  lento.timeouts.read = 1;
  pools_.dstDB = db::Pool::Open(lento, {4, 4, {}});
  Stage(Msg("inc", 1, R"("report.code":"SPEED")"));
  Stage(Msg("inc", 2, R"("report.code":"SPEED")"));
  auto before = observabilidad::GetMetrics();
  Run();
  EXPECT_EQ(LogCount("Error insertando en LOG_inc: "), 1) << Logs();  // one line, the worker's
  EXPECT_EQ(estado_.inciertos.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 1) << "the second message went on";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the server finishes the insert
  ASSERT_EQ(Count("SELECT COUNT(*) FROM LOG_inc WHERE Reporte_NroMensaje = '1'"), 1);
  // The catalogue changes meanwhile: the stored event wins.
  ASSERT_TRUE(pool().Exec("UPDATE dispositivos_configuracion SET DispConf_Texto = 'Otro'"));

  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_inc"), 2) << "stored once";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 2) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas WHERE Alerta_EventoDescripcion = 'Exceso'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 2) << "marked, not deleted";
  EXPECT_EQ(observabilidad::GetMetrics().procesados, before.procesados + 2);
  EXPECT_TRUE(estado_.inciertos.empty());
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 2);
}

// A catalogue lookup that fails for a database reason leaves the message
// pending (one log line naming the lookup) instead of storing a wrong event.
TEST_F(WorkerTest, ACatalogueThatCannotBeReadLeavesTheMessagePending) {
  struct Case { const char* tabla; const char* lookup; };
  const Case kCases[] = {{"modelos_reportes", "GetEventNumber"},
                         {"dispositivos_configuracion", "GetEventDescription"},
                         {"traduccion_subtrama", "GetEventNumberFromTraduccionValor"}};
  int64_t seq = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tabla);
    ASSERT_TRUE(pool().Exec(std::string("RENAME TABLE ") + c.tabla + " TO escondida"));
    Stage(Msg("cat", seq, R"("din.1":true)"));
    Run();
    EXPECT_EQ(LogCount(std::string("Error consultando el catálogo de eventos para cat: ") + c.lookup), 1) << Logs();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ultima_posicion"), 0) << "nothing written";
    ASSERT_TRUE(pool().Exec(std::string("RENAME TABLE escondida TO ") + c.tabla));
    Run();  // the database answers again: stored with the fallback event
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);
    EXPECT_EQ(Scalar("SELECT Reporte_Evento FROM LOG_cat WHERE Reporte_NroMensaje = '" +
                     std::to_string(seq) + "'"), "00");
    ASSERT_TRUE(pool().Exec("DELETE FROM ultima_posicion"));
    ++seq;
  }
}

}  // namespace
}  // namespace servicio

namespace servicio {
namespace {

// A row held back (here an undecodable 8 MB one) is not read again while it
// waits: later passes fetch only the other rows' text.
TEST_F(WorkerTest, HeldBackRowIsNotReadAgainWhileItWaits) {
  // Server-wide: the connection that read the row is closed after it. Other
  // clients send far less than the row between two readings.
  auto enviados = [&] {
    auto r = pool().QueryRow("SHOW GLOBAL STATUS LIKE 'Bytes_sent'");
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::stoll(std::string((*r)[0].Raw(1))) : 0;
  };
  Stage(R"({"ident":"big","pad":")" + std::string(8 << 20, 'x'));  // never closed
  int64_t antes = enviados();
  Run();
  EXPECT_GT(enviados() - antes, 8 << 20) << "the first pass reads it";
  EXPECT_EQ(LogCount("Error parseando JSON en registro"), 1);
  for (int i = 1; i <= 3; ++i) {
    Stage(Msg("small", i));
    antes = enviados();
    Run();
    EXPECT_LT(enviados() - antes, 4 << 20) << "pass " << i << " read the held row again";
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_small"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 1);
}

}  // namespace
}  // namespace servicio

namespace servicio {
namespace {

// A megabyte ident is logged cut, on every try: each line stays short and
// says how long the value was.
TEST_F(WorkerTest, LongValuesAreCutInLogLines) {
  const std::string ident(1 << 20, 'i');
  Stage(Msg(ident, 1));
  Run();
  EXPECT_GE(LogCount("(1048580 bytes)"), 1) << "the table name LOG_<ident>, cut";
  for (const std::string& linea : [&] {
         std::lock_guard lock(mu_);
         return logs_;
       }()) {
    EXPECT_LT(linea.size(), 2500u) << linea.substr(0, 300);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 1);
}

}  // namespace
}  // namespace servicio
