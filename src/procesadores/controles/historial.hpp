// procesadores/controles/historial.hpp: the checks that read a device's history
// from its log table <confDBReportes>.`LOG_<ident>` (which already holds the
// current report): stop time, distance travelled and proximity to a master
// vehicle. Times read from the log tables are their stored wall-clock readings
// taken as UTC, the clock the reports were stored on. Rows without a position
// (NULL latitude: heartbeats and status messages) are passed over by every
// history read. They only read (GuardarKilometros excepted) and log nothing;
// every failure answers "does not fire".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/tiempo.hpp"
#include "db/pool.hpp"
#include "procesadores/controles/tabla_log.hpp"
#include "procesadores/controles/veredicto.hpp"

namespace procesadores {

// Stop time (alert type 12): with the report standing (speed exactly 0), fires
// when the current stop, measured from the earliest standing report after the
// last row with a speed above 0.00, lasts more whole minutes than `valor1` (a
// strict integer). Fires again on every report while the stop lasts. Reads
// only rows up to the report's own time.
Veredicto verificarTiempoDetenido(db::Pool& db, std::string_view confDBReportes,
                                  std::string_view dispID, base::Fecha fechaDisp,
                                  std::string_view valor1, double velocidad, int64_t hastaId = kTodasLasFilas);

// Stop time with the ignition on (alert type 11): as above, but the report must
// also have ignition "SI", the stop is measured after the last row with ignition
// "NO", and only rows standing with ignition "SI" continue the stop.
Veredicto verificarTiempoDetenidoIgnicion(db::Pool& db, std::string_view confDBReportes,
                                          std::string_view dispID, base::Fecha fechaDisp,
                                          std::string_view valor1, std::string_view ignicion,
                                          double velocidad, int64_t hastaId = kTodasLasFilas);

// Stop time (12, or 11 with `conIgnicion`) at a report without a position (a
// heartbeat, a status message): it carries no speed or ignition, only that
// time passed. The stop is measured as of the device's last positioned report
// at or before it: under way there, it runs on to this report's time; moving
// there (or with the ignition off, for 11), no stop. So a heartbeat extends a
// stop, and never starts or ends one.
Veredicto verificarTiempoDetenidoSinPosicion(db::Pool& db, std::string_view confDBReportes,
                                             std::string_view dispID, base::Fecha fechaDisp,
                                             std::string_view valor1, bool conIgnicion,
                                             int64_t hastaId = kTodasLasFilas);

// Distance travelled (alert type 4): the distance from the second newest
// logged position (by Reporte_FechaGPS, ties by IdReporte; the whole table, so
// it is the report's predecessor only while reports arrive in order) added to `movilDistancia`, the running total of the vehicle and
// control as stored, kept to two decimals; fires when it passes `valor3` km.
// Only reads: GuardarKilometros stores what it measured.
Veredicto verificarKilometrosRecorridos(db::Pool& db, std::string_view confDBReportes,
                                        std::string_view dispID, std::string_view valor3,
                                        std::string_view movilDistancia, std::string_view lat,
                                        std::string_view lon, int64_t hastaId = kTodasLasFilas);
// Stores a distance verdict's total for (idMovil, idControl) in
// <confDB>.dato_kilometraje, and resets it to 0 when the verdict fires.
// `conClave`: the table has a unique key on the pair; the row that results
// is then written in one upsert, which takes no gap lock on a pair not there
// yet (an UPDATE that matches nothing does, and two transactions adding new
// pairs that way deadlock on each other's gap at their INSERTs).
void GuardarKilometros(db::Pool& db, std::string_view confDB, int64_t idMovil, int64_t idControl,
                       const Veredicto& v, bool conClave = false);

// Proximity near (tipoAlerta 13) or away (14) from the master vehicle `valor1`:
// its device of the newest active assignment, that device's newest logged
// position at or before fechaDisp (printed on the local clock), within a circle
// of diameter `valor3` metres. Event texts "POSICION" and "TEST" (upper-cased)
// refuse master positions older than 6 and 65 whole minutes. `dispID` and
// `hastaId`: the report's device and the bound of its own rows, for a master
// that is the report's own device.
Veredicto verificarProximidad(db::Pool& db, std::string_view confDB, std::string_view confDBReportes,
                              std::string_view lat, std::string_view lon, std::string_view valor1,
                              std::string_view valor3, int64_t tipoAlerta, base::Fecha fechaDisp,
                              std::string_view eventoTexto, std::string_view dispID = {},
                              int64_t hastaId = kTodasLasFilas);

// The statements these checks run on a log table `tabla` (already qualified
// and quoted), each served by its Reporte_FechaGPS index; all but
// SegundaPosicionStatement are bounded by the report's time, and all by the
// id bound after it (InicioDeDetencionStatement: since, since, report time,
// id, since, report time, id; SegundaPosicionStatement: the id alone).
std::string UltimoMovimientoStatement(std::string_view tabla, bool conIgnicion);
std::string FilasDesdeStatement(std::string_view tabla);
// With a batch memo in scope, the stop checks read instead the earliest time
// of the current stop in one row: the newest row after the last movement
// that is not standing cuts the stop, and the stop
// is every row after it. The verdict is the row walk's; only rows sharing
// one time with the cutting row may be taken in another order.
std::string InicioDeDetencionStatement(std::string_view tabla, bool conIgnicion);
std::string SegundaPosicionStatement(std::string_view tabla);
std::string PosicionMaestroStatement(std::string_view tabla);
// The device of a proximity control's master vehicle (one parameter, the
// vehicle id as Crit_Val1 holds it): that of its active assignment with the
// latest AsigDisp_FechaAlta; no row, NULL or empty when it has none.
std::string DispositivoMaestroStatement(std::string_view confDB);

}  // namespace procesadores
