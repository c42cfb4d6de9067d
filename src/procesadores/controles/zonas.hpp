// procesadores/controles/zonas.hpp: the geofence checks. A zone (table zonas of
// the system database) is a polygon (type 1, its points in zona_puntos in
// Zona_Orden order), a circle (type 2, centre and diameter in metres) or a
// route corridor (type 3). Entry and exit compare the verdict for the current
// position with the verdict for the device's previous logged position; stay
// looks at the current position alone. No error leaves these checks.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/tiempo.hpp"
#include "db/pool.hpp"

namespace procesadores {

inline constexpr std::string_view kDentro = "dentro";
inline constexpr std::string_view kFuera = "fuera";

// Polygon verdict; "fuera" when the points cannot be read (rows that cannot be
// read are left out).
std::string_view verificarZonaPoligonal(db::Pool& db, std::string_view confDB, int64_t idZona,
                                        std::string_view lat, std::string_view lon);
// Circle verdict: "dentro" when diametro x 0.5 metres >= the distance; "fuera"
// when the centre cannot be read.
std::string_view verificarZonaCircular(db::Pool& db, std::string_view confDB, int64_t idZona,
                                       int64_t diametro, std::string_view lat, std::string_view lon);
// Route verdict: "dentro" when some segment of the open polyline of the zone's
// points lies within diametro / 2000 km.
std::string_view verificarRuta(db::Pool& db, std::string_view confDB, int64_t idZona,
                               int64_t diametro, std::string_view lat, std::string_view lon);

// Entry (tipoAlerta 6) or exit (7). Polygons and circles fire on a change of
// verdict from the previous logged position (newest row strictly before
// fechaDisp, printed on the local clock, with a latitude), or with no previous
// position; routes on every report inside (6) or outside (7). Logs "Error
// obteniendo zona: %v" and answers false when the zone cannot be read.
// With a dwell (`permanencia` > 0), a polygon's or circle's crossing fires at
// the report that completes the dwell instead: the first whose run of
// positioned reports on the new side (back to the crossing) spans at least
// that long; a return to the old side before then starts over. The run is
// read from the log table, so a restart neither loses nor doubles it. A
// crossing held back is counted as suppressed ("dwell").
bool verificarZona(db::Pool& db, std::string_view confDB, std::string_view confDBReportes,
                   std::string_view dispID, std::string_view lat, std::string_view lon,
                   int64_t idZona, int64_t tipoAlerta, base::Fecha fechaDisp,
                   std::chrono::seconds permanencia = std::chrono::seconds(0));

// Stay (alert type 8): fires on every report inside the zone; silent false when
// the zone cannot be read.
bool verificarZonaPermanencia(db::Pool& db, std::string_view confDB, std::string_view lat,
                              std::string_view lon, int64_t idZona);

// The previous-position lookup on a log table `tabla` (already qualified and
// quoted): one parameter, the bound text; served by the Reporte_FechaGPS index.
// Latitude, longitude and the report's time.
std::string ReporteAnteriorStatement(std::string_view tabla);
// The positioned reports strictly between two bound texts, oldest first:
// time, latitude, longitude.
std::string ReportesEntreStatement(std::string_view tabla);

}  // namespace procesadores
