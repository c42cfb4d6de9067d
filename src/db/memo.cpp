#include "db/memo.hpp"

#include <cstring>
#include <type_traits>

namespace db {
namespace {

thread_local Memo* actual = nullptr;

// The pool, the statement and every parameter with its type, so no two
// different reads share a key.
std::string Clave(const Pool& pool, std::string_view sql, std::initializer_list<Param> params) {
  std::string k;
  const void* p = &pool;
  k.append(reinterpret_cast<const char*>(&p), sizeof p);
  k += sql;
  for (const Param& param : params) {
    k += '\0';
    // The variant index keeps equal bytes of different types apart; a Null adds nothing after it.
    k += static_cast<char>('0' + param.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            // The length goes first, so text that itself contains a separator cannot pass for two
            // parameters.
            const size_t n = v.size();
            k.append(reinterpret_cast<const char*>(&n), sizeof n);
            k += v;
          } else if constexpr (std::is_same_v<T, Time>) {
            const auto us = v.time_since_epoch().count();
            k.append(reinterpret_cast<const char*>(&us), sizeof us);
          } else if constexpr (!std::is_same_v<T, Null>) {
            k.append(reinterpret_cast<const char*>(&v), sizeof v);
          }
        },
        param);
  }
  return k;
}

}  // namespace

Memo::Alcance::Alcance(Memo* memo) : anterior_(actual) { actual = memo; }
Memo::Alcance::~Alcance() { actual = anterior_; }
bool Memo::EnCurso() { return actual != nullptr; }
Memo* Memo::Actual() { return actual; }

Result<Rows> LeerConfiguracion(Pool& pool, std::string_view sql, std::initializer_list<Param> params) {
  Memo* memo = actual;
  if (memo == nullptr) return pool.Query(sql, params);
  std::string clave = Clave(pool, sql, params);
  if (auto it = memo->kept_.find(clave); it != memo->kept_.end()) return it->second;
  if (memo->anotando_) {
    if (memo->anotadas_.insert(clave).second) {
      Memo::Pendiente p{&pool, std::string(sql), std::move(clave), {}};
      for (const Param& param : params) p.params.push_back(Poseer(param));
      memo->pendientes_.push_back(std::move(p));
    }
    return base::Fail("lectura anotada para leerse con las del lote");
  }
  ++memo->lecturas_;
  auto rows = pool.Query(sql, params);
  if (rows) memo->kept_.emplace(std::move(clave), *rows);
  return rows;
}

namespace {

// Reads joined into one statement at most: a statement's text stays well
// under the server's packet limit.
constexpr size_t kLecturasPorSentencia = 500;
constexpr size_t kBytesPorSentencia = 1u << 20;

// The arm of the joined statement that answers one read: its own text, its
// place first. An ORDER BY without a LIMIT would be dropped inside the
// parentheses, so such an arm gets a LIMIT no result reaches.
std::string Brazo(std::string_view sql, size_t lugar) {
  std::string brazo = "(SELECT " + std::to_string(lugar) + ", ";
  brazo += sql.substr(7);
  const bool ordena = sql.find(" ORDER BY ") != std::string_view::npos;
  if (ordena && sql.find(" LIMIT ") == std::string_view::npos) brazo += " LIMIT 18446744073709551615";
  brazo += ')';
  return brazo;
}

// Where a read has one FROM, no subquery, no ORDER BY and no LIMIT, its
// keys are joined instead: "SELECT q.i, <columns> FROM (SELECT 0 AS i, ? AS
// k0 ... UNION ALL SELECT 1, ? ...) AS q JOIN <its tables> WHERE <its tests,
// each ? read from q>". The statement is parsed and planned once for all its
// keys (a join of several tables costs the server most of its time in that),
// and a key taken from a derived table of literals compares with a column as
// the literal itself would: under the column's collation. The plan reads the
// keys first, each key's rows as the single read's plan reads them.
bool Unible(std::string_view sql) {
  auto cuenta = [&](std::string_view w) {
    size_t n = 0;
    for (size_t p = sql.find(w); p != std::string_view::npos; p = sql.find(w, p + 1)) ++n;
    return n;
  };
  return sql.starts_with("SELECT ") && cuenta(" FROM ") == 1 && cuenta("SELECT") == 1 &&
         cuenta(" ORDER BY ") == 0 && cuenta(" LIMIT ") == 0 &&
         sql.substr(0, sql.find(" FROM ")).find('?') == std::string_view::npos;  // markers only after FROM
}

// The read `sql` with its i-th marker read from q.k<i>, and the keys' table
// of `filas` rows with `marcas` markers each joined before its tables.
std::string Unida(std::string_view sql, size_t filas, size_t marcas) {
  std::string claves;
  for (size_t f = 0; f < filas; ++f) {
    claves += f == 0 ? "SELECT 0 AS i" : " UNION ALL SELECT " + std::to_string(f);
    for (size_t m = 0; m < marcas; ++m) claves += f == 0 ? ", ? AS k" + std::to_string(m) : std::string(", ?");
  }
  std::string out = "SELECT q.i, ";
  const size_t desde = sql.find(" FROM ");
  out.append(sql.substr(7, desde - 7));
  out += " FROM (" + claves + ") AS q JOIN ";
  size_t marca = 0;
  char cierre = 0;
  for (char ch : sql.substr(desde + 6)) {
    if (cierre != 0) {
      if (ch == cierre) cierre = 0;
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      cierre = ch;
    } else if (ch == '?') {
      out += "q.k" + std::to_string(marca++);
      continue;
    }
    out += ch;
  }
  return out;
}

}  // namespace

size_t Memo::Anticipar() {
  std::vector<Pendiente> pendientes = std::move(pendientes_);
  pendientes_.clear();
  anotadas_.clear();
  // Reads of one pool and text, in the order they were noted.
  std::vector<std::vector<Pendiente*>> grupos;
  std::unordered_map<std::string, size_t> grupoDe;
  for (Pendiente& p : pendientes) {
    if (!p.sql.starts_with("SELECT ")) continue;  // not joinable: read alone when met
    std::string g(reinterpret_cast<const char*>(&p.pool), sizeof p.pool);
    g += p.sql;
    auto [it, nuevo] = grupoDe.try_emplace(std::move(g), grupos.size());
    if (nuevo) grupos.emplace_back();
    grupos[it->second].push_back(&p);
  }
  size_t enviadas = 0;
  for (const auto& grupo : grupos) {
    for (size_t desde = 0; desde < grupo.size();) {
      const bool unible = Unible(grupo[desde]->sql);
      std::string sql;
      std::vector<Param> params;
      size_t hasta = desde, bytes = 0;
      for (; hasta < grupo.size() && hasta - desde < kLecturasPorSentencia && bytes < kBytesPorSentencia;
           ++hasta) {
        if (!unible) {
          if (hasta > desde) sql += " UNION ALL ";
          sql += Brazo(grupo[hasta]->sql, hasta - desde);
          bytes = sql.size();
        } else {
          bytes += 16 * (grupo[hasta]->params.size() + 1);
        }
        for (const ValorPropio& v : grupo[hasta]->params) params.push_back(Ver(v));
      }
      if (unible) sql = Unida(grupo[desde]->sql, hasta - desde, grupo[desde]->params.size());
      ++enviadas;
      ++lecturas_;
      auto rows = grupo[desde]->pool->QueryEnLinea(sql, params);
      if (rows && rows->columns() > 0) {
        const size_t columnas = rows->columns() - 1;
        std::vector<Rows> respuestas(hasta - desde);
        for (Rows& r : respuestas) r.Reset(columnas);
        bool leidas = true;
        for (size_t i = 0; i < rows->size(); ++i) {
          RowView fila = (*rows)[i];
          auto lugar = fila.Int(0);
          if (!lugar || *lugar < 0 || static_cast<size_t>(*lugar) >= respuestas.size()) {
            leidas = false;
            break;
          }
          for (size_t c = 1; c <= columnas; ++c) {
            const std::string_view v = fila.Raw(c);
            respuestas[*lugar].AddCell(v.data(), v.size(), fila.IsNull(c));
          }
        }
        for (size_t k = 0; leidas && k < respuestas.size(); ++k) {
          kept_.emplace(grupo[desde + k]->clave, std::move(respuestas[k]));
        }
      }
      desde = hasta;
    }
  }
  return enviadas;
}

Result<Rows> LeerConfiguracionFila(Pool& pool, std::string_view sql, std::initializer_list<Param> params) {
  auto rows = LeerConfiguracion(pool, sql, params);
  // The memo keeps an empty answer as a success, so a repeat gets this error without another
  // query.
  if (rows && rows->empty()) return base::Fail("sql: no rows in result set", base::Error::Kind::kNoRows);
  return rows;
}

}  // namespace db
