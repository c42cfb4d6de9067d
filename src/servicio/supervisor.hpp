// servicio/supervisor.hpp: configuration, the three pools and the endless cycle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "servicio/turno.hpp"

namespace servicio {

// The five settings named by `prefix` + "_DB_HOST", "_DB_PORT", "_DB_USER",
// "_DB_PASS", "_DB_NAME", verbatim; an unset variable gives the empty text.
// The connection time limits come from FLOTAD_DB_CONNECT_TIMEOUT,
// FLOTAD_DB_READ_TIMEOUT and FLOTAD_DB_WRITE_TIMEOUT (seconds, 0 for none),
// the same for the three connections. Encryption per connection: <prefix>_DB_TLS
// (off unless a yes word of base::ParseSwitch), <prefix>_DB_TLS_CA,
// <prefix>_DB_TLS_VERIFY (on unless a no word), <prefix>_DB_TLS_CERT and
// <prefix>_DB_TLS_KEY. VerificarInterruptores says whether the switches read.
db::DBConfig getDBConfigFromEnv(std::string_view prefix);

// Fails, naming the variable and its value, when one of the six switches
// SRC/DST/ALERTA_DB_TLS and _DB_TLS_VERIFY is set to a text that is neither a
// yes nor a no word: a misspelt switch must not leave a connection in the
// clear. Unset or empty switches keep their defaults.
base::Status VerificarInterruptores();
// Connect 10 s, read 60 s, write 60 s unless the environment says otherwise; a
// value that is not a whole number of seconds is logged and ignored.
db::Timeouts TiemposDesdeEntorno();

struct Configuracion {
  db::DBConfig srcCfg, dstCfg, alertaCfg;
  std::vector<std::string> srcTables;  // "flespi_<SRC_DB_NAME_TABLE_PORT or 1>"
  AjustesTurno turno;                  // FLOTAD_STANDBY and its settings
  bool lotes = true;                   // FLOTAD_BATCH (on unless a no word)
  size_t escritores = 1;               // FLOTAD_WORKERS: connections storing one table at once
};
// FLOTAD_WORKERS: a whole number from 1 to kMaxEscritores (unset or empty: 1),
// or the error naming the value.
constexpr size_t kMaxEscritores = 32;
base::Result<size_t> EscritoresDelEntorno();
Configuracion LeerConfiguracion();

// How the service stores a batch under `cfg`, and why. One transaction per
// batch, on one connection, wherever the three connections reach one server
// with one account (whatever their database names) and FLOTAD_BATCH is not
// off; otherwise every statement commits on its own.
struct ModoGuardado {
  enum class Motivo {
    kNinguno,         // one transaction per batch
    kDesactivado,     // FLOTAD_BATCH=0
    kDosServidores,   // two connections reach different servers (host or port)
    kDosCuentas,      // one server, but another user, password, TLS or time limit
  };
  Motivo motivo = Motivo::kNinguno;
  bool enLote() const { return motivo == Motivo::kNinguno; }
  // The two connections that differ, as "origen y destino" / "source and
  // destination"; empty unless a server or an account differs.
  std::string_view par, pair;
  // One line for the log (Spanish) and one for flotadctl (English).
  std::string Texto() const;
  std::string Text() const;
  // The reason as a metric's label value: "", "FLOTAD_BATCH=0", "two servers", "two accounts".
  std::string_view Etiqueta() const;
};
ModoGuardado ModoDeGuardado(const Configuracion& cfg);

// Opens a pool and checks it with a ping; on a failed ping the pool is closed
// and the ping's error returned. The pool has the client defaults for limits.
base::Result<std::unique_ptr<db::Pool>> getDBConnection(const db::DBConfig& cfg);

// Opens the pools (retrying every 5 seconds) and runs the cycle until a stop is
// asked (base/parada): check and reopen pools, one worker per staging table,
// wait, and pause 100 ms when nothing was stored. On a stop the message in hand
// is finished through its mark, remembered unknown insert outcomes are
// settled, the pools closed and the process exits with status 0; a stop during
// the connection retries exits at once.
[[noreturn]] void EjecutarSupervisor(const Configuracion& cfg);

}  // namespace servicio
