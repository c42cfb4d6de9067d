/*
 * Answers repeated reads from a per-thread memo keyed by the exact bytes of pool address,
 * statement and parameters. LeerConfiguracion looks the key up, queries the pool on a miss and
 * stores a successful result; LeerConfiguracionFila builds on it. Alcance selects the thread's
 * Memo and puts back the previous one.
 */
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

Result<Rows> LeerConfiguracion(Pool& pool, std::string_view sql, std::initializer_list<Param> params) {
  Memo* memo = actual;
  if (memo == nullptr) return pool.Query(sql, params);
  std::string clave = Clave(pool, sql, params);
  if (auto it = memo->kept_.find(clave); it != memo->kept_.end()) return it->second;
  // Counted before the query, so failed reads count too.
  ++memo->lecturas_;
  auto rows = pool.Query(sql, params);
  if (rows) memo->kept_.emplace(std::move(clave), *rows);
  return rows;
}

Result<Rows> LeerConfiguracionFila(Pool& pool, std::string_view sql, std::initializer_list<Param> params) {
  auto rows = LeerConfiguracion(pool, sql, params);
  // The memo keeps an empty answer as a success, so a repeat gets this error without another
  // query.
  if (rows && rows->empty()) return base::Fail("sql: no rows in result set", base::Error::Kind::kNoRows);
  return rows;
}

}  // namespace db
