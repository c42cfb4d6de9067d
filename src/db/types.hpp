// db/types.hpp: connection settings, statement parameters and materialised rows.
// Nothing here touches the client library; db/connection.cpp fills these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace db {

using base::Error;
using base::Result;
using base::Status;

// Time limits of a connection, in seconds; 0 means none. A statement whose
// answer does not arrive within `read` fails as a lost connection.
struct Timeouts {
  unsigned connect = 10;
  unsigned read = 60;
  unsigned write = 60;
  // The session's wait_timeout: the server closes a connection that sent no
  // statement for this long, rolling back its open transaction and so
  // releasing its locks (a frozen process's, say). 0: the server's setting.
  unsigned inactividad = 0;
  // How long a statement waits for a row, table or metadata lock before the
  // server gives it up (1205), when shorter than the server limit below; 0:
  // that limit. A lock another connection holds on one device's log table
  // then costs the fleet this long once, not the statement limit at every
  // pass (the device waits apart, see servicio::EstadoTabla::bloqueados).
  unsigned bloqueo = 5;

  bool operator==(const Timeouts&) const = default;
};

// How long, in seconds, the server may spend on one statement of a
// connection (lock waits included) before it gives up and rolls it back:
// below the read time-out by a sixth of it, at least a second, so the server
// always gives up first. 0 (no limit set) when reads have no time-out. A read
// time-out of 1 s leaves no room and is refused where settings are read.
unsigned LimiteServidor(const Timeouts& t);

// Encryption of a connection. Off: plain TCP, as before. On: the connection
// fails unless TLS is established, and by default the server's certificate
// must be signed by `ca` (or the system's authorities) and name the host.
struct Tls {
  bool enabled = false;
  bool verify = true;
  std::string ca;    // CA certificate file (PEM)
  std::string cert;  // client certificate and key, for servers that ask for one
  std::string key;

  bool operator==(const Tls&) const = default;
};

// Settings of one database connection, verbatim from the environment.
struct DBConfig {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Database;
  Timeouts timeouts;
  Tls tls;

  bool operator==(const DBConfig&) const = default;
};

// Whether `a` and `b` reach the same server with the same account: every
// setting but the default database is the same.
bool MismaCuenta(const DBConfig& a, const DBConfig& b);

// An instant, in microseconds since the epoch (range of about 292,000 years).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct Null {};

// One bound parameter. Texts are views: the caller keeps them alive for the call.
// Times are sent as their UTC reading; booleans as 1 or 0.
using Param = std::variant<Null, int64_t, double, std::string_view, bool, Time>;

// A parameter that owns its text, for a statement sent later than its values
// were given; Poseer copies one, Ver views it (valid while it lives).
using ValorPropio = std::variant<Null, int64_t, double, std::string, bool, Time>;
ValorPropio Poseer(const Param& p);
Param Ver(const ValorPropio& v);

// A value, or NULL when the message did not carry it.
inline Param OrNull(bool present, double v) { return present ? Param(v) : Param(Null{}); }
inline Param OrNull(bool present, std::string_view v) { return present ? Param(v) : Param(Null{}); }

// What a statement without a result set reports. rows_affected counts rows
// matched by an UPDATE, not only rows changed.
struct ExecResult {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
  // A multi-row insert gives its rows the ids last_insert_id, + step, + 2 step
  // ... (@@auto_increment_increment; 1 on a single server, the cluster's size
  // on a Galera node), as long as no other session inserts into the table.
  uint64_t insert_id_step = 1;
};

class Rows;

// One row of a Rows; valid while its Rows lives. Every column arrives as text
// (numbers in decimal, DATETIME as "YYYY-MM-DD HH:MM:SS"); the typed reads
// convert it and fail with Error::Kind::kConversion on NULL or a text that is
// not of the requested kind.
class RowView {
 public:
  bool IsNull(size_t col) const;
  // The column's text; empty for NULL.
  std::string_view Raw(size_t col) const;

  Result<std::string> Text(size_t col) const;
  Result<int64_t> Int(size_t col) const;
  Result<double> Double(size_t col) const;
  Result<std::optional<std::string>> NullableText(size_t col) const;
  Result<std::optional<int64_t>> NullableInt(size_t col) const;
  // A DATETIME or TIMESTAMP, its wall-clock reading taken on the UTC clock.
  Result<Time> Timestamp(size_t col) const;

 private:
  friend class Rows;
  RowView(const Rows* rows, size_t index) : rows_(rows), index_(index) {}
  Error NullError(size_t col, std::string_view type) const;
  const Rows* rows_;
  size_t index_;
};

// A result set read to the end, owned by the caller.
class Rows {
 public:
  size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
  bool empty() const { return size() == 0; }
  size_t columns() const { return columns_; }
  RowView operator[](size_t i) const { return RowView(this, i); }

  // Building, for the connection layer.
  void Reset(size_t columns);
  void AddCell(const char* data, size_t len, bool null);

 private:
  friend class RowView;
  struct Cell {
    size_t offset;
    size_t length;
    bool null;
  };
  size_t columns_ = 0;
  std::vector<Cell> cells_;
  std::string data_;
};

// Error numbers of the client library itself (lost connection, time-out,
// protocol fault), as opposed to errors the server reports.
bool IsClientErrorCode(unsigned code);

// Server errors that end the connection: it was killed (1927), or the server
// is shutting down (1053). The statement's outcome is as unknown as after a
// lost connection.
constexpr unsigned kErServerShutdown = 1053;
constexpr unsigned kErConnectionKilled = 1927;
// Client errors and the two above: the connection is gone.
bool IsConnectionLostCode(unsigned code);

// True when a statement failed outside its own content: the connection was
// lost, killed, timed out or refused, the server is shutting down, or the pool
// is closed. Errors the server reports about the statement itself are false.
bool IsConnectionFailure(const Error& e);

// `name` as a quoted identifier: in backticks, every backtick inside doubled.
std::string QuoteIdentifier(std::string_view name);
// What a TEXT column keeps of `texto`: at most 65,535 bytes, cut before a
// character that would not fit whole. A statement that writes more is refused
// under a strict SQL mode (and cut by the server otherwise): the service
// writes what the column allows, and says so (kBytesText).
constexpr size_t kBytesText = 65535;
std::string_view EnText(std::string_view texto);

// `ident` as a case-insensitive collation compares it, for keys in memory
// that stand for rows keyed by it on the server: its ASCII letters in lower
// case (the idents devices send are ASCII; other letters are kept as they are).
std::string Plegado(std::string_view ident);

// Whether `name` holds a 4-byte UTF-8 character, which no identifier of the
// server can (its names are utf8mb3): no table of that name can exist.
bool FueraDeLosNombres(std::string_view name);

// The statement names a table that does not exist (1146).
constexpr unsigned kErNoSuchTable = 1146;
constexpr unsigned kErLockWaitTimeout = 1205;
constexpr unsigned kErLockDeadlock = 1213;
// On a Galera node: "WSREP has not yet prepared node for application use".
constexpr unsigned kErNodoNoListo = 1047;

// The server refused the statement and nothing of it took effect: a deadlock
// or certification conflict (the transaction rolled back), a lock wait
// time-out (the statement rolled back), a cluster node not ready for queries.
// A statement in autocommit may run again as it is.
bool IsRefusedWithoutEffect(unsigned code);

// The server interrupted the statement and rolled it back: KILL QUERY (1317)
// or max_statement_time (1969). Nothing of it took effect, but running it
// again at once would meet the same fate: it waits for the next pass.
constexpr unsigned kErQueryInterrupted = 1317;
constexpr unsigned kErStatementTimeout = 1969;
bool IsInterrupted(unsigned code);

// Parses "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as a UTC reading.
Result<Time> ParseDateTime(std::string_view text);
// Writes the UTC reading of t as "YYYY-MM-DD HH:MM:SS".
std::string FormatUtc(Time t);

}  // namespace db
