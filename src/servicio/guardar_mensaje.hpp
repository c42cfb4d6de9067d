// servicio/guardar_mensaje.hpp: storing a message. For one staged message:
// the duplicate probe (a message found stored has its staging row deleted),
// the catalogue, the last position and the log insert, then the integration
// copy, the device alarm, the controls, the mark and the count, in that
// order; every failure is logged where met and the message stays pending
// unless its report was stored. A message whose insert outcome is unknown is
// probed only once the lost statement has settled, and one found stored then
// finishes its remaining steps instead of being stored again. Inside a
// batch's transaction the last position is noted for the batch's end and the
// mark is the batch's; outside one, every statement commits on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/transaccion.hpp"
#include "helper/log_historico.hpp"
#include "modelos/reporte.hpp"
#include "servicio/lectura_lote.hpp"
#include "servicio/worker.hpp"

namespace servicio {

// What one run over a batch works with.
struct Lote {
  const std::string& srcTable;
  const PoolSlots& pools;
  Ciclo& ciclo;
  const NombresDB& nombres;
  EstadoTabla& estado;
  // The cursor before the batch was read: a batch rolled back is read again.
  int64_t desdeAntes = 0;
  // The batch's transaction, when it runs in one; the staging ids whose own
  // mark holds (the batch's one mark), and those whose log insert it holds.
  db::Transaccion* tx = nullptr;
  std::vector<int64_t> marcados, insertados;
  // In the transaction, the staging rows of duplicates, deleted together.
  std::vector<int64_t> duplicados;
  // The batch is being stored a message at a time after its transaction was
  // rolled back; the rows whose insert its transaction saw refused.
  bool otraVez = false;
  std::vector<int64_t> rechazados;
  // Of those, the ones refused at their first try, whose last position that
  // try wrote (in the transaction now gone).
  std::vector<int64_t> primerosRechazos;
  // In the transaction, the current device's last message stored with a
  // position and the last without one after it.
  std::optional<modelos::Reporte> ultimaConPosicion, ultimaSinPosicion;
  // Those of every device of the batch, written together at its end.
  std::vector<std::pair<std::optional<modelos::Reporte>, std::optional<modelos::Reporte>>> ultimas;
  // The first log table of the batch a statement found locked (it outlived
  // the lock wait, or the server's limit on a statement), and the error.
  std::string bloqueada;
  std::optional<base::Error> errorBloqueo;
};

// A device's log table and its statements, built once per device and batch.
// `nombre` is what log lines name; the statements name the table in the
// destination database (`base`, Pool::Prefijo).
struct TablaLog {
  TablaLog(const std::string& ident, const std::string& base)
      : nombre("LOG_" + ident),
        base(base),
        probe(helper::ProbeStatement(nombre, base)),
        probeSinNumero(helper::ProbeSinNumeroStatement(nombre, base)),
        insert(helper::InsertStatement(nombre, base)) {}
  std::string nombre, base, probe, probeSinNumero, insert;
};

// Marks the stored rows not marked yet (all of the cycle's, with the memo
// off). False when the mark failed: the rows stay in the list.
bool marcar(Lote& l);

// The steps after the log insert: integration copy, device alarm, controls,
// the mark and the count.
void completar(Lote& l, const modelos::Reporte& v);

// Whether ultima_posicion takes one upsert per device (checked once per process).
bool conUpsert(Lote& l);

// Writes the device's row of ultima_posicion from `v`.
// False when the write failed (logged, and counted as lost).
bool ponerUltimaPosicion(Lote& l, const modelos::Reporte& v);
// The same from a staging row already handled once in this batch: derived
// and catalogued again (the catalogue from the batch's memo).
void ponerUltimaPosicionDe(Lote& l, const modelos::StagedRecord& rec);

// In a batch's transaction the last position is written once the device's
// messages are done: nothing of the batch reads it, and its final row depends
// only on the last message with a position and the last without one after it.
void anotarUltimaPosicion(Lote& l, const modelos::Reporte& v);

// Makes sure the device's log table exists, once per process.
base::Status asegurarTabla(db::Pool& dstDB, const std::string& tabla, EstadoTabla& estado);
// Which of the log tables `tablas` exist already, in one look-up, so that a
// start on thousands of existing tables does not run a CREATE for each; those
// not found (or not read) are made by asegurarTabla.
void conocerTablas(db::Pool& dstDB, const std::vector<std::string>& tablas, EstadoTabla& estado);

// The message's log row was inserted: nothing is open about it any more.
void anotarGuardado(Lote& l, int64_t id);

// Already stored: the staging row is a duplicate, deleted (in a batch's
// transaction, with the batch's other duplicates before its mark). Outcome
// ignored.
void descartarDuplicado(Lote& l, int64_t id);

// The message's event from the catalogue. False when the lookup failed for a
// database reason: the message stays pending.
bool catalogar(Lote& l, modelos::Reporte& v);
// A message whose text passes what a TEXT column keeps: counted, and said.
void avisarTextoLargo(const modelos::Reporte& v);

// Stores one message as the header says, its statements alone or in the
// batch's transaction (`l.tx`).
void procesarMensaje(Lote& l, const TablaLog& t, const modelos::StagedRecord& rec);

// Runs `f`, a statement on the log table `tabla`; when it fails because the
// table is gone (dropped after this process created it), creates the table
// again and runs `f` once more. Inside a batch's transaction the CREATE would
// commit it: the batch is rolled back instead, and its next try creates the
// table first. One that outlived the lock wait or the server's limit on a
// statement names the table as the batch's locked one (`l.bloqueada`).
template <class F>
auto conTabla(Lote& l, const std::string& tabla, F&& f) -> decltype(f()) {
  auto r = f();
  if (r) return r;
  if (r.error().code() == db::kErLockWaitTimeout || r.error().code() == db::kErStatementTimeout) {
    if (l.bloqueada.empty()) {
      l.bloqueada = tabla;
      l.errorBloqueo = r.error();
    }
    return r;
  }
  if (r.error().code() != db::kErNoSuchTable) return r;
  l.estado.tablasLog.erase(tabla);
  if (l.tx != nullptr) {
    l.tx->Romper(r.error());
    return r;
  }
  if (!asegurarTabla(*l.pools.dstDB, tabla, l.estado)) return r;
  return f();
}

}  // namespace servicio
