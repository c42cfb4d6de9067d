// helper/ultima_posicion.hpp: the device's row in ultima_posicion, its most
// recently handled report. A message always replaces the row, whatever its GPS
// time.
#pragma once

#include <span>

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

// The rows several devices' reports leave, in at most two upserts (those
// with a position, those without): for each device, `conPosicion` (its
// last report with a position, or null) and then `ultimo` (a report without
// one after it, or null) as PutUltimaPosicion would write them one after the
// other. Exact only as `upsert` above. Returns the first write's error.
struct UltimaDelLote {
  const modelos::Reporte* conPosicion = nullptr;
  const modelos::Reporte* ultimo = nullptr;
};
base::Status PutUltimasPosiciones(db::Pool& db, std::span<const UltimaDelLote> filas);

// Whether an upsert on ultima_posicion writes exactly what the probe and the
// update or insert write: a unique key is Reporte_IdDisp alone, no other
// unique key could match another row, and no column takes automatic values
// (an upsert that updates would use up an auto-increment value).
base::Result<bool> ClavePorDispositivo(db::Pool& db);

// How many characters ultima_posicion's Reporte_IdDisp holds, in the pool's
// database; 0 when that cannot be read (no limit is then assumed).
base::Result<size_t> AnchoIdDisp(db::Pool& db);

}  // namespace helper
