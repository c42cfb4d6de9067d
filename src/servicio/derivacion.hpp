// servicio/derivacion.hpp: the report values derived from one new message.
#pragma once

#include <cstdint>
#include <string>

#include "db/pool.hpp"
#include "base/tiempo.hpp"
#include "modelos/flespi_data.hpp"
#include "modelos/reporte.hpp"

namespace servicio {

// Age of the position in hours, negative when it lies ahead; 0 when the message
// has no position time. `ahora` is whole seconds since the epoch.
double calcularEdadHoras(int64_t positionTimestamp, int64_t ahora);
// "SI" only when engine.ignition.status holds the JSON boolean true.
std::string calcularIgnicion(const modelos::FlespiData& d);
// position.timestamp seconds after the epoch, minus 10800 seconds.
db::Time calcularFechaGPS(int64_t positionTimestamp);

// The event number: the catalogue's by report code, or "00" when that lookup
// fails; when it is "00" or empty, the first boolean "din.*" member of the raw
// message that translates to a non-empty number.
std::string obtenerEventNumber(db::Pool& srcDB, const modelos::StagedRecord& rec);

// Every value of the report, consulting the catalogue (srcDB) and the device
// configuration (alertaDB); `completo` is the record's encoding. Lookup failures
// fall back to "00" and "EVENTO SIN CODIFICAR".
modelos::Reporte derivarReporte(db::Pool& srcDB, db::Pool& alertaDB,
                                const modelos::StagedRecord& rec, std::string completo);

using base::FormatFechaLocal;
// printf's "%f": fixed point, six decimals.
std::string FormatSeisDecimales(double v);

}  // namespace servicio
