/*
 * Reads what one device did in a time range from the databases and draws it as a standalone SVG
 * map. LeerTrack fills a Track using two pools: reports come from the LOG_ tables through one, and
 * vehicle, controls, zones and alerts through the other. DibujarTrack then works from that Track
 * alone, with no database access. It first fits a single projection over reports, zones and
 * masters, and every map coordinate goes through it. The drawing relies on the order the queries
 * give: the first and last report become the start and end marks, and alerts must come in time
 * order to be grouped into passes.
 */
#include "ctl/track.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "db/types.hpp"
#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/historial.hpp"

namespace ctl {
namespace {

using procesadores::DecimalOCero;

// Drawing area, in SVG units, and its margin.
constexpr double kAncho = 1000, kAlto = 760, kMargen = 40, kCabecera = 56;
// In metres, so angles in radians times this give metres on the ground.
constexpr double kRadioTierra = 6371000;

// Escapes text for an SVG text node or attribute.
std::string Xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // XML 1.0 forbids control characters other than tab and line breaks, even escaped, so one
        // of them in a database text would make the whole drawing unreadable. The cast matters
        // where char is signed: the bytes of a UTF-8 character would be negative there and be
        // dropped as if they were controls.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
    }
  }
  return out;
}

// Speed in km/h as a colour from blue (standing) to red (120 km/h and over).
std::string Color(double kmh) {
  // Speeds outside 0 to 120 take the end colours. At 60 km/h f is 0.5, which gives
  // rgb(127,40,127).
  const double f = std::clamp(kmh / 120.0, 0.0, 1.0);
  return fmt::format("rgb({},{},{})", static_cast<int>(255 * f), static_cast<int>(80 * (1 - f)),
                     static_cast<int>(255 * (1 - f)));
}

// Equirectangular projection at the mean latitude, scaled to fit the drawing.
struct Proyeccion {
  // The defaults are a usable projection of their own, one unit per metre around 0,0, which
  // Proyectar returns when there is nothing to place.
  double lat0 = 0, lon0 = 0, coseno = 1, escala = 1;  // escala: SVG units per metre
  double cx = kAncho / 2, cy = kAlto / 2;
  // A degree of longitude shrinks with the cosine of the latitude; without that factor shapes
  // would be stretched east to west.
  double X(double lon) const { return cx + (lon - lon0) * std::numbers::pi / 180 * kRadioTierra * coseno * escala; }
  // Subtracted because SVG's y grows downwards while latitude grows to the north.
  double Y(double lat) const { return cy - (lat - lat0) * std::numbers::pi / 180 * kRadioTierra * escala; }
  double Metros(double m) const { return m * escala; }
};

// Finds the centre and scale that fit reports, zones and masters. Alerts are not counted in the
// bounds. The mean latitude is taken before zones and masters are added, so that it is the mean of
// the device's reports alone.
Proyeccion Proyectar(const Track& t) {
  Proyeccion p;
  std::vector<std::pair<double, double>> todos;  // (lat, lon)
  for (const auto& x : t.puntos) todos.emplace_back(x.lat, x.lon);
  double latMedia = 0;
  for (const auto& [lat, lon] : todos) latMedia += lat;
  if (!todos.empty()) latMedia /= static_cast<double>(todos.size());
  for (const auto& z : t.zonas) {
    if (z.tipo == 2) {
      // The circle's extent, so it fits too.
      const double dLat = z.metros / 2 / kRadioTierra * 180 / std::numbers::pi;
      // metros is a diameter, so half of it is turned into degrees of latitude: 1000 m gives 500 /
      // 6371000 radians, about 0.0045 degrees to each side.
      todos.emplace_back(z.lat - dLat, z.lon);
      todos.emplace_back(z.lat + dLat, z.lon);
    }
    for (const auto& pt : z.puntos) todos.emplace_back(pt.first, pt.second);
  }
  for (const auto& x : t.maestro) todos.emplace_back(x.lat, x.lon);
  // Must come before the bounds, which start from the first element.
  if (todos.empty()) return p;
  double latMin = todos[0].first, latMax = latMin, lonMin = todos[0].second, lonMax = lonMin;
  for (const auto& [lat, lon] : todos) {
    latMin = std::min(latMin, lat), latMax = std::max(latMax, lat);
    lonMin = std::min(lonMin, lon), lonMax = std::max(lonMax, lon);
  }
  p.lat0 = (latMin + latMax) / 2;
  p.lon0 = (lonMin + lonMax) / 2;
  // Distances are truest at the latitude whose cosine is used, so the reports decide it; a far
  // zone moves the centre but not this. Without reports the middle of the bounds serves.
  p.coseno = std::cos((t.puntos.empty() ? p.lat0 : latMedia) * std::numbers::pi / 180);
  // At least one metre each way: a single point, or a vehicle that never moved, would otherwise
  // make the scale a division by zero.
  const double alto = std::max((latMax - latMin) * std::numbers::pi / 180 * kRadioTierra, 1.0);
  const double ancho = std::max((lonMax - lonMin) * std::numbers::pi / 180 * kRadioTierra * p.coseno, 1.0);
  // One scale for both axes keeps circles round, and the smaller one makes both extents fit. For
  // 9200 m by 3400 m the choices are 920 / 9200 = 0.1 and 680 / 3400 = 0.2, so 0.1 is used.
  p.escala = std::min((kAncho - 2 * kMargen) / ancho, (kAlto - 2 * kMargen) / alto);
  return p;
}

// A round length (1, 2 or 5 times a power of ten metres) near a fifth of the width.
double LargoEscala(double escala) {
  // At 0.3 units per metre the target is 1000 / 5 / 0.3, about 667 m. The power of ten below it is
  // 100, and 5 * 100 is the largest candidate that fits, so the bar stands for 500 m and is 150
  // units long.
  const double objetivo = kAncho / 5 / escala;
  const double base = std::pow(10, std::floor(std::log10(objetivo)));
  for (double m : {5.0, 2.0, 1.0}) {
    if (m * base <= objetivo) return m * base;
  }
  // Reached only if rounding in the logarithm leaves base just above the target.
  return base;
}

}  // namespace

// The texts serve both as labels and as the keys under which DibujarTrack counts alerts, so two
// types given the same text would be counted together. An unknown type keeps its number.
std::string NombreTipoAlerta(int64_t tipo) {
  switch (tipo) {
    case 3: return "speed";
    case 4: return "distance";
    case 6: return "zone entry";
    case 7: return "zone exit";
    case 8: return "in zone";
    case 10: return "event";
    case 11: return "stop, ignition on";
    case 12: return "stop time";
    case 13: return "near master";
    case 14: return "away from master";
    case 26: return "battery";
    case 27: return "temperature";
    default: return fmt::format("type {}", tipo);
  }
}

// Stops at the first query that fails and returns its error, so a Track that comes back is never
// half read. Missing optional data, such as a vehicle, a zone row or a master's device, is passed
// over instead.
base::Result<Track> LeerTrack(db::Pool& destino, const std::string& baseDestino, db::Pool& alerta,
                              const std::string& baseAlerta, const std::string& ident, const std::string& desde,
                              const std::string& hasta) {
  Track t;
  t.ident = ident;
  t.desde = desde;
  t.hasta = hasta;
  // Database and table names cannot be bound as parameters, so they are quoted into the text;
  // values go through the placeholders.
  const std::string b = db::QuoteIdentifier(baseAlerta);
  // Several active assignments may exist for one device; the one with the latest start date names
  // the vehicle.
  auto vehiculo = alerta.Query(
      fmt::format("SELECT m.Movil_Dominio FROM {0}.dispositivos d JOIN {0}.asignacion_dispositivo a ON "
                  "a.AsigDisp_IdDispositivo = d.IdDispositivo AND a.AsigDisp_Estado = 1 JOIN {0}.moviles m ON "
                  "m.IdMovil = a.AsigDisp_IdMovil WHERE d.Disp_ID = ? ORDER BY a.AsigDisp_FechaAlta DESC LIMIT 1",
                  b),
      {std::string_view(ident)});
  if (!vehiculo) return tl::unexpected(vehiculo.error());
  // Left empty without an assignment, and the heading then leaves the vehicle out.
  if (!vehiculo->empty() && !(*vehiculo)[0].IsNull(0)) t.vehiculo = std::string((*vehiculo)[0].Raw(0));
  // Used for the device and for its masters. It appends to *out, so the positions of several
  // masters gather in one list.
  auto posiciones = [&](const std::string& dispositivo, std::vector<PuntoTrack>* out) -> base::Status {
    // Both ends of the range are included. IdReporte settles the order of reports with the same
    // second, which keeps the line between them stable from run to run.
    auto filas = destino.Query(
        fmt::format("SELECT DATE_FORMAT(Reporte_FechaGPS, '%Y-%m-%d %H:%i:%s'), Reporte_Latitud, Reporte_Longitud, "
                    "Reporte_Velocidad FROM {}.{} WHERE Reporte_FechaGPS BETWEEN ? AND ? AND Reporte_Latitud IS NOT "
                    "NULL AND Reporte_Latitud != '' ORDER BY Reporte_FechaGPS, IdReporte",
                    db::QuoteIdentifier(baseDestino), db::QuoteIdentifier("LOG_" + dispositivo)),
        {std::string_view(desde), std::string_view(hasta)});
    if (!filas) {
      // A master without a table has no track to draw; the device itself
      // without one is told, as explain tells it, instead of an empty picture.
      if (filas.error().code() == db::kErNoSuchTable && dispositivo != ident) return {};
      if (filas.error().code() == db::kErNoSuchTable) {
        return base::Fail(fmt::format("{} has no log table (LOG_{}): it never stored a report", ident, ident));
      }
      return tl::unexpected(filas.error());
    }
    for (size_t i = 0; i < filas->size(); ++i) {
      db::RowView f = (*filas)[i];
      // A report without a speed counts as 0 and is coloured as standing.
      out->push_back({std::string(f.Raw(0)), DecimalOCero(f.Raw(1)), DecimalOCero(f.Raw(2)),
                      f.IsNull(3) ? 0 : DecimalOCero(f.Raw(3))});
    }
    return {};
  };
  if (auto s = posiciones(ident, &t.puntos); !s) return tl::unexpected(s.error());

  // The vehicle's controls: their zones and proximity masters.
  auto controles = alerta.Query(
      fmt::format("SELECT DISTINCT c.Crit_IdTipoAlerta, c.Crit_Val4_IdZona, c.Crit_Val1 FROM {0}.dispositivos d JOIN "
                  "{0}.asignacion_dispositivo a ON a.AsigDisp_IdDispositivo = d.IdDispositivo AND a.AsigDisp_Estado = 1 "
                  "JOIN {0}.asignacion_controles ac ON ac.AsignacionControles_IdMovil = a.AsigDisp_IdMovil JOIN "
                  "{0}.criterios c ON c.IdCriterio = ac.AsignacionControles_IdCriterio WHERE d.Disp_ID = ?",
                  b),
      {std::string_view(ident)});
  if (!controles) return tl::unexpected(controles.error());
  std::vector<int64_t> zonas;
  std::vector<std::string> maestros;
  for (size_t i = 0; i < controles->size(); ++i) {
    db::RowView f = (*controles)[i];
    const int64_t tipo = f.IsNull(0) ? 0 : f.Int(0).value_or(0);
    // Types 6, 7 and 8 refer to a zone and 13 and 14 to a master vehicle; controls of other types
    // add nothing to the map.
    if ((tipo == 6 || tipo == 7 || tipo == 8) && !f.IsNull(1)) zonas.push_back(f.Int(1).value_or(0));
    if ((tipo == 13 || tipo == 14) && !f.IsNull(2)) maestros.emplace_back(f.Raw(2));
  }
  // DISTINCT works on whole rows, so a zone with both an entry and an exit control comes back
  // twice. Sorting puts equal ids side by side, as unique needs, and each zone is then read and
  // drawn once.
  std::sort(zonas.begin(), zonas.end());
  zonas.erase(std::unique(zonas.begin(), zonas.end()), zonas.end());
  for (int64_t id : zonas) {
    auto z = alerta.Query(fmt::format("SELECT Zona_tipo, Zona_diametro, Zona_Latitud, Zona_Longitud FROM {}.zonas "
                                      "WHERE IdZona = ?",
                                      b),
                          {id});
    if (!z) return tl::unexpected(z.error());
    // A control may name a zone that has no row; it is skipped and the rest is still read.
    if (z->empty()) continue;
    ZonaTrack zt;
    zt.id = id;
    zt.tipo = (*z)[0].Int(0).value_or(0);
    zt.metros = (*z)[0].IsNull(1) ? 0 : DecimalOCero((*z)[0].Raw(1));
    zt.lat = (*z)[0].IsNull(2) ? 0 : DecimalOCero((*z)[0].Raw(2));
    zt.lon = (*z)[0].IsNull(3) ? 0 : DecimalOCero((*z)[0].Raw(3));
    auto puntos = alerta.Query(
        fmt::format("SELECT Zona_Latitud, Zona_Longitud FROM {}.zona_puntos WHERE IdZona = ? ORDER BY Zona_Orden", b),
        {id});
    if (!puntos) return tl::unexpected(puntos.error());
    // Zona_Orden gives the order in which the points are joined; another order would draw a
    // different outline or route.
    for (size_t i = 0; i < puntos->size(); ++i) {
      zt.puntos.emplace_back(DecimalOCero((*puntos)[i].Raw(0)), DecimalOCero((*puntos)[i].Raw(1)));
    }
    // DibujarTrack takes whatever is neither 1 nor 2 for a route, so other types have to be kept
    // out here.
    if (zt.tipo >= 1 && zt.tipo <= 3) t.zonas.push_back(std::move(zt));
  }
  for (const std::string& movil : maestros) {
    // The control names a vehicle, while positions are stored by device, so the device is looked
    // up first.
    auto d = alerta.Query(procesadores::DispositivoMaestroStatement(baseAlerta), {std::string_view(movil)});
    if (!d) return tl::unexpected(d.error());
    if (d->empty() || (*d)[0].IsNull(0) || (*d)[0].Raw(0).empty()) continue;
    // Mixing the masters in one list does no harm, since they are drawn as separate squares and
    // not joined by a line.
    if (auto s = posiciones(std::string((*d)[0].Raw(0)), &t.maestro); !s) return tl::unexpected(s.error());
  }
  // The LEFT JOIN keeps alerts whose control no longer has a row; they get zone 0 and are grouped
  // by place.
  auto alertas = alerta.Query(
      fmt::format("SELECT a.AlerControl_Tipo, DATE_FORMAT(a.AlerControl_FechaGPS, '%Y-%m-%d %H:%i:%s'), "
                  "a.AlerControl_Latitud, a.AlerControl_Longitud, c.Crit_Val4_IdZona FROM {0}.alertas_controles a "
                  "LEFT JOIN {0}.criterios c ON c.IdCriterio = a.AlerControl_IdCriterio WHERE a.AlerControl_DispID = ? "
                  "AND a.AlerControl_FechaGPS BETWEEN ? AND ? ORDER BY a.AlerControl_FechaGPS",
                  b),
      {std::string_view(ident), std::string_view(desde), std::string_view(hasta)});
  if (!alertas) return tl::unexpected(alertas.error());
  for (size_t i = 0; i < alertas->size(); ++i) {
    db::RowView f = (*alertas)[i];
    if (f.IsNull(2) || f.IsNull(3) || f.Raw(2).empty()) continue;  // without a position: nowhere to draw it
    t.alertas.push_back({f.IsNull(0) ? 0 : f.Int(0).value_or(0), std::string(f.Raw(1)), DecimalOCero(f.Raw(2)),
                         DecimalOCero(f.Raw(3)), f.IsNull(4) ? 0 : f.Int(4).value_or(0)});
  }
  return t;
}

// SVG paints in document order, so what is written later covers what came before: zones, masters,
// track line, reports, start and end, alert markers and finally labels. Moving a block changes
// what hides what.
std::string DibujarTrack(const Track& t, const std::string& titulo) {
  const Proyeccion p = Proyectar(t);
  std::string s;
  // An estimate to avoid repeated growth; the string still grows if it is exceeded.
  s.reserve(200 + t.puntos.size() * 110);
  // Appends to s itself, so format_to and the plain s += below can be mixed and stay in order.
  auto out = std::back_inserter(s);
  fmt::format_to(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                 "viewBox=\"0 0 {} {}\" width=\"{}\" height=\"{}\" font-family=\"sans-serif\" font-size=\"12\">\n"
                 "<title>{}</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#fbfbf8\"/>\n",
                 kAncho, kCabecera + kAlto + 60, kAncho, kCabecera + kAlto + 60, Xml(titulo));
  // The heading: whose track, of which range.
  fmt::format_to(out,
                 "<g class=\"cabecera\"><text x=\"{0}\" y=\"24\" font-size=\"17\" font-weight=\"bold\">Device {1}{2}</text>"
                 "<text x=\"{0}\" y=\"44\" font-size=\"13\">from {3} to {4}: {5} reports, {6} alerts</text></g>\n"
                 "<g class=\"mapa\" transform=\"translate(0,{7})\">\n",
                 kMargen, Xml(t.ident), t.vehiculo.empty() ? "" : Xml(" \u00b7 vehicle " + t.vehiculo), Xml(t.desde),
                 Xml(t.hasta), t.puntos.size(), t.alertas.size(), kCabecera);
  // Zones under everything else.
  for (const ZonaTrack& z : t.zonas) {
    // A circle is given by its centre and diameter and does not use the zone's points.
    if (z.tipo == 2) {
      fmt::format_to(out,
                     "<circle class=\"zona\" data-zona=\"{}\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"{:.1f}\" "
                     "fill=\"#2e8b57\" fill-opacity=\"0.15\" stroke=\"#2e8b57\"/>\n",
                     z.id, p.X(z.lon), p.Y(z.lat), p.Metros(z.metros / 2));
      continue;
    }
    std::string pts;
    for (const auto& [lat, lon] : z.puntos) pts += fmt::format("{:.1f},{:.1f} ", p.X(lon), p.Y(lat));
    // Type 1 is a closed area; what remains is a route. At 0.1 units per metre a 200 m corridor is
    // 20 units wide, and one under 10 m is still drawn 1 unit wide so it stays visible.
    if (z.tipo == 1) {
      fmt::format_to(out,
                     "<polygon class=\"zona\" data-zona=\"{}\" points=\"{}\" fill=\"#2e8b57\" fill-opacity=\"0.15\" "
                     "stroke=\"#2e8b57\"/>\n",
                     z.id, pts);
    } else {
      // A route: its corridor at its true width, then its axis.
      fmt::format_to(out,
                     "<polyline class=\"zona\" data-zona=\"{}\" points=\"{}\" fill=\"none\" stroke=\"#daa520\" "
                     "stroke-opacity=\"0.3\" stroke-width=\"{:.1f}\" stroke-linejoin=\"round\" stroke-linecap=\"round\"/>\n"
                     "<polyline points=\"{}\" fill=\"none\" stroke=\"#daa520\" stroke-dasharray=\"4 3\"/>\n",
                     z.id, pts, std::max(p.Metros(z.metros), 1.0), pts);
    }
  }
  // The 2.5 taken off each side centres the 5-unit square on the position.
  for (const PuntoTrack& m : t.maestro) {
    fmt::format_to(out, "<rect class=\"maestro\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"5\" height=\"5\" fill=\"#777\"/>\n",
                   p.X(m.lon) - 2.5, p.Y(m.lat) - 2.5);
  }
  if (!t.puntos.empty()) {
    s += "<polyline class=\"track\" fill=\"none\" stroke=\"#444\" stroke-width=\"1\" points=\"";
    for (const PuntoTrack& x : t.puntos) fmt::format_to(out, "{:.1f},{:.1f} ", p.X(x.lon), p.Y(x.lat));
    s += "\"/>\n";
  }
  for (const PuntoTrack& x : t.puntos) {
    fmt::format_to(out, "<circle class=\"reporte\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"{}\"><title>{} {:.0f} km/h</title></circle>\n",
                   p.X(x.lon), p.Y(x.lat), Color(x.velocidad), Xml(x.fecha), x.velocidad);
  }
  // Start and end of the track.
  if (!t.puntos.empty()) {
    // First and last in time, because LeerTrack orders the reports by date.
    const PuntoTrack& ini = t.puntos.front();
    const PuntoTrack& fin = t.puntos.back();
    fmt::format_to(out,
                   "<g class=\"inicio\"><circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"7\" fill=\"#1a7f37\" stroke=\"#fff\" "
                   "stroke-width=\"2\"/><title>start {}</title></g>\n"
                   "<g class=\"fin\"><rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"12\" height=\"12\" fill=\"#111\" "
                   "stroke=\"#fff\" stroke-width=\"2\"/><title>end {}</title></g>\n",
                   p.X(ini.lon), p.Y(ini.lat), Xml(ini.fecha), p.X(fin.lon) - 6, p.Y(fin.lat) - 6, Xml(fin.fecha));
  }
  // Alerts: every one a marker that names it when hovered; those at one
  // place (a vehicle standing, several controls on one report) share one
  // label. Labels go where they overlap no other label, tried around their
  // place from near to far; a group with no free place keeps its markers only.
  const bool variosDias = t.desde.substr(0, 10) != t.hasta.substr(0, 10) ||
                          (!t.alertas.empty() && t.alertas.front().fecha.substr(0, 10) != t.alertas.back().fecha.substr(0, 10));
  // Turns "2024-03-05 14:07:09" into "14:07", or "03-05 14:07" when the drawing covers more than
  // one day. A shorter text is returned as it is, since substr throws when it starts past the end.
  auto cuando = [&](const std::string& f) {
    if (f.size() < 19) return f;
    // MM-DD, as the ISO date writes it: no reader takes it for another day.
    return variosDias ? f.substr(5, 5) + " " + f.substr(11, 5) : f.substr(11, 5);
  };
  // Points into t.alertas, which stays unchanged while drawing; x and y are where the group's
  // first alert lies, and its label is placed around them.
  struct Grupo {
    double x, y;
    std::vector<const AlertaTrack*> alertas;
  };
  std::vector<Grupo> grupos;
  std::map<std::pair<long, long>, size_t> porLugar;  // 12-unit cells
  // A zone's alerts group by pass through it (a new pass once the zone had
  // none for 10 minutes), at the pass's first place, so a patrol's zones get
  // one label a pass instead of one at every place along them.
  struct Pasada {
    // An index and not a pointer, because grupos moves its elements when it grows.
    size_t grupo;
    db::Time ultima;
  };
  // Holds just the latest pass of each zone; earlier ones live on in grupos.
  std::map<int64_t, Pasada> porZona;
  for (const AlertaTrack& a : t.alertas) {
    const double x = p.X(a.lon), y = p.Y(a.lat);
    size_t g;
    // An alert whose date cannot be parsed cannot be placed in a pass, so it is grouped by place
    // even if it has a zone.
    const auto cuando = db::ParseDateTime(a.fecha);
    if (a.zona != 0 && cuando) {
      auto z = porZona.find(a.zona);
      // The gap counts from the zone's previous alert, not from the start of the pass: alerts at
      // 10:00, 10:08 and 10:16 are one pass, and one at 10:27 opens another. A gap of exactly ten
      // minutes does not.
      if (z == porZona.end() || *cuando - z->second.ultima > std::chrono::minutes(10)) {
        grupos.push_back({x, y, {}});
        z = porZona.insert_or_assign(a.zona, Pasada{grupos.size() - 1, *cuando}).first;
      }
      z->second.ultima = *cuando;
      g = z->second.grupo;
    } else {
      // Positions round to the nearest cell: x = 100 and x = 101 both give 8, while 103 gives 9.
      // The size passed in is the index the new group gets, so the push has to follow directly
      // when the cell is new.
      auto [it, nuevo] = porLugar.try_emplace({std::lround(x / 12), std::lround(y / 12)}, grupos.size());
      if (nuevo) grupos.push_back({x, y, {}});
      g = it->second;
    }
    // The marker goes at the alert's own position, its tip on the spot, even when the label of its
    // group stands elsewhere.
    grupos[g].alertas.push_back(&a);
    fmt::format_to(out, "<g class=\"alerta\"><title>{} {}</title><path d=\"M{:.1f},{:.1f} l-5,-10 h10 z\" fill=\"#d22\" "
                        "stroke=\"#fff\"/></g>\n",
                   Xml(NombreTipoAlerta(a.tipo)), Xml(a.fecha), x, y);
  }
  struct Caja {
    double x, y, w, h;
    // Strict comparisons, so boxes that merely share an edge do not count as overlapping.
    bool Cruza(const Caja& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
  };
  std::vector<Caja> ocupadas;
  constexpr double kLinea = 14, kLetra = 6.6;  // a 12-unit sans-serif line and its mean character width
  constexpr size_t kListadas = 2;
  // Groups come in the order of their first alert, so when space is short the earlier ones get
  // their labels first.
  for (const Grupo& g : grupos) {
    std::vector<std::string> lineas;
    for (size_t i = 0; i < g.alertas.size() && i < kListadas; ++i) {
      lineas.push_back(cuando(g.alertas[i]->fecha) + " " + NombreTipoAlerta(g.alertas[i]->tipo));
    }
    // With five alerts, the last at 14:07, two are listed in full and the other three summed up as
    // "+3 more to 14:07:" followed by a count for each type.
    if (g.alertas.size() > kListadas) {
      std::map<std::string, int> resto;
      for (size_t i = kListadas; i < g.alertas.size(); ++i) ++resto[NombreTipoAlerta(g.alertas[i]->tipo)];
      // The counts wrapped at about 36 characters, so labels stay narrow.
      std::string l = fmt::format("+{} more to {}:", g.alertas.size() - kListadas, cuando(g.alertas.back()->fecha));
      for (auto it = resto.begin(); it != resto.end(); ++it) {
        const std::string cuenta = fmt::format("{} \u00d7{}{}", it->first, it->second, std::next(it) == resto.end() ? "" : ",");
        // Lengths are in bytes, and the times sign takes two. "+3 more to 14:07:" has 17, and
        // "battery ×1," brings it to 30; "speed ×2" would make 40, so it starts a new line. The
        // check for an empty line keeps a very long count from pushing a blank one.
        if (l.size() + 1 + cuenta.size() > 36 && !l.empty()) {
          lineas.push_back(std::move(l));
          l.clear();
        }
        l += (l.empty() ? "" : " ") + cuenta;
      }
      lineas.push_back(std::move(l));
    }
    size_t largo = 0;
    for (const auto& l : lineas) largo = std::max(largo, l.size());
    // Three lines with a longest of 20 give a box of 138 by 46 units. Bytes stand in for
    // characters, so a line with a times sign gets slightly more room than it needs.
    const double w = static_cast<double>(largo) * kLetra + 6, h = static_cast<double>(lineas.size()) * kLinea + 4;
    std::optional<Caja> elegida;
    // At each distance the places are tried to the right, to the left and then centred, above
    // before below each time. The first one that is free wins, so the order sets the preference.
    for (double d : {8.0, 30.0, 60.0, 100.0, 150.0}) {
      const Caja candidatas[] = {{g.x + d, g.y - h - d / 2, w, h}, {g.x + d, g.y + d / 2, w, h},
                                 {g.x - d - w, g.y - h - d / 2, w, h}, {g.x - d - w, g.y + d / 2, w, h},
                                 {g.x - w / 2, g.y - h - d, w, h}, {g.x - w / 2, g.y + d, w, h}};
      for (const Caja& c : candidatas) {
        // A label must lie wholly inside the map area, or it would run into the heading or the
        // scale bar, or be cut off.
        if (c.x < 0 || c.y < 0 || c.x + c.w > kAncho || c.y + c.h > kAlto) continue;
        // Only other labels are checked; one may cover the track or markers, which is why its
        // background is slightly transparent.
        if (std::none_of(ocupadas.begin(), ocupadas.end(), [&](const Caja& o) { return o.Cruza(c); })) {
          elegida = c;
          break;
        }
      }
      if (elegida) break;
    }
    if (!elegida) continue;
    // Recorded so that later groups keep clear of it.
    ocupadas.push_back(*elegida);
    const Caja& c = *elegida;
    // A leader from the place to the label's nearest corner.
    const double lx = std::clamp(g.x, c.x, c.x + c.w), ly = std::clamp(g.y, c.y, c.y + c.h);
    fmt::format_to(out,
                   "<g class=\"etiqueta\" data-caja=\"{:.1f},{:.1f},{:.1f},{:.1f}\" data-alertas=\"{}\">"
                   "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#a00\" stroke-width=\"0.6\"/>"
                   "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"#fff\" fill-opacity=\"0.85\" "
                   "stroke=\"#a00\" stroke-width=\"0.6\" rx=\"2\"/>",
                   c.x, c.y, c.w, c.h, g.alertas.size(), g.x, g.y, lx, ly, c.x, c.y, c.w, c.h);
    // The first baseline lies 13 units below the top edge and the others 14 apart, matching the
    // line height used for the box.
    for (size_t i = 0; i < lineas.size(); ++i) {
      fmt::format_to(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" fill=\"#a00\">{}</text>", c.x + 3,
                     c.y + 13 + kLinea * static_cast<double>(i), Xml(lineas[i]));
    }
    s += "</g>\n";
  }
  s += "</g>\n";  // the map
  // Scale bar, north arrow and legend below the map.
  const double largo = LargoEscala(p.escala);
  // The map's group is closed, so its shift no longer applies and the heading's height has to be
  // added by hand: 56 + 760 + 20 = 836 of a total of 876.
  const double y0 = kCabecera + kAlto + 20;
  // The bar is as long as its length on the map, and the label turns to kilometres from 1000 m:
  // 2000 reads "2 km", 500 reads "500 m".
  fmt::format_to(out,
                 "<g class=\"escala\"><path d=\"M{0},{1} v6 h{2:.1f} v-6\" fill=\"none\" stroke=\"#000\"/>"
                 "<text x=\"{0}\" y=\"{3}\">{4}</text></g>\n",
                 kMargen, y0, p.Metros(largo), y0 + 20,
                 largo >= 1000 ? fmt::format("{:g} km", largo / 1000) : fmt::format("{:g} m", largo));
  // Fixed at the top right; it needs no rotation because the projection puts north at the top.
  fmt::format_to(out,
                 "<g class=\"norte\"><path d=\"M{0},{1} l8,20 l-8,-6 l-8,6 z\" fill=\"#000\"/>"
                 "<text x=\"{2}\" y=\"{3}\">N</text></g>\n",
                 kAncho - kMargen, kCabecera + kMargen - 20, kAncho - kMargen - 4, kCabecera + kMargen + 14);
  // The sample dots use the same Color function as the reports, so the legend follows any change
  // to the colour range; the speeds written beside them do not.
  fmt::format_to(out,
                 "<g class=\"leyenda\" transform=\"translate(220,{})\">"
                 "<circle cx=\"0\" cy=\"0\" r=\"4\" fill=\"{}\"/><text x=\"8\" y=\"4\">standing</text>"
                 "<circle cx=\"80\" cy=\"0\" r=\"4\" fill=\"{}\"/><text x=\"88\" y=\"4\">60 km/h</text>"
                 "<circle cx=\"160\" cy=\"0\" r=\"4\" fill=\"{}\"/><text x=\"168\" y=\"4\">120 km/h+</text>"
                 "<rect x=\"250\" y=\"-6\" width=\"12\" height=\"12\" fill=\"#2e8b57\" fill-opacity=\"0.3\"/>"
                 "<text x=\"266\" y=\"4\">zone</text>"
                 "<rect x=\"310\" y=\"-3\" width=\"18\" height=\"6\" fill=\"#daa520\" fill-opacity=\"0.4\"/>"
                 "<text x=\"332\" y=\"4\">route corridor</text>"
                 "<rect x=\"430\" y=\"-2\" width=\"5\" height=\"5\" fill=\"#777\"/><text x=\"440\" y=\"4\">master</text>"
                 "<path d=\"M500,4 l-5,-10 h10 z\" fill=\"#d22\"/><text x=\"508\" y=\"4\">alert (time, type)</text>"
                 "<circle cx=\"630\" cy=\"0\" r=\"5\" fill=\"#1a7f37\"/><text x=\"640\" y=\"4\">start</text>"
                 "<rect x=\"680\" y=\"-5\" width=\"10\" height=\"10\" fill=\"#111\"/><text x=\"696\" y=\"4\">end</text>"
                 "</g>\n</svg>\n",
                 y0 + 10, Color(0), Color(60), Color(120));
  return s;
}

}  // namespace ctl
