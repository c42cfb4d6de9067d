// procesadores/alertas.hpp: device alarms. A device's configuration can mark an
// event as an alarm; every stored message with such an event raises one row in
// <confDBSistema>.alertas.
#pragma once

#include <string_view>

#include "db/pool.hpp"
#include "modelos/reporte.hpp"

namespace procesadores {

// Looks up the alarm flag of (the device, its event number as an integer) and,
// when it is 1, inserts the alarm with the report's GPS time text, description,
// event number, "%f" coordinates and the record's encoding. Returns an error
// (logged here first) only when the event number is not an integer, the lookup
// fails other than by finding no row, or the insert fails.
base::Status ProcesarAlertas(db::Pool& alertaDB, std::string_view confDBSistema,
                             const modelos::Reporte& r);

}  // namespace procesadores
