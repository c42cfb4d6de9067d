// ctl/consultas.hpp: what flotadctl reads to show an operator what the service
// sees: the devices' last reports and the staging table's backlog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.hpp"
#include "db/pool.hpp"

namespace ctl {

struct Dispositivo {
  std::string ident;
  std::string ultimoReporte;  // Reporte_FechaServidor, "YYYY-MM-DD HH:MM:SS"; empty: never reported
  int64_t segundos = 0;       // since then, by the database server's clock
  std::string ultimoFix;      // Reporte_FechaGPS of that report
  std::string dominio;        // the vehicle's registration, when the fleet assigns the device
  bool asignado = false;      // an active assignment in the fleet tables
  int64_t atascadas = 0;      // its pending rows the service cannot store (filled by the caller)
};

// The fleet's devices with an active assignment (dispositivos,
// asignacion_dispositivo, moviles of `flota`), whether or not they reported,
// and the devices of <database>.ultima_posicion the fleet does not assign:
// those that never reported first, then the quietest. With `silencio`, only
// those never heard of or whose last report was stored more than that many
// seconds ago.
base::Result<std::vector<Dispositivo>> Dispositivos(db::Pool& db, std::string_view database, db::Pool& flota,
                                                    std::string_view baseFlota,
                                                    std::optional<int64_t> silencio);

struct Pendientes {
  int64_t pendientes = 0;
  std::optional<int64_t> masAntiguo;  // id of the oldest pending row
  int64_t procesadas = 0;
  bool estimadas = false;     // procesadas is the server's estimate (a large table)
  int64_t ultimaProcesada = 0;  // id of the newest processed row
};

// Tables past this many rows (by the server's estimate) have their processed
// rows estimated, not counted: a count walks every one of them (3.5 s at
// 10,000,000).
inline constexpr int64_t kContarProcesadasHasta = 1000000;

// Counts of one staging table (through its proceso_parseado index): the
// pending rows, and the processed rows counted or, on a large table,
// estimated.
base::Result<Pendientes> ContarPendientes(db::Pool& db, std::string_view tabla,
                                          int64_t contarHasta = kContarProcesadasHasta);

using base::ParseDuracion;
// 3725 -> "1h02m05s"; under a minute "45s".
std::string FormatDuracion(int64_t segundos);

// The service's counters from its /metrics text; nullopt when a line is missing.
struct Contadores {
  uint64_t procesados = 0;
  uint64_t errores = 0;
};
// By default the basic endpoint's names; the detailed endpoint counts the same
// as flotad_messages_stored_total and flotad_mark_failures_total.
std::optional<Contadores> LeerContadores(std::string_view cuerpo,
                                         std::string_view procesados = "registros_procesados",
                                         std::string_view errores = "errores");
std::optional<Contadores> LeerContadoresDetallados(std::string_view cuerpo);
// GET http://host:port/metrics with a 2 s limit; nullopt when nothing answers.
// Whether something accepts a connection on host:port.
bool Escucha(const std::string& host, int port);
std::optional<std::string> PedirMetrics(const std::string& host, int port);

// Whether the counters read belong to the service of the configured source
// database and table, by the flotad_info series of its detailed metrics.
// kEspera: the configured service's, but a standby's (FLOTAD_STANDBY): it
// stores nothing while it waits, so its counters tell nothing of the table.
enum class Procedencia { kVerificada, kSinVerificar, kOtroServicio, kEspera };
struct Identidad {
  std::string host, puerto, base, tabla;
  std::string rol;  // "active", "standby"; empty from a version without roles
};
// The flotad_info series of an exposition text, when it has one.
std::optional<Identidad> LeerIdentidad(std::string_view exposicion);
const char* TextoProcedencia(Procedencia p);

struct Atascada {
  int64_t id = 0;
  std::string ident;   // when it can be read, even from a message that does not decode
  std::string motivo;  // why the service cannot store it, in words
};

// The ident of a raw message as far as it reads ("ident": "…" up to its
// closing quote or the text's end), for a message that does not decode;
// empty when there is none.
std::string IdentLegible(std::string_view crudo);

// Whether `base`.`tabla` exists (and the connection's user can see it).
base::Result<bool> ExisteTabla(db::Pool& db, std::string_view base, std::string_view tabla);

// Where the service creates the log tables: through the destination
// connection, in its database.
struct DestinoLog {
  db::Pool& pool;
  std::string base;
};

// Pending rows of `tabla` the service cannot store, judged by the service's own
// decoder and rules (NULL text, a message that does not decode, an ident too
// long for a table name, a log table that is missing and cannot be created:
// the destination user lacks CREATE, or the server refuses the name), in id
// order, at most `limite`. Rows merely waiting their turn are not listed.
// With `total`, the walk goes on past the limit to count every such row, up
// to `kExaminadasParaTotal` pending rows examined; `total->completo` says
// whether it reached the end.
struct TotalAtascadas {
  int64_t filas = 0;
  bool completo = true;
};
inline constexpr int64_t kExaminadasParaTotal = 10000;
base::Result<std::vector<Atascada>> Atascadas(db::Pool& db, std::string_view tabla, size_t limite,
                                              const DestinoLog& destino, TotalAtascadas* total = nullptr);

// Whether `tabla`_cuarentena exists, and what is wrong with it when its
// columns are not the staging table's followed by the two of its own (a table
// left half-made, or from an older layout).
struct FormaTablaCuarentena {
  bool existe = false;
  std::string problema;  // empty: fit to take rows
};
base::Result<FormaTablaCuarentena> FormaCuarentena(db::Pool& db, std::string_view tabla);

// Moves the rows the service can never store (as Atascadas judges them) from
// `tabla` into `tabla`_cuarentena: the same columns plus cuarentena_motivo and
// cuarentena_fecha, created on first use. Each batch of up to `lote` rows is
// one transaction (copy, then delete from the staging table), and only rows
// still pending move. With `simulacro` nothing changes. The moved (or, in a
// dry run, movable) rows in *movidas.
struct Cuarentena {
  std::string tabla;  // the side table's name
  std::vector<Atascada> filas;
  int lotes = 0;
};
base::Result<Cuarentena> PonerEnCuarentena(db::Pool& db, std::string_view tabla, const DestinoLog& destino,
                                           bool simulacro, size_t lote = 500);
// Puts the row `id` back from the side table into the staging table (as it
// is there now: fixed, say), pending, and removes it from the side table, in
// one transaction. False when the side table holds no such row.
base::Result<bool> SacarDeCuarentena(db::Pool& db, std::string_view tabla, int64_t id);

enum class Veredicto { kAlDia, kAtrasado, kDetenido, kSinServicio };
// Rows pending that the service can never store (`atascadas`) are not
// backlog. Not answering: no counters and no backlog (nothing shows the service
// is there); stalled: backlog and the counter (without one, the processed
// rows) unchanged over the sample; falling behind: the backlog grew by more
// than `ruido` rows (one batch: what a batch read just before or after a
// sample moves, whatever the trend); otherwise keeping up. Counters not `atribuidos` (no identity came with
// them: they may be any process's) show that something answers, but only
// the processed rows tell whether the table moves.
Veredicto Evaluar(const Pendientes& antes, const Pendientes& despues,
                  const std::optional<Contadores>& c0, const std::optional<Contadores>& c1,
                  int64_t atascadas = 0, bool atribuidos = true, int64_t ruido = 0);
const char* TextoVeredicto(Veredicto v);
// status's exit status for the verdict: 0 keeping up, 1 stalled or not
// answering (and falling behind on counters that may be another process's:
// nothing shows the service stores), 3 falling behind.
int SalidaDeStatus(Veredicto v, bool atribuidos);

}  // namespace ctl
