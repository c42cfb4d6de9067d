// servicio/supervisor.hpp: configuration, the three pools and the endless cycle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace servicio {

// The five settings named by `prefix` + "_DB_HOST", "_DB_PORT", "_DB_USER",
// "_DB_PASS", "_DB_NAME", verbatim; an unset variable gives the empty text.
db::DBConfig getDBConfigFromEnv(std::string_view prefix);

struct Configuracion {
  db::DBConfig srcCfg, dstCfg, alertaCfg;
  std::vector<std::string> srcTables;  // "flespi_<SRC_DB_NAME_TABLE_PORT or 1>"
};
Configuracion LeerConfiguracion();

// Opens a pool and checks it with a ping; on a failed ping the pool is closed
// and the ping's error returned. The pool has the client defaults for limits.
base::Result<std::unique_ptr<db::Pool>> getDBConnection(const db::DBConfig& cfg);

// Opens the pools (retrying every 5 seconds, for ever) and runs the cycle for
// ever: check and reopen pools, one worker per staging table, wait, and pause
// 100 ms when nothing was stored.
[[noreturn]] void EjecutarSupervisor(const Configuracion& cfg);

}  // namespace servicio
