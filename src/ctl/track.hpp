// ctl/track.hpp: one device's track over a time range as a self-contained SVG,
// drawn offline: the reports coloured by speed, the zones and route corridors
// of its vehicle's controls, the master vehicle's positions of its proximity
// controls and the control alerts fired in the range, with a scale bar, a north
// arrow and a legend. An equirectangular projection at the track's mean
// latitude: true to scale at fleet distances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/pool.hpp"

namespace ctl {

struct PuntoTrack {
  std::string fecha;  // Reporte_FechaGPS as stored
  double lat = 0, lon = 0, velocidad = 0;
};
struct ZonaTrack {
  int64_t id = 0;
  int64_t tipo = 0;           // 1 polygon, 2 circle, 3 route
  double lat = 0, lon = 0;    // a circle's centre
  double metros = 0;          // a circle's diameter, a route corridor's width
  std::vector<std::pair<double, double>> puntos;  // polygon or route, in order
};
struct AlertaTrack {
  int64_t tipo = 0;
  std::string fecha;
  double lat = 0, lon = 0;
  int64_t zona = 0;  // the zone of its control's criterion (0: none)
};
struct Track {
  std::string ident, vehiculo;  // the device, and its vehicle's plate (empty: none)
  std::string desde, hasta;     // the range, as asked
  std::vector<PuntoTrack> puntos;
  std::vector<ZonaTrack> zonas;
  std::vector<PuntoTrack> maestro;  // proximity masters' positions in the range
  std::vector<AlertaTrack> alertas;
};

// Reads the track of `ident` between two "YYYY-MM-DD HH:MM:SS" times as stored
// (inclusive): reports from its log table in `destino`, the rest from `alerta`.
base::Result<Track> LeerTrack(db::Pool& destino, const std::string& baseDestino, db::Pool& alerta,
                              const std::string& baseAlerta, const std::string& ident, const std::string& desde,
                              const std::string& hasta);

// The SVG document of a track; `titulo` names it (its <title>). A heading
// names the device, its vehicle and the range with their dates; the track
// has start and end markers; alerts are labelled by type name and time
// (the date too when the range spans days), those at one place in one label
// that lists two and counts the rest by type ("+8 more to 10:09: stop time
// ×8"), the labels placed where they overlap no other (a group with no free
// place keeps its markers, each naming its alert when hovered).
std::string DibujarTrack(const Track& t, const std::string& titulo);
// The name an alert type is drawn with ("zone entry"); "type N" for others.
std::string NombreTipoAlerta(int64_t tipo);

}  // namespace ctl
