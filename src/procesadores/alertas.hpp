// procesadores/alertas.hpp: device alarms. A device's configuration can mark an
// event as an alarm; every stored message with such an event raises one row in
// <confDBSistema>.alertas.
#pragma once

#include <string_view>

#include "db/pool.hpp"

namespace procesadores {

// Looks up the alarm flag of (dispID, evento as an integer) and, when it is 1,
// inserts the alarm. Returns an error (logged here first) only when `evento` is
// not an integer, the lookup fails other than by finding no row, or the insert
// fails. All texts are bound as texts.
base::Status ProcesarAlertas(db::Pool& alertaDB, std::string_view confDBSistema,
                             std::string_view dispID, std::string_view fechaGPS,
                             std::string_view eventoTexto, std::string_view evento,
                             std::string_view latitud, std::string_view longitud,
                             std::string_view completo, std::string_view direccion);

}  // namespace procesadores
