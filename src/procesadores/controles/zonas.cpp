#include "procesadores/controles/zonas.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "db/types.hpp"
#include "observabilidad/detalle.hpp"
#include "db/memo.hpp"
#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/geometria.hpp"
#include "procesadores/controles/tabla_log.hpp"

namespace procesadores {
namespace {

using base::Log;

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

std::string_view veredicto(db::Pool& db, std::string_view confDB, const Zona& z, int64_t idZona,
                           std::string_view lat, std::string_view lon) {
  return z.tipo == 1 ? verificarZonaPoligonal(db, confDB, idZona, lat, lon)
                     : verificarZonaCircular(db, confDB, idZona, z.diametro, lat, lon);
}

}  // namespace

std::string ReporteAnteriorStatement(std::string_view tabla) {
  return fmt::format("SELECT Reporte_Latitud, Reporte_Longitud, Reporte_FechaGPS FROM {} WHERE Reporte_FechaGPS < ? "
                     "AND Reporte_Latitud IS NOT NULL AND Reporte_Latitud != '' ORDER BY "
                     "Reporte_FechaGPS DESC LIMIT 1",
                     tabla);
}

std::string ReportesEntreStatement(std::string_view tabla) {
  return fmt::format("SELECT Reporte_FechaGPS, Reporte_Latitud, Reporte_Longitud FROM {} WHERE Reporte_FechaGPS > ? "
                     "AND Reporte_FechaGPS < ? AND Reporte_Latitud IS NOT NULL AND Reporte_Latitud != '' ORDER BY "
                     "Reporte_FechaGPS",
                     tabla);
}

std::string_view verificarZonaPoligonal(db::Pool& db, std::string_view confDB, int64_t idZona,
                                        std::string_view lat, std::string_view lon) {
  auto puntos = puntosDeZona(db, confDB, idZona);
  if (!puntos) return kFuera;
  return puntoEnPoligono(DecimalOCero(lat), DecimalOCero(lon), *puntos) ? kDentro : kFuera;
}

std::string_view verificarZonaCircular(db::Pool& db, std::string_view confDB, int64_t idZona,
                                       int64_t diametro, std::string_view lat,
                                       std::string_view lon) {
  auto rows = db::LeerConfiguracionFila(
      db, fmt::format("SELECT Zona_Latitud, Zona_Longitud FROM {}.zonas WHERE IdZona = ?",
                  db::QuoteIdentifier(confDB)),
      {idZona});
  if (!rows) return kFuera;
  auto latCentro = (*rows)[0].Double(0);
  auto lonCentro = (*rows)[0].Double(1);
  if (!latCentro || !lonCentro) return kFuera;
  double distancia = distance(DecimalOCero(lat), DecimalOCero(lon), *latCentro, *lonCentro, 'K');
  double radio = static_cast<double>(diametro) * 0.5;
  return radio >= distancia * 1000 ? kDentro : kFuera;
}

std::string_view verificarRuta(db::Pool& db, std::string_view confDB, int64_t idZona,
                               int64_t diametro, std::string_view lat, std::string_view lon) {
  auto puntos = puntosDeZona(db, confDB, idZona);
  if (!puntos) return kFuera;
  double latFloat = DecimalOCero(lat), lonFloat = DecimalOCero(lon);
  double radio = static_cast<double>(diametro) / 2000;
  for (size_t i = 0; i + 1 < puntos->size(); ++i) {
    const Punto& a = (*puntos)[i];
    const Punto& b = (*puntos)[i + 1];
    if (radio >= distanciaPuntoSegmento(latFloat, lonFloat, a.lat, a.lon, b.lat, b.lon)) {
      return kDentro;
    }
  }
  return kFuera;
}

namespace {

// Whether the report at `t`, on side `lado`, completes the dwell: the run of
// positioned reports on that side that it ends started after `anterior` -
// dwell and at least dwell before `t` (so exactly one report of a run
// completes it). `anterior`: the time of the positioned report before `t`.
bool completaPermanencia(db::Pool& db, std::string_view confDB, const Zona& z, int64_t idZona,
                         const std::string& tabla, base::Fecha t, std::optional<db::Time> anterior,
                         std::string_view lado, std::chrono::seconds permanencia) {
  if (!anterior) return false;  // the first report starts its run
  const base::Fecha desde = *anterior - permanencia;
  auto filas = db.Query(ReportesEntreStatement(tabla), {std::string_view(base::FormatFechaLocal(desde)),
                                                        std::string_view(base::FormatFechaLocal(t))});
  if (!filas) {
    Log("Error obteniendo reporte anterior: {}", filas.error());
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
    auto antes = db.QueryRow(ReporteAnteriorStatement(tabla),
                             {std::string_view(base::FormatFechaLocal(desde + std::chrono::seconds(1)))});
    if (antes) {
      if (veredicto(db, confDB, z, idZona, (*antes)[0].Raw(0), (*antes)[0].Raw(1)) == lado) return false;
    } else if (!antes.error().Is(base::Error::Kind::kNoRows)) {
      Log("Error obteniendo reporte anterior: {}", antes.error());
      return false;
    }
  }
  return t - *inicio >= permanencia;
}

}  // namespace

bool verificarZona(db::Pool& db, std::string_view confDB, std::string_view confDBReportes,
                   std::string_view dispID, std::string_view lat, std::string_view lon,
                   int64_t idZona, int64_t tipoAlerta, base::Fecha fechaDisp,
                   std::chrono::seconds permanencia) {
  if (lat.empty() || lon.empty()) return false;
  auto zona = leerZona(db, confDB, idZona);
  if (!zona) {
    Log("Error obteniendo zona: {}", zona.error());
    return false;
  }

  // The previous logged position. The bound is the report time on the local
  // clock while the table holds UTC readings: the two agree under TZ=UTC.
  std::optional<std::string> latAnt, lonAnt;
  std::optional<db::Time> fechaAnt;
  const std::string bound = base::FormatFechaLocal(fechaDisp);
  const std::string tabla = TablaLog(confDBReportes, dispID);
  auto prev = db.QueryRow(ReporteAnteriorStatement(tabla), {std::string_view(bound)});
  if (prev) {
    auto a = (*prev)[0].NullableText(0);
    auto b = (*prev)[0].NullableText(1);
    if (a && b) {
      latAnt = std::move(*a);
      lonAnt = std::move(*b);
    }
    if (auto f = db::ParseDateTime((*prev)[0].Raw(2)); f) fechaAnt = *f;
  } else if (!prev.error().Is(base::Error::Kind::kNoRows)) {
    Log("Error obteniendo reporte anterior: {}", prev.error());
  }

  std::string_view actual, anterior;
  switch (zona->tipo) {
    case 1:
    case 2:
      actual = veredicto(db, confDB, *zona, idZona, lat, lon);
      if (latAnt && lonAnt && !latAnt->empty() && !lonAnt->empty()) {
        anterior = veredicto(db, confDB, *zona, idZona, *latAnt, *lonAnt);
      }
      break;
    case 3: {
      std::string_view ruta = verificarRuta(db, confDB, idZona, zona->diametro, lat, lon);
      return (ruta == kDentro && tipoAlerta == 6) || (ruta == kFuera && tipoAlerta == 7);
    }
    default: return false;
  }
  const bool dispara = (actual == kDentro && tipoAlerta == 6) || (actual == kFuera && tipoAlerta == 7);
  const bool cruce = dispara && (anterior.empty() || anterior != actual);
  if (permanencia.count() == 0 || !dispara) return cruce;
  if (completaPermanencia(db, confDB, *zona, idZona, tabla, fechaDisp, fechaAnt, actual, permanencia)) return true;
  if (cruce) observabilidad::ContarAlertaSuprimida("dwell", tipoAlerta);
  return false;
}

bool verificarZonaPermanencia(db::Pool& db, std::string_view confDB, std::string_view lat,
                              std::string_view lon, int64_t idZona) {
  if (lat.empty() || lon.empty()) return false;
  auto zona = leerZona(db, confDB, idZona);
  if (!zona) return false;
  switch (zona->tipo) {
    case 1:
    case 2: return veredicto(db, confDB, *zona, idZona, lat, lon) == kDentro;
    case 3: return verificarRuta(db, confDB, idZona, zona->diametro, lat, lon) == kDentro;
    default: return false;
  }
}

}  // namespace procesadores
