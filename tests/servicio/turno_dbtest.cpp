#include "servicio/turno.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/transaccion.hpp"
#include "observabilidad/detalle.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

using namespace std::chrono_literals;

// Real traffic's shape: no record.seqnum, a fractional timestamp, no
// position.timestamp, and every third message a heartbeat without a position.
std::string Mensaje(const std::string& ident, int k) {
  const std::string ts = std::to_string(1766100000 + 30 * k) + ".25";
  if (k % 3 == 2) return R"({"ident":")" + ident + R"(","timestamp":)" + ts + R"(,"battery.voltage":12.6})";
  return R"({"ident":")" + ident + R"(","timestamp":)" + ts + R"(,"position.latitude":-34.60)" +
         std::to_string(k) + R"(,"position.longitude":-58.38,"position.speed":)" + std::to_string(10 * k) + "}";
}

class TurnoTest : public WorkerTest {
 protected:
  static AjustesTurno Ajustes() {
    AjustesTurno a;
    a.activo = true;
    a.plazo = 2s;
    a.intento = 1s;
    return a;
  }
  static Instancia Quien(const std::string& host) {
    Instancia i = EstaInstancia();
    i.host = host;
    return i;
  }
  // Messages of `dispositivos_` devices in turn: turno1, turno2, ...
  void Stage(int desde, int hasta) {
    for (int k = desde; k < hasta; ++k) WorkerTest::Stage(Mensaje(Ident(k % dispositivos_), k));
  }
  static std::string Ident(int d) { return "turno" + std::to_string(d + 1); }
  int64_t Marcadas() { return Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"); }
  void BorrarLogs() {
    for (int d = 0; d < 8; ++d) ASSERT_TRUE(pool().Exec("DROP TABLE IF EXISTS LOG_" + Ident(d)));
  }
  int64_t FilasLog(const std::string& contar = "COUNT(*)") {
    int64_t n = 0;
    for (int d = 0; d < dispositivos_; ++d) {
      if (Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                "TABLE_NAME = 'LOG_" + Ident(d) + "'") > 0) {
        n += Count("SELECT " + contar + " FROM LOG_" + Ident(d));
      }
    }
    return n;
  }
  int dispositivos_ = 1;
  // The holder frozen for longer than its lease, and the standby's next try.
  void Congelar() { std::this_thread::sleep_for(Ajustes().plazo + 200ms); }
};

// An active whose renewals stop (a partition keeps its cycle from renewing:
// its connections hang) reads as a standby by its own clock once its last
// renewal plus the lease has passed, while another instance may hold the
// turn; a renewal makes it active again.
TEST_F(TurnoTest, AnActiveWhoseTurnLapsedReadsAsAStandbyByItsOwnClock) {
  Turno a("flespi_1", Ajustes(), Quien("host-a"));
  ASSERT_TRUE(a.Turnar(pool()));
  observabilidad::FijarActiva(true);  // as the cycle sets it
  auto activa = [] {
    const std::string texto = observabilidad::TextoPrometheus();
    const size_t p = texto.find("\nflotad_active{");
    return p == std::string::npos ? std::string("<none>") : texto.substr(texto.find("} ", p) + 2, 1);
  };
  EXPECT_EQ(activa(), "1");
  Congelar();  // no renewal for longer than the lease; the cycle has not noticed
  EXPECT_EQ(activa(), "0");
  // The cycle comes back: the lapsed turn is lost, then taken again (nobody
  // else took it), and the instance reads as active once more.
  EXPECT_FALSE(a.Turnar(pool()));
  std::this_thread::sleep_for(Ajustes().intento);
  ASSERT_TRUE(a.Turnar(pool()));
  EXPECT_EQ(activa(), "1");
  observabilidad::FijarVigenciaTurno({});
}

TEST_F(TurnoTest, OneInstanceHoldsTheTurnAndAStandbyTakesItOnceItLapses) {
  Turno a("flespi_1", Ajustes(), Quien("host-a"));
  Turno b("flespi_1", Ajustes(), Quien("host-b"));
  ASSERT_TRUE(a.Turnar(pool()));
  EXPECT_FALSE(b.Turnar(pool()));
  EXPECT_EQ(LogCount("En espera: la tabla flespi_1 la procesa host-a pid"), 1) << Logs();

  auto estado = LeerEstadoTurno(pool(), "flespi_1");
  ASSERT_TRUE(estado) << estado.error().message();
  ASSERT_TRUE(*estado);
  EXPECT_TRUE((*estado)->hayTitular);
  EXPECT_EQ((*estado)->titularHost, "host-a");
  ASSERT_EQ((*estado)->instancias.size(), 2u);
  EXPECT_EQ((*estado)->instancias[0].host, "host-a");
  EXPECT_TRUE((*estado)->instancias[0].activa);
  EXPECT_FALSE((*estado)->instancias[1].activa);
  EXPECT_FALSE((*estado)->instancias[1].perdida) << "a standby that waits";
  EXPECT_FALSE(*LeerEstadoTurno(pool(), "flespi_2"));  // a table nobody takes turns on

  // Renewed, the turn stays; unrenewed past its lease, the standby takes it,
  // and the old holder learns so at its next renewal.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(a.Turnar(pool()));
  EXPECT_FALSE(b.Turnar(pool()));
  Congelar();
  EXPECT_TRUE(b.Turnar(pool()));
  EXPECT_FALSE(a.Vigente(pool()));
  EXPECT_FALSE(a.Activo());
  EXPECT_EQ(LogCount("Turno de la tabla flespi_1 perdido"), 1) << Logs();
  estado = LeerEstadoTurno(pool(), "flespi_1");
  ASSERT_TRUE(estado && *estado);
  EXPECT_EQ((*estado)->titularHost, "host-b");
  ASSERT_EQ((*estado)->instancias.size(), 2u);
  EXPECT_EQ((*estado)->instancias[1].host, "host-a");
  EXPECT_TRUE((*estado)->instancias[1].perdida) << "the active that stopped renewing is no standby";

  // Given up at a stop, the turn goes at the next try, lease or not.
  b.Ceder(pool());
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(a.Turnar(pool()));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flotad_instancias"), 1);
}

// The active loses its turn between batches (frozen past its lease while the
// standby took over): it stores nothing more, in a batch's transaction (the
// renewal inside it fails, even within a second of the last renewal) and
// message by message, and the standby stores every message once.
TEST_F(TurnoTest, AnActiveThatLostItsTurnStoresNothingMore) {
  struct Caso {
    bool lotes;
    bool congelado;  // frozen past the lease; otherwise the lease is made to lapse
    size_t escritores;  // several: eight devices, so that every writer has some
  };
  for (const Caso c : {Caso{true, false, 1}, Caso{true, true, 1}, Caso{false, true, 1}, Caso{true, false, 4},
                       Caso{true, true, 4}, Caso{false, true, 4}}) {
    SCOPED_TRACE(testing::Message() << "lotes " << c.lotes << " congelado " << c.congelado << " escritores "
                                    << c.escritores);
    dispositivos_ = c.escritores > 1 ? 8 : 1;
    const int n = 6 * dispositivos_;
    ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1"));
    BorrarLogs();
    ASSERT_TRUE(pool().Exec("DELETE FROM ultima_posicion"));
    ASSERT_TRUE(pool().Exec("DROP TABLE IF EXISTS flotad_turnos"));
    estado_ = EstadoTabla{};
    Turno a("flespi_1", Ajustes(), Quien("host-a"));
    Turno b("flespi_1", Ajustes(), Quien("host-b"));
    estado_.lotes = c.lotes;
    estado_.escritores = c.escritores;
    estado_.turno = &a;
    ASSERT_TRUE(a.Turnar(pool()));
    Stage(0, n);
    Run();
    ASSERT_EQ(Marcadas(), n) << Logs();

    if (c.congelado) {
      Congelar();
    } else {
      ASSERT_TRUE(pool().Exec("UPDATE flotad_turnos SET hasta = UTC_TIMESTAMP(3) - INTERVAL 1 SECOND"));
    }
    ASSERT_TRUE(b.Turnar(pool()));
    Stage(n, 2 * n);
    Run();
    EXPECT_EQ(Marcadas(), n) << Logs();
    EXPECT_EQ(FilasLog(), n);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ultima_posicion WHERE Reporte_IdDisp LIKE 'turno%'"), dispositivos_);
    EXPECT_FALSE(a.Activo());

    estado_ = EstadoTabla{};
    estado_.lotes = c.lotes;
    estado_.escritores = c.escritores;
    estado_.turno = &b;
    Run();
    EXPECT_EQ(Marcadas(), 2 * n) << Logs();
    EXPECT_EQ(FilasLog(), 2 * n);
    EXPECT_EQ(FilasLog("COUNT(DISTINCT Reporte_FechaGPS, Reporte_Completo)"), 2 * n);
    estado_.turno = nullptr;
  }
  dispositivos_ = 1;
}

// Several writers' fence is a shared lock on the lease row: a standby's
// takeover once the lease lapsed waits until the writer that locked it
// ended, so no writer commits after the turn moved.
TEST_F(TurnoTest, ATakeoverWaitsForTheWritersThatLockedTheTurn) {
  ASSERT_TRUE(pool().Exec("DROP TABLE IF EXISTS flotad_turnos"));
  Turno a("flespi_1", Ajustes(), Quien("host-a"));
  Turno b("flespi_1", Ajustes(), Quien("host-b"));
  ASSERT_TRUE(a.Turnar(pool()));
  auto tx = db::Transaccion::Begin(pool());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(a.Cercar(pool(), true));
  // A second writer's shared lock does not wait on the first's.
  std::thread([&] {
    auto otra = db::Transaccion::Begin(pool());
    ASSERT_TRUE(otra);
    EXPECT_TRUE(a.Cercar(pool(), true));
    EXPECT_EQ((*otra)->Commit(), db::Transaccion::Resultado::kConfirmada);
  }).join();
  Congelar();  // the lease lapses while the writer's transaction is open
  std::atomic<bool> tomado{false};
  std::chrono::steady_clock::time_point cuando;
  std::thread standby([&] {
    tomado = b.Turnar(pool());
    cuando = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(tomado) << "the takeover went ahead of an open writer";
  const auto commit = std::chrono::steady_clock::now();
  EXPECT_EQ((*tx)->Commit(), db::Transaccion::Resultado::kConfirmada);
  standby.join();
  EXPECT_TRUE(tomado) << Logs();
  EXPECT_GE(cuando, commit);
  // The lapsed writer's next fence fails: its batch would be rolled back.
  auto tarde = db::Transaccion::Begin(pool());
  ASSERT_TRUE(tarde);
  EXPECT_FALSE(a.Cercar(pool(), true));
  EXPECT_FALSE(a.Activo());
}

// Without the arrangement the turn guards the table: a second instance waits
// and says so once a predecessor's lease would have lapsed, then every
// minute; a lone instance whose batch outlasts the lease still commits it
// (nobody took the turn meanwhile), where a standby's active must not.
TEST_F(TurnoTest, WithoutTheArrangementASecondInstanceWaitsAndALoneSlowBatchCommits) {
  AjustesTurno guardia = Ajustes();
  guardia.activo = false;
  Turno a("flespi_1", guardia, Quien("host-a"));
  Turno b("flespi_1", guardia, Quien("host-b"));
  auto conflicto = [] {
    const std::string texto = observabilidad::TextoPrometheus();
    const size_t p = texto.find("\nflotad_instance_conflict{");
    return p == std::string::npos ? std::string("<none>") : texto.substr(texto.find("} ", p) + 2, 1);
  };
  ASSERT_TRUE(a.Turnar(pool()));
  EXPECT_FALSE(b.Turnar(pool()));
  EXPECT_EQ(conflicto(), "0");
  EXPECT_EQ(LogCount("Otra instancia procesa la tabla"), 0) << Logs();  // a killed predecessor's lease runs out
  EXPECT_EQ(LogCount("Turno de la tabla flespi_1 tomado"), 0) << Logs();  // the guard's take is silent
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(a.Turnar(pool()));
    EXPECT_FALSE(b.Turnar(pool()));
  }
  EXPECT_EQ(LogCount("Otra instancia procesa la tabla flespi_1: host-a pid"), 1) << Logs();
  EXPECT_EQ(conflicto(), "1");
  EXPECT_NE(observabilidad::EstadoDeSalud().json.find("another instance drains the table without FLOTAD_STANDBY"),
            std::string::npos);
  a.Ceder(pool());
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(b.Turnar(pool()));
  EXPECT_EQ(LogCount("La otra instancia ya no procesa la tabla flespi_1: esta la procesa"), 1) << Logs();
  EXPECT_EQ(conflicto(), "0");
  b.Ceder(pool());

  for (const bool arreglo : {true, false}) {
    SCOPED_TRACE(arreglo ? "FLOTAD_STANDBY" : "guard");
    AjustesTurno aj = Ajustes();
    aj.activo = arreglo;
    std::this_thread::sleep_for(1100ms);
    Turno solo("flespi_1", aj, Quien("host-solo"));
    ASSERT_TRUE(solo.Turnar(pool()));
    ASSERT_TRUE(pool().Exec("BEGIN"));
    Congelar();  // a batch behind a lock wait longer than the lease
    EXPECT_EQ(solo.Cercar(pool()).has_value(), !arreglo);
    ASSERT_TRUE(pool().Exec("ROLLBACK"));
    solo.Ceder(pool());
  }
  observabilidad::FijarVigenciaTurno({});
}

// An account that may neither create nor use the turn's tables drains the
// table unguarded, with one warning that names the grant.
TEST_F(TurnoTest, WithoutTheGrantsTheGuardIsOffAndSaysSo) {
  const std::string usuario = "u_turno_" + std::to_string(getpid());
  ASSERT_TRUE(pool().Exec("CREATE USER '" + usuario + "'@'%' IDENTIFIED BY 'clave-de-prueba'"));
  ASSERT_TRUE(pool().Exec("GRANT SELECT, UPDATE, DELETE ON `" + t_.cfg().Database + "`.* TO '" + usuario + "'@'%'"));
  db::DBConfig cfg = t_.cfg();
  cfg.User = usuario;
  cfg.Password = "clave-de-prueba";
  auto limitado = db::Pool::Open(cfg, {2, 2, {}});
  AjustesTurno guardia = Ajustes();
  guardia.activo = false;
  Turno a("flespi_1", guardia, Quien("host-a"));
  EXPECT_TRUE(a.Turnar(*limitado));
  EXPECT_TRUE(a.Vigente(*limitado));
  EXPECT_TRUE(a.Cercar(*limitado));
  EXPECT_TRUE(a.Turnar(*limitado));
  EXPECT_EQ(LogCount("Sin FLOTAD_STANDBY y sin permiso sobre flotad_turnos y flotad_instancias"), 1) << Logs();
  EXPECT_EQ(LogCount("conceda CREATE, SELECT, INSERT, UPDATE, DELETE sobre la base de origen"), 1) << Logs();
  // Under the arrangement the same account stays a standby.
  Turno b("flespi_1", Ajustes(), Quien("host-b"));
  EXPECT_FALSE(b.Turnar(*limitado));
  limitado->Close();
  (void)pool().Exec("DROP USER '" + usuario + "'@'%'");
}

}  // namespace
}  // namespace servicio
