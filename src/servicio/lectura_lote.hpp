// servicio/lectura_lote.hpp: reading a batch. Up to 100 pending staging rows
// after the table's cursor, in id order, decoded and grouped by device in the
// order devices first appear; rows held back (undecodable, refused) are
// skipped without reading their text, and come back once their wait is over,
// so a block of bad rows never stops newer ones. Nothing here writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "modelos/flespi_data.hpp"
#include "observabilidad/detalle.hpp"
#include "servicio/worker.hpp"

namespace servicio {

// One device's messages of a batch, in staging order.
struct Dispositivo {
  std::string ident;
  std::vector<modelos::StagedRecord> recList;
};

constexpr size_t kLote = 100;

// The staging table as statements name it: in the source database.
std::string tablaOrigen(const db::Pool& srcDB, const std::string& srcTable);

// The server refused or interrupted the statement and nothing of it took
// effect: the row stays pending for the next pass, not held back as bad.
bool sinEfecto(unsigned code);

// The row failed on its own content: hold it back, longer each time.
void esperar(EstadoTabla& estado, int64_t id, observabilidad::Motivo motivo);

void publicarRetenidas(const EstadoTabla& estado);

// Whether the row `id`, held back for `motivo`, writes its own line: the
// first 100 of a round over the table do; the rest of the round is counted
// for one summary line at its end, so the log stays within a journal's rate
// limit however many rows wait.
bool decir(EstadoTabla& estado, int64_t id, observabilidad::Motivo motivo);
constexpr int kLineasPorVuelta = 100;

// The device's log table `tabla` is locked by another connection (`e`): its
// rows from `desde` on are held back now, and its later rows as they are
// read, until its wait is over (EstadoTabla::bloqueados).
void retenerDispositivo(EstadoTabla& estado, const Dispositivo& disp, size_t desde, std::string_view tabla,
                        const base::Error& e);
// Whether the device's table is free once its wait is over: a locking read of
// its last row that gives up after a second. False when it is still locked;
// the device is then held back again.
bool bloqueoLibre(db::Pool& dstDB, EstadoTabla& estado, const Dispositivo& disp, const std::string& tabla);

// Reads rows into the batch, grouped by device in the order devices first
// appear. Rows held back are skipped without a statement or a log line.
std::vector<Dispositivo> agruparFilas(const db::Rows& rows, EstadoTabla& estado);

std::string joinIds(const std::vector<int64_t>& ids);

// A full batch moves the cursor past its last row; a short one has reached the
// end of the pending rows, so the next pass starts again from the first.
// `*found`: pending rows were there (read, or looked through as held back);
// `*soloRetenidas`: every one looked through was held back, and none was read.
std::vector<Dispositivo> leerLote(const std::string& srcTable, db::Pool& srcDB, bool* found,
                                  bool* grande, bool* soloRetenidas, EstadoTabla& estado);

}  // namespace servicio
