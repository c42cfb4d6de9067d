// helper/ultima_posicion.hpp: the device's row in ultima_posicion, its most
// recently handled report. A message always replaces the row, whatever its GPS
// time.
#pragma once

#include "db/pool.hpp"
#include "modelos/reporte.hpp"

namespace helper {

// Writes the device's row from the stored report `r`: probes for it, then
// updates all 17 columns or inserts a row. Without a position the row keeps
// the coordinates, speed and heading it has (a new row takes the columns'
// defaults for them): a message without a position carries none of the three.
// Every other column is written. A failed probe counts as "no row".
// `upsert`: one INSERT ... ON DUPLICATE KEY UPDATE instead of the probe and
// the update or insert, the same row written; exact only when the table's
// keys allow one row per device (see ClavePorDispositivo). Returns the
// write's error; logs nothing.
base::Status PutUltimaPosicion(db::Pool& db, const modelos::Reporte& r, bool upsert);

// Whether an upsert on ultima_posicion writes exactly what the probe and the
// update or insert write: a unique key is Reporte_IdDisp alone, no other
// unique key could match another row, and no column takes automatic values
// (an upsert that updates would use up an auto-increment value).
base::Result<bool> ClavePorDispositivo(db::Pool& db);

}  // namespace helper
