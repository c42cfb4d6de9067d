// procesadores/controles/zonas.hpp: the geofence checks. A zone (table zonas of
// the system database) is a polygon (type 1, its points in zona_puntos in
// Zona_Orden order), a circle (type 2, centre and diameter in metres) or a
// route corridor (type 3). Entry and exit compare the verdict for the current
// position with the verdict for the device's previous logged position; stay
// looks at the current position alone. They only read.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/tiempo.hpp"
#include "db/pool.hpp"
#include "procesadores/controles/tabla_log.hpp"
#include "procesadores/controles/veredicto.hpp"

namespace procesadores {

inline constexpr std::string_view kDentro = "dentro";
inline constexpr std::string_view kFuera = "fuera";

// Entry (tipoAlerta 6) or exit (7). Polygons and circles fire on a change of
// verdict from the previous logged position (newest row strictly before
// fechaDisp, printed on the local clock, with a latitude), or with no previous
// position; routes on every report inside (6) or outside (7). A polygon
// holds a position by even-odd crossing (under three points: never), a circle
// when diametro x 0.5 metres >= the distance to its centre, a route when some
// segment of the open polyline of its points lies within diametro / 2000 km;
// points or a centre that cannot be read: outside. A zone that cannot be read
// does not fire, with "Error obteniendo zona" among the verdict's errors.
// With a dwell (`permanencia` > 0), a polygon's or circle's crossing fires at
// the report that completes the dwell instead: the first whose run of
// positioned reports on the new side (back to the crossing) spans at least
// that long; a return to the old side before then starts over. The run is
// read from the log table, so a restart neither loses nor doubles it. A
// crossing held back is marked `retenido`.
Veredicto verificarZona(db::Pool& db, std::string_view confDB, std::string_view confDBReportes,
                        std::string_view dispID, std::string_view lat, std::string_view lon,
                        int64_t idZona, int64_t tipoAlerta, base::Fecha fechaDisp,
                        std::chrono::seconds permanencia = std::chrono::seconds(0),
                        int64_t hastaId = kTodasLasFilas);

// Stay (alert type 8): fires on every report inside the zone; silent false when
// the zone cannot be read.
Veredicto verificarZonaPermanencia(db::Pool& db, std::string_view confDB, std::string_view lat,
                                   std::string_view lon, int64_t idZona);

// The previous-position lookup on a log table `tabla` (already qualified and
// quoted): two parameters, the bound text and the id bound (kTodasLasFilas:
// none); served by the Reporte_FechaGPS index. The two below end with the id
// bound too.
// Latitude, longitude and the report's time.
std::string ReporteAnteriorStatement(std::string_view tabla);
// The positioned reports strictly between two bound texts, oldest first:
// time, latitude, longitude.
std::string ReportesEntreStatement(std::string_view tabla);
// Up to 200 positioned reports before a time, newest first.
std::string ReportesAntesStatement(std::string_view tabla);

// With a batch memo noting reads (db/memo.hpp), every configuration read a
// zone check may make of zone `idZona`. Reads nothing itself.
void AnotarZona(db::Pool& db, std::string_view confDB, int64_t idZona);

}  // namespace procesadores
