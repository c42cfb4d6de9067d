// ctl/verificar.hpp: checks the schema the service relies on through each of
// its three connections: the tables it reads and writes and the privileges it
// needs on them, the staging index, the duplicate-probe index of every log
// table and the indexes the control statement reaches its rows through. Reads
// only.
#pragma once

#include <string>
#include <vector>

#include "ctl/migrar.hpp"
#include "db/pool.hpp"

namespace ctl {

struct Comprobacion {
  std::string conexion;  // "origen", "destino", "alerta"
  std::string que;       // what was checked, e.g. "flota.flespi_1: SELECT, UPDATE, DELETE"
  bool ok = true;
  std::string arreglo;   // when not ok: what is wrong and what to run to fix it
  // Needed only by an operator's command (`paraOrden`), not by the service:
  // when not ok, a note, not a problem.
  std::string paraOrden;
  // A server setting below what the instance needs to keep up: a warning,
  // not a problem (the service runs, slower).
  bool aviso = false;
};

struct ConexionCheck {
  std::string nombre;    // "origen", "destino", "alerta"
  db::Pool* pool;        // null when it could not be reached
  std::string base;      // its *_DB_NAME
  std::string error;     // why it could not be reached
  unsigned codigo = 0;   // the server's error number then (1045: login refused)
};

struct ResultadoCheck {
  std::vector<Comprobacion> lineas;
  int problemas = 0;
};

// `stagingTable`: flespi_N; the connections in the order origen, destino,
// alerta. A connection that could not be reached gets one failed line and
// nothing else checked through it.
// `turnos` (FLOTAD_STANDBY): also the tables of the active/standby turns.
ResultadoCheck Verificar(const std::vector<ConexionCheck>& conexiones, const std::string& stagingTable,
                         const Progreso& progreso, bool turnos = false);

// The server settings an instance with `escritores` writers per table and
// the fleet's log tables (in `baseDestino`) needs to keep up, each as a line
// (a warning when below): the redo log (about 512 MB per 10,000 msgs/s, and
// a writer stores up to about 2,000), the buffer pool (the hot pages of every
// log table), table_open_cache and table_definition_cache above the number of
// log tables, max_connections and max_prepared_stmt_count for its
// connections.
std::vector<Comprobacion> AjustesDelServidor(db::Pool& dst, const std::string& baseDestino, size_t escritores);

}  // namespace ctl
