// flotadctl explain: its verdict is the service's firing, and it never writes.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "ctl/controles.hpp"
#include "ctl/explicar.hpp"
#include "ctl/track.hpp"
#include "db/memo.hpp"
#include "helper/log_historico.hpp"
#include "modelos/flespi_data.hpp"
#include "servicio/derivacion.hpp"
#include "testdb.hpp"
#include "tools/flota_sim.hpp"

namespace procesadores {
namespace {

using namespace std::chrono;

class ExplicarTest : public ControlTest {
 protected:
  void TearDown() override {
    FijarAjustesAlertas({});
    ControlTest::TearDown();
  }
  base::Result<std::vector<ctl::ReporteExplicado>> Explicar(const std::string& ident, int ultimos,
                                                            std::optional<std::string> en = std::nullopt) {
    return ctl::Explicar(*pools_.alertaDB, *pools_.srcDB,
                         {nombres_.confDBSistema, nombres_.confDBReportes, "flespi_1"}, {ident, ultimos, en});
  }
  int64_t Zona(const char* tipo, const char* diametro, double lat, double lon,
               std::initializer_list<std::pair<double, double>> puntos) {
    auto z = pool().Exec("INSERT INTO zonas (Zona_tipo, Zona_diametro, Zona_Latitud, Zona_Longitud) VALUES (?, ?, ?, ?)",
                         {std::string_view(tipo), std::string_view(diametro), lat, lon});
    EXPECT_TRUE(z) << z.error().message();
    const auto id = static_cast<int64_t>(z->last_insert_id);
    int orden = 0;
    for (auto [la, lo] : puntos) {
      EXPECT_TRUE(pool().Exec("INSERT INTO zona_puntos (IdZona, Zona_Latitud, Zona_Longitud, Zona_Orden) VALUES "
                              "(?, ?, ?, ?)",
                              {id, la, lo, int64_t{orden++}}));
    }
    return id;
  }
  bool AlertaEscrita(int64_t idControl, const std::string& ident, const std::string& fecha) {
    return Count(fmt::format("SELECT COUNT(*) FROM alertas_controles WHERE AlerControl_IdControl = {} AND "
                             "AlerControl_DispID = '{}' AND AlerControl_FechaGPS = '{}'",
                             idControl, ident, fecha)) > 0;
  }
  // Every table's checksum in the test's own database (the shared ones move
  // with the tests running beside this one; the statement log covers them).
  std::string Sumas() {
    auto tablas = pool().Query("SELECT GROUP_CONCAT(CONCAT('`', table_name, '`')) FROM information_schema.tables "
                               "WHERE table_schema = DATABASE()");
    EXPECT_TRUE(tablas);
    auto sumas = pool().Query("CHECKSUM TABLE " + std::string((*tablas)[0].Raw(0)));
    EXPECT_TRUE(sumas) << sumas.error().message();
    std::string out;
    for (size_t i = 0; sumas && i < sumas->size(); ++i) {
      out += fmt::format("{}={};", (*sumas)[i].Raw(0), (*sumas)[i].Raw(1));
    }
    return out;
  }
};

// Generated reports of two vehicles with controls of every type (one with the
// zone dwell and a speed cooldown set): each report is stored, explained,
// then evaluated by the service; every control's explained verdict must be
// whether the service wrote its alert.
TEST_F(ExplicarTest, TheExplainedVerdictIsTheServicesFiringForEveryControlType) {
  const int64_t guia = Vehiculo("guia", "GG000GG");
  const int64_t poligono = Zona("1", "0", 0, 0, {{-34.605, -58.405}, {-34.605, -58.395}, {-34.595, -58.395},
                                                  {-34.595, -58.405}});
  const int64_t circulo = Zona("2", "1000", -34.600, -58.390, {});
  const int64_t ruta = Zona("3", "300", 0, 0, {{-34.610, -58.410}, {-34.600, -58.400}, {-34.590, -58.400}});
  ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_guia"));

  std::mt19937 rng(26);
  auto azar = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  std::map<int64_t, std::pair<int, int>> porTipo;  // type: fired, quiet
  int evaluados = 0, noEvaluados = 0, enfriados = 0, conCorrida = 0;
  const auto inicio = floor<seconds>(base::Ahora()) - 5h;
  for (const std::string ident : {"gen", "conpermanencia"}) {
    SCOPED_TRACE(ident);
    const int64_t movil = Vehiculo(ident, ident == "gen" ? "AA000AA" : "BB000BB");
    OpcionesControl o;
    Control(movil, 3, {}, {}, "60", o);
    Control(movil, 4, {}, {}, "1", o);
    for (int64_t zona : {poligono, circulo, ruta}) {
      o.idZona = zona;
      for (int64_t tipo : {6, 7, 8}) Control(movil, tipo, {}, {}, {}, o);
    }
    o.idZona.reset();
    o.nombre = "5";
    Control(movil, 10, {}, {}, {}, o);
    o.nombre = "criterio";
    Control(movil, 11, "3", {}, {});
    Control(movil, 12, "3", {}, {});
    Control(movil, 13, std::to_string(guia), {}, "500");
    Control(movil, 14, std::to_string(guia), {}, "500");
    Control(movil, 26, {}, {}, "30");
    Control(movil, 27, "-5", "30", {});
    Control(movil, 99, "1", "1", "1");
    // The gates: a window and a weekday that no report falls in (the reports
    // span the 5 hours before now, so whatever the hour), inactive, combined.
    OpcionesControl g;
    const auto ahora = floor<seconds>(base::Ahora());
    auto hora = [](base::Fecha t) {
      const std::tm l = base::Local(t);
      return fmt::format("{:02}:{:02}:{:02}", l.tm_hour, l.tm_min, l.tm_sec);
    };
    g.desde = hora(ahora + 1h);
    g.hasta = hora(ahora + 7h);
    Control(movil, 3, {}, {}, "0", g);
    g = {};
    g.dias = std::string(1, "dlmxjvs"[(base::Local(ahora).tm_wday + 3) % 7]);
    Control(movil, 3, {}, {}, "0", g);
    g = {};
    g.estado = 0;
    Control(movil, 3, {}, {}, "0", g);
    g = {};
    g.combinado = 1;
    Control(movil, 3, {}, {}, "0", g);
    if (ident != "gen") FijarAjustesAlertas({minutes(5), {3}, minutes(2)});

    const std::string tabla = "LOG_" + ident;
    ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), tabla));
    double lat = -34.600, lon = -58.400;
    auto t = inicio;
    for (int i = 0; i < 160; ++i) {
      t += seconds(20 + rng() % 100);
      // One report older than the cut-off when the service takes it.
      const auto fecha = i == 80 ? inicio - 2h : t;
      const bool detenido = rng() % 2 == 0, latido = rng() % 10 == 0;
      const double velocidad = detenido ? 0 : azar(5, 95);
      if (!detenido) {
        lat += azar(-0.002, 0.002) + (lat < -34.61 ? 0.002 : lat > -34.59 ? -0.002 : 0);
        lon += azar(-0.002, 0.002) + (lon < -58.41 ? 0.002 : lon > -58.38 ? -0.002 : 0);
      }
      if (rng() % 3 == 0) {
        ASSERT_TRUE(pool().Exec("INSERT INTO LOG_guia (Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud) VALUES "
                                "(?, ?, ?)",
                                {std::string_view(base::FormatFechaLocal(fecha - 10s)),
                                 std::string_view(fmt::format("{:f}", lat + azar(-0.004, 0.004))),
                                 std::string_view(fmt::format("{:f}", lon + azar(-0.004, 0.004)))}));
      }
      std::string json = fmt::format(R"({{"ident":"{}","timestamp":{}.25,"engine.ignition.status":{},)"
                                     R"("battery.level":{},"rus.val2":{:.1f})",
                                     ident, duration_cast<seconds>((fecha + 3h).time_since_epoch()).count(),
                                     rng() % 4 != 0, rng() % 100, azar(-10, 40));
      if (!latido) {
        json += fmt::format(R"(,"position.speed":{:.2f},"position.latitude":{:.6f},"position.longitude":{:.6f})",
                            velocidad, lat, lon);
      }
      json += "}";
      Stage(json);
      modelos::StagedRecord rec;
      rec.RawJSON = json;
      auto d = modelos::DecodeFlespiData(json);
      ASSERT_TRUE(d) << json;
      rec.Data = *d;
      modelos::Reporte r = servicio::derivarValores(rec, modelos::EncodeFlespiData(rec.Data));
      r.eventNumber = rng() % 3 == 0 ? "5" : "1";
      r.eventDescription = "Posicion";
      ASSERT_TRUE(helper::PutLogHistorico(pool(), tabla, helper::InsertStatement(tabla), r));

      // The service with its batch memo on every other report, as the plain
      // sequence otherwise; then explain, as an operator would after it.
      {
        db::Memo memo;
        db::Memo::Alcance alcance(i % 2 == 0 ? &memo : nullptr);
        ASSERT_TRUE(ProcesarControles(*pools_.alertaDB, nombres_.confDBSistema, nombres_.confDBReportes, r,
                                      base::Ahora()));
      }
      auto e = Explicar(ident, 1, r.fechaTexto);
      ASSERT_TRUE(e) << e.error().message();
      ASSERT_EQ(e->size(), 1u);
      const auto& rep = e->front();
      EXPECT_EQ(rep.filaCruda > 0, true) << "the raw message is found in the staging table";
      ASSERT_EQ(rep.controles.size(), 23u);
      for (const auto& c : rep.controles) {
        const bool escrita = AlertaEscrita(c.idControl, ident, r.fechaTexto);
        const bool esperada = c.evaluado && c.veredicto.dispara && !c.enfriando;
        EXPECT_EQ(escrita, esperada) << "report " << i << " at " << r.fechaTexto << ", control " << c.idControl
                                     << " type " << c.tipo << ":\n"
                                     << ctl::TextoExplicacion(ident, *e);
        (c.evaluado ? evaluados : noEvaluados)++;
        enfriados += c.evaluado && c.veredicto.dispara && c.enfriando;
        if (c.evaluado && !c.veredicto.corrida.empty()) {
          ++conCorrida;
          EXPECT_NE(ctl::TextoExplicacion(ident, *e).find("; dwell: on this side since " + c.veredicto.corrida),
                    std::string::npos);
        }
        if (c.evaluado) (c.veredicto.dispara ? porTipo[c.tipo].first : porTipo[c.tipo].second)++;
      }
    }
    FijarAjustesAlertas({});
  }
  // The generated reports reach both verdicts of every check, and every gate.
  for (int64_t tipo : {3, 4, 6, 7, 8, 10, 11, 12, 13, 14, 26, 27}) {
    EXPECT_GT(porTipo[tipo].first, 0) << "type " << tipo << " fires somewhere";
    EXPECT_GT(porTipo[tipo].second, 0) << "type " << tipo << " stays quiet somewhere";
  }
  EXPECT_EQ(porTipo[99].first, 0);
  EXPECT_GT(noEvaluados, 4 * 2 * 160) << "inactive, combined, outside the window or weekdays, too old";
  EXPECT_GT(evaluados, 0);
  EXPECT_GT(enfriados, 0) << "the cooldown held some alerts back";
  EXPECT_GT(conCorrida, 0) << "the dwell's run is shown";
}

// The distance verdict is what the service measured where the tables still
// tell it (the newest positioned report: the stored running total), and
// plainly not reconstructable for an older report.
TEST_F(ExplicarTest, TheDistanceVerdictIsTheStoredTotalOrSaysItIsGone) {
  const int64_t movil = Vehiculo("km");
  Control(movil, 4, {}, {}, "1");  // 1 km
  const int64_t ts = static_cast<int64_t>(std::time(nullptr)) - 1200;
  auto alimentar = [&](int desde, int hasta) {
    for (int i = desde; i < hasta; ++i) {  // about 300 m a leg
      Stage(fmt::format(R"({{"ident":"km","position.speed":30,"timestamp":{},"position.latitude":{},)"
                        R"("position.longitude":-58.38}})",
                        ts + 30 * i, -34.6 - 0.0027 * i));
    }
    for (int c = 0; c < 5; ++c) Run();
  };
  auto porId = [&](std::vector<ctl::ReporteExplicado>& reportes) {
    std::sort(reportes.begin(), reportes.end(), [](auto& a, auto& b) { return a.idReporte < b.idReporte; });
  };
  alimentar(0, 3);
  ASSERT_EQ(Scalar("SELECT DatoKmDistancia FROM dato_kilometraje"), "0.60");
  auto e = Explicar("km", 3);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 3u);
  porId(*e);
  const auto& nueva = e->back().controles.at(0);
  EXPECT_EQ(nueva.veredicto.medido, 0.6);
  EXPECT_FALSE(nueva.veredicto.dispara);
  std::string texto = ctl::TextoExplicacion("km", {e->back()});
  EXPECT_NE(texto.find(": does not fire\n"), std::string::npos) << texto;
  EXPECT_NE(texto.find("measured: running total 0.60 km against the limit 1 km: 0.30 km before it plus its leg of "
                       "300 m from the position at "),
            std::string::npos)
      << texto;
  const auto& vieja = e->at(1).controles.at(0);
  EXPECT_FALSE(vieja.veredicto.medido);
  texto = ctl::TextoExplicacion("km", {e->at(1)});
  EXPECT_NE(texto.find(": cannot be reconstructed (see the alert row)\n"), std::string::npos) << texto;

  // Two legs more pass the limit at the newest report: it fired, and the
  // total went back to 0.
  alimentar(3, 5);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM alertas_controles"), 1);
  e = Explicar("km", 1);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 1u);
  EXPECT_TRUE(e->front().controles.at(0).veredicto.dispara);
  EXPECT_TRUE(e->front().controles.at(0).alerta);
  texto = ctl::TextoExplicacion("km", *e);
  EXPECT_NE(texto.find(": fires\n"), std::string::npos) << texto;
  EXPECT_NE(texto.find("fired: the running total passed the limit and was set back to 0"), std::string::npos) << texto;
}

// Under a zone other than UTC the alert row is still found: it is looked up
// by the local-clock text the service wrote it with.
TEST_F(ExplicarTest, TheAlertRowIsFoundUnderAnotherTimeZone) {
  testing_db::ZonaHoraria zona("America/Argentina/Buenos_Aires");
  const int64_t movil = Vehiculo("tz");
  Control(movil, 3, {}, {}, "60");
  Stage(fmt::format(R"({{"ident":"tz","position.speed":100,"timestamp":{},"position.latitude":-34.6,)"
                    R"("position.longitude":-58.38}})",
                    static_cast<int64_t>(std::time(nullptr)) - 600));
  Run();
  ASSERT_EQ(Count("SELECT COUNT(*) FROM alertas_controles"), 1);
  auto e = Explicar("tz", 1);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->size(), 1u);
  EXPECT_TRUE(e->front().controles.at(0).veredicto.dispara);
  EXPECT_TRUE(e->front().controles.at(0).alerta) << ctl::TextoExplicacion("tz", *e);
}

// On the sample fleet, after the service stored a few minutes of traffic:
// explaining its reports changes no table and runs only SELECTs, and gives
// the verdicts the service gave then (distance aside: its running total has
// moved on since); track and check --controls read the same fleet.
TEST_F(ExplicarTest, OnTheSampleFleetItOnlyReadsAndAgreesWithTheStoredAlerts) {
  CargarFlotaDeEjemplo();
  tools::FlotaSimulada flota({.dispositivos = 6, .duplicados = 0, .demorados = 0, .semilla = 3});
  for (int i = 0; i < 240; ++i) Stage(flota.Siguiente());
  for (int cycle = 0; cycle < 5; ++cycle) Run();
  ASSERT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);

  // Explain's own connections, so the statement log can be read for them alone.
  pools_.alertaDB = t_.NewPool();
  pools_.srcDB = t_.NewPool();
  std::string ids;
  for (db::Pool* p : {pools_.alertaDB.get(), pools_.srcDB.get()}) {
    ids += (ids.empty() ? "" : ",") + std::string((*p->Query("SELECT CONNECTION_ID()"))[0].Raw(0));
  }
  const std::string sumas = Sumas();
  auto admin = db::Pool::Open(t_.admin(), {1, 1, {}});
  // The server's general log is every test's: one test at a time looks at
  // it (the lock is the admin connection's session's, gone with its pool).
  ASSERT_TRUE(admin->Exec("DO GET_LOCK('flotad_general_log', 300)"));
  const std::string desde = Scalar("SELECT NOW(6)");
  ASSERT_TRUE(admin->Exec("SET GLOBAL log_output = 'TABLE'"));
  ASSERT_TRUE(admin->Exec("SET GLOBAL general_log = 1"));
  std::map<int64_t, std::pair<int, int>> acuerdos;  // type: agreed, explained with an alert row
  for (int i = 0; i < 6; ++i) {
    const std::string ident = tools::IdentDispositivo(i);
    auto e = Explicar(ident, 40);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_GT(e->size(), 20u);
    for (const auto& r : *e) {
      for (const auto& c : r.controles) {
        if (c.tipo == 4) continue;
        const bool dispara = c.evaluado && c.veredicto.dispara;
        EXPECT_EQ(c.alerta, dispara) << ident << " control " << c.idControl << ":\n" << ctl::TextoExplicacion(ident, {r});
        acuerdos[c.tipo].first += c.alerta == dispara;
        acuerdos[c.tipo].second += c.alerta;
      }
    }
  }
  ASSERT_TRUE(admin->Exec("SET GLOBAL general_log = 0"));
  EXPECT_EQ(Sumas(), sumas) << "explain changed a table";
  auto sentencias = admin->Query(
      "SELECT command_type, CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE event_time >= ? AND "
      "thread_id IN (" + ids + ") AND command_type IN ('Query', 'Execute', 'Prepare')",
      {std::string_view(desde)});
  ASSERT_TRUE(sentencias) << sentencias.error().message();
  EXPECT_GT(sentencias->size(), 100u);
  for (size_t i = 0; i < sentencias->size(); ++i) {
    EXPECT_TRUE((*sentencias)[i].Raw(1).starts_with("SELECT ")) << (*sentencias)[i].Raw(1);
  }
  for (int64_t tipo : {3, 6, 7, 8, 10, 11, 12, 13, 26, 27}) {
    EXPECT_GT(acuerdos[tipo].second, 0) << "type " << tipo << " fired in the explained reports";
  }

  // The other two commands on the same fleet: the escort's picture holds its
  // positioned reports, its alerts and the leader's positions; the sample
  // fleet's control settings all read as their checks read them.
  const std::string db = t_.cfg().Database, escolta = tools::IdentDispositivo(1);
  auto t = ctl::LeerTrack(pool(), db, pool(), db, escolta, "2000-01-01 00:00:00", "2100-01-01 00:00:00");
  ASSERT_TRUE(t) << t.error().message();
  auto posiciones = [&](const std::string& ident) {
    return static_cast<size_t>(Count("SELECT COUNT(*) FROM `LOG_" + ident + "` WHERE Reporte_Latitud IS NOT NULL"));
  };
  EXPECT_EQ(t->puntos.size(), posiciones(escolta));
  EXPECT_EQ(t->maestro.size(), posiciones(tools::IdentDispositivo(0)));
  EXPECT_EQ(t->alertas.size(),
            static_cast<size_t>(Count("SELECT COUNT(*) FROM alertas_controles WHERE AlerControl_DispID = '" + escolta + "'")));
  EXPECT_GT(t->alertas.size(), 0u);
  auto revision = ctl::RevisarControles(pool(), db);
  ASSERT_TRUE(revision) << revision.error().message();
  EXPECT_TRUE(revision->empty()) << revision->front().que;
}

}  // namespace
}  // namespace procesadores
