// procesadores/integracion.hpp: integration copies. Reports of a device whose
// vehicle is assigned to an integrating company are copied, once per device and
// message number, into gps_reportes.reportes_integracion.
#pragma once

#include <string_view>

#include "db/pool.hpp"

namespace procesadores {

// Company lookup through `alertaDB` (database gps); duplicate probe and insert
// through `db` (database gps_reportes). A vehicle without a company (also when
// the lookup fails, or the company is "" or "null") and an already copied
// report are not errors; only a failed insert is returned (logged here first).
base::Status ProcesarIntegracion(db::Pool& db, std::string_view idDisp, db::Time fechaGPS,
                                 double velocidad, double rumbo, double latitud, double longitud,
                                 std::string_view evento, std::string_view eventoTexto,
                                 db::Param entradas, double edadHoras, std::string_view completo,
                                 std::string_view puerto, std::string_view pc,
                                 std::string_view nroMensaje, std::string_view val1,
                                 std::string_view val2, std::string_view val3,
                                 std::string_view direccion, std::string_view ignicion,
                                 db::Pool& alertaDB);

}  // namespace procesadores
