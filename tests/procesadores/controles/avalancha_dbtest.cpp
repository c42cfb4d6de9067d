// The two settings that thin out repeated alerts, through the whole worker:
// a cooldown per control and vehicle, and a dwell before a zone crossing
// counts. Both keep their state in the tables, so a restart (fresh pools and
// worker state) in the middle changes nothing.
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "observabilidad/detalle.hpp"
#include "procesadores/controles/driver.hpp"

namespace procesadores {
namespace {

class AvalanchaTest : public ControlTest {
 protected:
  void TearDown() override {
    FijarAjustesAlertas({});
    ControlTest::TearDown();
  }
  // Reports of `ident`, one every 30 s from `t0`, at `speed`, at each of the
  // positions given ("lat,lon"); the last one repeats when `n` is larger.
  void Alimentar(const std::string& ident, int64_t t0, int n, double speed,
                 const std::vector<std::string>& posiciones) {
    for (int i = 0; i < n; ++i) {
      const std::string& p = posiciones[std::min<size_t>(i, posiciones.size() - 1)];
      const size_t coma = p.find(',');
      Stage(fmt::format(R"({{"ident":"{}","position.speed":{},"timestamp":{},"position.latitude":{},)"
                        R"("position.longitude":{}}})",
                        ident, speed, t0 + 30 * i, p.substr(0, coma), p.substr(coma + 1)));
    }
  }
  void Drenar() {
    for (int i = 0; i < 50 && Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") > 0; ++i) Run();
  }
  // The service stops and starts again: new pools, new worker state.
  void Reiniciar() {
    pools_.srcDB = t_.NewPool();
    pools_.dstDB = t_.NewPool();
    pools_.alertaDB = t_.NewPool();
    estado_ = {};
  }
  // Each alert's control and the seconds of its report after `t0`.
  std::string Disparos(int64_t t0) {
    return Scalar(fmt::format("SELECT GROUP_CONCAT(CONCAT(AlerControl_IdControl, '@', "
                              "TIMESTAMPDIFF(SECOND, FROM_UNIXTIME({}), AlerControl_FechaGPS) + 10800) "
                              "ORDER BY AlerControl_IdControl, AlerControl_FechaGPS) FROM alertas_controles",
                              t0));
  }
};

TEST_F(AvalanchaTest, ACooldownFiresAHeldConditionOncePerCooldownPerControlAndVehicle) {
  int64_t lento = Vehiculo("lento", "AA111AA"), otro = Vehiculo("otro", "BB222BB");
  OpcionesControl o;
  o.usuario = 5;
  Token(5, "tok", 1, 1, "2024-01-01 00:00:00");
  const int64_t a = Control(lento, 3, {}, {}, "80", o), b = Control(lento, 3, {}, {}, "90", o);
  const int64_t c = Control(otro, 3, {}, {}, "80", o);
  FijarAjustesAlertas({std::chrono::minutes(10), {}, {}});
  // An hour over the limit, a report every 30 s; the service restarts after
  // 45 reports, 150 s into the cooldown that began at 1200 s.
  const int64_t t0 = static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 3600;
  Alimentar("lento", t0, 45, 100, {"-34.6,-58.38"});
  Alimentar("otro", t0, 45, 100, {"-34.6,-58.38"});
  Drenar();
  Reiniciar();
  Alimentar("lento", t0 + 45 * 30, 75, 100, {"-34.6,-58.38"});
  Alimentar("otro", t0 + 45 * 30, 75, 100, {"-34.6,-58.38"});
  Drenar();
  std::string esperado;
  for (int64_t id : {a, b, c}) {
    for (int m = 0; m < 60; m += 10) esperado += fmt::format("{}{}@{}", esperado.empty() ? "" : ",", id, m * 60);
  }
  EXPECT_EQ(Disparos(t0), esperado);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fcm_send"), 18) << "a held-back alert sends no notification";
  EXPECT_NE(observabilidad::TextoPrometheus().find(
                "flotad_control_alerts_suppressed_total{setting=\"cooldown\",type=\"3\"} "),
            std::string::npos);

  // A late report (buffered, stored after a newer one fired) is held back by
  // the newer alert: the window lies either side of the report's time.
  ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM alertas_controles"));
  const int64_t t1 = t0 + 100 * 30 + 7;  // off the 30 s grid of the reports stored above
  Alimentar("otro", t1 + 26, 1, 100, {"-34.6,-58.38"});
  Drenar();
  Alimentar("otro", t1, 1, 100, {"-34.6,-58.38"});
  Drenar();
  EXPECT_EQ(Disparos(t1), fmt::format("{}@26", c)) << Logs();

  // A cooldown limited to other types holds nothing back.
  ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM alertas_controles"));
  FijarAjustesAlertas({std::chrono::minutes(10), {8, 12}, {}});
  Alimentar("otro", t0 + 120 * 30, 3, 100, {"-34.6,-58.38"});
  Drenar();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas_controles"), 3);
}

TEST_F(AvalanchaTest, AZoneDwellFiresACrossingOnceAtTheReportThatCompletesIt) {
  int64_t movil = Vehiculo("cruza");
  auto zona = pool().Exec("INSERT INTO zonas (Zona_tipo, Zona_diametro) VALUES ('1', '0')");
  ASSERT_TRUE(zona);
  const int64_t idZona = static_cast<int64_t>(zona->last_insert_id);
  int orden = 0;
  for (auto [lat, lon] : {std::pair{-34.0, -58.0}, {-34.0, -59.0}, {-35.0, -59.0}, {-35.0, -58.0}}) {
    ASSERT_TRUE(pool().Exec("INSERT INTO zona_puntos (IdZona, Zona_Latitud, Zona_Longitud, Zona_Orden) VALUES "
                            "(?, ?, ?, ?)",
                            {idZona, lat, lon, int64_t{orden++}}));
  }
  OpcionesControl o;
  o.idZona = idZona;
  const int64_t entrada = Control(movil, 6, {}, {}, {}, o), salida = Control(movil, 7, {}, {}, {}, o);
  FijarAjustesAlertas({{}, {}, std::chrono::minutes(2)});
  const std::string fuera = "-33.5,-58.5", dentro = "-34.5,-58.5";
  // Outside for 90 s (never two minutes: no exit), inside for 30 s and back
  // out (a crossing undone within the dwell), then inside from 240 s: the
  // entry completes its dwell at 360 s. The service restarts at 300 s.
  const int64_t t0 = static_cast<int64_t>(std::time(nullptr)) / 60 * 60 - 3600;
  Alimentar("cruza", t0, 11, 0, {fuera, fuera, fuera, fuera, dentro, dentro, fuera, fuera, dentro});
  Drenar();
  Reiniciar();
  Alimentar("cruza", t0 + 11 * 30, 8, 0, {dentro});
  Drenar();
  EXPECT_EQ(Disparos(t0), fmt::format("{}@360", entrada)) << Logs();

  // Without the dwell the same reports fire every crossing at once.
  ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM alertas_controles; DELETE FROM flespi_1; DROP TABLE LOG_cruza"));
  FijarAjustesAlertas({});
  Reiniciar();
  Alimentar("cruza", t0, 11, 0, {fuera, fuera, fuera, fuera, dentro, dentro, fuera, fuera, dentro});
  Drenar();
  EXPECT_EQ(Disparos(t0), fmt::format("{0}@120,{0}@240,{1}@0,{1}@180", entrada, salida));

  // Outside for five minutes (an exit at 120 s, as for a first report),
  // inside for 90 s (the entry held back), then out for good: the side the
  // dwell accepted never changed, so no second exit fires two minutes later.
  ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM alertas_controles; DELETE FROM flespi_1; DROP TABLE LOG_cruza"));
  FijarAjustesAlertas({{}, {}, std::chrono::minutes(2)});
  Reiniciar();
  std::vector<std::string> recorrido(11, fuera);
  recorrido.insert(recorrido.end(), 4, dentro);
  recorrido.push_back(fuera);
  Alimentar("cruza", t0, 23, 0, recorrido);
  Drenar();
  EXPECT_EQ(Disparos(t0), fmt::format("{}@120", salida)) << "only the first run's exit";
}

}  // namespace
}  // namespace procesadores
