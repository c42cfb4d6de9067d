#include "procesadores/controles/zonas.hpp"

#include <optional>
#include <string>
#include <vector>

#include "db/memo.hpp"
#include "db/types.hpp"
#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/geometria.hpp"
#include "procesadores/controles/tabla_log.hpp"

namespace procesadores {
namespace {

// The opening words of the log line of a failed previous-report read.
constexpr std::string_view kErrorAnterior = "Error obteniendo reporte anterior";

// The zone's points in Zona_Orden order; nullopt when they cannot be queried.
std::optional<std::vector<Punto>> puntosDeZona(db::Pool& db, std::string_view confDB,
                                               int64_t idZona) {
  auto rows = db::LeerConfiguracion(db,
                                    fmt::format("SELECT Zona_Latitud, Zona_Longitud FROM {}.zona_puntos WHERE "
                                                "IdZona = ? ORDER BY Zona_Orden",
                                                db::QuoteIdentifier(confDB)),
                                    {idZona});
  if (!rows) return std::nullopt;
  std::vector<Punto> puntos;
  puntos.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    auto lat = (*rows)[i].Double(0);
    auto lon = (*rows)[i].Double(1);
    if (lat && lon) puntos.push_back({*lat, *lon});
  }
  return puntos;
}

struct Zona {
  int64_t tipo = 0;
  int64_t diametro = 0;
};

base::Result<Zona> leerZona(db::Pool& db, std::string_view confDB, int64_t idZona) {
  auto rows = db::LeerConfiguracionFila(
      db, fmt::format("SELECT Zona_tipo, Zona_diametro FROM {}.zonas WHERE IdZona = ?",
                  db::QuoteIdentifier(confDB)),
      {idZona});
  if (!rows) return tl::unexpected(rows.error());
  auto tipo = (*rows)[0].Int(0);
  if (!tipo) return tl::unexpected(tipo.error());
  auto diametro = (*rows)[0].Int(1);
  if (!diametro) return tl::unexpected(diametro.error());
  return Zona{*tipo, *diametro};
}

// A circle's centre.
base::Result<db::Rows> centroDeZona(db::Pool& db, std::string_view confDB, int64_t idZona) {
  return db::LeerConfiguracionFila(
      db, fmt::format("SELECT Zona_Latitud, Zona_Longitud FROM {}.zonas WHERE IdZona = ?", db::QuoteIdentifier(confDB)),
      {idZona});
}

// One position's side of a zone, with what decided it.
struct Lado {
  std::string_view lado = kFuera;
  std::optional<double> medido, limite;  // circle: metres and radius; route: km and half width
  std::optional<int64_t> puntos;         // polygon, route
};

// Polygon: "fuera" when the points cannot be read (rows that cannot be read
// are left out).
Lado ladoPoligono(db::Pool& db, std::string_view confDB, int64_t idZona, std::string_view lat,
                  std::string_view lon) {
  Lado l;
  auto puntos = puntosDeZona(db, confDB, idZona);
  if (!puntos) return l;
  l.puntos = static_cast<int64_t>(puntos->size());
  if (puntoEnPoligono(DecimalOCero(lat), DecimalOCero(lon), *puntos)) l.lado = kDentro;
  return l;
}

// Circle: "dentro" when diametro x 0.5 metres >= the distance; "fuera" when
// the centre cannot be read.
Lado ladoCirculo(db::Pool& db, std::string_view confDB, int64_t idZona, int64_t diametro,
                 std::string_view lat, std::string_view lon) {
  Lado l;
  auto rows = centroDeZona(db, confDB, idZona);
  if (!rows) return l;
  auto latCentro = (*rows)[0].Double(0);
  auto lonCentro = (*rows)[0].Double(1);
  if (!latCentro || !lonCentro) return l;
  double distancia = distance(DecimalOCero(lat), DecimalOCero(lon), *latCentro, *lonCentro, 'K');
  double radio = static_cast<double>(diametro) * 0.5;
  l.medido = distancia * 1000;
  l.limite = radio;
  if (radio >= distancia * 1000) l.lado = kDentro;
  return l;
}

// Route: "dentro" when some segment of the open polyline of the zone's points
// lies within diametro / 2000 km; the nearest segment's distance beside it.
Lado ladoRuta(db::Pool& db, std::string_view confDB, int64_t idZona, int64_t diametro,
              std::string_view lat, std::string_view lon) {
  Lado l;
  auto puntos = puntosDeZona(db, confDB, idZona);
  if (!puntos) return l;
  l.puntos = static_cast<int64_t>(puntos->size());
  double latFloat = DecimalOCero(lat), lonFloat = DecimalOCero(lon);
  double radio = static_cast<double>(diametro) / 2000;
  l.limite = radio;
  for (size_t i = 0; i + 1 < puntos->size(); ++i) {
    const Punto& a = (*puntos)[i];
    const Punto& b = (*puntos)[i + 1];
    const double d = distanciaPuntoSegmento(latFloat, lonFloat, a.lat, a.lon, b.lat, b.lon);
    if (radio >= d) l.lado = kDentro;
    if (!l.medido || d < *l.medido) l.medido = d;
  }
  return l;
}

Lado lado(db::Pool& db, std::string_view confDB, const Zona& z, int64_t idZona, std::string_view lat,
          std::string_view lon) {
  return z.tipo == 1 ? ladoPoligono(db, confDB, idZona, lat, lon)
                     : ladoCirculo(db, confDB, idZona, z.diametro, lat, lon);
}

std::string_view veredicto(db::Pool& db, std::string_view confDB, const Zona& z, int64_t idZona,
                           std::string_view lat, std::string_view lon) {
  return lado(db, confDB, z, idZona, lat, lon).lado;
}

// The verdict's measurements from the current position's side.
void medir(Veredicto& v, const Zona& z, const Lado& l) {
  v.zonaTipo = z.tipo;
  v.lado = l.lado;
  v.medido = l.medido;
  v.limite = l.limite;
  v.puntos = l.puntos;
}

}  // namespace

std::string ReporteAnteriorStatement(std::string_view tabla) {
  return fmt::format(
      "SELECT Reporte_Latitud, Reporte_Longitud, Reporte_FechaGPS FROM {} WHERE Reporte_FechaGPS < "
      "? "
      "AND IdReporte <= ? AND Reporte_Latitud IS NOT NULL AND Reporte_Latitud != '' ORDER BY "
      "Reporte_FechaGPS DESC LIMIT 1",
      tabla);
}

std::string ReportesAntesStatement(std::string_view tabla) {
  return fmt::format(
      "SELECT Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud FROM {} WHERE Reporte_FechaGPS < "
      "? "
      "AND IdReporte <= ? AND Reporte_Latitud IS NOT NULL AND Reporte_Latitud != '' ORDER BY "
      "Reporte_FechaGPS DESC LIMIT 200",
      tabla);
}

std::string ReportesEntreStatement(std::string_view tabla) {
  return fmt::format(
      "SELECT Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud FROM {} WHERE Reporte_FechaGPS > "
      "? "
      "AND Reporte_FechaGPS < ? AND IdReporte <= ? AND Reporte_Latitud IS NOT NULL AND "
      "Reporte_Latitud != '' ORDER BY "
      "Reporte_FechaGPS",
      tabla);
}

namespace {

// Whether the report at `t`, on side `lado`, completes the dwell: the run of
// positioned reports on that side that it ends started after `anterior` -
// dwell and at least dwell before `t` (so exactly one report of a run
// completes it). `anterior`: the time of the positioned report before `t`.
// *inicioRun: the first report of the run that completes it.
bool completaPermanencia(db::Pool& db, std::string_view confDB, const Zona& z, int64_t idZona,
                         const std::string& tabla, int64_t hastaId, base::Fecha t,
                         std::optional<db::Time> anterior, std::string_view lado,
                         std::chrono::seconds permanencia, Veredicto& v,
                         std::optional<db::Time>* inicioRun) {
  if (!anterior) return false;  // the first report starts its run
  const base::Fecha desde = *anterior - permanencia;
  auto filas = db.QueryPorDispositivo(ReportesEntreStatement(tabla), {db::Time(desde), db::Time(t), hastaId});
  if (!filas) {
    v.errores.emplace_back(kErrorAnterior, filas.error());
    return false;
  }
  // Back from the newest: where the run on `lado` starts within the window.
  std::optional<db::Time> inicio;
  size_t i = filas->size();
  for (; i > 0; --i) {
    db::RowView f = (*filas)[i - 1];
    auto cuando = db::ParseDateTime(f.Raw(0));
    if (!cuando || veredicto(db, confDB, z, idZona, f.Raw(1), f.Raw(2)) != lado) break;
    inicio = *cuando;
  }
  if (!inicio) return false;  // the report before this one is on the other side
  if (i == 0) {
    // The whole window is on `lado`: the run started before it, and completed
    // its dwell earlier, unless the report before the window is on the other side.
    auto antes = db.QueryRowPorDispositivo(ReporteAnteriorStatement(tabla),
                             {db::Time(desde + std::chrono::seconds(1)), hastaId});
    if (antes) {
      if (veredicto(db, confDB, z, idZona, (*antes)[0].Raw(0), (*antes)[0].Raw(1)) == lado) return false;
    } else if (!antes.error().Is(base::Error::Kind::kNoRows)) {
      v.errores.emplace_back(kErrorAnterior, antes.error());
      return false;
    }
  }
  *inicioRun = inicio;
  return t - *inicio >= permanencia;
}

// The side the dwell last accepted before `inicio`: that of the newest earlier
// run of reports on one side that lasted the dwell (its first to its last
// report). Nothing when no such run is found within the reports read (at most
// 2,000 back): the crossing then counts.
std::optional<std::string_view> ladoAceptado(db::Pool& db, std::string_view confDB, const Zona& z,
                                             int64_t idZona, const std::string& tabla,
                                             int64_t hastaId, db::Time inicio,
                                             std::chrono::seconds permanencia, Veredicto& v) {
  std::string_view ladoRun;
  db::Time primero{}, ultimo{}, hasta = inicio;
  for (int leidas = 0; leidas < 2000;) {
    auto filas = db.QueryPorDispositivo(ReportesAntesStatement(tabla), {hasta, hastaId});
    if (!filas) {
      v.errores.emplace_back(kErrorAnterior, filas.error());
      return std::nullopt;
    }
    for (size_t i = 0; i < filas->size(); ++i) {
      db::RowView f = (*filas)[i];
      auto cuando = db::ParseDateTime(f.Raw(0));
      if (!cuando) continue;
      hasta = *cuando;
      const std::string_view l = veredicto(db, confDB, z, idZona, f.Raw(1), f.Raw(2));
      if (l == ladoRun) {
        primero = *cuando;
        continue;
      }
      if (!ladoRun.empty() && ultimo - primero >= permanencia) return ladoRun;
      ladoRun = l;
      primero = ultimo = *cuando;
    }
    leidas += static_cast<int>(filas->size());
    if (filas->size() < 200) break;
  }
  if (!ladoRun.empty() && ultimo - primero >= permanencia) return ladoRun;
  return std::nullopt;
}

}  // namespace

Veredicto verificarZona(db::Pool& db, std::string_view confDB, std::string_view confDBReportes,
                        std::string_view dispID, std::string_view lat, std::string_view lon,
                        int64_t idZona, int64_t tipoAlerta, base::Fecha fechaDisp,
                        std::chrono::seconds permanencia, int64_t hastaId) {
  if (lat.empty() || lon.empty()) return Veredicto::Con(false, "the report has no position");
  Veredicto v;
  auto zona = leerZona(db, confDB, idZona);
  if (!zona) {
    v.nota = "the zone cannot be read";
    v.errores.emplace_back("Error obteniendo zona", zona.error());
    return v;
  }

  // The previous logged position, bounded by the report's instant, as the
  // table's times are stored.
  std::optional<std::string> latAnt, lonAnt;
  std::optional<db::Time> fechaAnt;
  const db::Time bound = fechaDisp;
  const std::string tabla = TablaLog(confDBReportes, dispID);
  auto prev = db.QueryRowPorDispositivo(ReporteAnteriorStatement(tabla), {bound, hastaId});
  if (prev) {
    auto a = (*prev)[0].NullableText(0);
    auto b = (*prev)[0].NullableText(1);
    if (a && b) {
      latAnt = std::move(*a);
      lonAnt = std::move(*b);
    }
    if (auto f = db::ParseDateTime((*prev)[0].Raw(2)); f) fechaAnt = *f;
    v.desde = std::string((*prev)[0].Raw(2));
  } else if (!prev.error().Is(base::Error::Kind::kNoRows)) {
    v.errores.emplace_back(kErrorAnterior, prev.error());
  }

  std::string_view actual, anterior;
  switch (zona->tipo) {
    case 1:
    case 2: {
      const Lado l = lado(db, confDB, *zona, idZona, lat, lon);
      medir(v, *zona, l);
      actual = l.lado;
      if (latAnt && lonAnt && !latAnt->empty() && !lonAnt->empty()) {
        anterior = veredicto(db, confDB, *zona, idZona, *latAnt, *lonAnt);
      }
      v.ladoAnterior = anterior;
      break;
    }
    case 3: {
      medir(v, *zona, ladoRuta(db, confDB, idZona, zona->diametro, lat, lon));
      v.desde.clear();  // a route fires on every report on its side
      v.dispara = (v.lado == kDentro && tipoAlerta == 6) || (v.lado == kFuera && tipoAlerta == 7);
      return v;
    }
    default:
      v.zonaTipo = zona->tipo;
      v.nota = "the zone's type is not 1, 2 or 3";
      return v;
  }
  const bool dispara = (actual == kDentro && tipoAlerta == 6) || (actual == kFuera && tipoAlerta == 7);
  const bool cruce = dispara && (anterior.empty() || anterior != actual);
  if (permanencia.count() == 0 || !dispara) {
    v.dispara = cruce;
    return v;
  }
  std::optional<db::Time> inicioRun;
  v.dispara = completaPermanencia(db, confDB, *zona, idZona, tabla, hastaId, fechaDisp, fechaAnt,
                                  actual, permanencia, v, &inicioRun);
  if (inicioRun) v.corrida = db::FormatUtc(*inicioRun);
  if (v.dispara && inicioRun) {
    // A return to the side the dwell last accepted is no crossing: the
    // excursion before it was too short to count.
    auto aceptado =
        ladoAceptado(db, confDB, *zona, idZona, tabla, hastaId, *inicioRun, permanencia, v);
    if (aceptado) v.ladoAceptado = *aceptado;
    if (aceptado && *aceptado == actual) {
      v.dispara = false;
      v.nota = "the dwell never accepted the other side: a return, not a crossing";
    }
  }
  v.retenido = cruce && !v.dispara;
  return v;
}

Veredicto verificarZonaPermanencia(db::Pool& db, std::string_view confDB, std::string_view lat,
                                   std::string_view lon, int64_t idZona) {
  if (lat.empty() || lon.empty()) return Veredicto::Con(false, "the report has no position");
  auto zona = leerZona(db, confDB, idZona);
  if (!zona) return Veredicto::Con(false, "the zone cannot be read");
  Veredicto v;
  switch (zona->tipo) {
    case 1:
    case 2: medir(v, *zona, lado(db, confDB, *zona, idZona, lat, lon)); break;
    case 3: medir(v, *zona, ladoRuta(db, confDB, idZona, zona->diametro, lat, lon)); break;
    default:
      v.zonaTipo = zona->tipo;
      v.nota = "the zone's type is not 1, 2 or 3";
      return v;
  }
  v.dispara = v.lado == kDentro;
  return v;
}

void AnotarZona(db::Pool& db, std::string_view confDB, int64_t idZona) {
  // Every read a zone check may make of the zone, whatever its type: the
  // ones its type does not need are only a few more arms of one statement.
  (void)leerZona(db, confDB, idZona);
  (void)puntosDeZona(db, confDB, idZona);
  (void)centroDeZona(db, confDB, idZona);
}

}  // namespace procesadores
