// servicio/worker.hpp: the batch worker that drains one staging table for one
// cycle of the supervisor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/pool.hpp"
#include "observabilidad/detalle.hpp"

namespace servicio {

class Turno;
class Reparto;

// The three pool slots. Only the supervisor writes them, and only while no
// worker runs; workers read them at every statement. Slots whose settings are
// identical hold one shared pool.
struct PoolSlots {
  std::shared_ptr<db::Pool> srcDB;
  std::shared_ptr<db::Pool> dstDB;
  std::shared_ptr<db::Pool> alertaDB;
};

// Created by the supervisor for each cycle, written by that cycle's worker and
// read by the supervisor only after the worker ended.
struct Ciclo {
  bool huboTrabajo = false;
  // A batch stopped short of the end of the pending rows: more wait beyond
  // it, so the supervisor starts the next cycle without pausing.
  bool quedanPendientes = false;
  // Rows of stored messages whose mark failed: the next message's mark names
  // them again with its own, so once a mark succeeds every stored row of the
  // cycle so far is marked.
  std::vector<int64_t> sinMarcar;
};

// The database names the forwarding and control steps qualify tables with.
struct NombresDB {
  std::string confDBSistema;   // ALERTA_DB_NAME
  std::string confDBReportes;  // DST_DB_NAME
};

// How long a message whose log insert had an unknown outcome stays pending
// before it is probed, when its lost connection cannot be fenced (a cluster
// node, another server behind a proxy): a statement whose connection was cut
// (by a proxy leaving a node, by the network) may still be running on its
// server, and a probe before it settles could miss a commit that lands just
// after, and store the message twice. The wait is this or the server's limit
// on one statement, whichever is longer. 5 s by default; tests set it.
void FijarAsentamiento(std::chrono::milliseconds espera);

// What one staging table's worker keeps between runs, for the life of the
// process (a restart forgets it: every pending row is tried at once again).
struct EstadoTabla {
  // Where the next batch resumes: pending rows with id > desde. Rows that stay
  // pending are read again on the next pass over the table instead of filling
  // every batch, so they can never stop newer rows.
  int64_t desde = 0;

  // Set by the service (not by a bare worker): rows up to the highest id of
  // the table when this process first read it (`ultimoAlArrancar`) that do
  // not decode were met by an earlier run, which said so: a restart counts
  // them into its round's summary line instead of a line each.
  bool resumirPrevias = false;
  std::optional<int64_t> ultimoAlArrancar;

  // Staging ids whose log insert failed with the connection (lost or timed
  // out after the statement was sent), with when (the last such failure) and
  // which connection: it may have committed, or may still. The message is
  // probed once that connection is fenced (gone from its server), or else
  // once its statement must have ended. When the probe finds such a message
  // stored, its remaining steps run instead of the duplicate delete.
  // A message of a batch whose COMMIT lost its answer (`delLote`) committed,
  // if found stored, with every side effect of its batch: it is then done.
  struct Incierto {
    std::chrono::steady_clock::time_point cuando;
    db::Perdida perdida;
    bool cercada = false;
    bool delLote = false;
  };
  std::unordered_map<int64_t, Incierto> inciertos;

  // Rows that failed on their own content (undecodable, their table cannot be
  // created, their insert refused) wait before the next try, the delay
  // doubling from `primeraEspera` up to `esperaMaxima`. Rows that failed
  // because the database did are tried again on the next cycle.
  struct Espera {
    std::chrono::steady_clock::time_point hasta;
    std::chrono::milliseconds demora;
    observabilidad::Motivo motivo;
  };
  std::unordered_map<int64_t, Espera> esperas;
  // Devices whose log table another connection keeps locked (a statement on
  // it outlived the lock wait): their rows are held back, all of them, so
  // they keep their order, until `hasta`, the delay doubling from
  // `primeraEspera` up to kEsperaBloqueoMaxima, while the rest of the fleet is
  // stored. Once it is over, a one-second locking read tells whether the
  // table is free before the device's rows join a batch again.
  struct Bloqueo {
    std::chrono::steady_clock::time_point hasta, desde;
    std::chrono::milliseconds demora;
  };
  std::unordered_map<std::string, Bloqueo> bloqueados;  // by ident
  // This round over the table (a pass from its first pending row to its
  // last): lines written for rows held back, and those left to its summary
  // line, by reason, with the oldest id.
  int lineasVuelta = 0;
  std::array<int64_t, observabilidad::kMotivos> calladas{};
  int64_t calladaMasAntigua = 0;
  std::chrono::milliseconds primeraEspera{2000};
  std::chrono::milliseconds esperaMaxima{5 * 60 * 1000};
  std::chrono::steady_clock::time_point (*reloj)() = std::chrono::steady_clock::now;

  // False (FLOTAD_MEMO=0): the plain statement sequence, for comparison and
  // as a fallback: each mark names every stored row of the cycle so far, the
  // log table is created once per batch, and configuration is read again for
  // every message. True: each mark names its own row and those whose mark
  // failed, log tables are remembered, and configuration reads are kept for
  // one batch (db/memo.hpp; the control list only where the distance totals
  // have a key on their pair). The rows stored are the same either way, but
  // a configuration change takes effect from the next batch.
  bool memo = true;

  // True (the service's default; FLOTAD_BATCH=0 turns it off): where the
  // three pools reach one server under one account (Pool::MismaCuenta), each
  // batch is one transaction on one connection: its log rows, last
  // positions, alarms, copies, alerts, notifications, distance totals and
  // staging marks commit together or not at all, in fewer, larger
  // statements; the rows are those of a message stored at a time but for
  // the difference the guide names (another connection's commit during the
  // batch is read as of the batch's first read); the fleet application sees
  // them at the commit. False, or
  // pools of two servers or accounts: every statement commits on its own.
  bool lotes = false;
  // Batches rolled back in a row: after two, the next one is stored a
  // message at a time, so a fault that a transaction keeps meeting cannot
  // stop the table.
  int lotesDeshechos = 0;

  // Log tables this worker created or found, so each is created once per
  // process instead of once per batch. One dropped meanwhile is created again
  // when a statement on it fails for want of it.
  std::unordered_set<std::string> tablasLog;
  // Whether ultima_posicion allows one row per device (read once, with the
  // memo on), so the last position is written in one statement.
  std::optional<bool> clavePorDispositivo;
  // How many characters ultima_posicion.Reporte_IdDisp holds (read once; 0:
  // unknown), and the devices whose ident is longer: their last position is
  // never written, since cut to the column two devices would share a row.
  std::optional<size_t> anchoIdDisp;
  std::unordered_set<std::string> identsLargos;

  // The table's turn when instances take turns on it (servicio/turno.hpp):
  // a batch's transaction renews it before its mark and is rolled back when
  // the turn is gone; stored a message at a time, no message is written
  // unless the turn is surely still this instance's. Null: no arrangement.
  Turno* turno = nullptr;

  // FLOTAD_WORKERS: how many connections store the table's batches at once
  // (servicio/reparto.hpp). A batch reads up to this many times 100 rows;
  // each writer stores its devices' share in its own transaction, and keeps
  // its own log tables, rolled-back batches and caches in its own state
  // (`reparto`, made at the first batch). The rows held back, the unknown
  // outcomes, the locked devices and the cursor stay here, in the table's:
  // a writer is given those of its rows for its run and hands them back.
  size_t escritores = 1;
  std::shared_ptr<Reparto> reparto;
};

// Reads up to 100 pending rows of `srcTable` (in id order, after the cursor),
// stores every new message once in its device's log table and ultima_posicion,
// deletes the staging rows of messages already stored and marks the rows of
// stored messages processed. Every failure is logged and the run goes on; a
// message whose report was not stored stays pending for a later pass. Stops
// between messages once a stop is asked (base/parada).
void procesarTablaOrigen(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                         const NombresDB& nombres, EstadoTabla& estado);

// Logs one line saying which index to add when no index of `srcTable` starts
// with proceso_parseado (each poll then reads the whole table). Changes nothing.
void verificarIndicePendientes(db::Pool& srcDB, const std::string& srcTable);

// Runs the remembered rows whose insert outcome is unknown once more (a stop
// calls it so their side effects are not left for the next start): those found
// stored finish their steps and are marked; the others are stored.
void resolverInciertos(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                       const NombresDB& nombres, EstadoTabla& estado);

}  // namespace servicio
