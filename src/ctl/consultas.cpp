/*
 * Gathers what a command needs to tell whether the service keeps up, and moves rows it cannot
 * store to a side table and back. Two Pendientes readings, with two Contadores readings when the
 * service answers, go to Evaluar, and SalidaDeStatus turns its verdict into an exit status.
 * Atascadas walks the pending rows and gives a reason for each one that cannot be stored;
 * PonerEnCuarentena runs that same walk to choose what it moves. Database functions hand back the
 * first error as a value, while the network and text readers reduce a failure to false, nullopt or
 * an empty text. Nothing is kept between calls.
 */
#include "ctl/consultas.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <unordered_map>

#include "ctl/privilegios.hpp"
#include "db/types.hpp"
#include "modelos/flespi_data.hpp"

namespace ctl {

// Joins two result sets in memory, because the fleet and the positions come through separate
// pools. Assigned devices with no position come first, in ident order (the map's order), then
// those that reported, longest silent first as the query sorts them. `silencio` filters only the
// second group, and strictly: with 600, a device silent for exactly 600 s is left out.
base::Result<std::vector<Dispositivo>> Dispositivos(db::Pool& db, std::string_view database, db::Pool& flota,
                                                    std::string_view baseFlota,
                                                    std::optional<int64_t> silencio) {
  const std::string f = db::QuoteIdentifier(baseFlota);
  // MAX with GROUP BY leaves one row per device even when it has several active assignments. The
  // LEFT JOIN keeps a device whose vehicle row is missing.
  auto asignados = flota.Query("SELECT d.Disp_ID, MAX(m.Movil_Dominio) FROM " + f + ".dispositivos d JOIN " + f +
                               ".asignacion_dispositivo a ON a.AsigDisp_IdDispositivo = d.IdDispositivo AND "
                               "a.AsigDisp_Estado = 1 LEFT JOIN " + f +
                               ".moviles m ON m.IdMovil = a.AsigDisp_IdMovil WHERE d.Disp_ID IS NOT NULL "
                               "GROUP BY d.Disp_ID");
  if (!asignados) return tl::unexpected(asignados.error());
  auto rows = db.Query(
      "SELECT Reporte_IdDisp, DATE_FORMAT(Reporte_FechaServidor, '%Y-%m-%d %H:%i:%s'), "
      "TIMESTAMPDIFF(SECOND, Reporte_FechaServidor, NOW()), DATE_FORMAT(Reporte_FechaGPS, '%Y-%m-%d %H:%i:%s') FROM " +
      db::QuoteIdentifier(database) + ".ultima_posicion ORDER BY Reporte_FechaServidor, Reporte_IdDisp");
  if (!rows) return tl::unexpected(rows.error());
  std::map<std::string, std::string> fleet;
  for (size_t i = 0; i < asignados->size(); ++i) {
    fleet.emplace(std::string((*asignados)[i].Raw(0)), std::string((*asignados)[i].Raw(1)));
  }
  std::vector<Dispositivo> reportaron, nunca;
  for (size_t i = 0; i < rows->size(); ++i) {
    db::RowView r = (*rows)[i];
    Dispositivo d{std::string(r.Raw(0)), std::string(r.Raw(1)), r.Int(2).value_or(0), std::string(r.Raw(3))};
    if (auto it = fleet.find(d.ident); it != fleet.end()) {
      d.asignado = true;
      d.dominio = it->second;
      // Erased before the silence filter below, so that what remains in `fleet` is exactly the
      // assigned devices without a position. Erasing only the listed ones would show a device that
      // reported recently as one that never did.
      fleet.erase(it);
    }
    if (!silencio || d.segundos > *silencio) reportaron.push_back(std::move(d));
  }
  for (auto& [ident, dominio] : fleet) nunca.push_back({ident, "", 0, "", dominio, true});
  nunca.insert(nunca.end(), std::make_move_iterator(reportaron.begin()), std::make_move_iterator(reportaron.end()));
  return nunca;
}

// Pending rows are counted exactly; processed ones only while the server's own row estimate for
// the table is at most `contarHasta`, since that count grows with the whole history. `masAntiguo`
// stays unset when nothing is pending.
base::Result<Pendientes> ContarPendientes(db::Pool& db, std::string_view tabla, int64_t contarHasta) {
  const std::string t = db::QuoteIdentifier(tabla);
  // The newest processed id and the oldest pending one are single index reads.
  auto rows = db.Query("SELECT (SELECT COUNT(*) FROM " + t + " WHERE proceso_parseado = 0), (SELECT MIN(id) FROM " +
                           t + " WHERE proceso_parseado = 0), (SELECT MAX(id) FROM " + t +
                           " WHERE proceso_parseado = 1), (SELECT TABLE_ROWS FROM information_schema.TABLES WHERE "
                           "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?)",
                       {tabla});
  if (!rows) return tl::unexpected(rows.error());
  db::RowView r = (*rows)[0];
  Pendientes p;
  p.pendientes = r.Int(0).value_or(0);
  if (!r.IsNull(1)) p.masAntiguo = r.Int(1).value_or(0);
  p.ultimaProcesada = r.Int(2).value_or(0);
  const int64_t estimadas = r.Int(3).value_or(0);
  if (estimadas > contarHasta) {
    p.estimadas = true;
    // The estimate covers the whole table, so the pending rows are taken off: 5,000,000 estimated
    // with 20 pending gives 4,999,980. An estimate can fall below the exact pending count, hence
    // the floor at 0.
    p.procesadas = std::max<int64_t>(0, estimadas - p.pendientes);
    return p;
  }
  auto n = db.QueryRow("SELECT COUNT(*) FROM " + t + " WHERE proceso_parseado = 1");
  if (!n) return tl::unexpected(n.error());
  p.procesadas = (*n)[0].Int(0).value_or(0);
  return p;
}

// COUNT(*) yields a row even when nothing matches, so a missing table comes back as false and not
// as a kNoRows error.
base::Result<bool> ExisteTabla(db::Pool& db, std::string_view base, std::string_view tabla) {
  // The server's names hold no 4-byte character (a table of such a name
  // cannot exist), and comparing one with them is refused as a mix of
  // collations: such a table is not there.
  if (db::FueraDeLosNombres(tabla)) return false;
  auto r = db.QueryRow(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
      {base, tabla});
  if (!r) return tl::unexpected(r.error());
  return (*r)[0].Int(0).value_or(0) > 0;
}

namespace {

// UTF-8 characters of `s` (continuation bytes not counted).
size_t caracteres(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. For the two bytes C3 B1 of "ñ", C3 & C0 is C0 and
  // counts, B1 & C0 is 80 and does not: one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Why the server would refuse `nombre` as a table name, or "" when it takes it
// (the length is judged before).
std::string nombreRechazado(std::string_view nombre) {
  if (nombre.ends_with(' ')) return "the name ends in a space";
  if (nombre.find('\0') != std::string_view::npos) return "the name holds a null character";
  if (db::FueraDeLosNombres(nombre)) return "the name holds a 4-byte character (outside the basic plane)";
  return "";
}

// Why LOG_<ident> is missing and cannot be created, "" when it exists or can
// be; remembered per table for the walk.
class TablasLog {
 public:
  // Keeps a reference, so the DestinoLog must outlive this object.
  explicit TablasLog(const DestinoLog& d) : d_(d) {}

  base::Result<std::string> Motivo(const std::string& tabla) {
    // Many pending rows usually share a few idents, so each table costs one lookup per walk. The
    // answer is fixed for the life of the object: a table created meanwhile is still reported as
    // it was first seen. Failed lookups return before the emplace and are not remembered.
    if (auto it = vistas_.find(tabla); it != vistas_.end()) return it->second;
    auto existe = ExisteTabla(d_.pool, d_.base, tabla);
    if (!existe) return tl::unexpected(existe.error());
    std::string motivo;
    if (!*existe) {
      if (std::string r = nombreRechazado(tabla); !r.empty()) {
        motivo = fmt::format("the table {} does not exist and cannot be created: {}", tabla, r);
      } else if (!privilegios_) {
        // Read at most once, when the first missing table with an acceptable name turns up. A walk
        // whose tables all exist never asks for the privileges.
        auto p = LeerPrivilegios(d_.pool);
        if (!p) return tl::unexpected(p.error());
        privilegios_ = std::move(*p);
      }
      // The test on `motivo` must come first: when the name was refused, `privilegios_` may still
      // be empty and must not be dereferenced.
      if (motivo.empty() && !privilegios_->Tiene("CREATE", d_.base, "")) {
        motivo = fmt::format("the table {} does not exist and cannot be created: the destination "
                             "user lacks CREATE on {}",
                             tabla, d_.base);
      }
    }
    vistas_.emplace(tabla, motivo);
    return motivo;
  }

 private:
  const DestinoLog& d_;
  std::optional<Privilegios> privilegios_;
  std::unordered_map<std::string, std::string> vistas_;
};

}  // namespace

std::string IdentLegible(std::string_view crudo) {
  constexpr std::string_view kClave = "\"ident\"";
  const size_t k = crudo.find(kClave);
  if (k == std::string_view::npos) return {};
  size_t p = k + kClave.size();
  while (p < crudo.size() && (crudo[p] == ' ' || crudo[p] == '\t' || crudo[p] == ':')) ++p;
  if (p >= crudo.size() || crudo[p] != '"') return {};
  std::string ident;
  for (++p; p < crudo.size() && crudo[p] != '"'; ++p) {
    if (crudo[p] == '\\' && p + 1 < crudo.size()) ++p;  // an escaped character, taken as it stands
    ident += crudo[p];
  }
  return ident;
}

// Walks the pending rows in id order, a thousand at a time, and lists those that cannot be stored.
// Without `total` it stops as soon as `limite` rows are listed. With `total` it goes on counting
// past the limit until the rows run out or kExaminadasParaTotal have been examined, and then marks
// the count as incomplete. `total` is written only on success.
base::Result<std::vector<Atascada>> Atascadas(db::Pool& db, std::string_view tabla, size_t limite,
                                              const DestinoLog& destino, TotalAtascadas* total) {
  std::vector<Atascada> out;
  TotalAtascadas cuenta;
  int64_t examinadas = 0;
  TablasLog tablas(destino);
  int64_t desde = 0;
  const std::string sql = "SELECT id, json_data FROM " + db::QuoteIdentifier(tabla) +
                          " WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT 1000";
  // Counts each stuck row but keeps only the first `limite`, so `cuenta.filas` may exceed the size
  // of the list.
  auto anotar = [&](Atascada a) {
    ++cuenta.filas;
    if (out.size() < limite) out.push_back(std::move(a));
  };
  // Past the limit only to count, and then within the cap.
  auto seguir = [&] {
    if (total == nullptr) return out.size() < limite;
    if (examinadas < kExaminadasParaTotal) return true;
    cuenta.completo = false;
    return false;
  };
  while (seguir()) {
    auto rows = db.Query(sql, {desde});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) break;
    size_t i = 0;
    for (; i < rows->size() && seguir(); ++i) {
      db::RowView r = (*rows)[i];
      const int64_t id = r.Int(0).value_or(0);
      // Advanced for each row, storable or not, since the next page starts after it. Paging by id
      // rather than by offset also means that rows processed meanwhile do not shift the pages.
      desde = id;
      ++examinadas;
      if (r.IsNull(1)) {
        anotar({id, "", "json_data is NULL"});
        continue;
      }
      auto d = modelos::DecodeFlespiData(r.Raw(1));
      if (!d) {
        anotar({id, IdentLegible(r.Raw(1)), "does not decode: " + d.error().message()});
        continue;
      }
      // MySQL names hold at most 64 characters.
      const std::string log = "LOG_" + d->Ident;
      // "LOG_" takes 4 of the 64, so an ident may have up to 60 characters: 61 make 65 and the row
      // is stuck.
      if (caracteres(log) > 64) {
        anotar({id, d->Ident,
                fmt::format("ident too long for a table name (LOG_ + {} = {} "
                            "characters; at most 64)",
                            caracteres(d->Ident), caracteres(log))});
        continue;
      }
      auto motivo = tablas.Motivo(log);
      // A failed lookup ends the walk instead of marking the row: a passing database error must
      // not make a good row look stuck, because PonerEnCuarentena moves what is listed here.
      if (!motivo) return tl::unexpected(motivo.error());
      if (!motivo->empty()) anotar({id, d->Ident, *motivo});
    }
    // A page shorter than the LIMIT is the last one, which saves a final empty query.
    if (i == rows->size() && rows->size() < 1000) break;
  }
  if (total != nullptr) *total = cuenta;
  return out;
}

// Shows the largest unit and the ones below it, dropping the seconds from one day up. 93784 s is 1
// day, 2 h, 3 min and 4 s and prints "1d02h03m"; 184 s prints "3m04s". Negative values print "0s".
std::string FormatDuracion(int64_t s) {
  if (s < 0) s = 0;
  int64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, seg = s % 60;
  if (d > 0) return fmt::format("{}d{:02}h{:02}m", d, h, m);
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, seg);
  if (m > 0) return fmt::format("{}m{:02}s", m, seg);
  return fmt::format("{}s", seg);
}

std::optional<Contadores> LeerContadoresDetallados(std::string_view cuerpo) {
  return LeerContadores(cuerpo, "flotad_messages_stored_total", "flotad_mark_failures_total");
}

// Scans the text line by line for two series, and gives nullopt unless both were read, so that a
// missing counter is not taken for zero. The name must equal everything before the first space:
// comment lines start with "#" and a series with labels has its braces in the name, so neither
// matches. If a name repeats, the last value stands.
std::optional<Contadores> LeerContadores(std::string_view cuerpo, std::string_view procesados,
                                         std::string_view errores) {
  Contadores c;
  bool p = false, e = false;
  while (!cuerpo.empty()) {
    size_t fin = cuerpo.find('\n');
    std::string_view linea = cuerpo.substr(0, fin);
    cuerpo = fin == std::string_view::npos ? "" : cuerpo.substr(fin + 1);
    size_t sp = linea.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view nombre = linea.substr(0, sp), valor = linea.substr(sp + 1);
    uint64_t v = 0;
    if (std::from_chars(valor.data(), valor.data() + valor.size(), v).ec != std::errc()) continue;
    if (nombre == procesados) c.procesados = v, p = true;
    if (nombre == errores) c.errores = v, e = true;
  }
  if (!p || !e) return std::nullopt;
  return c;
}

// True when a TCP connection to the first IPv4 address of `host` succeeds; nothing is sent.
bool Escucha(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  // Freed only after connect, which reads the address out of `res`.
  freeaddrinfo(res);
  if (fd >= 0) close(fd);
  return ok;
}

// Fetches the body of /metrics, or nullopt when the host does not resolve, the connection fails or
// the answer does not begin with "HTTP/1.1 200".
std::optional<std::string> PedirMetrics(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return std::nullopt;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bool ok = fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  if (!ok) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  // HTTP/1.0 without keep-alive asks the server to close after answering, and that close ends the
  // read loop below.
  std::string req = "GET /metrics HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < hasta) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the two-second deadline is checked even when nothing
    // arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t cuerpo = out.find("\r\n\r\n");
  if (out.rfind("HTTP/1.1 200", 0) != 0 || cuerpo == std::string::npos) return std::nullopt;
  return out.substr(cuerpo + 4);
}

// COLUMNS has one row per column, so each SUM of a comparison counts columns: those of the staging
// table, those of the side table, and how many of the latter are the two added ones. With no
// matching rows the sums are NULL and read as 0, which is how a missing side table shows. A
// staging table of 12 columns needs a side table of 14, both added ones included. Only the numbers
// are compared, not the other columns' names or types.
base::Result<FormaTablaCuarentena> FormaCuarentena(db::Pool& db, std::string_view tabla) {
  const std::string lado = std::string(tabla) + "_cuarentena";
  auto r = db.QueryRow(
      "SELECT SUM(TABLE_NAME = ?), SUM(TABLE_NAME = ?), "
      "SUM(TABLE_NAME = ? AND COLUMN_NAME IN ('cuarentena_motivo', 'cuarentena_fecha')) "
      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (?, ?)",
      {tabla, std::string_view(lado), std::string_view(lado), tabla, std::string_view(lado)});
  if (!r) return tl::unexpected(r.error());
  const int64_t origen = (*r)[0].Int(0).value_or(0), columnas = (*r)[0].Int(1).value_or(0),
                propias = (*r)[0].Int(2).value_or(0);
  FormaTablaCuarentena f;
  f.existe = columnas > 0;
  if (f.existe && (propias != 2 || columnas != origen + 2)) {
    f.problema = fmt::format(
        "it is half-made or out of date ({} columns, {} of them cuarentena_motivo and cuarentena_fecha; "
        "expected the {} columns of {} and those two): if it is empty, DROP TABLE {} and run again; otherwise "
        "make its columns those of {} followed by cuarentena_motivo TEXT, cuarentena_fecha DATETIME",
        columnas, propias, origen, tabla, db::QuoteIdentifier(lado), tabla);
  }
  return f;
}

// Moves stuck rows in batches of up to `lote`, each in its own transaction. An error leaves
// earlier batches moved, and running again carries on from there. A dry run returns the rows it
// would move and changes nothing. A `lote` of 0 moves nothing, since the walk then lists no rows.
base::Result<Cuarentena> PonerEnCuarentena(db::Pool& db, std::string_view tabla, const DestinoLog& destino,
                                           bool simulacro, size_t lote) {
  Cuarentena c;
  c.tabla = std::string(tabla) + "_cuarentena";
  const std::string t = db::QuoteIdentifier(tabla), q = db::QuoteIdentifier(c.tabla);
  // A side table that exists with other columns would refuse every copy: said
  // before anything moves, in a dry run too.
  auto forma = FormaCuarentena(db, tabla);
  if (!forma) return tl::unexpected(forma.error());
  if (forma->existe && !forma->problema.empty()) {
    // With the number of the server's error that every copy would meet
    // (column count does not match).
    return tl::unexpected(base::Error(fmt::format("{} cannot take the rows: {}", c.tabla, forma->problema),
                                      base::Error::Kind::kFailed, 1136));
  }
  if (simulacro) {
    auto filas = Atascadas(db, tabla, static_cast<size_t>(kExaminadasParaTotal), destino);
    if (!filas) return tl::unexpected(filas.error());
    c.filas = std::move(*filas);
    return c;
  }
  if (!forma->existe) {
    // One statement, so no interruption can leave a table without the two
    // columns: the staging columns in their order, then the reason and time.
    if (auto r = db.Exec("CREATE TABLE IF NOT EXISTS " + q + " (PRIMARY KEY (id)) SELECT s.*, CAST(NULL AS "
                         "CHAR(65535) CHARACTER SET utf8mb4) AS cuarentena_motivo, CAST(NULL AS DATETIME) AS "
                         "cuarentena_fecha FROM " + t + " AS s LIMIT 0");
        !r) {
      return tl::unexpected(r.error());
    }
  }
  for (;;) {
    // Each batch walks again from the start, because the rows moved before are no longer in the
    // table. With 1200 stuck rows and a `lote` of 500 the batches are 500, 500 and 200.
    auto filas = Atascadas(db, tabla, lote, destino);
    if (!filas) return tl::unexpected(filas.error());
    if (filas->empty()) break;
    // One transaction per batch, on one connection: copy each row with its
    // reason, then delete those copied; a row the service stored meanwhile is
    // neither copied nor deleted.
    auto lease = db.Acquire();
    if (!lease) return tl::unexpected(lease.error());
    db::Connection& cx = **lease;
    // Goes through the leased connection and not the pool: a transaction belongs to one
    // connection, and the pool could run a statement on another.
    auto exec = [&](std::string_view sql, std::initializer_list<db::Param> p) {
      return cx.Exec(sql, std::span<const db::Param>(p.begin(), p.size()));
    };
    if (auto r = exec("START TRANSACTION", {}); !r) return tl::unexpected(r.error());
    std::vector<Atascada> movidas;
    for (Atascada& a : *filas) {
      auto r = exec("INSERT INTO " + q + " SELECT s.*, ?, NOW() FROM " + t +
                        " AS s WHERE s.id = ? AND s.proceso_parseado = 0",
                    {std::string_view(a.motivo), a.id});
      if (!r) {
        (void)exec("ROLLBACK", {});
        return tl::unexpected(r.error());
      }
      // The row stopped being pending after the walk listed it. Skipping it keeps it out of both
      // the DELETE and the returned list.
      if (r->rows_affected == 0) continue;
      auto d = exec("DELETE FROM " + t + " WHERE id = ? AND proceso_parseado = 0", {a.id});
      if (!d) {
        (void)exec("ROLLBACK", {});
        return tl::unexpected(d.error());
      }
      movidas.push_back(std::move(a));
    }
    if (auto r = exec("COMMIT", {}); !r) return tl::unexpected(r.error());
    ++c.lotes;
    const bool ultimo = filas->size() < lote;
    // Added only after the COMMIT, so the result never names a row whose move was rolled back.
    c.filas.insert(c.filas.end(), std::make_move_iterator(movidas.begin()), std::make_move_iterator(movidas.end()));
    // A full batch in which nothing could be moved also ends the loop, which might otherwise list
    // and skip rows over and over.
    if (ultimo || movidas.empty()) break;
  }
  return c;
}

// Moves one row back to the staging table; false when the side table has no such id. The row
// returns with the column values it was set aside with, proceso_parseado = 0 among them, so it is
// pending again. If the insert fails, on a duplicate id for instance, the side table keeps its
// copy.
base::Result<bool> SacarDeCuarentena(db::Pool& db, std::string_view tabla, int64_t id) {
  const std::string q = std::string(tabla) + "_cuarentena";
  // The staging table's own columns, in its order: the side table has two more.
  auto cols = db.Query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                       "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                       {tabla});
  if (!cols) return tl::unexpected(cols.error());
  std::string lista;
  for (size_t i = 0; i < cols->size(); ++i) lista += (i ? ", " : "") + db::QuoteIdentifier((*cols)[i].Raw(0));
  auto lease = db.Acquire();
  if (!lease) return tl::unexpected(lease.error());
  db::Connection& cx = **lease;
  auto exec = [&](const std::string& sql, std::initializer_list<db::Param> p) {
    return cx.Exec(sql, std::span<const db::Param>(p.begin(), p.size()));
  };
  if (auto r = exec("START TRANSACTION", {}); !r) return tl::unexpected(r.error());
  auto copia = exec("INSERT INTO " + db::QuoteIdentifier(tabla) + " (" + lista + ") SELECT " + lista + " FROM " +
                        db::QuoteIdentifier(q) + " WHERE id = ?",
                    {id});
  // Deletes only after a copy that took a row. Otherwise the copy's own result passes through, so
  // one check below covers both a failed copy and a failed delete, and an id that was not found
  // commits an empty transaction.
  auto borrado = copia && copia->rows_affected > 0
                     ? exec("DELETE FROM " + db::QuoteIdentifier(q) + " WHERE id = ?", {id})
                     : copia;
  if (!borrado) {
    (void)exec("ROLLBACK", {});
    return tl::unexpected(borrado.error());
  }
  if (auto r = exec("COMMIT", {}); !r) return tl::unexpected(r.error());
  return copia->rows_affected > 0;
}

// Compares two readings. Without counters, or when they are not attributed to this service,
// progress is judged from the table. The order of the tests matters: a silent service gives
// kSinServicio only when there is no backlog, and a backlog without progress is kDetenido whether
// or not the service answers. With 100 pending before, `ruido` 20 and 5 stuck, 130 pending after
// gives kAtrasado (130 > 120) if rows advanced, and 115 gives kAlDia.
Veredicto Evaluar(const Pendientes& antes, const Pendientes& despues,
                  const std::optional<Contadores>& c0, const std::optional<Contadores>& c1,
                  int64_t atascadas, bool atribuidos, int64_t ruido) {
  const bool conServicio = c0 && c1;
  // Counters are compared for equality, so one that went back to a lower value still counts as
  // progress. In the table, the processed totals are compared only when the later one is exact, as
  // an estimate can change or stay put by itself.
  const bool sinAvance = conServicio && atribuidos ? c1->procesados == c0->procesados
                                                   : despues.ultimaProcesada == antes.ultimaProcesada &&
                                                         (despues.estimadas || despues.procesadas == antes.procesadas);
  // Rows the service can never store are not backlog.
  const bool backlog = despues.pendientes > atascadas;
  if (!conServicio && !backlog) return Veredicto::kSinServicio;
  if (backlog && sinAvance) return Veredicto::kDetenido;
  if (backlog && despues.pendientes > antes.pendientes + ruido) return Veredicto::kAtrasado;
  return Veredicto::kAlDia;
}

// 0 is for keeping up and 1 for a stalled or silent service. Falling behind has its own status, 3,
// only when the figures are attributed to the service; otherwise it is 1 too.
int SalidaDeStatus(Veredicto v, bool atribuidos) {
  switch (v) {
    case Veredicto::kDetenido:
    case Veredicto::kSinServicio: return 1;
    case Veredicto::kAtrasado: return atribuidos ? 3 : 1;
    case Veredicto::kAlDia: break;
  }
  return 0;
}

// Reads the labels of the flotad_info series; nullopt when there is no such series or a label is
// cut short. Labels with other names are skipped, and missing ones leave their field as Identidad
// starts it.
std::optional<Identidad> LeerIdentidad(std::string_view exposicion) {
  constexpr std::string_view kSerie = "\nflotad_info{";
  std::string texto;
  texto.reserve(exposicion.size() + 1);
  // The added newline lets the series match on the first line too, while the one in kSerie keeps
  // it from matching in the middle of a line.
  texto += '\n';
  texto += exposicion;
  const size_t i = texto.find(kSerie);
  if (i == std::string::npos) return std::nullopt;
  Identidad id;
  size_t p = i + kSerie.size();
  // name="value" pairs, values with \\, \" and \n escaped, up to the closing brace.
  while (p < texto.size() && texto[p] != '}') {
    const size_t igual = texto.find("=\"", p);
    if (igual == std::string::npos) return std::nullopt;
    const std::string nombre = texto.substr(p, igual - p);
    std::string valor;
    size_t q = igual + 2;
    // Runs to the first unescaped quote, so a brace or comma inside a value does not end it. The
    // text a\"b gives a"b, and \n gives a line break.
    for (; q < texto.size() && texto[q] != '"'; ++q) {
      if (texto[q] == '\\' && q + 1 < texto.size()) {
        ++q;
        valor += texto[q] == 'n' ? '\n' : texto[q];
      } else {
        valor += texto[q];
      }
    }
    if (q >= texto.size()) return std::nullopt;
    if (nombre == "source_host") id.host = valor;
    if (nombre == "source_port") id.puerto = valor;
    if (nombre == "source_db") id.base = valor;
    if (nombre == "table") id.tabla = valor;
    if (nombre == "role") id.rol = valor;
    p = q + 1;
    if (p < texto.size() && texto[p] == ',') ++p;
  }
  return id;
}

const char* TextoProcedencia(Procedencia p) {
  switch (p) {
    case Procedencia::kVerificada: return "verified";
    case Procedencia::kOtroServicio: return "another service's";
    case Procedencia::kEspera: return "a standby's";
    default: return "unverified";
  }
}

// kAlDia has no case of its own and takes the default text.
const char* TextoVeredicto(Veredicto v) {
  switch (v) {
    case Veredicto::kDetenido: return "stalled";
    case Veredicto::kAtrasado: return "falling behind";
    case Veredicto::kSinServicio: return "service not answering";
    default: return "keeping up";
  }
}

}  // namespace ctl
