#include "servicio/turno.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strconv.hpp"
#include "observabilidad/detalle.hpp"

namespace servicio {
namespace {

using namespace std::chrono_literals;

// The registry row is refreshed at this pace (and at every change of role);
// flotadctl status shows the rows seen within kVisto, three refreshes (an
// instance killed leaves its row, seen ever longer ago).
constexpr auto kRegistro = 5s;
// Seconds, bound as the INTERVAL in LeerEstadoTurno; it has to stay well above kRegistro, or a
// live instance would drop out of the status between two refreshes.
constexpr int64_t kVisto = 15;

// The primary key on tabla gives one lease row per staging table, so competing takeovers meet on
// the same row and are serialised by its lock.
constexpr const char* kCrearTurnos =
    "CREATE TABLE IF NOT EXISTS flotad_turnos ("
    " tabla VARCHAR(64) NOT NULL PRIMARY KEY,"
    " epoca BIGINT UNSIGNED NOT NULL,"
    " titular VARCHAR(32) NOT NULL,"
    " host VARCHAR(255) NOT NULL,"
    " pid BIGINT NOT NULL,"
    " desde DATETIME(3) NOT NULL,"
    " hasta DATETIME(3) NOT NULL"
    ") ENGINE=InnoDB";
// Keyed by token as well as table: a restarted process gets a row of its own instead of inheriting
// the role and start time of its predecessor.
constexpr const char* kCrearInstancias =
    "CREATE TABLE IF NOT EXISTS flotad_instancias ("
    " tabla VARCHAR(64) NOT NULL,"
    " instancia VARCHAR(32) NOT NULL,"
    " host VARCHAR(255) NOT NULL,"
    " pid BIGINT NOT NULL,"
    " activa TINYINT NOT NULL,"
    " desde DATETIME(3) NOT NULL,"
    " visto DATETIME(3) NOT NULL,"
    " metricas VARCHAR(255) NOT NULL,"
    " PRIMARY KEY (tabla, instancia)"
    ") ENGINE=InnoDB";

// Server time in UTC throughout: a local time repeats an hour once a year.
constexpr const char* kRenovar =
    "UPDATE flotad_turnos SET hasta = UTC_TIMESTAMP(3) + INTERVAL ? SECOND "
    "WHERE tabla = ? AND epoca = ? AND hasta >= UTC_TIMESTAMP(3)";
// The guard's renewal asks only that nobody took the turn since (a take
// moves the epoch): a lone instance whose batch outlasted the lease, behind
// a lock wait say, still commits it instead of repeating it forever.
constexpr const char* kRenovarGuardia =
    "UPDATE flotad_turnos SET hasta = UTC_TIMESTAMP(3) + INTERVAL ? SECOND WHERE tabla = ? AND epoca = ?";
// Several writers' fence: a shared lock on the lease row while it is this
// instance's. Writers' shared locks never wait on each other; a takeover's
// update waits until every writer that read the row committed or rolled back.
constexpr const char* kCercar =
    "SELECT 1 FROM flotad_turnos WHERE tabla = ? AND epoca = ? AND hasta >= UTC_TIMESTAMP(3) LOCK IN SHARE MODE";
constexpr const char* kCercarGuardia = "SELECT 1 FROM flotad_turnos WHERE tabla = ? AND epoca = ? LOCK IN SHARE MODE";

// The server refused the statement for want of a privilege: on the table,
// a column, the database, or an administrative one.
bool SinPermiso(const base::Error& e) {
  return e.code() == 1142 || e.code() == 1143 || e.code() == 1044 || e.code() == 1227;
}

std::string aleatorio() {
  // Two draws fill the 64-bit seed, high half and low half. The result is always 16 hex digits,
  // zero-padded, which fits the VARCHAR(32) columns.
  std::random_device rd;
  std::mt19937_64 g((static_cast<uint64_t>(rd()) << 32) ^ rd());
  return fmt::format("{:016x}", g());
}

}  // namespace

// Unset and empty variables keep the defaults, and the first malformed one ends the reading. Lease
// and retry are checked even when the arrangement is off.
base::Result<AjustesTurno> AjustesTurnoDelEntorno() {
  AjustesTurno a;
  auto leer = [](const char* nombre) -> std::string {
    const char* v = std::getenv(nombre);
    return v != nullptr ? v : "";
  };
  if (const std::string v = leer("FLOTAD_STANDBY"); !v.empty()) {
    auto s = base::ParseSwitch(v);
    if (!s) return base::Fail(fmt::format("FLOTAD_STANDBY={:?} no es un valor válido: use yes/no, true/false, on/off o 1/0", v));
    a.activo = *s;
  }
  if (const std::string v = leer("FLOTAD_STANDBY_LEASE"); !v.empty()) {
    auto s = base::ParseDuracion(v);
    if (!s || *s < 2 || *s > 3600) {
      return base::Fail(fmt::format("FLOTAD_STANDBY_LEASE={:?} no es una duración válida: de 2 s a 1 h", v));
    }
    a.plazo = std::chrono::seconds(*s);
  }
  if (const std::string v = leer("FLOTAD_STANDBY_RETRY"); !v.empty()) {
    auto s = base::ParseDuracion(v);
    if (!s || *s < 1 || *s > 3600) {
      return base::Fail(fmt::format("FLOTAD_STANDBY_RETRY={:?} no es una duración válida: de 1 s a 1 h", v));
    }
    a.intento = std::chrono::seconds(*s);
  }
  // Checked last, on the final pair, because either value may be a default. With the default 5 s
  // lease a retry of 2 s passes (4 is not over 5), while 3 s fails (6 is).
  if (a.intento * 2 > a.plazo) {
    return base::Fail(fmt::format("FLOTAD_STANDBY_RETRY ({} s) debe ser a lo sumo la mitad de FLOTAD_STANDBY_LEASE "
                                  "({} s): el turno se renueva a ese ritmo",
                                  std::chrono::duration_cast<std::chrono::seconds>(a.intento).count(),
                                  a.plazo.count()));
  }
  return a;
}

Instancia EstaInstancia() {
  Instancia i;
  i.token = aleatorio();
  char host[256] = {};
  // The last byte is left out of the call and stays zero, so a truncated name is still terminated.
  // On failure the host stays empty.
  if (gethostname(host, sizeof host - 1) == 0) i.host = host;
  i.pid = getpid();
  // The first nonempty variable wins, the detail address before the general one.
  for (const char* v : {"FLOTAD_METRICS_DETAIL_ADDR", "FLOTAD_METRICS_ADDR"}) {
    if (const char* d = std::getenv(v); d != nullptr && *d != '\0') {
      i.metricas = d;
      break;
    }
  }
  return i;
}

Turno::Turno(std::string tabla, AjustesTurno ajustes, Instancia yo)
    : tabla_(std::move(tabla)), ajustes_(ajustes), yo_(std::move(yo)) {}

base::Status Turno::asegurarTablas(db::Pool& srcDB) {
  if (tablas_) return {};
  for (const char* sql : {kCrearTurnos, kCrearInstancias}) {
    auto r = srcDB.Exec(sql);
    if (r) continue;
    if (!SinPermiso(r.error())) return tl::unexpected(r.error());
    // Without CREATE, tables made by an administrator serve as well.
    const char* hay = sql == kCrearTurnos ? "SELECT 1 FROM flotad_turnos LIMIT 0"
                                          : "SELECT 1 FROM flotad_instancias LIMIT 0";
    if (!srcDB.Query(hay)) return tl::unexpected(r.error());
  }
  // A row for the table, lapsed: the first try takes it.
  auto r = srcDB.Exec("INSERT IGNORE INTO flotad_turnos (tabla, epoca, titular, host, pid, desde, hasta) "
                      "VALUES (?, 0, '', '', 0, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3) - INTERVAL 1 SECOND)",
                      {std::string_view(tabla_)});
  if (!r) return tl::unexpected(r.error());
  // Instances not seen for a day are gone.
  (void)srcDB.Exec("DELETE FROM flotad_instancias WHERE tabla = ? AND visto < UTC_TIMESTAMP(3) - INTERVAL 1 DAY",
                   {std::string_view(tabla_)});
  tablas_ = true;
  return {};
}

base::Status Turno::renovar(db::Pool& srcDB, bool confiable) {
  if (sinGuardia_) return {};
  const uint64_t epoca = epoca_;
  if (epoca == 0) return base::Fail("esta instancia no tiene el turno de " + tabla_);
  const auto enviado = std::chrono::steady_clock::now();
  auto r = srcDB.Exec(guardia() ? kRenovarGuardia : kRenovar,
                      {static_cast<int64_t>(ajustes_.plazo.count()), std::string_view(tabla_),
                       static_cast<int64_t>(epoca)});
  if (!r) return tl::unexpected(r.error());
  if (r->rows_affected != 1) {
    perderEpoca(epoca, "otra instancia lo tomó o venció sin renovarse");
    return base::Fail("el turno de " + tabla_ + " pasó a otra instancia");
  }
  if (confiable) renovado(enviado);
  return {};
}

base::Status Turno::cercarCompartido(db::Pool& srcDB) {
  if (sinGuardia_) return {};
  const uint64_t epoca = epoca_;
  if (epoca == 0) return base::Fail("esta instancia no tiene el turno de " + tabla_);
  auto r = srcDB.Query(guardia() ? kCercarGuardia : kCercar, {std::string_view(tabla_), static_cast<int64_t>(epoca)});
  if (!r) return tl::unexpected(r.error());
  if (r->empty()) {
    perderEpoca(epoca, "otra instancia lo tomó o venció sin renovarse");
    return base::Fail("el turno de " + tabla_ + " pasó a otra instancia");
  }
  return {};
}

void Turno::perderEpoca(uint64_t epoca, const std::string& motivo) {
  std::lock_guard lock(mu_);
  if (epoca_ == epoca) perder(motivo);
}

void Turno::renovado(std::chrono::steady_clock::time_point enviado) {
  std::lock_guard lock(mu_);
  renovado_ = std::max(renovado_, enviado);
  // The guard's turn holds past its lease while nobody takes it.
  if (!guardia()) observabilidad::FijarVigenciaTurno(enviado + ajustes_.plazo);
}

void Turno::perder(const std::string& motivo) {
  base::LogAviso("Turno de la tabla {} perdido ({}): esta instancia queda en espera", tabla_, motivo);
  epoca_ = 0;
  // The warning above already tells of the wait, so tomar does not announce it again.
  esperaAnunciada_ = true;
  proximoIntento_ = std::chrono::steady_clock::now() + ajustes_.intento;
}

void Turno::tomar(db::Pool& srcDB) {
  // A failure is logged once per run of failures (the database down, a
  // privilege missing), not at every try.
  if (auto s = asegurarTablas(srcDB); !s) {
    if (guardia() && SinPermiso(s.error())) {
      // Refusing to drain would stop every deployment whose account lacks
      // the grant; draining unguarded keeps today's behaviour, told.
      sinGuardia_ = true;
      base::LogAviso("Sin FLOTAD_STANDBY y sin permiso sobre flotad_turnos y flotad_instancias ({}): nada impide "
                     "que una segunda instancia procese también la tabla {} y guarde cada mensaje dos veces - "
                     "conceda CREATE, SELECT, INSERT, UPDATE, DELETE sobre la base de origen (o cree las dos "
                     "tablas y conceda SELECT, INSERT, UPDATE, DELETE sobre ellas)",
                     s.error(), tabla_);
      return;
    }
    if (!fallando_) {
      base::LogError("No se pudo preparar el turno de la tabla {}: {} - esta instancia no la procesa", tabla_,
                     s.error());
    }
    fallando_ = true;
    return;
  }
  const auto enviado = std::chrono::steady_clock::now();
  auto r = srcDB.Exec(
      "UPDATE flotad_turnos SET epoca = epoca + 1, titular = ?, host = ?, pid = ?, desde = UTC_TIMESTAMP(3), "
      "hasta = UTC_TIMESTAMP(3) + INTERVAL ? SECOND WHERE tabla = ? AND hasta < UTC_TIMESTAMP(3)",
      {std::string_view(yo_.token), std::string_view(yo_.host), yo_.pid,
       static_cast<int64_t>(ajustes_.plazo.count()), std::string_view(tabla_)});
  if (!r) {
    if (!fallando_) base::LogAviso("No se pudo intentar tomar el turno de la tabla {}: {}", tabla_, r.error());
    fallando_ = true;
    return;
  }
  fallando_ = false;
  if (r->rows_affected == 1) {
    // Nobody takes a turn that has not lapsed: the row is ours until read.
    auto e = srcDB.QueryRowCausal("SELECT epoca FROM flotad_turnos WHERE tabla = ? AND titular = ?",
                                  {std::string_view(tabla_), std::string_view(yo_.token)});
    if (e) {
      epoca_ = static_cast<uint64_t>((*e)[0].Int(0).value_or(0));
      renovado(enviado);
      esperaAnunciada_ = false;
      rechazadoDesde_ = {};
      if (!guardia()) {
        base::LogAviso("Turno de la tabla {} tomado (época {}): esta instancia la procesa", tabla_, epoca_.load());
      } else if (conflicto_) {
        conflicto_ = false;
        observabilidad::FijarConflicto("");
        base::LogAviso("La otra instancia ya no procesa la tabla {}: esta la procesa", tabla_);
      }
      return;
    }
    base::LogAviso("Turno de la tabla {} tomado sin poder leer su época: {} - se intenta otra vez", tabla_,
                   e.error());
    return;
  }
  if (guardia()) {
    otraInstancia(srcDB);
    return;
  }
  if (esperaAnunciada_) return;
  esperaAnunciada_ = true;
  auto t = srcDB.QueryRowCausal("SELECT host, pid, DATE_FORMAT(desde, '%Y-%m-%d %H:%i:%s') FROM flotad_turnos "
                                "WHERE tabla = ?",
                                {std::string_view(tabla_)});
  if (t) {
    base::LogInfo("En espera: la tabla {} la procesa {} pid {} desde {} UTC", tabla_, (*t)[0].Raw(0),
                  (*t)[0].Int(1).value_or(0), (*t)[0].Raw(2));
  } else {
    base::LogInfo("En espera: otra instancia procesa la tabla {}", tabla_);
  }
}

void Turno::otraInstancia(db::Pool& srcDB) {
  const auto ahora = std::chrono::steady_clock::now();
  if (rechazadoDesde_ == std::chrono::steady_clock::time_point{}) rechazadoDesde_ = ahora;
  if (ahora - rechazadoDesde_ < ajustes_.plazo + ajustes_.intento || ahora < proximoAvisoOtra_) return;
  proximoAvisoOtra_ = ahora + std::chrono::minutes(1);
  std::string quien = "otra instancia";
  if (auto t = srcDB.QueryRowCausal("SELECT host, pid, DATE_FORMAT(desde, '%Y-%m-%d %H:%i:%s') FROM flotad_turnos "
                                    "WHERE tabla = ?",
                                    {std::string_view(tabla_)});
      t) {
    quien = fmt::format("{} pid {} (desde {} UTC)", (*t)[0].Raw(0), (*t)[0].Int(1).value_or(0), (*t)[0].Raw(2));
  }
  conflicto_ = true;
  observabilidad::FijarConflicto(quien);
  base::LogError("Otra instancia procesa la tabla {}: {}, sin FLOTAD_STANDBY - esta no la procesa mientras la otra "
                 "viva, para no guardar cada mensaje dos veces; detenga una de las dos, o active FLOTAD_STANDBY=yes "
                 "en ambas",
                 tabla_, quien);
}

// In the upsert, desde is assigned before activa because MySQL evaluates these assignments left to
// right: the comparison must see the old role. Host, pid and metricas don't change within a
// process, so they are not updated.
void Turno::registrar(db::Pool& srcDB) {
  const bool activa = Activo();
  const auto t = std::chrono::steady_clock::now();
  // At once when the role changed (or its last registration failed).
  if (!tablas_ || (registradoActivo_ == activa && t < proximoRegistro_)) return;
  // The role's start is kept while the role stays.
  auto r = srcDB.Exec(
      "INSERT INTO flotad_instancias (tabla, instancia, host, pid, activa, desde, visto, metricas) "
      "VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3), ?) ON DUPLICATE KEY UPDATE "
      "desde = IF(activa = VALUES(activa), desde, VALUES(desde)), activa = VALUES(activa), visto = VALUES(visto)",
      {std::string_view(tabla_), std::string_view(yo_.token), std::string_view(yo_.host), yo_.pid,
       static_cast<int64_t>(activa), std::string_view(yo_.metricas)});
  if (!r) {
    base::LogDebug("No se pudo registrar esta instancia de la tabla {}: {}", tabla_, r.error());
    return;
  }
  // Recorded only on success, so a failed registration is tried again at the next call.
  registradoActivo_ = activa;
  proximoRegistro_ = t + kRegistro;
}

bool Turno::Turnar(db::Pool& srcDB) {
  const auto ahora = std::chrono::steady_clock::now();
  if (Activo()) {
    if (ahora - renovado_ >= ajustes_.intento) {
      // Activo() separates the two failures: after a refused renewal perder has already run, while
      // after a failed statement the turn is still believed held. With a 5 s lease and 1 s retry,
      // failures from second 1 on are retried at each call, and the turn is given up at second 5.
      if (auto s = renovar(srcDB, true); !s && Activo()) {
        // The database did not answer: the turn holds until its lease is
        // over, and the next renewal tells.
        if (ahora - renovado_ >= ajustes_.plazo) perder(fmt::format("sin renovar: {}", s.error().message()));
      }
    }
  } else if (ahora >= proximoIntento_) {
    // Moved forward before the try, so failed tries keep the same pace as refused ones.
    proximoIntento_ = ahora + ajustes_.intento;
    tomar(srcDB);
  }
  // Comes after the role is settled, so a change shows in the table within the same call.
  registrar(srcDB);
  return Activo();
}

// A renewal inside a transaction counts only once committed, which is not
// known here: the last renewal in autocommit stays the one trusted.
base::Status Turno::Cercar(db::Pool& srcDB, bool compartido) {
  return compartido ? cercarCompartido(srcDB) : renovar(srcDB, false);
}

bool Turno::Vigente(db::Pool& srcDB) {
  if (!Activo()) return false;
  {
    std::lock_guard lock(mu_);
    if (std::chrono::steady_clock::now() - renovado_ < ajustes_.intento) return true;
  }
  return renovar(srcDB, true).has_value();
}

void Turno::Ceder(db::Pool& srcDB) {
  if (epoca_ != 0) {
    (void)srcDB.Exec("UPDATE flotad_turnos SET hasta = UTC_TIMESTAMP(3) - INTERVAL 1 SECOND "
                     "WHERE tabla = ? AND epoca = ?",
                     {std::string_view(tabla_), static_cast<int64_t>(epoca_.load())});
    if (!guardia()) base::LogInfo("Turno de la tabla {} cedido", tabla_);
    epoca_ = 0;
  }
  if (tablas_) {
    (void)srcDB.Exec("DELETE FROM flotad_instancias WHERE tabla = ? AND instancia = ?",
                     {std::string_view(tabla_), std::string_view(yo_.token)});
  }
}

base::Result<std::optional<EstadoTurno>> LeerEstadoTurno(db::Pool& srcDB, const std::string& tabla) {
  auto hay = srcDB.QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                            "TABLE_NAME IN ('flotad_turnos', 'flotad_instancias')");
  if (!hay) return tl::unexpected(hay.error());
  if ((*hay)[0].Int(0).value_or(0) < 2) return std::optional<EstadoTurno>();
  auto t = srcDB.Query("SELECT host, pid, DATE_FORMAT(desde, '%Y-%m-%d %H:%i:%s'), "
                       "TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(3), hasta) / 1e6 FROM flotad_turnos WHERE tabla = ?",
                       {std::string_view(tabla)});
  if (!t) return tl::unexpected(t.error());
  if (t->empty()) return std::optional<EstadoTurno>();
  EstadoTurno e;
  e.quedan = (*t)[0].Double(3).value_or(0);
  e.hayTitular = e.quedan >= 0 && !(*t)[0].Raw(0).empty();
  e.titularHost = std::string((*t)[0].Raw(0));
  e.titularPid = (*t)[0].Int(1).value_or(0);
  e.titularDesde = std::string((*t)[0].Raw(2));
  // The holder is told by the lease row, not by what an instance last
  // registered: one frozen past its lease still says it was active.
  auto filas = srcDB.Query(
      "SELECT i.host, i.pid, DATE_FORMAT(IF(i.instancia = t.titular, t.desde, i.desde), '%Y-%m-%d %H:%i:%s'), "
      "TIMESTAMPDIFF(SECOND, i.visto, UTC_TIMESTAMP(3)), i.metricas, "
      "i.instancia = t.titular AND t.hasta >= UTC_TIMESTAMP(3) AS activa, i.activa "
      "FROM flotad_instancias i JOIN flotad_turnos t ON t.tabla = i.tabla "
      "WHERE i.tabla = ? AND i.visto >= UTC_TIMESTAMP(3) - INTERVAL ? SECOND ORDER BY activa DESC, i.host, i.pid",
      {std::string_view(tabla), kVisto});
  if (!filas) return tl::unexpected(filas.error());
  for (size_t i = 0; i < filas->size(); ++i) {
    db::RowView f = (*filas)[i];
    const bool activa = f.Int(5).value_or(0) == 1;
    const int64_t vistoHace = f.Int(3).value_or(0);
    const bool perdida = !activa && (f.Int(6).value_or(0) == 1 || vistoHace > kRegistro.count() + 2);
    e.instancias.push_back({std::string(f.Raw(0)), f.Int(1).value_or(0), std::string(f.Raw(2)), vistoHace,
                            std::string(f.Raw(4)), activa, perdida});
  }
  return std::optional<EstadoTurno>(std::move(e));
}

}  // namespace servicio
