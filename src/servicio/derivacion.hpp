// servicio/derivacion.hpp: the report values derived from one new message.
#pragma once

#include <cstdint>
#include <string>

#include "db/pool.hpp"
#include "base/tiempo.hpp"
#include "modelos/flespi_data.hpp"
#include "modelos/reporte.hpp"

namespace servicio {

// Age of the report in hours, negative when it lies ahead; 0 when its time
// (modelos::TiempoDelMensaje) is not after the epoch. `ahora` is whole seconds
// since the epoch.
double calcularEdadHoras(int64_t segundos, int64_t ahora);
// "SI" only when engine.ignition.status holds the JSON boolean true.
std::string calcularIgnicion(const modelos::FlespiData& d);
// The report's time (modelos::TiempoDelMensaje) minus 10800 seconds.
db::Time calcularFechaGPS(int64_t segundos);
db::Time calcularFechaGPS(const modelos::FlespiData& d);

// The event number: the catalogue's by report code, or "00" when that lookup
// finds no row or no readable value; when it is "00" or empty, the first boolean
// "din.*" member of the raw message that translates to a non-empty number. A
// lookup that fails for a database reason (lost connection, time-out, missing
// table, refused privilege) is returned as an error naming it.
base::Result<std::string> obtenerEventNumber(db::Pool& srcDB, const modelos::StagedRecord& rec);

// The values that need no database: age, ignition, mileage, GPS time (and the
// key it came from), whether there is a position, and the texts; `completo` is
// the record's encoding.
modelos::Reporte derivarValores(const modelos::StagedRecord& rec, std::string completo);

// Fills the event number and description (srcDB catalogue, alertaDB device
// configuration). No row or an unreadable value falls back to "00" and
// "EVENTO SIN CODIFICAR"; a database failure is returned, and the message must
// wait for a later pass rather than be stored with a wrong event.
base::Status consultarEventos(db::Pool& srcDB, db::Pool& alertaDB, modelos::Reporte& r);

using base::FormatFechaLocal;
// printf's "%f": fixed point, six decimals.
std::string FormatSeisDecimales(double v);

}  // namespace servicio
