// db/connection.hpp: one MariaDB connection and its prepared-statement cache.
// Not thread-safe: one user at a time (the pool lends it out). Only db/ sees
// the client library's handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/types.hpp"

struct st_mysql;

namespace db {

// Calls mysql_library_init once. REQUIRES: called before any thread uses db/.
void Init();

// Where a failed call stopped. A failure before kSent proves the statement's
// effect never reached the server: nothing but a prepare (which changes no data)
// or nothing at all was sent, so it may be retried on another connection.
enum class Stage { kConnect, kPrepare, kSent };

class Connection {
 public:
  // Connects over TCP with utf8mb4, no session time zone, automatic reconnect
  // off and CLIENT_FOUND_ROWS (an UPDATE reports rows matched).
  static Result<std::unique_ptr<Connection>> Open(const DBConfig& cfg,
                                                  size_t stmt_cache_size = 512);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement with parameters runs as a cached prepared statement (binary
  // protocol); one without parameters as a single text query, so texts that
  // vary (id lists, DDL) never fill the cache.
  Result<ExecResult> Exec(std::string_view sql, std::span<const Param> params);
  // Reads the whole result set into *out.
  Status Query(std::string_view sql, std::span<const Param> params, Rows* out);
  // The same as one text query with `params` written into it as literals,
  // escaped for the connection's character set and SQL mode: for statements
  // whose text varies with their size (a multi-row insert, a batch's probe),
  // which would only churn the prepared statements' cache. A `?` outside
  // quotes and backquoted names marks a parameter; a double is written as a
  // DOUBLE literal (shortest round-trip digits and an exponent), so the server
  // converts it as it converts a bound one.
  Result<ExecResult> ExecEnLinea(std::string_view sql, std::span<const Param> params);
  Status QueryEnLinea(std::string_view sql, std::span<const Param> params, Rows* out);
  Status Ping();

  // True once a client-side error (lost connection, protocol fault) was seen:
  // the connection must not be reused.
  bool broken() const { return broken_; }
  // True once a value over 1 MB was read: the client library keeps its receive
  // buffer as large as the largest packet for the connection's life, so such
  // a connection is closed rather than kept idle.
  bool inflada() const { return inflada_; }
  // The server is a Galera cluster node (wsrep_on, read at connect).
  bool galera() const { return galera_; }
  // Closes the connection when it is returned instead of keeping it idle.
  void Descartar() { broken_ = true; }
  // Where the last failed call stopped.
  Stage last_failure_stage() const { return last_stage_; }
  // Asks the socket, without blocking, whether the server closed the
  // connection or sent something unasked (a kill notice): either way it is
  // dead. Sends nothing.
  bool LooksAlive();
  std::chrono::steady_clock::time_point created() const { return created_; }
  // The connection's id on its server (CONNECTION_ID()) and which server that
  // is (host name, port and data directory), read at connect; 0 and empty
  // when the server did not say.
  uint64_t id() const { return id_; }
  const std::string& servidor() const { return servidor_; }
  size_t cached_statements() const { return cache_.size(); }

 private:
  struct Stmt;
  explicit Connection(st_mysql* mysql, size_t cache_size);
  Result<Stmt*> Prepared(std::string_view sql);
  Result<Stmt*> Run(std::string_view sql, std::span<const Param> params);
  Status RunText(std::string_view sql, Rows* out, ExecResult* res);
  Result<std::string> EnLinea(std::string_view sql, std::span<const Param> params);
  Status FetchAll(Stmt* st, Rows* out);
  Error ClientError(Stage stage);
  Error StmtError(Stmt* st, Stage stage);

  st_mysql* mysql_;
  bool broken_ = false;
  bool inflada_ = false;
  bool galera_ = false;
  uint64_t id_ = 0;
  uint64_t paso_ = 1;  // @@auto_increment_increment
  std::string servidor_;
  Stage last_stage_ = Stage::kSent;
  size_t cache_size_;
  std::chrono::steady_clock::time_point created_;
  // Least recently used first; keys view the Stmt's own sql text.
  std::list<std::unique_ptr<Stmt>> lru_;
  std::unordered_map<std::string_view, std::list<std::unique_ptr<Stmt>>::iterator> cache_;
};

// Runs a script of several statements (fixtures, tools). Opens and closes its own
// connection.
Status RunScript(const DBConfig& cfg, std::string_view sql);

// Statements this process sent to be prepared, on every connection: each
// one a round trip, and a statement handle on its server.
uint64_t SentenciasPreparadas();

}  // namespace db
