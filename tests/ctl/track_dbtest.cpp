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

// Adds two helpers to the control fixture: one writes position reports straight into a vehicle's
// log table, the other counts text in the finished SVG. The first test goes through the database
// with them; the other two fill a ctl::Track by hand, so they depend on the drawing alone.
class TrackTest : public ControlTest {
 protected:
  // Creates the LOG_ table on first use, so a test can report for a vehicle without preparing it.
  // Coordinates are bound as text with six decimals, the speed as a number. A failed ASSERT here
  // returns from this helper, not from the test that called it.
  void Posicion(const std::string& ident, const std::string& fecha, double lat, double lon, double kmh) {
    ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_" + ident));
    ASSERT_TRUE(pool().Exec("INSERT INTO " + db::QuoteIdentifier("LOG_" + ident) +
                                " (Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud, Reporte_Velocidad) VALUES "
                                "(?, ?, ?, ?)",
                            {std::string_view(fecha), std::string_view(fmt::format("{:.6f}", lat)),
                             std::string_view(fmt::format("{:.6f}", lon)), kmh}));
  }
  // Moves on one character after each match, so overlapping matches would count too; text that
  // does not occur gives 0.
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
  // A device that never stored a report is named, not drawn empty.
  auto nadie = ctl::LeerTrack(pool(), db, pool(), db, "nadie", "2024-05-01 10:00:00", "2024-05-01 10:30:00");
  ASSERT_FALSE(nadie);
  EXPECT_EQ(nadie.error().message(), "nadie has no log table (LOG_nadie): it never stored a report");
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
// one place and one label, which names two and counts the rest by type.
TEST_F(TrackTest, AlertsAtOnePlaceShareOneLabelThatCountsTheRestByType) {
  ctl::Track t;
  t.ident = "parado";
  t.desde = "2024-05-01 10:00:00";
  t.hasta = "2024-05-01 10:30:00";
  t.puntos.push_back({"2024-05-01 10:00:00", -34.6, -58.4, 0});
  t.puntos.push_back({"2024-05-01 10:30:00", -34.61, -58.41, 0});
  // Ten alerts at one point, a minute apart: 10:00 to 10:07 are of type 12, 10:08 and 10:09 of
  // type 6.
  for (int i = 0; i < 10; ++i) t.alertas.push_back({i < 8 ? 12 : 6, fmt::format("2024-05-01 10:{:02}:00", i), -34.6, -58.4});
  t.alertas.push_back({3, "2024-05-01 10:30:00", -34.61, -58.41});
  const std::string svg = ctl::DibujarTrack(t, "parado");
  EXPECT_EQ(Cuenta(svg, "class=\"alerta\""), 11) << "every alert keeps its marker";
  EXPECT_EQ(Cuenta(svg, "class=\"etiqueta\""), 2);
  // The enclosing > and < tie each count to the whole text of an element, so the same words inside
  // a longer text do not match.
  EXPECT_EQ(Cuenta(svg, ">10:00 stop time<"), 1);
  EXPECT_EQ(Cuenta(svg, ">10:01 stop time<"), 1);
  // Two of the ten are named, leaving eight: six stop times and two zone entries. The summary is
  // split over two text elements, so its second half is looked for separately.
  EXPECT_EQ(Cuenta(svg, ">+8 more to 10:09: stop time \u00d76,<"), 1);
  EXPECT_EQ(Cuenta(svg, ">zone entry \u00d72<"), 1);
  EXPECT_EQ(Cuenta(svg, ">10:30 speed<"), 1);
  EXPECT_EQ(Cuenta(svg, "<title>stop time 2024-05-01 10:07:00</title>"), 1) << "each marker names its alert when hovered";
  EXPECT_NE(svg.find(">Device parado</text>"), std::string::npos);
  EXPECT_NE(svg.find(">from 2024-05-01 10:00:00 to 2024-05-01 10:30:00: 2 reports, 11 alerts</text>"), std::string::npos);
  EXPECT_EQ(Cuenta(svg, "class=\"inicio\""), 1);
  EXPECT_EQ(Cuenta(svg, "class=\"fin\""), 1);
}

// A busy vehicle: hundreds of alerts along its track. No two labels overlap,
// and across midnight the labels carry the date.
TEST_F(TrackTest, TheLabelsOfABusyTrackNeverOverlap) {
  ctl::Track t;
  t.ident = "ocupado";
  t.desde = "2024-05-01 20:00:00";
  t.hasta = "2024-05-02 04:00:00";
  for (int i = 0; i < 240; ++i) {
    const double lat = -34.6 + 0.0004 * (i % 60), lon = -58.4 + 0.0003 * (i / 60) + 0.00002 * i;
    const std::string f = fmt::format("2024-05-0{} {:02}:{:02}:00", i < 120 ? 1 : 2, (20 + i * 2 / 60) % 24, i * 2 % 60);
    t.puntos.push_back({f, lat, lon, double(i % 50)});
    t.alertas.push_back({i % 3 == 0 ? 3 : 12, f, lat, lon});
  }
  const std::string svg = ctl::DibujarTrack(t, "ocupado");
  struct Caja { double x, y, w, h; };
  std::vector<Caja> cajas;
  const std::regex re("data-caja=\"([0-9.-]+),([0-9.-]+),([0-9.]+),([0-9.]+)\" data-alertas=\"(\\d+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it) {
    cajas.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  EXPECT_GT(cajas.size(), 10u) << "most groups find a place";
  for (size_t i = 0; i < cajas.size(); ++i) {
    for (size_t j = i + 1; j < cajas.size(); ++j) {
      const Caja &a = cajas[i], &b = cajas[j];
      EXPECT_FALSE(a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h)
          << "labels " << i << " and " << j << " overlap";
    }
  }
  EXPECT_NE(svg.find(">05-01 20:00 speed<"), std::string::npos) << "the date as MM-DD, across midnight";
  EXPECT_EQ(Cuenta(svg, "class=\"alerta\""), 240);
}

// A patrol along a zone: its zone alerts at thirty places make one label a
// pass through the zone (a new pass after ten minutes without one), not one
// a place; an alert of no zone keeps its own.
TEST_F(TrackTest, AZonesAlertsShareOneLabelAPass) {
  ctl::Track t;
  t.ident = "patrulla";
  t.desde = "2024-05-01 10:00:00";
  t.hasta = "2024-05-01 12:00:00";
  auto alerta = [&](int minuto, int i, int64_t zona, int64_t tipo) {
    const std::string f = fmt::format("2024-05-01 {:02}:{:02}:00", 10 + minuto / 60, minuto % 60);
    const double lat = -34.6 + 0.002 * i, lon = -58.4 + 0.002 * i;
    t.puntos.push_back({f, lat, lon, 20});
    t.alertas.push_back({tipo, f, lat, lon, zona});
  };
  for (int i = 0; i < 15; ++i) alerta(i, i, 5, 8);          // the first pass, a place a minute
  for (int i = 0; i < 15; ++i) alerta(40 + i, 15 + i, 5, 8);  // the second, after 25 minutes
  alerta(90, 40, 0, 3);                                     // a speed alert, no zone
  const std::string svg = ctl::DibujarTrack(t, "patrulla");
  EXPECT_EQ(Cuenta(svg, "class=\"alerta\""), 31);
  EXPECT_EQ(Cuenta(svg, "class=\"etiqueta\""), 3) << "two passes and the speed alert";
  EXPECT_EQ(Cuenta(svg, "data-alertas=\"15\""), 2);
}

}  // namespace
}  // namespace procesadores
