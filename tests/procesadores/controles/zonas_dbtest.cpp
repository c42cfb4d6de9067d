/*
 * Checks the zone controls against a real database: entry (type 6), exit (type 7) and stay, for
 * polygons, circles and routes. A test stores a zone and perhaps its points, stores earlier
 * reports in the device's log table, then asks for a verdict on a current position. Entry and exit
 * compare that position with the previous stored one, so the order and times of the stored rows
 * decide the outcome; stay looks at the current position alone. Failed reads travel inside the
 * verdict, and the last tests run the service and the worker to see them logged and the alerts
 * raised.
 */
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "helper/log_historico.hpp"
#include "procesadores/controles/geometria.hpp"
#include "procesadores/controles/zonas.hpp"

namespace procesadores {
namespace {

using namespace std::chrono;

const base::Fecha kT0 = sys_days(2024y / May / 1) + 12h;

class ZonaTest : public ControlTest {
 protected:
  // Type and diameter go in as text, and nullptr stores NULL, so tests can create zones that fail
  // to load. The diameter is in metres and the checks use half of it as the radius. The returned
  // id links the points and the controls to the zone.
  int64_t Zona(const char* tipo, const char* diametro, double lat = 0, double lon = 0) {
    auto r = pool().Exec("INSERT INTO zonas (Zona_tipo, Zona_diametro, Zona_Latitud, Zona_Longitud) VALUES (?, ?, ?, ?)",
                         {tipo ? db::Param(std::string_view(tipo)) : db::Param(db::Null{}),
                          diametro ? db::Param(std::string_view(diametro)) : db::Param(db::Null{}),
                          lat, lon});
    EXPECT_TRUE(r) << r.error().message();
    return static_cast<int64_t>(r->last_insert_id);
  }
  // The position in the list becomes Zona_Orden, which fixes how the points join into edges or
  // route segments. A second call for the same zone would start again at 0.
  void Puntos(int64_t zona, std::initializer_list<Punto> puntos) {
    int orden = 0;
    for (const Punto& p : puntos) {
      ASSERT_TRUE(pool().Exec("INSERT INTO zona_puntos (IdZona, Zona_Latitud, Zona_Longitud, Zona_Orden) VALUES (?, ?, ?, ?)",
                              {zona, p.lat, p.lon, int64_t{orden++}}));
    }
  }
  // A stored report of `ident` in its log table (NULL for a nullopt coordinate).
  void Logged(const std::string& ident, base::Fecha fecha, std::optional<std::string> lat,
              std::optional<std::string> lon) {
    // Creating the table on demand lets a test store several rows for one ident. A failed ASSERT
    // leaves this helper but not the calling test.
    ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_" + ident));
    ASSERT_TRUE(pool().Exec("INSERT INTO " + db::QuoteIdentifier("LOG_" + ident) +
                                " (Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud) VALUES (?, ?, ?)",
                            {fecha, Txt(lat), Txt(lon)}));
  }
  bool Zona67(const std::string& ident, const std::string& lat, const std::string& lon,
              int64_t zona, int64_t tipo, base::Fecha fecha = kT0) {
    return Veredicto67(ident, lat, lon, zona, tipo, fecha).dispara;
  }
  // Keeps the whole verdict for tests that look at failed reads as well as at the fire flag.
  Veredicto Veredicto67(const std::string& ident, const std::string& lat, const std::string& lon,
                        int64_t zona, int64_t tipo, base::Fecha fecha = kT0) {
    return verificarZona(pool(), nombres_.confDBSistema, nombres_.confDBReportes, ident, lat, lon,
                         zona, tipo, fecha);
  }
  // The opening words of the verdict's failed reads, the log lines the service writes.
  static std::string Errores(const Veredicto& v) {
    // Joins the fixed opening words and leaves out the error detail, so expectations do not depend
    // on the database's own message text.
    std::string out;
    for (const auto& [que, e] : v.errores) out += std::string(que) + ";";
    return out;
  }
  // Takes neither ident nor time, since a stay does not depend on where the device was before.
  bool Zona8(const std::string& lat, const std::string& lon, int64_t zona) {
    return verificarZonaPermanencia(pool(), nombres_.confDBSistema, lat, lon, zona).dispara;
  }
};

TEST_F(ZonaTest, FirstReportFiresEntryInsideAndExitOutside) {
  int64_t poligono = Zona("1", "0");
  Puntos(poligono, {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  int64_t circulo = Zona("2", "20000", 0.5, 0.5);  // radius 10 km
  // The table has to exist even though it is empty: a missing one is a failed lookup, not a device
  // without earlier reports.
  ASSERT_TRUE(helper::CreateTableIfNotExists(pool(), "LOG_nuevo"));  // no earlier row
  for (int64_t zona : {poligono, circulo}) {
    SCOPED_TRACE(zona);
    // With no previous position the current side alone decides: inside fires entry, outside fires
    // exit.
    EXPECT_TRUE(Zona67("nuevo", "0.5", "0.5", zona, 6));
    EXPECT_FALSE(Zona67("nuevo", "0.5", "0.5", zona, 7));
    EXPECT_FALSE(Zona67("nuevo", "5.0", "5.0", zona, 6));
    EXPECT_TRUE(Zona67("nuevo", "5.0", "5.0", zona, 7));
    EXPECT_TRUE(Zona8("0.5", "0.5", zona));
    EXPECT_FALSE(Zona8("5.0", "5.0", zona));
    EXPECT_FALSE(Zona67("nuevo", "", "0.5", zona, 6)) << "no coordinate, no check";
    EXPECT_FALSE(Zona8("0.5", "", zona));
  }
  EXPECT_EQ(LogCount("Error obteniendo"), 0) << Logs();
}

TEST_F(ZonaTest, EntryAndExitFireOnceAcrossASeries) {
  int64_t poligono = Zona("1", "0");
  Puntos(poligono, {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  // Outside, inside, inside, outside. The third point shows that moving within the polygon is not
  // a new entry.
  const char* serie[][2] = {{"2.0", "2.0"}, {"0.5", "0.5"}, {"0.6", "0.6"}, {"3.0", "3.0"}};
  std::string entradas, salidas;
  for (int i = 0; i < 4; ++i) {
    base::Fecha t = kT0 + minutes(i);
    Logged("serie", t, serie[i][0], serie[i][1]);  // the current report is stored first
    // The row just stored at time t must not count as its own predecessor. If it did, the previous
    // and current sides would match and the entry at i = 1 would be missed.
    entradas += Zona67("serie", serie[i][0], serie[i][1], poligono, 6, t) ? '1' : '0';
    salidas += Zona67("serie", serie[i][0], serie[i][1], poligono, 7, t) ? '1' : '0';
  }
  EXPECT_EQ(entradas, "0100");
  // The leading 1 is the first report, which is outside with nothing before it; the final 1 is the
  // real crossing out.
  EXPECT_EQ(salidas, "1001");
}

TEST_F(ZonaTest, PreviousRowRules) {
  int64_t poligono = Zona("1", "0");
  Puntos(poligono, {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  // Outside, then rows without a latitude: passed over, so "outside" is previous.
  Logged("prev", kT0 - 3min, "5", "5");
  // NULL and empty latitudes are both skipped, which leads the lookup back to the row three
  // minutes earlier.
  Logged("prev", kT0 - 2min, std::nullopt, "0.5");
  Logged("prev", kT0 - 1min, "", "0.5");
  Logged("prev", kT0 + 1min, "0.5", "0.5");  // later than the report: not previous
  EXPECT_TRUE(Zona67("prev", "0.5", "0.5", poligono, 6));
  EXPECT_FALSE(Zona67("prev", "5", "5", poligono, 7)) << "previous outside: no exit";
  // A newer row with a latitude but no longitude is found and counts as none.
  Logged("prev", kT0 - 30s, "5", "");
  // Same position as the check above, opposite answer: the newest usable row is now the one
  // without a longitude, so there is no previous side and being outside fires exit.
  EXPECT_TRUE(Zona67("prev", "5", "5", poligono, 7));
  Logged("prev", kT0 - 20s, "0.5", std::nullopt);
  EXPECT_TRUE(Zona67("prev", "5", "5", poligono, 7));
}

TEST_F(ZonaTest, CircleBoundaryIsInside) {
  const double d = distance(0.01, 0, 0, 0, 'K') * 1000;  // metres to the centre
  // The distance is about 1111.896 m, so the doubled value is 2223.79. A diameter of 2224 gives
  // radius 1112 and holds the point; 2223 gives 1111.5 and misses it. These are the closest whole
  // diameters on either side.
  int64_t justo = Zona("2", std::to_string(static_cast<int64_t>(std::ceil(2 * d))).c_str());
  int64_t corto = Zona("2", std::to_string(static_cast<int64_t>(std::floor(2 * d))).c_str());
  // Centred on the tested point itself; 0.0101 then lies about 11 m away and falls outside.
  int64_t cero = Zona("2", "0", 0.01, 0);
  EXPECT_TRUE(Zona8("0.01", "0", justo));
  EXPECT_FALSE(Zona8("0.01", "0", corto));
  EXPECT_TRUE(Zona8("0.01", "0", cero)) << "distance 0 on a circle of radius 0";
  EXPECT_FALSE(Zona8("0.0101", "0", cero));
}

TEST_F(ZonaTest, ZonesThatCannotBeEvaluated) {
  int64_t vacio = Zona("1", "0");  // a polygon without points
  // The NULL diameter makes the zone unreadable although it is a polygon with valid points and the
  // shape does not depend on the diameter.
  int64_t sinDiametro = Zona("1", nullptr);
  Puntos(sinDiametro, {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
  // These load normally, unlike the "uno" zone below, whose type is not a number; they are just
  // not types that the check knows.
  int64_t tipo0 = Zona("0", "100"), tipo4 = Zona("4", "100");
  int64_t textual = Zona("uno", "100");

  EXPECT_FALSE(Zona8("0.5", "0.5", vacio));
  // This must run before the Logged call below, which gives the device its first stored position.
  // An empty polygon is not an error: it contains nothing.
  EXPECT_TRUE(Zona67("vacio", "0.5", "0.5", vacio, 7)) << "no previous position: exit";
  Logged("vacio", kT0 - 1min, "0.5", "0.5");
  EXPECT_FALSE(Zona67("vacio", "0.5", "0.5", vacio, 7)) << "previous also outside";

  // Three ways to the same failure: a NULL diameter, a type that is not a number, and an id that
  // no zone has. The braces give the list a single element type.
  for (int64_t zona : {sinDiametro, textual, int64_t{9999}}) {
    SCOPED_TRACE(zona);
    const Veredicto v = Veredicto67("x", "0.5", "0.5", zona, 6);
    EXPECT_FALSE(v.dispara);
    EXPECT_EQ(Errores(v), "Error obteniendo zona;");
    const Veredicto estancia = verificarZonaPermanencia(pool(), nombres_.confDBSistema, "0.5", "0.5", zona);
    EXPECT_FALSE(estancia.dispara);
    EXPECT_TRUE(estancia.errores.empty()) << "stay answers false silently";
  }
  // Other zone types never fire, after the previous-position lookup has run:
  // here it fails (no log table) and says so.
  for (int64_t zona : {tipo0, tipo4}) {
    for (int64_t tipo : {6, 7}) {
      const Veredicto v = Veredicto67("sin_tabla", "0.5", "0.5", zona, tipo);
      // The error text shows the order of work: the zone was read, then the previous report was
      // looked up, and only the zone type kept the verdict quiet.
      EXPECT_FALSE(v.dispara);
      EXPECT_EQ(Errores(v), "Error obteniendo reporte anterior;");
    }
    EXPECT_FALSE(Zona8("0.5", "0.5", zona));
  }
  // The service writes those failed reads to its log.
  OpcionesControl o;
  // The same missing zone, now attached to an entry control and evaluated by the service, which
  // has to turn the verdict's error into one log line.
  o.idZona = 9999;
  Control(Vehiculo("x"), 6, {}, {}, {}, o);
  testing_db::ReportePrueba m;
  Reporte(m, "x", base::Ahora() - 4h);
  m.r.conPosicion = true;
  ASSERT_TRUE(Evaluar(m, base::Ahora()));
  EXPECT_EQ(LogCount("Error obteniendo zona: "), 1) << Logs();
}

TEST_F(ZonaTest, RouteCorridor) {
  int64_t ruta = Zona("3", "2000");  // 1 km either side
  // An L: east along the equator, then north. Past its end, 0.108 is about 0.89 km away and inside
  // the 1 km radius, while 0.12 is about 2.2 km away and outside.
  Puntos(ruta, {{0, 0}, {0, 0.1}, {0.1, 0.1}});
  // One point makes no segment, so even a 50 km radius holds nothing, not the point itself.
  int64_t unPunto = Zona("3", "100000");
  Puntos(unPunto, {{0, 0}});
  int64_t angosta = Zona("3", "0");
  Puntos(angosta, {{0, 0}, {0, 0.1}});
  struct Case { const char* name; int64_t zona; const char* lat; const char* lon; bool dentro; };
  const Case kCases[] = {
      {"on the first segment", ruta, "0.005", "0.05", true},
      {"past the end, within the radius", ruta, "0.108", "0.1", true},
      {"farther along the extension", ruta, "0.12", "0.1", false},
      {"beside the corner, outside", ruta, "-0.02", "0.12", false},
      {"one-point route, at its point", unPunto, "0", "0", false},
      {"diameter 0, a route point", angosta, "0", "0.1", true},
      {"diameter 0, beside the route", angosta, "0.000001", "0.05", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Zona8(c.lat, c.lon, c.zona), c.dentro);
    // Routes ignore the previous position: entry on every report inside.
    Logged("ruta", kT0 - 1min, c.lat, c.lon);
    EXPECT_EQ(Zona67("ruta", c.lat, c.lon, c.zona, 6), c.dentro);
    // Each report on a route therefore fires exactly one of the two, since exit is simply the
    // opposite of being inside.
    EXPECT_EQ(Zona67("ruta", c.lat, c.lon, c.zona, 7), !c.dentro);
  }
}

TEST_F(ZonaTest, WorkerDeviceCrossingAPolygon) {
  int64_t movil = Vehiculo("cruce");
  int64_t poligono = Zona("1", "0");
  Puntos(poligono, {{-34.61, -58.39}, {-34.61, -58.37}, {-34.59, -58.37}, {-34.59, -58.39}});
  // Ten minutes back, with reports 30 seconds apart, keeps the last one (ts + 90) in the past.
  int64_t ts = static_cast<int64_t>(std::time(nullptr)) - 600;
  const char* pos[][2] = {{"-34.65", "-58.45"}, {"-34.60", "-58.38"}, {"-34.601", "-58.381"},
                          {"-34.65", "-58.45"}};
  auto stage = [&](int i) {
    Stage(fmt::format(R"({{"ident":"cruce","record.seqnum":{},"position.timestamp":{},)"
                      R"("position.latitude":{},"position.longitude":{}}})",
                      i + 1, ts + 30 * i, pos[i][0], pos[i][1]));
  };
  stage(0);  // stored before the controls exist: outside
  // Processing this report first gives the device a previous position. With the exit control
  // already in place, a first report outside would have raised an alert of its own.
  Run();
  OpcionesControl o;
  o.idZona = poligono;
  int64_t entrada = Control(movil, 6, {}, {}, {}, o);
  int64_t salida = Control(movil, 7, {}, {}, {}, o);
  for (int i = 1; i < 4; ++i) stage(i);
  Run();
  std::vector<std::string> got = AlertasEnOrden();
  // Message 2 enters and message 4 leaves. Message 3 stays inside, so it raises nothing.
  EXPECT_EQ(got, (std::vector<std::string>{std::to_string(entrada) + "@2", std::to_string(salida) + "@4"}))
      << Logs();
}

}  // namespace
}  // namespace procesadores
