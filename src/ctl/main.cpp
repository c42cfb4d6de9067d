// flotadctl: the operator's command beside the service. Configured as the
// service is (environment and .env in the working directory).
//
//   flotadctl status [--endpoint host:port] [--sample S] [--json]
//   flotadctl devices [--silent-for 6h] [--json]
//   flotadctl stuck [--limit N] [--json]
//   flotadctl check [--json]
//   flotadctl migrate [--dry-run]   add the duplicate-probe index to LOG_ tables
//   flotadctl explain IDENT [--last N | --at T] [--json]
//   flotadctl track IDENT --from T --to T --svg FILE
//
// Progress goes to standard error, results to standard output. Exit status: 0
// all well, 1 when something could not be done, check found a problem or status
// a stalled table, 2 when a database cannot be reached.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "base/strconv.hpp"
#include "ctl/consultas.hpp"
#include "ctl/controles.hpp"
#include "ctl/explicar.hpp"
#include "ctl/track.hpp"
#include "ctl/migrar.hpp"
#include "ctl/verificar.hpp"
#include "db/connection.hpp"
#include "modelos/json.hpp"
#include "observabilidad/metrics_http.hpp"
#include "procesadores/controles/driver.hpp"
#include "servicio/lectura_lote.hpp"
#include "servicio/supervisor.hpp"

namespace {

// Goes to standard output for --help and for a bare call, and to standard error after an unknown
// command or an --env without its file, so the error cases leave standard output free of help
// text.
constexpr const char* kAyuda =
    "usage: flotadctl [--env FILE] <command> [options] | --help | --version\n"
    "\n"
    "commands:\n"
    "  status                the staging table: pending, processed, rate and verdict\n"
    "  devices               the fleet's devices and how long since each last reported\n"
    "  stuck [--limit N]     the pending rows the service cannot store, and why\n"
    "  check                 the tables, privileges and indexes the service needs\n"
    "  migrate [--dry-run]   adds the nro_mensaje index to the LOG_ tables without it\n"
    "  explain IDENT [--last N | --at T]        why each control fired or not for a report\n"
    "  track IDENT --from T --to T --svg FILE   a device's track, zones and alerts as a picture\n"
    "\n"
    "Reads the service's environment variables and .env in the current directory, or\n"
    "the file --env names (e.g. /etc/flotad/flotad.env); the environment wins.\n"
    "Exit status: 0 all well, 1 something could not be done (or check found a problem,\n"
    "or status a stalled table), 2 a database does not answer.\n";

// Like the other help texts, reached in two ways: main prints it when --help follows the command,
// and OpcionInvalida prints it on standard error after an option that does not parse.
constexpr const char* kAyudaMigrate =
    "usage: flotadctl migrate [--dry-run] [--json]\n"
    "\n"
    "Adds to each LOG_ table of the destination database (DST_DB_*) that has no index\n"
    "starting with Reporte_NroMensaje the index nro_mensaje (Reporte_NroMensaje,\n"
    "Reporte_FechaGPS), online (InnoDB in place, writes not blocked), one table at a\n"
    "time. It can be repeated and run with the service running. Needs the ALTER and\n"
    "INDEX privileges on the destination database.\n"
    "\n"
    "  --dry-run   only list what would change\n"
    "  --json      the summary as JSON (progress stays on standard error)\n";

// An option's whole-number value within [minimo, maximo], read strictly.
std::optional<int64_t> Numero(std::string_view t, int64_t minimo, int64_t maximo) {
  // Both bounds are inclusive, and text that does not read gives the same nullopt as a number out
  // of range. The parsers assign the result inside their condition, so "--limit 0" (minimum 1)
  // fails that condition and falls through to OpcionInvalida, which names the option.
  auto v = base::ParseInt64(t);
  if (!v || *v < minimo || *v > maximo) return std::nullopt;
  return *v;
}

// The 3 s default is the starting value of muestra in Status, and the exit statuses are those of
// ctl::SalidaDeStatus: the text has to change together with them.
constexpr const char* kAyudaStatus =
    "usage: flotadctl status [--endpoint host:port] [--sample S] [--json]\n"
    "\n"
    "Shows, for the staging table (flespi_<SRC_DB_NAME_TABLE_PORT>), the pending\n"
    "rows, the oldest pending row and the processed rows; with the service answering\n"
    "on its endpoint (FLOTAD_METRICS_ADDR, 127.0.0.1:8080 by default), its counters\n"
    "and the rate over the sample (3 s by default); and a verdict: stalled (rows the\n"
    "service could store are pending and its counter did not move; rows it can never\n"
    "store are counted apart, as stuck), falling behind (the pending rows grew by\n"
    "more than one batch, 100 rows per FLOTAD_WORKERS writer, over the sample: use a\n"
    "longer --sample to see a slower growth), service not answering (no counters\n"
    "and nothing to store) or keeping up.\n"
    "Counters count only when they come with the service's name: from the detailed\n"
    "endpoint (FLOTAD_METRICS_DETAIL_ADDR), whose flotad_info names the source\n"
    "database and table. Others are shown as unverified and the staging table alone\n"
    "decides whether rows are stored. Exits with 0 when keeping up, 1 when stalled\n"
    "or not answering (and when falling behind on unverified counters), 2 when the\n"
    "database does not answer, 3 when falling behind.\n";

constexpr const char* kAyudaDevices =
    "usage: flotadctl devices [--silent-for DURATION] [--json]\n"
    "\n"
    "Lists the fleet's devices with an active assignment (alert database), reported\n"
    "or not, and those in ultima_posicion the fleet does not assign: the vehicle, the\n"
    "time its last report was stored, the time of its last fix, how long ago (by the\n"
    "server's clock) and its stuck rows; first those that never reported, then the\n"
    "longest silent. --silent-for 6h (or 30m, 45s, 2d) lists only those silent for\n"
    "longer than that.\n";

// Gives a complete JSON string, quotes included, which is why the format strings put the result
// bare after a colon. A missing value is written as null by the caller, not here.
std::string Json(std::string_view s) {
  std::string out;
  modelos::AppendString(out, s);
  return out;
}

// Set when the command was asked for --json: a failure then also prints a
// JSON object {"error": "..."} on standard output, where the caller reads.
bool salidaJson = false;

// A failure: one line on standard error (cut and escaped as log lines are),
// and under --json the same text as a JSON error object on standard output.
template <class... Args>
void Fallo(fmt::format_string<Args...> f, Args&&... args) {
  // Formatted once and used for both outputs, so the line on standard error and the JSON error
  // carry the same cut text.
  const std::string linea = base::LineaCortada(f, std::forward<Args>(args)...);
  base::AvisoLinea(linea);
  if (salidaJson) fmt::print("{{\"error\":{}}}\n", Json(linea));
}

// A progress or check line, its table names and errors cut as log lines are.
void AvisoDeAvance(std::string_view linea) { base::AvisoLinea(base::Recortar(linea, base::kErrorEnLog)); }

// Always returns 1, so that a parser can end with "return OpcionInvalida(...)". The reason goes
// through Fallo and so also reaches a --json caller, while the help goes to standard error only
// and leaves the JSON on standard output readable.
int OpcionInvalida(std::string_view orden, std::string_view opcion, const char* ayuda) {
  Fallo("flotadctl {}: invalid option {}", orden, opcion);
  fmt::print(stderr, "{}", ayuda);
  return 1;
}

// Null (exit status 2, the error logged and in *error) when the database does
// not answer.
std::unique_ptr<db::Pool> Conectar(const char* prefijo, const char* nombre, int* salida,
                                   std::string* error = nullptr, unsigned* codigo = nullptr) {
  // The prefix (SRC, DST or ALERTA) picks the group of environment variables; `nombre` is only the
  // word used in the message.
  db::DBConfig cfg = servicio::getDBConfigFromEnv(prefijo);
  auto pool = db::Pool::Open(cfg, {1, 1, {}});
  // Open hands back a pool with no error to test, so the ping is what tells whether the database
  // answers. *salida is written on failure only: a caller can pass one variable through several
  // calls, and a 2 set by one of them stays.
  if (auto ping = pool->Ping(); !ping) {
    Fallo("flotadctl: cannot connect to the {} database: {}", nombre, ping.error());
    if (error != nullptr) *error = ping.error().message();
    if (codigo != nullptr) *codigo = ping.error().code();
    *salida = 2;
    return nullptr;
  }
  return pool;
}

// Joins two readings: the device list, from the destination and alert databases, and the stuck
// rows of the staging table, from the source one. All three must answer, and the first that does
// not ends the command with 2.
int Devices(const std::vector<std::string_view>& args) {
  bool json = false;
  std::optional<int64_t> silencio;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--silent-for" && i + 1 < args.size() &&
               (silencio = ctl::ParseDuracion(args[i + 1]))) {
      // The condition above has already read the value, so it is stepped over here or the next
      // turn would take it for an option. A --silent-for with no value, or one that does not read
      // as a duration, fails that condition and ends in OpcionInvalida.
      ++i;
    } else {
      return OpcionInvalida("devices", args[i], kAyudaDevices);
    }
  }
  int salida = 0;
  auto pool = Conectar("DST", "destination", &salida);
  if (!pool) return salida;
  auto flota = Conectar("ALERTA", "alert", &salida);
  if (!flota) return salida;
  auto origen = Conectar("SRC", "source", &salida);
  if (!origen) return salida;
  // Used twice: as the database that holds ultima_posicion, and as the one where the log tables
  // belong when the stuck rows are judged.
  const std::string destino = servicio::getDBConfigFromEnv("DST").Database;
  auto lista = ctl::Dispositivos(*pool, destino, *flota, servicio::getDBConfigFromEnv("ALERTA").Database, silencio);
  if (!lista) {
    Fallo("flotadctl: {}", lista.error());
    // The same split runs through the commands: 2 when the connection failed, 1 for an error from
    // a database that did answer.
    return db::IsConnectionFailure(lista.error()) ? 2 : 1;
  }
  // Each device's pending rows the service cannot store (over at most 10,000
  // pending rows).
  const std::string tabla = servicio::LeerConfiguracion().srcTables.front();
  ctl::TotalAtascadas total;
  // The limit is the walk's own cap on rows examined, so the list holds each stuck row the walk
  // finds. A smaller limit would cut the list and lower the counts per device made from it.
  auto atascadas = ctl::Atascadas(*origen, tabla, static_cast<size_t>(ctl::kExaminadasParaTotal), {*pool, destino},
                                  &total);
  if (!atascadas) {
    Fallo("flotadctl: {}: {}", tabla, atascadas.error());
    return db::IsConnectionFailure(atascadas.error()) ? 2 : 1;
  }
  std::map<std::string, int64_t> porDispositivo;
  // The map creates a missing entry at zero. Rows whose ident cannot be read gather under the
  // empty key, so they add to no device that has an ident.
  for (const auto& a : *atascadas) ++porDispositivo[a.ident];
  for (auto& d : *lista) {
    // A device without an entry keeps the 0 it was created with.
    if (auto it = porDispositivo.find(d.ident); it != porDispositivo.end()) d.atascadas = it->second;
  }
  // An empty ultimoReporte is the mark of a device that never reported. The count covers the list
  // as filtered by --silent-for, not the whole fleet.
  const auto nunca = std::count_if(lista->begin(), lista->end(), [](const auto& d) { return d.ultimoReporte.empty(); });
  if (json) {
    std::string out = "{\"devices\":[";
    for (size_t i = 0; i < lista->size(); ++i) {
      const auto& d = (*lista)[i];
      // Decides the time fields and the age together. segundos is 0 for a device that never
      // reported, and printed as it stands it would read as a report stored this very second; null
      // is written instead.
      const bool reporto = !d.ultimoReporte.empty();
      out += fmt::format("{}{{\"ident\":{},\"vehicle\":{},\"assigned\":{},\"last_report\":{},\"last_fix\":{},"
                         "\"age_seconds\":{},\"stuck\":{}}}",
                         i ? "," : "", Json(d.ident), d.dominio.empty() ? "null" : Json(d.dominio), d.asignado,
                         reporto ? Json(d.ultimoReporte) : "null", reporto ? Json(d.ultimoFix) : "null",
                         reporto ? std::to_string(d.segundos) : "null", d.atascadas);
    }
    fmt::print("{}],\"never_reported\":{}}}\n", out, nunca);
    return 0;
  }
  // Each width starts at its heading's length and grows to the longest value, so the heading fits
  // above short values: with idents of 15 characters DEVICE is padded from 6 to 15.
  size_t ancho = std::string_view("DEVICE").size(), anchoMovil = std::string_view("VEHICLE").size();
  for (const auto& d : *lista) {
    ancho = std::max(ancho, d.ident.size());
    anchoMovil = std::max(anchoMovil, d.dominio.size());
  }
  // Each "{:<{}}" takes two arguments, the text and then its width, so the widths sit among the
  // values and have to keep that order.
  fmt::print("{:<{}}  {:<{}}  {:<19}  {:<19}  {:<9}  {}\n", "DEVICE", ancho, "VEHICLE", anchoMovil,
             "LAST REPORT", "LAST FIX", "AGE", "STUCK");
  for (const auto& d : *lista) {
    const bool reporto = !d.ultimoReporte.empty();
    // The vehicle column has three cases: the registration, "-" for an assigned device whose
    // vehicle has none, and "(unassigned)" for a device the fleet does not assign, whatever
    // dominio holds.
    fmt::print("{:<{}}  {:<{}}  {:<19}  {:<19}  {:<9}  {}\n", d.ident, ancho,
               d.asignado ? (d.dominio.empty() ? "-" : d.dominio) : "(unassigned)", anchoMovil,
               reporto ? d.ultimoReporte : "never", reporto ? d.ultimoFix : "-",
               reporto ? ctl::FormatDuracion(d.segundos) : "-", d.atascadas);
  }
  fmt::print("{} devices, {} never reported\n", lista->size(), nunca);
  return 0;
}

constexpr const char* kAyudaStuck =
    "usage: flotadctl stuck [--limit N] [--json]\n"
    "       flotadctl stuck --quarantine [--dry-run] [--json]\n"
    "       flotadctl stuck --restore ID\n"
    "\n"
    "Lists the pending rows of the staging table that the service cannot store, with\n"
    "their id, the ident when it reads, and the reason (json_data NULL, a message that\n"
    "does not decode and why, an ident too long for a table name, a LOG_ table that\n"
    "does not exist and cannot be created), judged with the service's own decoder\n"
    "and rules. Rows that only wait their turn are not listed. --limit: at most N\n"
    "(100); the last line says how many of how many (counted over at most 10,000\n"
    "pending rows).\n"
    "--quarantine moves those rows into the table <staging>_cuarentena (the same\n"
    "columns plus cuarentena_motivo and cuarentena_fecha), one transaction per batch,\n"
    "to leave the staging table clean; with --dry-run it only says which it would\n"
    "move. The service never does this on its own.\n"
    "--restore ID puts the row ID back from <staging>_cuarentena (as it is there:\n"
    "fix its json_data first) into the staging table, pending, and removes it from\n"
    "the side table, in one transaction.\n";

// stuck --quarantine: moves the rows into the side table, or lists them.
int Cuarentena(const std::string& tabla, db::Pool& origen, db::Pool& destino, bool simulacro, bool json) {
  // Leaves the batch size at PonerEnCuarentena's default of 500. The destination pool is needed
  // although the rows move within the source database: whether a row can be stored depends on the
  // log tables there.
  auto c = ctl::PonerEnCuarentena(origen, tabla, {destino, servicio::getDBConfigFromEnv("DST").Database},
                                  simulacro);
  if (!c) {
    Fallo("flotadctl: {}: {}", tabla, c.error());
    return db::IsConnectionFailure(c.error()) ? 2 : 1;
  }
  if (json) {
    std::string out;
    for (size_t i = 0; i < c->filas.size(); ++i) {
      const auto& f = c->filas[i];
      out += fmt::format("{}{{\"id\":{},\"ident\":{},\"reason\":{}}}", i ? "," : "", f.id,
                         f.ident.empty() ? "null" : Json(base::Recortar(f.ident, base::kTextoEnLog)),
                         Json(f.motivo));
    }
    // "moved" is 0 in a dry run, while "rows" still lists what would move, so a reader of the JSON
    // should take the number of movable rows from the length of "rows".
    fmt::print("{{\"table\":{},\"quarantine_table\":{},\"dry_run\":{},\"moved\":{},\"rows\":[{}]}}\n", Json(tabla),
               Json(c->tabla), simulacro, simulacro ? 0 : c->filas.size(), out);
    return 0;
  }
  for (const auto& f : c->filas) {
    fmt::print("{:>10}  {}  {}\n", f.id, f.ident.empty() ? "-" : f.ident, f.motivo);
  }
  // Only a real run has batches to report; a dry run changes nothing and names the table the rows
  // would go to.
  if (simulacro) {
    fmt::print("{} rows of {} would move to {}\n", c->filas.size(), tabla, c->tabla);
  } else {
    fmt::print("{} rows moved from {} to {} in {} batches\n", c->filas.size(), tabla, c->tabla, c->lotes);
  }
  return 0;
}

// Three commands in one: --restore, --quarantine and the plain list. The options are all read
// first, in whatever order they come, and the choice between the three is made afterwards.
int Stuck(const std::vector<std::string_view>& args) {
  bool json = false, cuarentena = false, simulacro = false;
  std::optional<int64_t> limite = 100;  // a value that does not read ends the parse
  std::optional<int64_t> restaurar;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--quarantine") {
      cuarentena = true;
    } else if (args[i] == "--dry-run") {
      simulacro = true;
    } else if (args[i] == "--limit" && i + 1 < args.size() &&
               (limite = Numero(args[i + 1], 1, INT32_MAX))) {
      ++i;
    } else if (args[i] == "--restore" && i + 1 < args.size() && (restaurar = Numero(args[i + 1], 1, INT64_MAX))) {
      ++i;
    } else {
      return OpcionInvalida("stuck", args[i], kAyudaStuck);
    }
  }
  // Both tables of a restore, the staging table and its side table, are reached through the source
  // connection, so this path neither connects to the destination nor judges any row.
  if (restaurar) {
    const std::string tabla = servicio::LeerConfiguracion().srcTables.front();
    int salida = 0;
    auto pool = Conectar("SRC", "source", &salida);
    if (!pool) return salida;
    // The result has two layers: an error means the statements failed, while a false value means
    // they ran and the side table holds no such row. Both must be tested, and the second is a
    // failure of the command too.
    auto r = ctl::SacarDeCuarentena(*pool, tabla, *restaurar);
    if (!r) {
      Fallo("flotadctl: {}_cuarentena: {}", tabla, r.error());
      return db::IsConnectionFailure(r.error()) ? 2 : 1;
    }
    if (!*r) {
      Fallo("flotadctl: {}_cuarentena holds no row {}", tabla, *restaurar);
      return 1;
    }
    fmt::print("row {} moved back from {}_cuarentena to {}, pending\n", *restaurar, tabla, tabla);
    return 0;
  }
  // Checked after the loop because the two options may come in either order. Alone, --dry-run
  // would have nothing to hold back: the plain list changes no rows.
  if (simulacro && !cuarentena) return OpcionInvalida("stuck", "--dry-run (without --quarantine)", kAyudaStuck);
  const std::string tabla = servicio::LeerConfiguracion().srcTables.front();
  int salida = 0;
  auto pool = Conectar("SRC", "source", &salida);
  if (!pool) return salida;
  auto destino = Conectar("DST", "destination", &salida);
  if (!destino) return salida;
  // --limit is not passed on: it bounds the plain list only, and the quarantine takes the stuck
  // rows in batches of its own.
  if (cuarentena) return Cuarentena(tabla, *pool, *destino, simulacro, json);
  ctl::TotalAtascadas total;
  // `total` makes the walk go on past the limit, which is what lets the last line say 100 of 250
  // when --limit cuts the list at 100.
  auto filas = ctl::Atascadas(*pool, tabla, static_cast<size_t>(*limite),
                              {*destino, servicio::getDBConfigFromEnv("DST").Database}, &total);
  if (!filas) {
    Fallo("flotadctl: {}: {}", tabla, filas.error());
    return db::IsConnectionFailure(filas.error()) ? 2 : 1;
  }
  if (json) {
    std::string out = fmt::format("{{\"table\":{},\"stuck\":[", Json(tabla));
    for (size_t i = 0; i < filas->size(); ++i) {
      const auto& f = (*filas)[i];
      // An ident that could not be read is null rather than an empty string, and a long one is cut
      // as in the log, so one row cannot swell the object.
      out += fmt::format("{}{{\"id\":{},\"ident\":{},\"reason\":{}}}", i ? "," : "", f.id,
                         f.ident.empty() ? "null" : Json(base::Recortar(f.ident, base::kTextoEnLog)),
                         Json(f.motivo));
    }
    // total_exact is false when the walk stopped at its cap before the end of the pending rows;
    // "total" is then a lower bound.
    fmt::print("{}],\"total\":{},\"total_exact\":{}}}\n", out, total.filas, total.completo);
    return 0;
  }
  // A device column as wide as its idents, up to 32 characters: longer ones
  // are cut (with their whole length), so one huge ident cannot flood the list.
  constexpr size_t kAnchoMaximo = 32;
  std::vector<std::string> idents;
  size_t ancho = std::string_view("DEVICE").size();
  for (const auto& f : *filas) {
    // The cut texts are kept so that the width and the printed rows come from the same strings,
    // with idents[i] belonging to the i-th row.
    idents.push_back(f.ident.empty() ? "-" : base::Recortar(f.ident, kAnchoMaximo));
    // A cut ident carries its whole length after its text and can be longer than 32 characters.
    // The minimum holds the column at 32 and lets such a row stick out alone, since padding never
    // shortens a text.
    ancho = std::max(ancho, std::min(idents.back().size(), kAnchoMaximo));
  }
  fmt::print("{:>10}  {:<{}}  {}\n", "ID", "DEVICE", ancho, "REASON");
  for (size_t i = 0; i < filas->size(); ++i) {
    fmt::print("{:>10}  {:<{}}  {}\n", (*filas)[i].id, idents[i], ancho, (*filas)[i].motivo);
  }
  // How many were listed of how many there are (past the examined cap: at least).
  fmt::print("{} of {}{} stuck rows in {}\n", filas->size(), total.completo ? "" : "at least ",
             total.filas, tabla);
  return 0;
}

// The instances taking turns on the table: the holder first, then the
// standbys that answered within the last 15 s.
// `arreglo`: FLOTAD_STANDBY is set; without it the others are instances
// started by mistake, kept waiting by the guard.
void ImprimirTurno(const servicio::EstadoTurno& t, bool arreglo) {
  // Padded to 20 characters, the label width of the lines Status prints; the lines for the other
  // instances begin with as many spaces, so they fall under the same column.
  const char* etiqueta = "turn                ";
  if (t.hayTitular) {
    fmt::print("{}active {} pid {} since {} UTC (lease {:.1f} s left)\n", etiqueta, t.titularHost, t.titularPid,
               t.titularDesde, t.quedan);
  } else {
    // `quedan` goes below zero once the lease has lapsed, so its negation is the time since then:
    // -42 prints as "lapsed 42 s ago".
    fmt::print("{}nobody holds it (lapsed {:.0f} s ago): no instance drains the table\n", etiqueta, -t.quedan);
  }
  for (const auto& i : t.instancias) {
    // The active instance is left out because the list is for those beside the holder, which has
    // its own line above.
    if (i.activa) continue;
    // The order of the tests matters: an instance that stopped renewing is shown as gone whether
    // or not FLOTAD_STANDBY is set, and only the others are told apart by `arreglo`.
    const char* papel = i.perdida ? "gone (stopped renewing; not a standby):"
                        : arreglo ? "standby"
                                  : "kept waiting, a second instance without FLOTAD_STANDBY:";
    fmt::print("                    {} {} pid {} since {} UTC (seen {} s ago{}{})\n", papel, i.host, i.pid, i.desde,
               i.vistoHace, i.metricas.empty() ? "" : ", metrics ", i.metricas);
  }
}

std::string TurnoJson(const std::optional<servicio::EstadoTurno>& t) {
  // No state at all gives null, which differs from an object whose "active" is null: there the
  // turn exists and nobody holds it.
  if (!t) return "null";
  std::string activa = "null", espera;
  if (t->hayTitular) {
    activa = fmt::format("{{\"host\":{},\"pid\":{},\"since\":{},\"lease_left\":{:.1f}}}", Json(t->titularHost),
                         t->titularPid, Json(t->titularDesde + " UTC"), t->quedan);
  }
  for (const auto& i : t->instancias) {
    if (i.activa) continue;
    // The comma depends on what has been written, not on the position in the list. Active
    // instances are skipped, so if the first entry is active a test on the index would put a comma
    // before the first standby.
    espera += fmt::format("{}{{\"host\":{},\"pid\":{},\"since\":{},\"seen_ago\":{},\"metrics\":{},\"gone\":{}}}",
                          espera.empty() ? "" : ",", Json(i.host), i.pid, Json(i.desde + " UTC"), i.vistoHace,
                          Json(i.metricas), i.perdida ? "true" : "false");
  }
  return fmt::format("{{\"active\":{},\"standbys\":[{}]}}", activa, espera);
}

// Measures by difference: count the table, sample the counters, wait, sample again, count again.
// The two counts enclose the two samples, and ctl::Evaluar judges the table and the counters by
// what changed between them.
int Status(const std::vector<std::string_view>& args) {
  bool json = false;
  // The service's endpoint as FLOTAD_METRICS_ADDR sets it; one listening on
  // every interface is asked on the loopback.
  const char* addr = std::getenv("FLOTAD_METRICS_ADDR");
  // A variable that is set but empty falls back to the default address just as an unset one does.
  auto dir = observabilidad::LeerDireccion(addr && *addr ? std::string_view(addr)
                                                         : observabilidad::kDireccionMetrics);
  if (!dir) {
    Fallo("flotadctl: FLOTAD_METRICS_ADDR is not host:port: {}", addr);
    return 1;
  }
  std::string host = dir->first == "0.0.0.0" ? "127.0.0.1" : dir->first;
  std::optional<int64_t> puerto = dir->second, muestra = 3;  // a value that does not read ends the parse
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--endpoint" && i + 1 < args.size() &&
               args[i + 1].find(':') != std::string_view::npos &&
               (puerto = Numero(args[i + 1].substr(args[i + 1].rfind(':') + 1), 1, 65535))) {
      // Split at the last colon, so the host may contain colons itself: "::1:9090" gives host
      // "::1" and port 9090. The port was read from the same place in the condition above.
      host = std::string(args[i + 1].substr(0, args[i + 1].rfind(':')));
      ++i;
    } else if (args[i] == "--sample" && i + 1 < args.size() &&
               (muestra = ctl::ParseDuracion(args[i + 1]))) {
      ++i;
    } else {
      return OpcionInvalida("status", args[i], kAyudaStatus);
    }
  }
  const std::string tabla = servicio::LeerConfiguracion().srcTables.front();
  int salida = 0;
  auto pool = Conectar("SRC", "source", &salida);
  if (!pool) return salida;
  // Taken before the first sample. It serves only as the starting point for the verdict; the
  // figures shown to the operator come from the second count.
  auto antes = ctl::ContarPendientes(*pool, tabla);
  if (!antes) {
    Fallo("flotadctl: {}: {}", tabla, antes.error());
    return db::IsConnectionFailure(antes.error()) ? 2 : 1;
  }
  const int port = static_cast<int>(*puerto);
  // Whose counters: the detailed metrics name the service's source database
  // and table beside its counters, so counters read there with a matching
  // name are the configured service's. The basic endpoint's counters carry no
  // name: any process on that address (another instance, anything) could
  // have given them.
  std::optional<std::pair<std::string, int>> detallada;
  const char* detalle = std::getenv("FLOTAD_METRICS_DETAIL_ADDR");
  // When no detailed address reads, `detallada` stays empty, no identity can be had and the
  // counters remain unverified.
  if (auto dd = observabilidad::LeerDireccion(detalle ? detalle : ""); dd) {
    detallada.emplace(dd->first == "0.0.0.0" ? "127.0.0.1" : dd->first, dd->second);
  }
  // Each part is optional by itself: either endpoint may fail to answer, and a text may hold
  // counters without an identity.
  struct Muestra {
    std::optional<ctl::Contadores> basicos, detallados;
    std::optional<ctl::Identidad> identidad;
  };
  // One function for both samples, so that they ask the same endpoints in the same order and their
  // difference compares like with like.
  auto muestrear = [&] {
    Muestra m;
    if (auto texto = ctl::PedirMetrics(host, port); texto) m.basicos = ctl::LeerContadores(*texto);
    if (detallada) {
      if (auto texto = ctl::PedirMetrics(detallada->first, detallada->second); texto) {
        // Identity and counters are read from the same answer. Two separate requests could be
        // answered by different processes, and then the name would vouch for numbers that are not
        // its own.
        m.identidad = ctl::LeerIdentidad(*texto);
        m.detallados = ctl::LeerContadoresDetallados(*texto);
      }
    }
    return m;
  };
  auto t0 = std::chrono::steady_clock::now();
  const Muestra m0 = muestrear();
  std::this_thread::sleep_for(std::chrono::seconds(*muestra));
  const Muestra m1 = muestrear();
  // The time really elapsed, requests included, and not the nominal sample: each request may take
  // up to its own 2 s limit, and dividing by 3 when 5 s had passed would overstate the rate. The
  // steady clock is not moved by changes to the system's time.
  double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The starting assumption, kept unless both samples carry an identity: the basic endpoint's
  // counters are then used, but as nobody's in particular.
  ctl::Procedencia procedencia = ctl::Procedencia::kSinVerificar;
  std::optional<ctl::Contadores> c0 = m0.basicos, c1 = m1.basicos;
  std::optional<ctl::Identidad> otra;
  if (m0.identidad && m1.identidad) {
    const db::DBConfig src = servicio::getDBConfigFromEnv("SRC");
    const ctl::Identidad& id = *m1.identidad;
    if (id.host == src.Host && id.puerto == src.Port && id.base == src.Database && id.tabla == tabla) {
      // A standby serves the right table but stores nothing, so it gets its own value. Its
      // counters are still taken and shown, yet they do not count as attributed below.
      procedencia = id.rol == "standby" ? ctl::Procedencia::kEspera : ctl::Procedencia::kVerificada;
      c0 = m0.detallados;
      c1 = m1.detallados;
    } else {
      procedencia = ctl::Procedencia::kOtroServicio;
      otra = id;
      // Another service's counters must reach neither the verdict nor the rate. Cleared, they make
      // conContador false, and the output names the other service instead of showing its numbers
      // as this one's.
      c0.reset();
      c1.reset();
    }
  }
  // Counted after the second sample, so the growth of the backlog covers at least the whole
  // sampling time.
  auto despues = ctl::ContarPendientes(*pool, tabla);
  if (!despues) {
    Fallo("flotadctl: {}: {}", tabla, despues.error());
    return db::IsConnectionFailure(despues.error()) ? 2 : 1;
  }
  // Rows the service can never store are not backlog: count them whenever
  // rows are pending (a walk over at most 10,000 of them), so the verdict of
  // the text and of --json is the same.
  std::optional<int64_t> atascadas;
  // Past 10,000 pending rows there is no walk and `atascadas` stays empty: with 25,000 pending,
  // the JSON says null for "stuck" and the verdict treats the whole backlog as storable.
  if (despues->pendientes > 0 && despues->pendientes <= ctl::kExaminadasParaTotal) {
    // Without the destination database the status is still shown, only with the stuck rows
    // unknown. Conectar has by then set `salida` to 2, and that becomes the exit status at the
    // end.
    if (auto destino = Conectar("DST", "destination", &salida); destino) {
      auto filas = ctl::Atascadas(*pool, tabla, static_cast<size_t>(despues->pendientes),
                                  {*destino, servicio::getDBConfigFromEnv("DST").Database});
      // A walk that fails leaves the count empty, so unknown is not mistaken for none.
      if (filas) atascadas = static_cast<int64_t>(filas->size());
    }
  } else if (despues->pendientes == 0) {
    // With nothing pending nothing can be stuck, so 0 is known without connecting to the
    // destination.
    atascadas = 0;
  }
  // Who takes turns on the table, when instances do (FLOTAD_STANDBY).
  std::optional<servicio::EstadoTurno> turno;
  // Settings that do not read count as the defaults here.
  const bool arreglo = servicio::AjustesTurnoDelEntorno().value_or(servicio::AjustesTurno{}).activo;
  // There are two layers: the result fails when the query does, and the value inside is empty when
  // the table has no turn to show.
  if (auto t = servicio::LeerEstadoTurno(*pool, tabla); t) {
    // Without the arrangement every instance holds the guard's turn: shown
    // only when a second instance waits on it.
    if (arreglo || (*t && (*t)->instancias.size() > 1)) turno = std::move(*t);
  } else {
    // Reported and nothing more: the turn is extra information, so a failure to read it changes
    // neither the verdict nor the exit status.
    Fallo("flotadctl: no se pudo leer el turno de {}: {}", tabla, t.error());
  }
  const bool atribuidos = procedencia == ctl::Procedencia::kVerificada;
  // One batch read just before or after a sample moves the backlog by up to
  // a batch whatever the trend: growth within that is no verdict.
  const int64_t unLote = static_cast<int64_t>(servicio::kLote * servicio::EscritoresDelEntorno().value_or(1));
  // An unknown stuck count goes in as 0. The margin is one batch per writer: with 100 rows a batch
  // and 4 writers it is 400, so a backlog that grows from 1000 to 1400 is not yet falling behind,
  // and one that reaches 1401 is.
  const ctl::Veredicto v = ctl::Evaluar(*antes, *despues, c0, c1, atascadas.value_or(0), atribuidos, unLote);
  // A rate needs both ends. With an answer to only one of the two samples, the counters are left
  // out of the output.
  const bool conContador = c0 && c1;
  // The service's own receiver of flespi's stream, when it is set to run one.
  const char* envReceptor = std::getenv("FLOTAD_RECEIVER_ADDR");
  const auto dirReceptor = observabilidad::LeerDireccion(envReceptor ? envReceptor : "");
  const std::optional<std::string> receptor =
      dirReceptor ? std::optional<std::string>(envReceptor) : std::nullopt;
  // 300 more rows stored over 3.0 s give 100.0 per second. Without two samples, or with no time
  // elapsed, it is 0 and nothing is divided.
  const double ritmo = conContador && segundos > 0 ? (c1->procesados - c0->procesados) / segundos : 0;
  if (json) {
    // The keys are fixed and unknown values are null, except "receiver", which appears only when
    // an address is set for it. "processed_exact" is the inverse of `estimadas`.
    fmt::print("{{\"table\":{},\"pending\":{},\"oldest_pending_id\":{},\"processed\":{},\"processed_exact\":{},"
               "\"stuck\":{},\"service\":{},\"counters\":{},\"verdict\":{},\"turn\":{}{}}}\n",
               Json(tabla), despues->pendientes,
               despues->masAntiguo ? std::to_string(*despues->masAntiguo) : "null", despues->procesadas,
               !despues->estimadas,
               atascadas ? std::to_string(*atascadas) : "null",
               conContador ? fmt::format("{{\"registros_procesados\":{},\"errores\":{},\"per_second\":{:.1f}}}",
                                         c1->procesados, c1->errores, ritmo)
                           : "null",
               Json(ctl::TextoProcedencia(procedencia)), Json(ctl::TextoVeredicto(v)), TurnoJson(turno),
               receptor ? ",\"receiver\":" + Json(*receptor + "/flespi") : std::string());
  } else {
    fmt::print("table               {}\n", tabla);
    fmt::print("pending             {}\n", despues->pendientes);
    fmt::print("oldest pending id   {}\n", despues->masAntiguo ? std::to_string(*despues->masAntiguo) : "-");
    fmt::print("processed           {}{}\n", despues->estimadas ? "about " : "", despues->procesadas);
    // Shown only when the count is known and above zero; an unknown count and a count of zero both
    // leave the line out.
    if (atascadas && *atascadas > 0) fmt::print("stuck               {} (flotadctl stuck)\n", *atascadas);
    // The cases go from most to least known: counters from both samples, with a line saying whose
    // they are; a service that named another table; and no answer to show. `otra` is set only
    // where the counters were cleared, so the first two cannot both hold.
    if (conContador) {
      fmt::print("service             {} stored, {} errors, {:.1f}/s over {:.0f} s\n", c1->procesados,
                 c1->errores, ritmo, segundos);
      fmt::print("counters            {}\n",
                 atribuidos ? ctl::TextoProcedencia(procedencia)
                 : procedencia == ctl::Procedencia::kEspera
                     ? "a standby's: it stores nothing while it waits for the table's turn, so the staging table "
                       "alone tells whether rows are stored"
                     : "unverified: nothing names whose they are (they may be another process's; "
                       "FLOTAD_METRICS_DETAIL_ADDR serves them with the service's name), so the staging "
                       "table alone tells whether rows are stored");
    } else if (otra) {
      // The name came from the detailed endpoint: that is where the other one answers.
      fmt::print("service             another service answers on {}:{} ({}:{}/{}, table {})\n", detallada->first,
                 detallada->second,
                 otra->host, otra->puerto, otra->base, otra->tabla);
    } else {
      fmt::print("service             no answer on {}:{}\n", host, port);
    }
    if (turno) ImprimirTurno(*turno, arreglo);
    if (receptor) {
      // The text output tries a connection to the receiver at this point; the JSON gives only the
      // configured address and says nothing about whether it listens.
      fmt::print("receiver            {}/flespi ({})\n", *receptor,
                 ctl::Escucha(dirReceptor->first, dirReceptor->second) ? "listening" : "nothing listens");
    }
    fmt::print("verdict             {}\n", ctl::TextoVeredicto(v));
  }
  // A database that could not be reached outranks the verdict, which was then reached without
  // knowing the stuck rows.
  if (salida != 0) return salida;
  return ctl::SalidaDeStatus(v, atribuidos);
}

constexpr const char* kAyudaCheck =
    "usage: flotadctl check [--controls] [--json]\n"
    "\n"
    "Checks, for each of the service's connections (source, destination, alert), that\n"
    "the database answers, that the tables it uses exist and that its user has the\n"
    "privileges it needs on them (by SHOW GRANTS, with the active role), the staging\n"
    "table's pending index, the nro_mensaje index of each LOG_ table and the indexes\n"
    "of the control statement. Each line says OK or what to run to fix it. Then the\n"
    "server settings the instance needs to keep up (the redo log and the buffer pool\n"
    "for FLOTAD_WORKERS writers, the table caches for the fleet's log tables, the\n"
    "connections and prepared statements): WARN where one is below. Only reads.\n"
    "Exits with 1 when it finds a problem (not a warning), 2 when a database does\n"
    "not answer.\n"
    "\n"
    "--controls checks the fleet's control settings instead (alert database), as\n"
    "the service's checks read them: a value that does not read as the check reads\n"
    "it, a zone that can hold no position, a type the service does not evaluate, a\n"
    "control on a vehicle without an active device, a proximity master without one.\n"
    "One line per finding, with the control's id and what it does (\"reads as 0:\n"
    "fires on every report\", \"never fires\").\n";

// check --controls: one line per control setting the checks cannot use.
int CheckControles(bool json) {
  // Reads the alert database alone, so the source and the destination may be down while the
  // control settings are checked.
  int salida = 0;
  auto alerta = Conectar("ALERTA", "alert", &salida);
  if (!alerta) return salida;
  auto h = ctl::RevisarControles(*alerta, servicio::getDBConfigFromEnv("ALERTA").Database);
  if (!h) {
    Fallo("flotadctl: {}", h.error());
    return db::IsConnectionFailure(h.error()) ? 2 : 1;
  }
  if (json) {
    std::string out;
    for (size_t i = 0; i < h->size(); ++i) {
      const auto& x = (*h)[i];
      out += fmt::format("{}{{\"control\":{},\"type\":{},\"finding\":{}}}", i ? "," : "", x.idControl, x.tipo,
                         Json(x.que));
    }
    fmt::print("{{\"controls\":[{}],\"findings\":{}}}\n", out, h->size());
  } else {
    for (const auto& x : *h) fmt::print("PROBLEM control {:<6} type {:<3} {}\n", x.idControl, x.tipo, x.que);
    fmt::print("{} findings in the control settings\n", h->size());
  }
  // A finding is a problem in itself: one is enough for status 1, in text and in JSON alike.
  return h->empty() ? 0 : 1;
}

// Unlike the other commands it does not stop at the first database that fails: it tries all three
// and goes on with what answered, so one run shows as much as can be known.
int Check(const std::vector<std::string_view>& args) {
  bool json = false, controles = false;
  for (std::string_view a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--controls") {
      controles = true;
    } else {
      return OpcionInvalida("check", a, kAyudaCheck);
    }
  }
  if (controles) return CheckControles(json);
  const servicio::Configuracion cfg = servicio::LeerConfiguracion();
  int salida = 0;
  // One message and one code for each connection, in the order source, destination, alert, filled
  // only where Conectar fails.
  std::string e[3];
  unsigned c[3] = {};
  auto src = Conectar("SRC", "source", &salida, &e[0], &c[0]);
  auto dst = Conectar("DST", "destination", &salida, &e[1], &c[1]);
  auto alerta = Conectar("ALERTA", "alert", &salida, &e[2], &c[2]);
  // Borrows the pools through plain pointers, null where the database did not answer; the owners
  // above have to live until Verificar returns. Each failed connection carries its own error text
  // and code in place of a pool.
  const std::vector<ctl::ConexionCheck> conexiones = {
      {"source", src.get(), cfg.srcCfg.Database, e[0], c[0]},
      {"destination", dst.get(), cfg.dstCfg.Database, e[1], c[1]},
      {"alert", alerta.get(), cfg.alertaCfg.Database, e[2], c[2]}};
  ctl::ResultadoCheck r = ctl::Verificar(conexiones, cfg.srcTables.front(), AvisoDeAvance, cfg.turno.activo);
  // How the service stores a batch with these settings: not a problem either
  // way, but the one line that tells an operator why batching is off.
  const servicio::ModoGuardado modo = servicio::ModoDeGuardado(cfg);
  // The line is added as OK with no fix and leaves r.problemas alone, so it cannot change the exit
  // status. The hint about using one server and one account appears only when batching is off for
  // a reason other than having been switched off.
  r.lineas.push_back({"all", "storage: " + modo.Text() +
                                 (modo.enLote() ? ""
                                  : modo.motivo == servicio::ModoGuardado::Motivo::kDesactivado
                                      ? ""
                                      : "; one server and one account for the three connections store each "
                                        "batch in one transaction (docs/operations.md, Performance)"),
                      true, ""});
  // These settings are read through the destination connection, so without it they are left out.
  // The lines are appended after Verificar has counted, and so they do not add to r.problemas.
  if (dst) {
    for (ctl::Comprobacion& a : ctl::AjustesDelServidor(*dst, cfg.dstCfg.Database, cfg.escritores)) {
      r.lineas.push_back(std::move(a));
    }
  }
  if (json) {
    std::string out = "{\"checks\":[";
    for (size_t i = 0; i < r.lineas.size(); ++i) {
      const auto& l = r.lineas[i];
      out += fmt::format("{}{{\"connection\":{},\"what\":{},\"ok\":{},\"fix\":{}{}{}}}", i ? "," : "",
                         Json(l.conexion), Json(l.que), l.ok ? "true" : "false",
                         l.ok ? "null" : Json(l.arreglo),
                         l.paraOrden.empty() ? "" : ",\"only_for\":" + Json(l.paraOrden),
                         l.aviso ? ",\"warning\":true" : "");
    }
    fmt::print("{}],\"problems\":{}}}\n", out, r.problemas);
  } else {
    for (const auto& l : r.lineas) {
      // The tests run in order: OK first, then WARN for a server setting below what is needed,
      // PROBLEM for a failed check that concerns no single command, and NOTE for one that matters
      // only to the command in paraOrden.
      fmt::print("{:<7} {:<11}  {}\n", l.ok ? "OK" : l.aviso ? "WARN" : l.paraOrden.empty() ? "PROBLEM" : "NOTE",
                 l.conexion, l.que);
      // The 21 spaces are the width of what stands before the text above (7 + 1 + 11 + 2), so the
      // arrow starts right under the description.
      if (!l.ok) fmt::print("{:<21}-> {}\n", "", l.arreglo);
    }
    const auto avisos = std::count_if(r.lineas.begin(), r.lineas.end(), [](const auto& l) { return l.aviso; });
    // The warnings are mentioned only when there are some, with the plural to match: ", 1 warning"
    // or ", 2 warnings".
    fmt::print("{} checks, {} problems{}\n", r.lineas.size(), r.problemas,
               avisos > 0 ? fmt::format(", {} warning{}", avisos, avisos == 1 ? "" : "s") : "");
  }
  // An unreachable database gives 2 even if problems were found in the others.
  if (salida != 0) return salida;
  return r.problemas > 0 ? 1 : 0;
}

constexpr const char* kAyudaTrack =
    "usage: flotadctl track IDENT --from 'YYYY-MM-DD HH:MM:SS' --to 'YYYY-MM-DD HH:MM:SS' --svg FILE\n"
    "\n"
    "Draws the device's stored reports between the two times (as stored, inclusive)\n"
    "into one self-contained SVG file, offline: the track with its reports coloured\n"
    "by speed, the zones and route corridors of its vehicle's controls at their true\n"
    "size, the master vehicle's positions of its proximity controls, the control\n"
    "alerts fired in the range (type and time), a scale bar, a north arrow and a\n"
    "legend. Reads the destination and alert databases.\n";

int Track(const std::vector<std::string_view>& args) {
  std::string ident, desde, hasta, archivo;
  for (size_t i = 0; i < args.size(); ++i) {
    // Takes the next argument as the option's value and moves `i` onto it, so the loop's own step
    // goes past both. At the end of the arguments it returns false, and the option falls through
    // to OpcionInvalida.
    auto valor = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = std::string(args[++i]);
      return true;
    };
    if (args[i] == "--from" ? valor(&desde) : args[i] == "--to" ? valor(&hasta) : args[i] == "--svg" ? valor(&archivo)
                                                                                                  : false) {
      continue;
    }
    // The first argument without a leading "--" is the device. A second one finds `ident` taken
    // and is refused instead of silently replacing it.
    if (ident.empty() && !args[i].starts_with("--")) {
      ident = std::string(args[i]);
      continue;
    }
    return OpcionInvalida("track", args[i], kAyudaTrack);
  }
  // Checked before any connection is made. The times are parsed only to validate them; the text as
  // typed is what goes to the query and into the title.
  if (ident.empty() || archivo.empty() || !db::ParseDateTime(desde) || !db::ParseDateTime(hasta)) {
    Fallo("flotadctl track: needs IDENT, --from and --to as 'YYYY-MM-DD HH:MM:SS', and --svg FILE");
    fmt::print(stderr, "{}", kAyudaTrack);
    return 1;
  }
  int salida = 0;
  auto destino = Conectar("DST", "destination", &salida);
  if (!destino) return salida;
  auto alerta = Conectar("ALERTA", "alert", &salida);
  if (!alerta) return salida;
  auto t = ctl::LeerTrack(*destino, servicio::getDBConfigFromEnv("DST").Database, *alerta,
                          servicio::getDBConfigFromEnv("ALERTA").Database, ident, desde, hasta);
  if (!t) {
    Fallo("flotadctl: {}", t.error());
    return db::IsConnectionFailure(t.error()) ? 2 : 1;
  }
  const std::string svg = ctl::DibujarTrack(*t, fmt::format("{} from {} to {}", ident, desde, hasta));
  // An existing file of that name is replaced. It is opened only after the track has been read and
  // drawn, so a failed query leaves the previous picture as it was.
  std::ofstream f(archivo, std::ios::binary | std::ios::trunc);
  f << svg;
  // Closed before the test because the stream is buffered: a full disk may show only when the last
  // bytes are flushed, and a test made before closing would miss it.
  f.close();
  if (!f) {
    Fallo("flotadctl: cannot write {}", archivo);
    return 1;
  }
  fmt::print("wrote {}: {} reports, {} zones, {} master positions, {} alerts ({} bytes)\n", archivo,
             t->puntos.size(), t->zonas.size(), t->maestro.size(), t->alertas.size(), svg.size());
  return 0;
}

constexpr const char* kAyudaExplain =
    "usage: flotadctl explain IDENT [--last N | --at 'YYYY-MM-DD HH:MM:SS'] [--json]\n"
    "\n"
    "For the device's last N stored reports (default 1), or the one stored at that\n"
    "time, lists every control assigned to its vehicle in the order the service\n"
    "evaluates them, with the tests that decide whether it is evaluated (active,\n"
    "combined, type, the report's age against the 360-minute cut-off, the time\n"
    "window, the weekdays), what the service's own check measures and decides, and\n"
    "whether an alert row exists for that report and control. Battery and\n"
    "temperature read the raw message from the staging table while it is there.\n"
    "Only reads. The alert settings (FLOTAD_ALERT_COOLDOWN, FLOTAD_ZONE_DWELL) are\n"
    "read as the service reads them. Exits with 1 when no stored report matches.\n";

int Explain(const std::vector<std::string_view>& args) {
  ctl::PedidoExplicar p;
  // conUltimos records that --last was given. p.ultimos cannot tell, since its default of 1 is
  // also a valid choice, and without the flag "--last 1 --at ..." would pass the check on using
  // both.
  bool json = false, conUltimos = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--last" && i + 1 < args.size()) {
      auto n = base::ParseInt64(args[++i]);
      // `i` already stands on the value here, so the message shows both parts: "--last 0" is
      // refused as "invalid option --last 0".
      if (!n || *n < 1 || *n > 100000) return OpcionInvalida("explain", fmt::format("--last {}", args[i]), kAyudaExplain);
      p.ultimos = static_cast<int>(*n);
      conUltimos = true;
    } else if (args[i] == "--at" && i + 1 < args.size()) {
      if (!db::ParseDateTime(args[++i])) {
        return OpcionInvalida("explain", fmt::format("--at {}", args[i]), kAyudaExplain);
      }
      p.en = std::string(args[i]);
    } else if (p.ident.empty() && !args[i].starts_with("--")) {
      p.ident = std::string(args[i]);
    } else {
      return OpcionInvalida("explain", args[i], kAyudaExplain);
    }
  }
  if (p.ident.empty() || (conUltimos && p.en)) {
    Fallo("flotadctl explain: needs IDENT, and --last N or --at 'YYYY-MM-DD HH:MM:SS' (not both)");
    fmt::print(stderr, "{}", kAyudaExplain);
    return 1;
  }
  auto ajustes = procesadores::AjustesAlertasDelEntorno();
  if (!ajustes) {
    Fallo("flotadctl: {}", ajustes.error());
    return 1;
  }
  // Set before Explicar runs: the checks it calls take the cooldown and the dwell from these
  // settings and not from an argument.
  procesadores::FijarAjustesAlertas(*ajustes);
  const servicio::Configuracion cfg = servicio::LeerConfiguracion();
  int salida = 0;
  auto alerta = Conectar("ALERTA", "alert", &salida);
  if (!alerta) return salida;
  auto origen = Conectar("SRC", "source", &salida);
  if (!origen) return salida;
  // Filled by position in the order controls, reports, staging. All three are strings, so swapping
  // two would still compile and would look for tables in the wrong database.
  const ctl::Bases bases{cfg.alertaCfg.Database, cfg.dstCfg.Database,
                         cfg.srcTables.empty() ? std::string() : cfg.srcTables.front()};
  auto r = ctl::Explicar(*alerta, *origen, bases, p);
  if (!r) {
    // The one error with a message of its own: a missing log table means that nothing was ever
    // stored for the device, which is an answer for the operator and not a fault of the database.
    if (r.error().code() == db::kErNoSuchTable) {
      Fallo("flotadctl: {} has no log table (LOG_{}): it never stored a report", p.ident, p.ident);
      return 1;
    }
    Fallo("flotadctl: {}", r.error());
    return db::IsConnectionFailure(r.error()) ? 2 : 1;
  }
  // The JSON text comes without a final newline, so one is added; the plain text is printed as it
  // is.
  fmt::print("{}", json ? ctl::JsonExplicacion(p.ident, *r) + "\n" : ctl::TextoExplicacion(p.ident, *r));
  // No matching report still prints its output, but exits with 1 so that a script can tell.
  return r->empty() ? 1 : 0;
}

int Migrate(const std::vector<std::string_view>& args) {
  bool dryRun = false, json = false;
  for (std::string_view a : args) {
    if (a == "--dry-run") {
      dryRun = true;
    } else if (a == "--json") {
      json = true;
    } else {
      return OpcionInvalida("migrate", a, kAyudaMigrate);
    }
  }
  db::DBConfig cfg = servicio::getDBConfigFromEnv("DST");
  cfg.timeouts.read = 0;  // an index build on a large table takes minutes
  // Opened here and not through Conectar, which reads the configuration itself and would bring
  // back the normal read timeout.
  auto pool = db::Pool::Open(cfg, {1, 1, {}});
  if (auto ping = pool->Ping(); !ping) {
    Fallo("flotadctl: cannot connect to the destination database: {}", ping.error());
    return 2;
  }
  auto r = ctl::Migrar(*pool, cfg.Database, dryRun,
                       AvisoDeAvance);
  if (!r) {
    Fallo("flotadctl: could not read the list of tables: {}", r.error());
    return db::IsConnectionFailure(r.error()) ? 2 : 1;
  }
  if (json) {
    std::string sin;
    for (const std::string& t : r->sinIndice) {
      // The comma goes before each name except the first, so an empty list gives [] and no comma
      // is left at the end.
      if (!sin.empty()) sin += ',';
      sin += Json(t);
    }
    // One shape for both: with --dry-run nothing is added, and without_index
    // lists the tables an index would be added to.
    fmt::print("{{\"tables\":{},\"with_index\":{},\"without_index\":[{}],\"dry_run\":{},\"added\":{},"
               "\"failed\":{},\"fix\":{}}}\n",
               r->tablas, r->conIndice, sin, dryRun, dryRun ? 0 : r->agregados, r->fallidos,
               r->arreglo.empty() ? "null" : Json(r->arreglo));
  } else if (dryRun) {
    // In a dry run `agregados` counts the tables that would get the index, hence "lack it"; the
    // JSON reports 0 as added and names those tables in without_index.
    fmt::print("{} LOG_ tables: {} have the index, {} lack it\n", r->tablas, r->conIndice,
               r->agregados);
  } else {
    // The rate is printed only when time was measured, which keeps the division away from zero
    // when no index was built.
    fmt::print("{} LOG_ tables: {} had the index, {} added ({} rows in {:.1f} s{}), {} failed\n",
               r->tablas, r->conIndice, r->agregados, r->filas, r->segundos,
               r->segundos > 0 ? fmt::format(": {:.0f} rows/s", r->filas / r->segundos) : "",
               r->fallidos);
  }
  // With --json the statement is already in the object's "fix" field, so this line is for the text
  // output only.
  if (!json && !r->arreglo.empty()) base::Aviso("flotadctl: a privilege is missing; run: {}", r->arreglo);
  return r->fallidos > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Looked up before any argument is parsed, so that even an unknown command or a settings file
  // that cannot be read reports its failure as JSON.
  salidaJson = std::find(args.begin(), args.end(), std::string_view("--json")) != args.end();
  // --help and --version answer after --env FILE too, without reading it.
  auto esAyuda = [](std::string_view a) { return a == "--help" || a == "-h" || a == "help"; };
  // Only the exact form with three arguments: "--env FILE --help" becomes "--help" and is answered
  // below. With a command in between, the --help is found later, once the settings are loaded.
  if (args.size() == 3 && args[0] == "--env" && (esAyuda(args[2]) || args[2] == "--version")) {
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || esAyuda(args[0])) {
    fmt::print("{}", kAyuda);
    // A bare call prints the same help as --help but counts as an error.
    return args.empty() ? 1 : 0;
  }
  if (args[0] == "--version") {
    fmt::print("flotadctl {}\n", FLOTAD_VERSION);
    return 0;
  }
  struct Orden {
    std::string_view nombre;
    const char* ayuda;
    int (*correr)(const std::vector<std::string_view>&);
  };
  // A new command needs its function, its help text and a row here. The general help is written by
  // hand and does not follow from this table.
  constexpr Orden kOrdenes[] = {{"status", kAyudaStatus, Status},   {"devices", kAyudaDevices, Devices},
                                {"stuck", kAyudaStuck, Stuck},       {"check", kAyudaCheck, Check},
                                {"migrate", kAyudaMigrate, Migrate}, {"track", kAyudaTrack, Track},
                                {"explain", kAyudaExplain, Explain}};
  // An unknown command is answered before any settings are read: it needs none.
  const size_t posicion = args[0] == "--env" ? 2 : 0;
  const Orden* orden = nullptr;
  for (const Orden& o : kOrdenes) {
    // The bound matters for "--env" or "--env FILE" with nothing after it: position 2 is then past
    // the end, `orden` stays null and the --env branch below answers.
    if (posicion < args.size() && o.nombre == args[posicion]) orden = &o;
  }
  if (orden == nullptr && posicion < args.size()) {
    Fallo("flotadctl: unknown command {}", args[posicion]);
    fmt::print(stderr, "{}", kAyuda);
    return 1;
  }
  // Comes before any command can open a pool, and after the answers that need no database.
  db::Init();
  if (args[0] == "--env") {
    if (args.size() < 2) {
      Fallo("flotadctl: --env needs a file");
      fmt::print(stderr, "{}", kAyuda);
      return 1;
    }
    if (auto r = base::LoadDotEnv(std::string(args[1])); !r) {
      Fallo("flotadctl: cannot read {}: {}", args[1], r.error());
      // The package's settings file is the service user's alone (mode 0600).
      if (access(std::string(args[1]).c_str(), F_OK) == 0 && access(std::string(args[1]).c_str(), R_OK) != 0) {
        // Given when the file exists but cannot be read: the general error above would not show
        // that running as its owner is enough.
        Fallo("flotadctl: the file is not readable by this user; run as its owner: sudo -u flotad flotadctl --env {} ...",
              args[1]);
      }
      return 1;
    }
    // Removes --env and its file so that the command's name is first again, as in a call without
    // them.
    args.erase(args.begin(), args.begin() + 2);
    if (args.empty()) {
      fmt::print("{}", kAyuda);
      return 1;
    }
  } else {
    (void)base::LoadDotEnv(".env");
  }
  // Has to follow the loading of the settings file, since the switches it verifies may come from
  // there.
  if (auto s = servicio::VerificarInterruptores(); !s) {
    Fallo("flotadctl: {}", s.error());
    return 1;
  }
  // With no connection settings at all every command would only fail to
  // connect to localhost: say what is missing instead.
  const bool algunaConexion = [] {
    // One non-empty variable among the nine combinations is enough. This only tells a machine with
    // no settings from one with some; wrong or partial settings show up when the command connects.
    for (const char* p : {"SRC", "DST", "ALERTA"}) {
      for (const char* v : {"_DB_HOST", "_DB_NAME", "_DB_USER"}) {
        const char* x = std::getenv((std::string(p) + v).c_str());
        if (x != nullptr && *x != '\0') return true;
      }
    }
    return false;
  }();
  if (!algunaConexion) {
    Fallo("flotadctl: no connection settings: set SRC_DB_HOST, SRC_DB_PORT, SRC_DB_USER, SRC_DB_PASS, "
          "SRC_DB_NAME (and the same with DST and ALERTA) in the environment or in .env, or name the "
          "file with --env (flotadctl --env /etc/flotad/flotad.env status)");
    return 1;
  }
  // Drops the command's name, so each function sees its own options only.
  args.erase(args.begin());
  // --help wins wherever it stands among the options, before the command runs or connects to any
  // database.
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      fmt::print("{}", orden->ayuda);
      return 0;
    }
  }
  // `orden` cannot be null here: an unknown name returned above, and the cases with no name at all
  // ended in the --env branch. The value returned is the process's exit status.
  return orden->correr(args);
}
