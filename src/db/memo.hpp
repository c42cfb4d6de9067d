// db/memo.hpp: answers to configuration reads, kept for one batch.
//
// The fleet application owns the configuration (event catalogue, alarm and
// integration settings, control lists, zones); the pipeline reads it for
// every message but never writes it. Within one batch a read with the same
// statement and parameters gets the same answer from a memo instead of the
// server, so a configuration change takes effect from the next batch. Reads of
// anything the pipeline writes (log rows, last positions, distances) never go
// through here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/pool.hpp"

namespace db {

// Pool::Query through the calling thread's memo, when one is in scope. Only
// answers are kept: a failed read is tried again by the next caller.
Result<Rows> LeerConfiguracion(Pool& pool, std::string_view sql, std::initializer_list<Param> params = {});
// The same, with Pool::QueryRow's kNoRows error for an empty answer.
Result<Rows> LeerConfiguracionFila(Pool& pool, std::string_view sql,
                                   std::initializer_list<Param> params = {});

class Memo {
 public:
  // Makes `memo` the calling thread's memo until the scope ends (nullptr: none,
  // every read goes to the server). Scopes nest.
  class Alcance {
   public:
    explicit Alcance(Memo* memo);
    ~Alcance();
    Alcance(const Alcance&) = delete;
    Alcance& operator=(const Alcance&) = delete;

   private:
    Memo* anterior_;
  };

  // Whether the calling thread has a memo in scope.
  static bool EnCurso();
  // The calling thread's memo in scope, or null.
  static Memo* Actual();

  // Reading ahead. While noting (Anotar(true)), a read the memo cannot answer
  // is not sent: it is noted and fails (an error that is no answer, so its
  // caller stops as after a failed read). Anticipar then sends the noted
  // reads, one statement per pool and statement text: the single reads
  // themselves, each tagged with its place, joined by UNION ALL (a read of
  // one table expression without ORDER BY or LIMIT: the read once, its keys
  // a derived table of literals joined before its tables), so the server
  // matches every key as in the single read (collation, trailing spaces,
  // case) and returns each read's rows in the single read's order; every
  // answer is kept as the single read would have returned it. A statement
  // that fails leaves its reads unanswered: each is then sent alone when a
  // step meets it. Returns how many statements were sent.
  void Anotar(bool anotando) { anotando_ = anotando; }
  size_t Anticipar();
  bool HayPendientes() const { return !pendientes_.empty(); }

  // Answers kept and reads that reached the server, for tests and figures.
  size_t guardadas() const { return kept_.size(); }
  size_t lecturas() const { return lecturas_; }

 private:
  friend Result<Rows> LeerConfiguracion(Pool&, std::string_view, std::initializer_list<Param>);
  // A read noted for later.
  struct Pendiente {
    Pool* pool;
    std::string sql, clave;
    std::vector<ValorPropio> params;
  };
  std::unordered_map<std::string, Rows> kept_;
  std::vector<Pendiente> pendientes_;
  std::unordered_set<std::string> anotadas_;
  bool anotando_ = false;
  size_t lecturas_ = 0;
};

}  // namespace db
