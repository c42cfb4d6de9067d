// flotadctl track: the picture holds what the tables hold, where it should be.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "ctl/track.hpp"
#include "helper/log_historico.hpp"

namespace procesadores {
namespace {

class TrackTest : public ControlTest {
 protected:
  void Posicion(const std::string& ident, const std::string& fecha, double lat, double lon, double kmh) {
    ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_" + ident));
    ASSERT_TRUE(pool().Exec("INSERT INTO " + db::QuoteIdentifier("LOG_" + ident) +
                                " (Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud, Reporte_Velocidad) VALUES "
                                "(?, ?, ?, ?)",
                            {std::string_view(fecha), std::string_view(fmt::format("{:.6f}", lat)),
                             std::string_view(fmt::format("{:.6f}", lon)), kmh}));
  }
  static int Cuenta(const std::string& s, const std::string& que) {
    int n = 0;
    for (size_t i = s.find(que); i != std::string::npos; i = s.find(que, i + 1)) ++n;
    return n;
  }
};

TEST_F(TrackTest, ThePictureHoldsTheTracksZonesMasterAndAlertsOfTheRange) {
  const int64_t movil = Vehiculo("camion");
  const int64_t maestro = Vehiculo("guia", "GG000GG");
  auto z = pool().Exec("INSERT INTO zonas (Zona_tipo, Zona_diametro, Zona_Latitud, Zona_Longitud) VALUES "
                       "('2', '2000', -34.6, -58.4)");
  ASSERT_TRUE(z);
  const auto circulo = static_cast<int64_t>(z->last_insert_id);
  OpcionesControl o;
  o.idZona = circulo;
  Control(movil, 6, {}, {}, {}, o);
  Control(movil, 8, {}, {}, {}, o);  // the same zone, drawn once
  Control(movil, 13, std::to_string(maestro), {}, "500");
  // 21 reports on a diagonal through the circle's centre, two outside the range.
  for (int i = 0; i <= 20; ++i) {
    Posicion("camion", fmt::format("2024-05-01 10:{:02}:00", i), -34.61 + 0.001 * i, -58.41 + 0.001 * i, 6.0 * i);
  }
  Posicion("camion", "2024-05-01 09:00:00", -30.0, -50.0, 0);
  Posicion("camion", "2024-05-01 11:00:00", -30.0, -50.0, 0);
  for (int i = 0; i < 3; ++i) Posicion("guia", fmt::format("2024-05-01 10:0{}:30", i), -34.605, -58.405 + 0.001 * i, 0);
  for (const char* fecha : {"2024-05-01 10:05:00", "2024-05-01 10:15:00", "2024-05-01 12:00:00"}) {
    ASSERT_TRUE(pool().Exec("INSERT INTO alertas_controles (AlerControl_Tipo, AlerControl_DispID, AlerControl_FechaGPS, "
                            "AlerControl_Latitud, AlerControl_Longitud) VALUES (6, 'camion', ?, '-34.6', '-58.4')",
                            {std::string_view(fecha)}));
  }
  const std::string db = t_.cfg().Database;
  auto t = ctl::LeerTrack(pool(), db, pool(), db, "camion", "2024-05-01 10:00:00", "2024-05-01 10:30:00");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->puntos.size(), 21u);
  EXPECT_EQ(t->zonas.size(), 1u);
  EXPECT_EQ(t->maestro.size(), 3u);
  EXPECT_EQ(t->alertas.size(), 2u);
  const std::string svg = ctl::DibujarTrack(*t, "camion & <test>");
  EXPECT_EQ(Cuenta(svg, "class=\"reporte\""), 21);
  EXPECT_EQ(Cuenta(svg, "class=\"zona\""), 1);
  EXPECT_EQ(Cuenta(svg, "class=\"maestro\""), 3);
  EXPECT_EQ(Cuenta(svg, "class=\"alerta\""), 2);

  // Well-formed XML, by an independent parser.
  const std::string archivo = testing::TempDir() + "track_" + std::to_string(getpid()) + ".svg";
  std::ofstream(archivo) << svg;
  EXPECT_EQ(WEXITSTATUS(std::system(("xmllint --noout " + archivo).c_str())), 0);
  std::remove(archivo.c_str());

  // The circle sits at the centre of the track's extent, at its true radius:
  // the track spans 0.02 degrees of latitude over the 680 units of height.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("class=\"zona\" data-zona=\"\\d+\" cx=\"([0-9.]+)\" cy=\"([0-9.]+)\" r=\"([0-9.]+)\"")));
  EXPECT_NEAR(std::stod(m[1]), 500, 1);
  EXPECT_NEAR(std::stod(m[2]), 380, 1);
  const double metrosPorGrado = std::numbers::pi / 180 * 6371000;
  EXPECT_NEAR(std::stod(m[3]), 1000 * 680 / (0.02 * metrosPorGrado), 1);
  EXPECT_NE(svg.find("<title>camion &amp; &lt;test&gt;</title>"), std::string::npos);
}

// A vehicle standing with a control firing on every report: its alerts share
// one place, and the picture labels three of them and counts the rest.
TEST_F(TrackTest, AlertsAtOnePlaceLabelThreeAndCountTheRest) {
  ctl::Track t;
  t.puntos.push_back({"2024-05-01 10:00:00", -34.6, -58.4, 0});
  t.puntos.push_back({"2024-05-01 10:30:00", -34.61, -58.41, 0});
  for (int i = 0; i < 10; ++i) t.alertas.push_back({12, fmt::format("2024-05-01 10:{:02}:00", i), -34.6, -58.4});
  t.alertas.push_back({3, "2024-05-01 10:30:00", -34.61, -58.41});
  const std::string svg = ctl::DibujarTrack(t, "parado");
  EXPECT_EQ(Cuenta(svg, "class=\"alerta\""), 11) << "every alert keeps its marker";
  EXPECT_EQ(Cuenta(svg, ">12 10:0"), 3);
  EXPECT_EQ(Cuenta(svg, ">+7 more<"), 1);
  EXPECT_EQ(Cuenta(svg, ">3 10:30:00<"), 1);
  EXPECT_EQ(Cuenta(svg, "<title>12 2024-05-01 10:09:00</title>"), 1) << "the unlabelled ones name themselves when hovered";
}

}  // namespace
}  // namespace procesadores
