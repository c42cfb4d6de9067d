// servicio/escrituras_lote.hpp: the batch's writes and its commit. Where one
// connection serves the three databases, a batch is one transaction: one probe
// for all its messages, one multi-row insert per device table, the steps
// after the insert message by message in their order (each message's controls
// see its own table as if the rows had been inserted one at a time), the
// alarms, copies, notifications and last positions in one statement per
// table, the turn renewed and one mark, then COMMIT. Committed, its counts
// are made; rolled back, or not known to have committed, the batch is as if
// never read and is read again, its messages probed before they are stored
// again. Otherwise the messages are stored one at a time (guardar_mensaje).
#pragma once

#include <optional>
#include <vector>

#include "servicio/guardar_mensaje.hpp"
#include "servicio/lectura_lote.hpp"

namespace servicio {

// Stores the messages of the devices whose log table is there (`tablas`, in
// the order of `grouped`). Stops between messages (between devices, for those
// stored in block) once a stop is asked (`detenible`), or once the batch's
// transaction broke.
void guardarMensajes(Lote& l, const std::vector<Dispositivo>& grouped,
                     const std::vector<std::optional<TablaLog>>& tablas, bool detenible);

// The devices of `grouped` whose rows were stored (their table is in
// `tablas`) and not held back again, that had waited on a lock: they wait no
// more, said once.
void liberarDispositivos(EstadoTabla& estado, const std::vector<Dispositivo>& grouped,
                         const std::vector<std::optional<TablaLog>>& tablas);

// Whether the batch runs in one transaction: one connection can serve the
// three pools, and batches have not just kept being rolled back.
bool enTransaccion(const Lote& l);

// One batch in one transaction. Committed, its counts are made; rolled back
// (or not known to have committed), the batch is as if never read: its rows
// pending, the cursor back, the cycle's and the table's state as before, and
// it is read again on the next pass.
void guardarEnTransaccion(Lote& l, const std::vector<Dispositivo>& grouped,
                          const std::vector<std::optional<TablaLog>>& tablas, bool detenible);

}  // namespace servicio
