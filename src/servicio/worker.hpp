// servicio/worker.hpp: the batch worker that drains one staging table for one
// cycle of the supervisor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.hpp"

namespace servicio {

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
  std::vector<int64_t> idsProcesados;  // rows of stored messages, to mark processed
};

// The database names the forwarding and control steps qualify tables with.
struct NombresDB {
  std::string confDBSistema;   // ALERTA_DB_NAME
  std::string confDBReportes;  // DST_DB_NAME
};

// Where the next run of one staging table's worker resumes reading. Lives as
// long as the worker; rows that stay pending (undecodable, or whose device or
// report could not be stored) are read again on the next pass over the table
// instead of filling every batch, so they can never stop newer rows.
struct Cursor {
  int64_t desde = 0;  // the next batch reads pending rows with id > desde
};

// Reads up to 100 pending rows of `srcTable` (in id order, after the cursor),
// stores every new message once in its device's log table and ultima_posicion,
// deletes the staging rows of messages already stored and marks the rows of
// stored messages processed. Every failure is logged and the run goes on; a
// message whose report was not stored stays pending for a later pass.
void procesarTablaOrigen(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                         const NombresDB& nombres, Cursor& cursor);

}  // namespace servicio
