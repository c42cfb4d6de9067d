// db/transaccion.hpp: one transaction on one connection of a pool, which every
// statement the calling thread runs through that pool (or a pool of the same
// server and account, whatever its default database: Pool::MismaCuenta) joins
// until the transaction ends. Not thread-safe: one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace db {

class Transaccion {
 public:
  // Starts a transaction on a connection of `pool`, at the session's
  // isolation level (the server's default, REPEATABLE READ: every read sees
  // what the transaction wrote, and other sessions' rows as of its first
  // read; a level that changes how writes are logged is not forced on the
  // server). REQUIRES: no other transaction open on this thread; no DDL until
  // it ends (DDL commits implicitly).
  static Result<std::unique_ptr<Transaccion>> Begin(Pool& pool);
  // Rolls back unless committed.
  ~Transaccion();
  Transaccion(const Transaccion&) = delete;
  Transaccion& operator=(const Transaccion&) = delete;

  // The first failure that ended the transaction on its server: the
  // connection lost, a deadlock or certification conflict (rolled back
  // whole), a lock wait or an interruption (which a repeat of the statement
  // alone would not mend inside it). Every later statement fails at once with
  // it, sending nothing. A statement the server refused on its own merits (a
  // value a column rejects, a trigger's signal) only undid itself: the
  // transaction goes on.
  const std::optional<Error>& Rota() const { return rota_; }
  // Ends it as a failure would (a DDL the batch cannot run inside it).
  void Romper(Error e);

  enum class Resultado {
    kConfirmada,  // committed
    kDeshecha,    // rolled back: nothing of it exists
    kIncierta,    // the answer to COMMIT was lost: it may have committed
  };
  // Commits (or rolls back a broken one). On kIncierta, perdida() names the
  // connection, for fencing it before its outcome is read. Ends the
  // transaction either way.
  Resultado Commit();
  const db::Perdida& perdida() const { return perdida_; }
  // Its connection reaches a Galera cluster node.
  bool EnCluster() const { return lease_->galera(); }
  // The calling thread's open transaction that serves the statements of
  // `pool` (Pool::MismaCuenta), if any.
  static Transaccion* Abierta(const Pool& pool) { return De(pool); }
  // `sql`, with `texto` for its one `?`, runs on its connection once it
  // ended, committed or rolled back, unless the connection broke (its
  // session, and what `sql` would release, is gone then); its result is
  // ignored. For what outlives a transaction on its session, such as a named
  // lock. False when the same statement is noted already.
  bool AlTerminar(std::string sql, std::string texto);

 private:
  friend class Pool;
  Transaccion(Pool& pool, Lease lease);
  // The thread's open transaction when it serves statements of `pool`.
  static Transaccion* De(const Pool& pool);
  // Records the outcome of a statement run inside it.
  void Anotar(const Error& e);

  Pool& pool_;
  Lease lease_;
  std::optional<Error> rota_;
  bool terminada_ = false;
  std::vector<std::pair<std::string, std::string>> alTerminar_;
  void terminar();
  db::Perdida perdida_;
};

}  // namespace db
