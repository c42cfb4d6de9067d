// procesadores/integracion.hpp: integration copies. Reports of a device whose
// vehicle is assigned to an integrating company are copied, once per device and
// message number, into gps_reportes.reportes_integracion.
#pragma once

#include <string_view>

#include "db/pool.hpp"
#include "modelos/reporte.hpp"

namespace procesadores {

// Company lookup through `alertaDB` (database gps); duplicate probe and insert
// through `db` (database gps_reportes). A vehicle without a company (also when
// the lookup fails, or the company is "" or "null") and an already copied
// report are not errors; only a failed insert is returned (logged here first).
// The copy stores the raw message text as its complete text.
base::Status ProcesarIntegracion(db::Pool& db, const modelos::Reporte& r, db::Pool& alertaDB);

// With a batch memo noting reads (db/memo.hpp), the company lookup of
// `ident`'s reports. Reads nothing itself.
void AnotarConfiguracionDeIntegracion(db::Pool& alertaDB, std::string_view ident);

}  // namespace procesadores
