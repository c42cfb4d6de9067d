#include <array>
#include <cmath>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <atomic>

#include "control_fixture.hpp"
#include "testdb.hpp"
#include "db/memo.hpp"
#include "db/transaccion.hpp"
#include "helper/log_historico.hpp"
#include "procesadores/controles/driver.hpp"
#include "procesadores/controles/geometria.hpp"
#include "procesadores/controles/historial.hpp"
#include "reporte_prueba.hpp"

namespace procesadores {
namespace {

using namespace std::chrono;

const base::Fecha kT = sys_days(2024y / May / 1) + 12h;
using Txt_ = std::optional<std::string>;

class HistorialTest : public ControlTest {
 protected:
  // One stored report of `ident` (NULL for a nullopt column).
  void Fila(const std::string& ident, base::Fecha fecha, Txt_ velocidad, Txt_ ignicion = "SI",
            Txt_ lat = "0", Txt_ lon = "0") {
    ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_" + ident));
    ASSERT_TRUE(pool().Exec("INSERT INTO " + db::QuoteIdentifier("LOG_" + ident) +
                                " (Reporte_FechaGPS, Reporte_Velocidad, Reporte_Ignicion, "
                                "Reporte_Latitud, Reporte_Longitud) VALUES (?, ?, ?, ?, ?)",
                            {fecha, Txt(velocidad), Txt(ignicion), Txt(lat), Txt(lon)}));
  }
  bool Detenido(const std::string& ident, base::Fecha t, const std::string& limite, double v = 0) {
    return verificarTiempoDetenido(pool(), nombres_.confDBReportes, ident, t, limite, v).dispara;
  }
  bool DetenidoIgn(const std::string& ident, base::Fecha t, const std::string& limite,
                   const std::string& ign = "SI", double v = 0) {
    return verificarTiempoDetenidoIgnicion(pool(), nombres_.confDBReportes, ident, t, limite, ign, v).dispara;
  }
  // Runs the distance check with the total as stored, as the control statement
  // reads it, and stores what it measured, as the service does.
  bool Km(const std::string& ident, const std::string& lat, const std::string& limite = "10") {
    std::string total = Scalar("SELECT IFNULL(MAX(DatoKmDistancia), '') FROM dato_kilometraje");
    const Veredicto v = verificarKilometrosRecorridos(pool(), nombres_.confDBReportes, ident, limite, total, lat, "0");
    GuardarKilometros(pool(), nombres_.confDBSistema, 5, 9, v);
    return v.dispara;
  }
  std::string Total() {
    return Scalar("SELECT CONCAT(COUNT(*), ':', IFNULL(MAX(DatoKmDistancia), '-')) FROM dato_kilometraje "
                  "WHERE DatoKmIdMovil = 5 AND DatoKmIdControl = 9");
  }
};

TEST_F(HistorialTest, StopTimeHistories) {
  struct Fila_ { seconds antes; Txt_ velocidad; };
  struct Case { const char* name; std::vector<Fila_> filas; const char* limite; bool fires; };
  const Case kCases[] = {
      {"10 min 59 s", {{20min, "5.00"}, {10min + 59s, "0.00"}, {5min, "0.00"}, {0s, "0.00"}}, "10", false},
      {"11 min", {{20min, "5.00"}, {11min, "0.00"}, {5min, "0.00"}, {0s, "0.00"}}, "10", true},
      {"from the first standing report, not the movement",
       {{12min, "5.00"}, {10min + 30s, "0.00"}, {0s, "0.00"}}, "10", false},
      {"no movement ever", {{50min, "0.00"}, {0s, "0.00"}}, "10", false},
      {"a NULL speed cuts the run",
       {{40min, "5.00"}, {30min, "0.00"}, {20min, std::nullopt}, {9min, "0.00"}, {0s, "0.00"}}, "10", false},
      {"without the NULL", {{40min, "5.00"}, {30min, "0.00"}, {9min, "0.00"}, {0s, "0.00"}}, "10", true},
      {"newest row moving", {{40min, "5.00"}, {30min, "0.00"}, {0s, "0.01"}}, "10", false},
      {"limit with decimals", {{20min, "5.00"}, {15min, "0.00"}, {0s, "0.00"}}, "10.5", false},
      {"limit with a blank", {{20min, "5.00"}, {15min, "0.00"}, {0s, "0.00"}}, " 10", false},
      {"negative limit", {{20min, "5.00"}, {15min, "0.00"}, {0s, "0.00"}}, "-1", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string ident = "stop" + std::to_string(n++);
    for (const Fila_& f : c.filas) Fila(ident, kT - f.antes, f.velocidad);
    EXPECT_EQ(Detenido(ident, kT, c.limite), c.fires);
    EXPECT_FALSE(Detenido(ident, kT, c.limite, 0.1)) << "a moving report never fires";
  }
  EXPECT_FALSE(Detenido("no_table", kT, "10"));
}

TEST_F(HistorialTest, StopTimeWithIgnition) {
  // Ignition off 30 min ago, then standing with the ignition on for 20 min.
  Fila("ign", kT - 30min, "0.00", "NO");
  Fila("ign", kT - 20min, "0.00", "SI");
  Fila("ign", kT, "0.00", "SI");
  EXPECT_TRUE(DetenidoIgn("ign", kT, "15"));
  EXPECT_FALSE(DetenidoIgn("ign", kT, "20"));
  EXPECT_FALSE(DetenidoIgn("ign", kT, "15", "NO")) << "the report's ignition must be SI";
  EXPECT_FALSE(DetenidoIgn("ign", kT, "15", "si"));
  EXPECT_FALSE(DetenidoIgn("ign", kT, "15", "SI", 1));
  // A NULL ignition among the standing rows cuts the run.
  Fila("ign2", kT - 30min, "0.00", "NO");
  Fila("ign2", kT - 20min, "0.00", "SI");
  Fila("ign2", kT - 10min, "0.00", std::nullopt);
  Fila("ign2", kT - 5min, "0.00", "SI");
  Fila("ign2", kT, "0.00", "SI");
  EXPECT_FALSE(DetenidoIgn("ign2", kT, "6"));
  EXPECT_TRUE(DetenidoIgn("ign2", kT, "4"));
  Fila("ign3", kT - 20min, "0.00", "SI");  // never off
  Fila("ign3", kT, "0.00", "SI");
  EXPECT_FALSE(DetenidoIgn("ign3", kT, "1"));
}

// A report is measured on the rows up to its own time: rows stored after it
// (a later drive, a late report being explained) do not change its stop.
TEST_F(HistorialTest, StopTimeReadsOnlyUpToTheReportsTime) {
  Fila("luego", kT - 20min, "5.00", "NO");
  Fila("luego", kT - 15min, "0.00", "SI");
  Fila("luego", kT, "0.00", "SI");
  Fila("luego", kT + 5min, "5.00", "NO");
  Fila("luego", kT + 10min, "0.00", "SI");
  for (bool memo : {false, true}) {
    db::Memo m;
    db::Memo::Alcance alcance(memo ? &m : nullptr);
    EXPECT_TRUE(Detenido("luego", kT, "10")) << (memo ? "memo" : "walk");
    EXPECT_TRUE(DetenidoIgn("luego", kT, "10")) << (memo ? "memo" : "walk");
    EXPECT_FALSE(Detenido("luego", kT + 10min, "1")) << "the later stop is measured from its own start";
  }
}

// The reads stop at the report's instant whatever the process's time zone:
// under a zone three hours behind UTC a bound printed on the local clock
// would end the read hours early and measure an old stop.
TEST_F(HistorialTest, StopTimeIsTheSameUnderAnotherTimeZone) {
  Fila("zona", kT - 5h, "5.00", "NO");
  Fila("zona", kT - 4h, "0.00", "SI");
  Fila("zona", kT - 20min, "5.00", "NO");
  Fila("zona", kT - 5min, "0.00", "SI");
  Fila("zona", kT, "0.00", "SI");
  testing_db::ZonaHoraria zona("UTC");
  for (const char* tz : {"UTC", "America/Argentina/Buenos_Aires", "Asia/Tokyo"}) {
    testing_db::ZonaHoraria::Fijar(tz);
    for (bool memo : {false, true}) {
      SCOPED_TRACE(fmt::format("TZ={} {}", tz, memo ? "memo" : "walk"));
      db::Memo m;
      db::Memo::Alcance alcance(memo ? &m : nullptr);
      EXPECT_FALSE(Detenido("zona", kT, "10"));
      EXPECT_FALSE(DetenidoIgn("zona", kT, "10"));
      EXPECT_TRUE(Detenido("zona", kT, "4"));
    }
  }
}

// A report without a position (a heartbeat) carries no speed or ignition: the
// stop is measured as of the last positioned report, so a stop under way
// there runs on to the heartbeat's time; it never starts or ends one.
TEST_F(HistorialTest, StopTimeAtAHeartbeat) {
  struct Fila_ { minutes antes; Txt_ velocidad; Txt_ ignicion; };
  struct Case { const char* name; std::vector<Fila_> filas; bool con12, con11; };
  const Case kCases[] = {
      {"parked, the ignition on for 20 min",
       {{40min, "5.00", "SI"}, {30min, "0.00", "NO"}, {20min, "0.00", "SI"}, {15min, "0.00", "SI"}}, true, true},
      {"parked with the ignition off", {{30min, "5.00", "SI"}, {20min, "0.00", "NO"}, {15min, "0.00", "NO"}},
       true, false},
      {"moving at the last position", {{40min, "0.00", "SI"}, {15min, "5.00", "SI"}}, false, false},
      {"a stop of 8 min", {{12min, "5.00", "SI"}, {8min, "0.00", "SI"}}, false, false},
      {"no position ever", {}, false, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string ident = "latido" + std::to_string(n++);
    for (const Fila_& f : c.filas) Fila(ident, kT - f.antes, f.velocidad, f.ignicion);
    Fila(ident, kT - 1min, std::nullopt, std::nullopt, std::nullopt, std::nullopt);  // an earlier heartbeat
    Fila(ident, kT, std::nullopt, std::nullopt, std::nullopt, std::nullopt);         // this one
    testing_db::ReportePrueba m;
    m.d().Ident = ident;
    m.r.fechaGPS = kT;
    m.r.conPosicion = false;
    m.r.ignicion = "NO";  // what a heartbeat's absent inputs read as: not a reading
    for (bool memo : {false, true}) {
      db::Memo memoria;
      db::Memo::Alcance alcance(memo ? &memoria : nullptr);
      AsignacionControl control;
      control.valor1 = "10";
      control.tipoAlerta = 12;
      EXPECT_EQ(MedirControl(pool(), nombres_.confDBSistema, nombres_.confDBReportes, control, m.r).dispara, c.con12)
          << (memo ? "memo" : "walk");
      control.tipoAlerta = 11;
      EXPECT_EQ(MedirControl(pool(), nombres_.confDBSistema, nombres_.confDBReportes, control, m.r).dispara, c.con11)
          << (memo ? "memo" : "walk");
    }
  }
}

// Generated histories: the stop's first time read in one row gives the verdict
// the walk over every row since the last movement gives.
TEST_F(HistorialTest, TheBoundedStopReadGivesTheWalksVerdict) {
  std::mt19937 rng(5);
  auto elegir = [&](std::initializer_list<Txt_> opciones, std::initializer_list<int> pesos) {
    std::discrete_distribution<int> d(pesos.begin(), pesos.end());
    return *(opciones.begin() + d(rng));
  };
  int disparos = 0, casos = 0;
  for (int h = 0; h < 40; ++h) {
    const std::string ident = "gen" + std::to_string(h);
    base::Fecha t = kT - 3h;
    const int filas = 5 + static_cast<int>(rng() % 60);
    for (int i = 0; i < filas; ++i) {
      t += seconds(10 + rng() % 300);
      Fila(ident, t, elegir({"0.00", "5.00", "0.01", std::nullopt}, {14, 4, 1, 1}),
           elegir({"SI", "NO", "si", "SI ", std::nullopt}, {20, 2, 1, 1, 1}),
           elegir({"0", std::nullopt}, {12, 1}));
    }
    for (const char* limite : {"0", "2", "5", "15", "40"}) {
      for (bool ignicion : {false, true}) {
        auto evaluar = [&](bool memo) {
          db::Memo m;
          db::Memo::Alcance alcance(memo ? &m : nullptr);
          return ignicion ? DetenidoIgn(ident, t + 30s, limite) : Detenido(ident, t + 30s, limite);
        };
        const bool paso = evaluar(false);
        EXPECT_EQ(evaluar(true), paso) << ident << " limit " << limite << (ignicion ? " ignition" : "");
        disparos += paso;
        ++casos;
      }
    }
  }
  EXPECT_GT(disparos, casos / 10) << "the histories fire some checks";
  EXPECT_LT(disparos, casos * 9 / 10) << "and leave others quiet";
}

TEST_F(HistorialTest, DistanceTravelled) {
  // First report: no previous row, nothing written.
  Fila("km", kT, "0", "SI", "0", "0");
  EXPECT_FALSE(Km("km", "0"));
  EXPECT_EQ(Total(), "0:-");
  // Second: the row is created with the distance (1 km = 0.008994 degrees).
  Fila("km", kT + 1min, "0", "SI", "0.008994", "0");
  EXPECT_FALSE(Km("km", "0.008994"));
  EXPECT_EQ(Total(), "1:1.00");
  // 4 m: the total is unchanged and still found; 6 m adds 0.01.
  Fila("km", kT + 2min, "0", "SI", "0.009030", "0");
  EXPECT_FALSE(Km("km", "0.009030"));
  EXPECT_EQ(Total(), "1:1.00");
  Fila("km", kT + 3min, "0", "SI", "0.009084", "0");
  EXPECT_FALSE(Km("km", "0.009084"));
  EXPECT_EQ(Total(), "1:1.01");
}

TEST_F(HistorialTest, DistanceLimit) {
  ASSERT_TRUE(pool().Exec("INSERT INTO dato_kilometraje VALUES (5, 9, 9.99)"));
  Fila("lim", kT, "0", "SI", "0", "0");
  Fila("lim", kT + 1min, "0", "SI", "0.000090", "0");  // 10 m: exactly 10.00
  EXPECT_FALSE(Km("lim", "0.000090"));
  EXPECT_EQ(Total(), "1:10.00");
  ASSERT_TRUE(pool().Exec("UPDATE dato_kilometraje SET DatoKmDistancia = 9.99"));
  Fila("lim", kT + 2min, "0", "SI", "0.000270", "0");  // 20 m: 10.01 fires and resets
  EXPECT_TRUE(Km("lim", "0.000270"));
  EXPECT_EQ(Total(), "1:0.00");
  EXPECT_TRUE(Km("lim", "5", "abc")) << "a limit that is not a number counts as 0";
}

TEST_F(HistorialTest, DistanceAgainstTheSecondNewestStoredReport) {
  Fila("tarde", kT, "0", "SI", "0", "0");
  Fila("tarde", kT + 2min, "0", "SI", "0.01", "0");
  Fila("tarde", kT + 3min, "0", "SI", "0.03", "0");
  Fila("tarde", kT + 1min, "0", "SI", "0.02", "0");  // delayed: stored last, earlier time
  EXPECT_FALSE(Km("tarde", "0.02"));
  // Measured against the 0.01 report (second newest by time), not the 0 one.
  EXPECT_EQ(Total(), fmt::format("1:{:.2f}", round(distance(0.02, 0, 0.01, 0, 'K'), 2)));
  // Ties on the time: the later stored row counts as newer.
  Fila("empate", kT, "0", "SI", "0", "0");
  Fila("empate", kT, "0", "SI", "0.05", "0");
  Fila("empate", kT, "0", "SI", "0.01", "0");
  ASSERT_TRUE(pool().Exec("DELETE FROM dato_kilometraje"));
  EXPECT_FALSE(Km("empate", "0.01", "100"));
  EXPECT_EQ(Total(), fmt::format("1:{:.2f}", round(distance(0.01, 0, 0.05, 0, 'K'), 2)));
  // An empty previous latitude stops the check; no looking further back.
  Fila("vacia", kT, "0", "SI", "0", "0");
  Fila("vacia", kT + 1min, "0", "SI", "", "0");
  Fila("vacia", kT + 2min, "0", "SI", "1", "0");
  ASSERT_TRUE(pool().Exec("DELETE FROM dato_kilometraje"));
  EXPECT_FALSE(Km("vacia", "1", "0"));
  EXPECT_EQ(Total(), "0:-");
  EXPECT_FALSE(Km("vacia", "", "0"));
}

class ProximidadTest : public HistorialTest {
 protected:
  void SetUp() override {
    HistorialTest::SetUp();
    maestro_ = Vehiculo("maestro");
  }
  bool Cerca(int64_t tipo, base::Fecha t, const std::string& evento, const std::string& lat = "0.001",
             const std::string& diametro = "1000", std::optional<int64_t> movil = std::nullopt) {
    return verificarProximidad(pool(), nombres_.confDBSistema, nombres_.confDBReportes, lat, "0",
                               std::to_string(movil.value_or(maestro_)), diametro, tipo, t, evento)
        .dispara;
  }
  int64_t maestro_ = 0;
};

TEST_F(ProximidadTest, AgeLimitsByEventText) {
  Fila("maestro", kT, "0", "SI", "0", "0");
  struct Case { const char* evento; seconds edad; bool acepta; };
  const Case kCases[] = {
      {"posicion", 6min + 59s, true}, {"POSICION", 7min, false}, {"Posicion", 7min, false},
      {"TEST", 65min + 59s, true},    {"test", 66min, false},    {"12", 600min, true},
      {"POSICIONES", 600min, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.evento) + " " + std::to_string(c.edad.count()));
    EXPECT_EQ(Cerca(13, kT + c.edad, c.evento), c.acepta);
    EXPECT_FALSE(Cerca(14, kT + c.edad, c.evento)) << "near, so never away";
    EXPECT_EQ(Cerca(14, kT + c.edad, c.evento, "1"), c.acepta) << "away, when the master is fresh";
  }
  EXPECT_FALSE(Cerca(13, kT - 1s, "12")) << "no master row at or before the report";
}

TEST_F(ProximidadTest, RadiusAndMasterDevice) {
  Fila("maestro", kT, "0", "SI", "0", "0");
  const double d = distance(0.001, 0, 0, 0, 'K') * 1000;
  const std::string justo = std::to_string(static_cast<int64_t>(std::ceil(2 * d)));
  const std::string corto = std::to_string(static_cast<int64_t>(std::floor(2 * d)));
  EXPECT_TRUE(Cerca(13, kT, "1", "0.001", justo)) << "on the circle is near";
  EXPECT_FALSE(Cerca(13, kT, "1", "0.001", corto));
  EXPECT_TRUE(Cerca(14, kT, "1", "0.001", corto));
  EXPECT_TRUE(Cerca(13, kT, "1", "0.0044966", "1000")) << "about 0.5 km with a diameter of 1000";
  EXPECT_FALSE(Cerca(13, kT, "1", "0.001", "1000.5")) << "a diameter that is not an integer is 0";
  EXPECT_TRUE(Cerca(13, kT, "1", "0", "abc")) << "radius 0 holds distance 0";
  EXPECT_FALSE(Cerca(13, kT, "1", "0.001", "")) << "empty diameter: no check";

  // Its own master: the report itself, at distance 0.
  int64_t propio = Vehiculo("propio");
  Fila("propio", kT, "0", "SI", "0.5", "0");
  EXPECT_TRUE(Cerca(13, kT, "1", "0.5", "0", propio));

  // Two active assignments: the device of the latest one.
  ASSERT_TRUE(pool().Exec("INSERT INTO dispositivos (IdDispositivo, Disp_ID) VALUES (900, 'nuevo')"));
  ASSERT_TRUE(pool().Exec("INSERT INTO asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, "
                          "AsigDisp_Estado, AsigDisp_FechaAlta) VALUES (900, ?, 1, NOW() + INTERVAL 1 DAY)",
                          {maestro_}));
  Fila("nuevo", kT, "0", "SI", "1", "0");
  EXPECT_FALSE(Cerca(13, kT, "1", "0.001"));
  EXPECT_TRUE(Cerca(13, kT, "1", "1.001"));
  // An inactive newer assignment does not count.
  ASSERT_TRUE(pool().Exec("UPDATE asignacion_dispositivo SET AsigDisp_Estado = 0 WHERE AsigDisp_IdDispositivo = 900"));
  EXPECT_TRUE(Cerca(13, kT, "1", "0.001"));
  EXPECT_FALSE(Cerca(13, kT, "1", "0.001", "1000", 12345)) << "no such vehicle";
}

// Through the worker: one device stands still past its limit, drives past a
// distance limit and drives beside its master vehicle; the alerts follow the
// messages in order.
TEST_F(ControlTest, WorkerHistoryChecksInMessageOrder) {
  int64_t jefe = Vehiculo("jefe");
  int64_t seguidor = Vehiculo("seguidor");
  int64_t detenido = Control(seguidor, 12, "2", {}, {});
  int64_t distancia = Control(seguidor, 4, {}, {}, "1");
  int64_t cerca = Control(seguidor, 13, std::to_string(jefe), {}, "1000");
  int64_t ts = static_cast<int64_t>(std::time(nullptr)) - 1000;
  auto msg = [&](const char* ident, int seq, int64_t t, const char* lat, int speed) {
    Stage(fmt::format(R"({{"ident":"{}","record.seqnum":{},"position.timestamp":{},)"
                      R"("position.latitude":{},"position.longitude":-58.38,"position.speed":{}}})",
                      ident, seq, t, lat, speed));
  };
  msg("jefe", 1, ts, "-34.6", 0);
  msg("seguidor", 1, ts + 10, "-34.6005", 40);   // near the master
  msg("seguidor", 2, ts + 70, "-34.61", 40);     // 1.06 km further: past 1 km
  msg("seguidor", 3, ts + 130, "-34.61", 0);     // stops
  msg("seguidor", 4, ts + 310, "-34.61", 0);     // stopped 3 minutes
  Run();
  std::vector<std::string> got = AlertasEnOrden();
  EXPECT_EQ(got, (std::vector<std::string>{std::to_string(cerca) + "@1", std::to_string(distancia) + "@2",
                                           std::to_string(detenido) + "@4"}))
      << Logs();
  EXPECT_EQ(Scalar("SELECT DatoKmDistancia FROM dato_kilometraje"), "0.00");
}

// Two transactions adding distance totals for pairs not there yet (two
// writers, or two instances on two tables): with the pair's key each total
// is one upsert, which takes no gap lock, so the second transaction does not
// wait on the first's uncommitted total (a one-second lock wait would end
// its statement and lose its total).
TEST_F(HistorialTest, TotalsOfNewPairsInTwoTransactionsNeverWaitOnEachOther) {
  std::latch escrita(2), hecha(2);
  std::array<db::Transaccion::Resultado, 2> resultados{};
  auto escritor = [&](int k) {
    db::DBConfig cfg = t_.cfg();
    cfg.timeouts.bloqueo = 1;
    auto p = db::Pool::Open(cfg, {2, 2, {}});
    auto tx = db::Transaccion::Begin(*p);
    ASSERT_TRUE(tx);
    Veredicto v;
    v.total = 1.5 + k;
    v.dispara = k == 1;  // the row that results: 0 once it fires
    if (k == 1) escrita.arrive_and_wait();  // the first transaction has written, uncommitted
    GuardarKilometros(*p, nombres_.confDBSistema, 20 + k, 9, v, true);
    if (k == 0) escrita.arrive_and_wait();
    hecha.arrive_and_wait();
    resultados[k] = (*tx)->Commit();
  };
  std::thread a(escritor, 0), b(escritor, 1);
  a.join();
  b.join();
  EXPECT_EQ(resultados[0], db::Transaccion::Resultado::kConfirmada);
  EXPECT_EQ(resultados[1], db::Transaccion::Resultado::kConfirmada);
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(DatoKmIdMovil, ':', DatoKmDistancia ORDER BY DatoKmIdMovil) FROM "
                   "dato_kilometraje"),
            "20:1.50,21:0.00");
}

// Without the pair's key an empty table's totals deadlock two transactions
// that add new pairs at once (each one's update locks the gap the other's
// insert needs): inside a transaction the first total takes a named lock,
// held until it ended, so the second waits for the first's commit instead,
// and both commit.
TEST_F(HistorialTest, TotalsWithoutTheKeyTakeTurnsInsteadOfDeadlocking) {
  ASSERT_TRUE(pool().Exec("ALTER TABLE dato_kilometraje DROP PRIMARY KEY"));
  std::latch escrita(2);
  std::array<db::Transaccion::Resultado, 2> resultados{};
  std::array<std::chrono::steady_clock::time_point, 2> fin{};
  std::atomic<bool> esperaElCerrojo{false}, cerrojoDeA{false};
  auto escritor = [&](int k) {
    auto p = db::Pool::Open(t_.cfg(), {2, 2, {}});
    auto tx = db::Transaccion::Begin(*p);
    ASSERT_TRUE(tx);
    Veredicto v;
    v.total = 1.5 + k;
    if (k == 1) escrita.arrive_and_wait();  // the first has written, uncommitted
    GuardarKilometros(*p, nombres_.confDBSistema, 30 + k, 9, v, false);
    if (k == 0) {
      // The lock is this transaction's session's; the second waits on it,
      // not on a row the first holds (where it could meet the deadlock).
      auto mio = p->QueryRow("SELECT IS_USED_LOCK(?) = CONNECTION_ID()",
                             {std::string_view("flotad.km." + nombres_.confDBSistema)});
      cerrojoDeA = mio && (*mio)[0].Int(0).value_or(0) == 1;
      escrita.arrive_and_wait();
      for (int i = 0; i < 50 && !esperaElCerrojo; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto n = pool().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'User lock%'");
        esperaElCerrojo = n && (*n)[0].Int(0).value_or(0) > 0;
      }
    }
    fin[k] = std::chrono::steady_clock::now();
    resultados[k] = (*tx)->Commit();
  };
  std::thread a(escritor, 0), b(escritor, 1);
  a.join();
  b.join();
  EXPECT_EQ(resultados[0], db::Transaccion::Resultado::kConfirmada);
  EXPECT_EQ(resultados[1], db::Transaccion::Resultado::kConfirmada);
  EXPECT_TRUE(cerrojoDeA) << "the first transaction's session holds the totals' lock";
  EXPECT_TRUE(esperaElCerrojo) << "the second waited on the lock";
  EXPECT_GE(fin[1], fin[0]) << "the second total waited for the first transaction";
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(DatoKmIdMovil, ':', DatoKmDistancia ORDER BY DatoKmIdMovil) FROM "
                   "dato_kilometraje"),
            "30:1.50,31:2.50");
  EXPECT_EQ(Scalar("SELECT IFNULL(IS_USED_LOCK('flotad.km." + nombres_.confDBSistema + "'), 'free')"), "free")
      << "released once the transactions ended";
}

}  // namespace
}  // namespace procesadores
