/*
 * Checks, through three database connections, whether the service's tables, privileges, indexes
 * and primary keys are in place, and reports each finding as a line with the statement or advice
 * that fixes it. A fixed list of needs drives the work: Verificar first tries each connection and
 * reads its grants, then walks the list and remembers the tables it could not find. Later steps
 * consult that memory and the null pools, so one cause is not reported again as a missing index.
 * The connection vector must therefore hold origen, destino and alerta in that order.
 * AjustesDelServidor stands apart: it compares server settings with minimums worked out from the
 * writer count and the number of log tables.
 */
#include "ctl/verificar.hpp"

#include <set>

#include <fmt/format.h>

#include "ctl/consultas.hpp"
#include "ctl/privilegios.hpp"
#include "db/types.hpp"
#include "procesadores/controles/driver.hpp"

namespace ctl {
namespace {

// The values are positions in the vector given to Verificar and in its per-connection vectors, so
// reordering them changes which server each need is checked on.
enum Conexion { kOrigen, kDestino, kAlerta };

// What one connection needs on one table; an empty table stands for the log
// tables, which the service creates, so the privilege must cover the whole
// database.
struct Necesidad {
  Conexion conexion;
  std::string base;
  std::string tabla;
  // Points at string literals, which live for the whole program, so copying a need never leaves a
  // dangling pointer.
  std::vector<const char*> privilegios;
};

// An index the control or token statement reaches its rows through: one whose
// first column is `columna`.
struct IndiceControl {
  const char* tabla;
  // Matched against the first column of an index alone. A narrower index than the one in
  // `definicion` passes: for AsigDisp_IdMovil, an index on that single column is enough.
  const char* columna;
  const char* definicion;  // what to add when none exists
};
// The column that opens each `definicion` has to equal `columna`; otherwise the ALTER TABLE
// suggested would add an index that the next run still does not accept.
constexpr IndiceControl kIndicesControl[] = {
    {"dispositivos", "Disp_ID", "(Disp_ID)"},
    {"asignacion_dispositivo", "AsigDisp_IdDispositivo", "(AsigDisp_IdDispositivo)"},
    {"asignacion_dispositivo", "AsigDisp_IdMovil", "(AsigDisp_IdMovil, AsigDisp_Estado, AsigDisp_FechaAlta)"},
    {"asignacion_controles", "AsignacionControles_IdMovil", "(AsignacionControles_IdMovil)"},
    {"moviles", "IdMovil", "(IdMovil)"},
    {"criterios", "IdCriterio", "(IdCriterio)"},
    {"control_alertas", "IdControlAlerta", "(IdControlAlerta)"},
    {"informes", "IdInforme", "(IdInforme)"},
    {"dato_kilometraje", "DatoKmIdMovil", "(DatoKmIdMovil, DatoKmIdControl)"},
    {"token_firebase", "usuario_id", "(usuario_id, servicio, activado, fecha_modificacion)"},
};

// The one place where a table's needs are declared: both the privilege pass and the Galera pass of
// Verificar build their work from it, the second by picking the entries with a write privilege.
// The database names come from the configuration except for gps_reportes and gps, which are fixed
// and reached through the destino and alerta connections.
std::vector<Necesidad> necesidades(const std::string& src, const std::string& dst,
                                   const std::string& alerta, const std::string& staging) {
  std::vector<Necesidad> n = {
      {kOrigen, src, staging, {"SELECT", "UPDATE", "DELETE"}},
      {kOrigen, src, "modelos_reportes", {"SELECT"}},
      {kOrigen, src, "traduccion_subtrama", {"SELECT"}},
      {kDestino, dst, "", {"CREATE", "SELECT", "INSERT"}},
      {kDestino, dst, "ultima_posicion", {"SELECT", "INSERT", "UPDATE"}},
      {kDestino, "gps_reportes", "reportes_integracion", {"SELECT", "INSERT"}},
      {kAlerta, alerta, "dispositivos_configuracion", {"SELECT"}},
      {kAlerta, alerta, "alertas", {"INSERT"}},
  };
  for (const char* t : {"asignacion_controles", "criterios", "control_alertas", "informes", "zonas",
                        "zona_puntos", "token_firebase", "moviles", "dispositivos",
                        "asignacion_dispositivo"}) {
    n.push_back({kAlerta, alerta, t, {"SELECT"}});
  }
  n.push_back({kAlerta, alerta, "dato_kilometraje", {"SELECT", "INSERT", "UPDATE"}});
  n.push_back({kAlerta, alerta, "alertas_controles", {"INSERT"}});
  n.push_back({kAlerta, alerta, "fcm_send", {"INSERT"}});
  for (const char* t : {"dispositivos", "asignacion_dispositivo", "moviles", "asignacion_integracion"}) {
    n.push_back({kAlerta, "gps", t, {"SELECT"}});
  }
  // The alerta connection also reads the log tables, which live in the destination database, so
  // its account needs SELECT across that whole database.
  n.push_back({kAlerta, dst, "", {"SELECT"}});
  return n;
}

// Joins with commas, {"SELECT", "INSERT"} giving "SELECT, INSERT". The result goes both into the
// report and into the GRANT text, so it has to stay valid as an SQL privilege list.
std::string lista(const std::vector<const char*>& v) {
  std::string s;
  for (const char* p : v) s += (s.empty() ? "" : ", ") + std::string(p);
  return s;
}

}  // namespace

// Gives the account in the quoted form a GRANT takes. CURRENT_USER() is the account the server
// matched for privilege checks, which can differ from the name the client logged in with. When it
// cannot be read, the placeholder "<user>" keeps the suggested statements readable.
std::string CuentaActual(db::Pool& db) {
  auto r = db.QueryRow("SELECT CURRENT_USER()");
  if (!r) return "<user>";
  std::string u((*r)[0].Raw(0));
  // The split is at the last @, because a user name may itself hold one: a@b@% becomes 'a@b'@'%'.
  const size_t arroba = u.rfind('@');
  if (arroba == std::string::npos) return fmt::format("'{}'", u);
  return fmt::format("'{}'@'{}'", u.substr(0, arroba), u.substr(arroba + 1));
}

namespace {

// SEQ_IN_INDEX = 1 restricts the count to indexes that begin with the column, since one holding it
// further along does not help a lookup by that column alone. A primary key counts too. A failed
// query comes back as an error, not as false, so callers can tell "no index" from "unknown".
base::Result<bool> tieneIndice(db::Pool& db, const std::string& base, const std::string& tabla,
                               const char* columna) {
  auto r = db.QueryRow(
      "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
      "TABLE_NAME = ? AND SEQ_IN_INDEX = 1 AND COLUMN_NAME = ?",
      {std::string_view(base), std::string_view(tabla), std::string_view(columna)});
  if (!r) return tl::unexpected(r.error());
  return (*r)[0].Int(0).value_or(0) > 0;
}

// "Access denied for user": the server refused the login.
constexpr unsigned kErAccesoDenegado = 1045;

std::string nombre(const std::string& base, const std::string& tabla) {
  return db::QuoteIdentifier(base) + "." + db::QuoteIdentifier(tabla);
}

}  // namespace

ResultadoCheck Verificar(const std::vector<ConexionCheck>& cx, const std::string& staging,
                         const Progreso& progreso, bool turnos) {
  ResultadoCheck r;
  // An empty `arreglo` is what marks a check as passed, so a failure must always bring some text.
  // Each failure recorded here raises `problemas`; findings meant as notes are pushed straight
  // into `r.lineas` instead, to leave that count alone.
  auto anotar = [&r](const ConexionCheck& c, std::string que, std::string arreglo) {
    const bool ok = arreglo.empty();
    if (!ok) ++r.problemas;
    r.lineas.push_back({c.nombre, std::move(que), ok, std::move(arreglo)});
  };

  // Reachability and each connection's grants.
  std::vector<std::optional<Privilegios>> privilegios(cx.size());
  // Indexed like `cx`. For an unreachable connection the account stays empty and its grants stay
  // unset; the grants also stay unset when SHOW GRANTS fails, which is how later steps know not to
  // judge privileges.
  std::vector<std::string> cuentas(cx.size());
  for (size_t i = 0; i < cx.size(); ++i) {
    if (cx[i].pool == nullptr) {
      // The server answered and refused the login: host and port are right.
      anotar(cx[i], fmt::format("connection to the database {}", cx[i].base),
             cx[i].codigo == kErAccesoDenegado
                 ? "refused: access denied: " + cx[i].error + " - check the user and password"
                 : "no answer: " + cx[i].error + " - check host, port, user and password");
      continue;
    }
    cuentas[i] = CuentaActual(*cx[i].pool);
    anotar(cx[i], fmt::format("connected as {} to the database {}", cuentas[i], cx[i].base), "");
    auto p = LeerPrivilegios(*cx[i].pool);
    if (p) {
      privilegios[i] = std::move(*p);
    } else {
      anotar(cx[i], "privileges", "could not be read (SHOW GRANTS): " + p.error().message());
    }
  }

  // Tables and privileges.
  std::set<std::pair<std::string, std::string>> faltantes;
  for (const Necesidad& n : necesidades(cx[kOrigen].base, cx[kDestino].base, cx[kAlerta].base, staging)) {
    const ConexionCheck& c = cx[n.conexion];
    // The unreachable connection already has its own failed line; repeating it for every table
    // would bury the cause.
    if (c.pool == nullptr) continue;
    // LOG_* is for display. It is not something a GRANT accepts, so the statement built below
    // names the whole database in that case.
    const std::string objeto = n.tabla.empty() ? db::QuoteIdentifier(n.base) + ".LOG_*"
                                               : nombre(n.base, n.tabla);
    const std::string que = fmt::format("{}: {}", objeto, lista(n.privilegios));
    // The log tables have no single name to look up, so for them the check goes directly to the
    // privileges.
    if (!n.tabla.empty()) {
      auto existe = ExisteTabla(*c.pool, n.base, n.tabla);
      if (!existe) {
        anotar(c, que, "could not be queried: " + existe.error().message());
        continue;
      }
      if (!*existe) {
        // Remembered so that the index and primary-key steps skip this table. The privilege check
        // is skipped as well, since this line already asks for the table or the grants.
        faltantes.insert({n.base, n.tabla});
        anotar(c, que, "the table does not exist or this user cannot see it: create it (db/schema.sql "
                       "is the reference definition) or grant the privileges");
        continue;
      }
    }
    // Unreadable grants were reported once with the connection. Nothing can be concluded about
    // this table, so it gets neither a pass nor a failure.
    if (!privilegios[n.conexion]) continue;
    std::vector<const char*> faltan;
    for (const char* p : n.privilegios) {
      // For the log tables the empty name is passed on, asking for the privilege on the database
      // as a whole.
      if (!privilegios[n.conexion]->Tiene(p, n.base, n.tabla)) faltan.push_back(p);
    }
    std::string arreglo;
    if (!faltan.empty()) {
      arreglo = fmt::format("missing {}: GRANT {} ON {} TO {}", lista(faltan), lista(faltan),
                            n.tabla.empty() ? db::QuoteIdentifier(n.base) + ".*" : objeto,
                            cuentas[n.conexion]);
    }
    anotar(c, que, arreglo);
  }

  // A source table made on first use and then written: CREATE on the
  // database while it is not there, and `pide` on it. What is checked (the
  // privileges, `sufijo` after them), and what is missing, as a GRANT.
  struct Pedido {
    std::string que, arreglo;
  };
  // The caller must first make sure that the origen pool exists and its grants were read, as both
  // are dereferenced here without a test. `pide` is taken by value because CREATE may be added to
  // it. The outcome is returned rather than recorded, leaving the caller to decide whether a lack
  // is a problem or a note.
  auto pedirTabla = [&](const std::string& t, std::vector<const char*> pide, std::string_view sufijo,
                        std::string_view nota) -> Pedido {
    const ConexionCheck& c = cx[kOrigen];
    auto existe = ExisteTabla(*c.pool, c.base, t);
    if (existe && !*existe) pide.insert(pide.begin(), "CREATE");
    Pedido p{fmt::format("{}: {}{}", nombre(c.base, t), lista(pide), sufijo), ""};
    if (!existe) {
      p.arreglo = "could not be queried: " + existe.error().message();
      return p;
    }
    std::vector<const char*> faltan;
    for (const char* q : pide) {
      // CREATE is looked up at database level because it is asked for while the table is absent;
      // the other privileges are looked up for the table itself.
      if (!privilegios[kOrigen]->Tiene(q, c.base, std::string_view(q) == "CREATE" ? "" : t)) faltan.push_back(q);
    }
    if (!faltan.empty()) {
      // With the table absent the GRANT covers the whole database, so that one statement carries
      // CREATE along with the rest. Once the table exists it names just that table.
      p.arreglo = fmt::format("missing {}{}: GRANT {} ON {} TO {}", lista(faltan), nota, lista(faltan),
                              *existe ? nombre(c.base, t) : db::QuoteIdentifier(c.base) + ".*", cuentas[kOrigen]);
    }
    return p;
  };
  if (const ConexionCheck& c = cx[kOrigen]; c.pool && privilegios[kOrigen]) {
    // The service makes and writes the two tables of the turns: under
    // FLOTAD_STANDBY a lack is a problem; without it the service drains the
    // table unguarded (a second instance on it would store twice): a note.
    for (const char* t : {"flotad_turnos", "flotad_instancias"}) {
      if (turnos) {
        Pedido p = pedirTabla(t, {"SELECT", "INSERT", "UPDATE", "DELETE"}, " (FLOTAD_STANDBY)", "");
        anotar(c, std::move(p.que), std::move(p.arreglo));
      } else {
        Pedido p = pedirTabla(t, {"SELECT", "INSERT", "UPDATE", "DELETE"}, "",
                              " (without them nothing keeps a second instance from draining the table too)");
        const bool ok = p.arreglo.empty();
        // Pushed directly, not through `anotar`, so a lack here shows as not ok without adding to
        // `problemas`. The last value fills `paraOrden`, which marks the line as a note.
        r.lineas.push_back({c.nombre, std::move(p.que), ok, std::move(p.arreglo), "the second-instance guard"});
      }
    }
    // What flotadctl stuck --quarantine needs besides, as the same user: the
    // quarantine table made and filled. Only that command needs it: a lack
    // is a note, not a problem.
    Pedido p = pedirTabla(staging + "_cuarentena", {"SELECT", "INSERT"}, "",
                          " (only flotadctl stuck --quarantine needs them)");
    const bool ok = p.arreglo.empty();
    r.lineas.push_back({c.nombre, std::move(p.que), ok, std::move(p.arreglo), "stuck --quarantine"});
  }

  // The staging index.
  if (const ConexionCheck& c = cx[kOrigen]; c.pool && !faltantes.contains({c.base, staging})) {
    auto idx = tieneIndice(*c.pool, c.base, staging, "proceso_parseado");
    // The pending-rows query filters on this column, so an index where it comes second would still
    // leave a full scan.
    const std::string que = fmt::format("{}: an index starting with proceso_parseado", nombre(c.base, staging));
    if (!idx) {
      anotar(c, que, "could not be queried: " + idx.error().message());
    } else {
      anotar(c, que, *idx ? "" : fmt::format("every pending-rows query scans the whole table: "
                                             "ALTER TABLE {} ADD INDEX idx_proceso_parseado (proceso_parseado)",
                                             nombre(c.base, staging)));
    }
  }

  // The quarantine side table, once `stuck --quarantine` made one.
  if (const ConexionCheck& c = cx[kOrigen]; c.pool && !faltantes.contains({c.base, staging})) {
    const std::string que = fmt::format("{}: the quarantine table", nombre(c.base, staging + "_cuarentena"));
    auto forma = FormaCuarentena(*c.pool, staging);
    if (!forma) {
      anotar(c, que, "could not be queried: " + forma.error().message());
    } else if (forma->existe) {
      anotar(c, que, forma->problema);
    }
  }

  // The duplicate-probe index of every log table.
  if (const ConexionCheck& c = cx[kDestino]; c.pool) {
    // After this call `agregados` is read as the number of log tables lacking the index, so zero
    // means all of them have it.
    auto m = Migrar(*c.pool, c.base, true, progreso);
    if (!m) {
      anotar(c, "LOG_ tables: nro_mensaje index", "could not be queried: " + m.error().message());
    } else if (m->agregados == 0) {
      anotar(c, fmt::format("LOG_ tables: all {} have the nro_mensaje index", m->tablas), "");
    } else {
      std::string nombres;
      // At most five names are listed to keep the line short: with eight tables it shows five and
      // then "and 3 more".
      for (size_t i = 0; i < m->sinIndice.size() && i < 5; ++i) nombres += (i ? ", " : "") + m->sinIndice[i];
      if (m->sinIndice.size() > 5) nombres += fmt::format(" and {} more", m->sinIndice.size() - 5);
      anotar(c, fmt::format("LOG_ tables: {} of {} without the nro_mensaje index ({})", m->agregados,
                            m->tablas, nombres),
             "the duplicate probe scans those tables: flotadctl migrate");
    }
  }

  // With a cooldown, its lookup of a control's last alert for a vehicle.
  if (const ConexionCheck& c = cx[kAlerta]; c.pool && !faltantes.contains({c.base, "alertas_controles"})) {
    auto ajustes = procesadores::AjustesAlertasDelEntorno();
    // No line is written when the cooldown is zero or its settings could not be read, because the
    // lookup this index serves belongs to the cooldown.
    if (ajustes && ajustes->enfriamiento.count() > 0) {
      const std::string que = fmt::format("{}: an index starting with AlerControl_IdControl (FLOTAD_ALERT_COOLDOWN)",
                                          nombre(c.base, "alertas_controles"));
      auto idx = tieneIndice(*c.pool, c.base, "alertas_controles", "AlerControl_IdControl");
      if (!idx) {
        anotar(c, que, "could not be queried: " + idx.error().message());
      } else {
        anotar(c, que, *idx ? "" : fmt::format("the cooldown's lookup scans the table: ALTER TABLE {} ADD INDEX "
                                               "idx_alercontrol_enfriamiento (AlerControl_IdControl, "
                                               "AlerControl_Movil, AlerControl_FechaGPS)",
                                               nombre(c.base, "alertas_controles")));
      }
    }
  }

  // On a Galera cluster every table the service writes needs a primary key:
  // the cluster replicates a row change by its key, and without one a node
  // applying it may touch other rows, or stall on a large table.
  for (size_t i = 0; i < cx.size(); ++i) {
    const ConexionCheck& c = cx[i];
    if (c.pool == nullptr) continue;
    auto wsrep = c.pool->QueryRow("SELECT @@wsrep_on");
    // A server that does not know wsrep_on makes the query fail, and that is taken as "not a
    // cluster", not as an error to report.
    if (!wsrep || (*wsrep)[0].Int(0).value_or(0) != 1) continue;
    std::vector<std::pair<std::string, std::string>> escritas;  // (database, table); an empty table: LOG_*
    for (const Necesidad& n : necesidades(cx[kOrigen].base, cx[kDestino].base, cx[kAlerta].base, staging)) {
      // The cast relies on `cx` following the order of Conexion. Missing tables are left out
      // because they already have a failed line.
      if (n.conexion != static_cast<Conexion>(i) || faltantes.contains({n.base, n.tabla})) continue;
      for (const char* p : n.privilegios) {
        if (std::string_view(p) == "INSERT" || std::string_view(p) == "UPDATE" || std::string_view(p) == "DELETE") {
          escritas.emplace_back(n.base, n.tabla);
          // One write privilege is enough; stopping here keeps a table with both INSERT and UPDATE
          // from being listed, and queried, twice.
          break;
        }
      }
    }
    std::vector<std::string> sinClave;
    std::string error;
    for (const auto& [base, tabla] : escritas) {
      // `tabla` is bound twice: once to match a named table, and once to test for the empty name,
      // which turns the condition into every table starting with LOG_. The backslash makes the
      // underscore literal instead of a one-character wildcard, and views are excluded since they
      // cannot have a key.
      auto r = c.pool->Query(
          "SELECT t.TABLE_NAME FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = ? AND "
          "(t.TABLE_NAME = ? OR (? = '' AND t.TABLE_NAME LIKE 'LOG\\_%')) AND t.TABLE_TYPE = 'BASE TABLE' AND "
          "NOT EXISTS (SELECT 1 FROM information_schema.TABLE_CONSTRAINTS k WHERE k.TABLE_SCHEMA = t.TABLE_SCHEMA "
          "AND k.TABLE_NAME = t.TABLE_NAME AND k.CONSTRAINT_TYPE = 'PRIMARY KEY') ORDER BY t.TABLE_NAME",
          {std::string_view(base), std::string_view(tabla), std::string_view(tabla)});
      if (!r) {
        // The first failure ends the loop and replaces the verdict, so a partial list is never
        // presented as the full result.
        error = r.error().message();
        break;
      }
      for (size_t j = 0; j < r->size(); ++j) sinClave.push_back(nombre(base, std::string((*r)[j].Raw(0))));
    }
    const std::string que = "Galera node: the tables the service writes have a primary key";
    if (!error.empty()) {
      anotar(c, que, "could not be queried: " + error);
    } else if (sinClave.empty()) {
      anotar(c, que, "");
    } else {
      std::string nombres;
      for (size_t j = 0; j < sinClave.size() && j < 5; ++j) nombres += (j ? ", " : "") + sinClave[j];
      if (sinClave.size() > 5) nombres += fmt::format(" and {} more", sinClave.size() - 5);
      anotar(c, que, fmt::format("without one: {}; the cluster replicates row changes by their key: add one "
                                 "(ALTER TABLE … ADD PRIMARY KEY (…), at a quiet hour: on a cluster it "
                                 "blocks writes while it runs)",
                                 nombres));
    }
  }

  // The indexes of the control and token statements.
  if (const ConexionCheck& c = cx[kAlerta]; c.pool) {
    for (const IndiceControl& i : kIndicesControl) {
      if (faltantes.contains({c.base, i.tabla})) continue;
      const std::string que = fmt::format("{}: an index starting with {}", nombre(c.base, i.tabla), i.columna);
      auto idx = tieneIndice(*c.pool, c.base, i.tabla, i.columna);
      if (!idx) {
        anotar(c, que, "could not be queried: " + idx.error().message());
      } else {
        anotar(c, que, *idx ? "" : fmt::format("the control statement scans the table: ALTER TABLE {} "
                                               "ADD INDEX idx_{} {}",
                                               nombre(c.base, i.tabla), i.columna, i.definicion));
      }
    }
  }
  return r;
}

// One query reads the six settings and the log table count together, so they succeed or fail as a
// unit and a failure yields a single warning line.
std::vector<Comprobacion> AjustesDelServidor(db::Pool& dst, const std::string& baseDestino, size_t escritores) {
  std::vector<Comprobacion> out;
  auto v = dst.QueryRow(
      "SELECT @@innodb_log_file_size, @@innodb_buffer_pool_size, @@table_open_cache, @@table_definition_cache, "
      "@@max_connections, @@max_prepared_stmt_count, (SELECT COUNT(*) FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = ? AND TABLE_NAME LIKE 'LOG\\_%')",
      {std::string_view(baseDestino)});
  if (!v) {
    out.push_back({"destination", "server settings", false, "could not be read: " + v.error().message(), "", true});
    return out;
  }
  // A value that is null or not an integer counts as 0, which falls below any positive minimum and
  // so shows up as a warning.
  auto n = [&](size_t i) { return (*v)[0].Int(i).value_or(0); };
  // Signed, to match the settings it is compared with. Four writers, for example, give 2 * 4 + 4 =
  // 12 connections per pool, hence minimums of 22 for max_connections and 1200 for
  // max_prepared_stmt_count.
  const int64_t k = static_cast<int64_t>(escritores);
  const int64_t tablas = n(6);
  // A pool keeps up to 2K + 4 connections of the instance; each holds the
  // fleet's shared statements prepared (well under 100).
  const int64_t conexiones = 2 * k + 4;
  const int64_t mb = 1 << 20;
  struct Ajuste {
    const char* nombre;
    // Sizes are in bytes and the rest are plain counts; `enMb` affects how they are displayed, not
    // how they are compared.
    int64_t valor, minimo;
    std::string porque;
    bool enMb;
  };
  // With one writer the redo log minimum is 0, so that line always passes; with four it is 512 MB.
  // The buffer pool is allowed 128 KB per log table, so 8,000 tables ask for 1,000 MB.
  const Ajuste ajustes[] = {
      // 96 MB holds one writer's rate; several need about 128 MB each.
      {"innodb_log_file_size", n(0), k > 1 ? 128 * mb * k : 0,
       fmt::format("{} writers store up to about {} msgs/s, and the redo log needs about 512 MB per 10,000", k,
                   2000 * k),
       true},
      {"innodb_buffer_pool_size", n(1), tablas * 128 * 1024,
       fmt::format("the last pages of the {} log tables' indexes stay in memory", tablas), true},
      {"table_open_cache", n(2), tablas + 100, fmt::format("{} log tables, each opened by the batches", tablas),
       false},
      {"table_definition_cache", n(3), tablas + 50, fmt::format("{} log tables and the shared ones", tablas), false},
      {"max_connections", n(4), conexiones + 10,
       fmt::format("this instance opens up to {} connections per pool; add every other instance's and client's",
                   conexiones),
       false},
      {"max_prepared_stmt_count", n(5), conexiones * 100,
       fmt::format("up to {} connections of this instance, each with the fleet's statements prepared", conexiones),
       false},
  };
  for (const Ajuste& a : ajustes) {
    // Rounds up to whole megabytes for reading. The SET GLOBAL text uses the raw minimum instead,
    // because the server expects bytes.
    auto texto = [&](int64_t x) { return a.enMb ? fmt::format("{} MB", (x + mb - 1) / mb) : std::to_string(x); };
    // Filled by position, so the order of the fields in Comprobacion matters here. A value equal
    // to the minimum passes; one below it is both not ok and flagged as `aviso`, which makes it a
    // warning and not a problem.
    Comprobacion c{"destination", fmt::format("{} = {}", a.nombre, texto(a.valor)), a.valor >= a.minimo, "", "",
                   a.valor < a.minimo};
    if (!c.ok) {
      c.arreglo = fmt::format("below the {} this instance needs ({}): SET GLOBAL {} = {}, and the same in the "
                              "server's configuration (docs/operations.md, Sizing the database server)",
                              texto(a.minimo), a.porque, a.nombre, a.minimo);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace ctl
