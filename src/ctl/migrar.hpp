// ctl/migrar.hpp: adds the duplicate-probe index to the device log tables that
// lack it, online (InnoDB in place, writes go on), one table at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace ctl {

struct ResumenMigracion {
  int tablas = 0;      // LOG_ tables of the database
  int conIndice = 0;   // already had an index starting with Reporte_NroMensaje
  int agregados = 0;   // got the index now (or would, with dryRun)
  int fallidos = 0;
  int64_t filas = 0;   // rows of the tables indexed now
  double segundos = 0; // spent building indexes
  std::vector<std::string> sinIndice;  // the tables that lacked it, in name order
  // When the server refused an ALTER for want of a privilege: the GRANT that
  // gives the connection's user what migrate needs.
  std::string arreglo;
};

// 'user'@'host' of the connection as GRANT wants it (CURRENT_USER()).
std::string CuentaActual(db::Pool& db);

// Progress lines, for standard error.
using Progreso = std::function<void(std::string_view linea)>;

// A walk over many items: a line "[i/n] <what>, r/s" at most every 2 s and at
// the end, none for a walk done within the first 2 s.
class Avance {
 public:
  Avance(int64_t total, std::string que, const Progreso& progreso);
  void Paso(int64_t hechos);  // items done so far
  void Fin();

 private:
  int64_t total_;
  std::string que_;
  const Progreso& progreso_;
  std::chrono::steady_clock::time_point inicio_, proxima_;
  int64_t hechos_ = 0;
  bool mostrado_ = false;
};

// Walks every LOG_ table of `database`, with a line per table it changes (or
// would) and the walk's progress, (through `db`, which should have no read
// time-out: an index build on a large table takes minutes). A table counts as
// indexed when any of its indexes starts with Reporte_NroMensaje; the others
// get nro_mensaje (Reporte_NroMensaje, Reporte_FechaGPS) with ALGORITHM=INPLACE,
// LOCK=NONE. With `dryRun` nothing changes. Fails only when the table list
// cannot be read.
base::Result<ResumenMigracion> Migrar(db::Pool& db, std::string_view database, bool dryRun,
                                      const Progreso& progreso);

}  // namespace ctl
