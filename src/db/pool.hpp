// db/pool.hpp: a bounded pool of MariaDB connections. Thread-safe.
// Broken, surplus idle and expired connections are closed, and so is one that
// read a value over 1 MB (it would hold a buffer that large); a connection that
// sat idle is checked (without sending anything) before it is lent, so one the
// server dropped meanwhile is not used.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace db {

struct PoolLimits {
  int max_open = 0;  // <= 0: unlimited
  int max_idle = 2;  // <= 0: keep no idle connection
  std::chrono::milliseconds max_lifetime{0};  // <= 0: unlimited
};

struct PoolStats {
  int open = 0;        // connections that exist, lent or idle
  int idle = 0;
  uint64_t opened = 0;  // connections ever made
  uint64_t waits = 0;   // acquisitions that had to wait for max_open
};

// Statements a pool ran (Exec and Query calls, a retry counted once) and how
// many of them failed. Owned by whoever reads them; may outlive the pool.
struct ContadoresSentencias {
  std::atomic<uint64_t> sentencias{0};
  std::atomic<uint64_t> fallos{0};
};

class Pool;
class Transaccion;

// A connection lost after a statement was sent: the statement may still be
// running on its server. Recorded by the pool for the thread that ran it.
struct Perdida {
  uint64_t id = 0;        // CONNECTION_ID() on its server; 0: unknown
  std::string servidor;   // Connection::servidor()
  bool galera = false;
  unsigned limite = 0;    // the server's limit on one statement, s (LimiteServidor); 0: none
};

// The last connection the calling thread lost after sending a statement.
const Perdida& UltimaPerdida();

// A borrowed connection; returns to its pool when destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // Makes a pool; connects only when a connection is first needed.
  static std::unique_ptr<Pool> Open(const DBConfig& cfg, PoolLimits limits = {});
  ~Pool();

  void SetLimits(PoolLimits limits);
  // Counts every later statement into `c` (nullptr: none). Set before the pool
  // is shared with other threads.
  void Contar(ContadoresSentencias* c) { contadores_ = c; }
  // Blocks while max_open connections are lent out.
  Result<Lease> Acquire();
  Status Ping();

  // Runs one statement, in autocommit, on a borrowed connection. A statement is
  // retried once on a fresh connection only when its connection broke before
  // the statement's execution was sent (see Stage), so it can never take effect
  // twice. One the server refused without effect (IsRefusedWithoutEffect) runs
  // again after a short pause, at most kRepeticiones times (a lock wait
  // time-out never: it would wait as long again); after a node that was not
  // ready, on a fresh connection.
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params = {});
  // The whole result set.
  Result<Rows> Query(std::string_view sql, std::initializer_list<Param> params = {});
  // At least one row, or an Error of kind kNoRows.
  Result<Rows> QueryRow(std::string_view sql, std::initializer_list<Param> params = {});
  // A read whose answer decides whether something is stored. On a Galera node
  // it first waits until the node has applied every write the cluster
  // committed before it (wsrep_sync_wait), so a commit made through another
  // node, as before a failover, is seen. Elsewhere a plain read.
  Result<Rows> QueryCausal(std::string_view sql, std::initializer_list<Param> params = {});
  Result<Rows> QueryRowCausal(std::string_view sql, std::initializer_list<Param> params = {});

  // The same with a parameter list built at run time.
  Result<ExecResult> Exec(std::string_view sql, std::span<const Param> params);
  Result<Rows> Query(std::string_view sql, std::span<const Param> params);
  // Statements whose text varies with their size (a multi-row insert, a
  // batch's probe): one text query each, the parameters written in as
  // literals (Connection::ExecEnLinea), never a prepared statement.
  Result<ExecResult> ExecEnLinea(std::string_view sql, std::span<const Param> params);
  Result<Rows> QueryEnLineaCausal(std::string_view sql, std::span<const Param> params);
  Result<Rows> QueryEnLinea(std::string_view sql, std::span<const Param> params);
  // Statements that name one device's table (its log table): as many texts
  // as devices, which would churn the prepared statements' cache past a few
  // hundred devices and each cost a prepare. One text query each instead.
  // QueryRow's kNoRows when empty.
  Result<Rows> QueryRowPorDispositivo(std::string_view sql, std::initializer_list<Param> params);
  Result<Rows> QueryPorDispositivo(std::string_view sql, std::initializer_list<Param> params);
  Result<Rows> QueryRowPorDispositivoCausal(std::string_view sql, std::initializer_list<Param> params);

  // Fences a lost connection: on a connection of this pool that reaches the
  // same server (a single server, not a cluster node), kills it and waits
  // until it is gone from the process list. True once it is gone: its last
  // statement has then committed or rolled back for good, so a probe sees
  // its final outcome. False when that cannot be known (another server, a
  // cluster, a database that does not answer).
  bool Cercar(const Perdida& p);

  // Pauses of 20 ms doubling, 5.1 s in all: longer than a proxy in front of a
  // cluster takes to send connections away from a node that is not ready.
  static constexpr int kRepeticiones = 8;

  // Closes the idle connections; lent ones close when returned. Later calls fail.
  void Close();
  PoolStats Stats() const;
  // Whether `other` is this pool or one that reaches the same server with the
  // same account (host, port, user, password, TLS, time limits), whatever its
  // default database: one connection then serves the statements of both, as
  // every statement names its tables' database (Prefijo).
  bool MismaCuenta(const Pool& other) const { return this == &other || db::MismaCuenta(cfg_, other.cfg_); }
  // The default database as a statement names it, quoted and followed by a
  // dot ("`flota`."), so a statement reaches its table whichever connection
  // runs it; empty when the settings name no database.
  const std::string& Prefijo() const { return prefijo_; }
  // The default database's name, as configured.
  const std::string& Base() const { return cfg_.Database; }

 private:
  friend class Lease;
  friend class Transaccion;
  Pool(const DBConfig& cfg, PoolLimits limits)
      : cfg_(cfg), prefijo_(cfg.Database.empty() ? std::string() : QuoteIdentifier(cfg.Database) + "."),
        limits_(limits) {}
  void Release(std::unique_ptr<Connection> conn);
  bool Expired(const Connection& c) const;
  template <class F>
  auto WithRetry(F&& f) -> decltype(f(std::declval<Connection&>()));
  Result<Rows> QueryEn(std::string_view sql, std::span<const Param> params, bool causal, bool enLinea = false);
  template <class R>
  R Contado(R r) {
    if (contadores_ != nullptr) {
      contadores_->sentencias.fetch_add(1, std::memory_order_relaxed);
      if (!r) contadores_->fallos.fetch_add(1, std::memory_order_relaxed);
    }
    return r;
  }

  const DBConfig cfg_;
  const std::string prefijo_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  PoolLimits limits_;
  // Idle connections, most recently returned last, with when each came back.
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point returned;
  };
  std::deque<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
  uint64_t opened_ = 0;
  uint64_t waits_ = 0;
  ContadoresSentencias* contadores_ = nullptr;
};

}  // namespace db
