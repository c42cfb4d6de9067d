#include <atomic>
#include "db/connection.hpp"

#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace db {
namespace {

using Kind = base::Error::Kind;

struct StmtClose {
  void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
struct ResultFree {
  void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// Per-thread set-up and tear-down the client library asks for.
struct ThreadGuard {
  ThreadGuard() { mysql_thread_init(); }
  ~ThreadGuard() { mysql_thread_end(); }
};
// The first call on a thread builds the guard and later calls find it there; its destructor runs
// when the thread ends. Methods call this on entry because a connection may be used from a thread
// other than the one that opened it.
void EnsureThread() { thread_local ThreadGuard guard; }

// The number goes into the text and is also kept as the error's code: 1045 with state 28000 reads
// "Error 1045 (28000): ...".
Error MakeError(unsigned code, const char* sqlstate, const char* message) {
  return Error(fmt::format("Error {} ({}): {}", code, sqlstate, message), Kind::kFailed, code);
}

// Starting size of each text column's buffer. A longer value is cut by the first fetch and read
// again by FetchAll.
constexpr size_t kInitialColumnBuffer = 64;
// 1,048,576 bytes. A buffer of exactly this size is kept after a fetch, a larger one is replaced.
constexpr size_t kColumnBufferKept = 1 << 20;

}  // namespace

// mysql_library_init must not run in two threads at once, so call_once makes concurrent first
// callers wait for a single call.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The MYSQL_BIND entries hold raw pointers into the other vectors, so those are sized once in
// Prepared and keep their size. Only the strings in bufs grow or shrink, and the matching entry of
// cols has to be pointed at the new memory each time.
struct Connection::Stmt {
  // The keys of cache_ are views into this string: it must not change while the statement is
  // cached, and the key has to be erased before the statement is destroyed.
  std::string sql;
  StmtPtr handle;
  // Parameter binding scratch, reused by every execution.
  std::vector<MYSQL_BIND> params;
  // Byte lengths of the string arguments, which the bindings point to.
  std::vector<unsigned long> lengths;
  std::vector<MYSQL_TIME> times;
  std::vector<signed char> bools;
  // Result binding: DOUBLE/FLOAT columns as doubles, all else as text.
  size_t field_count = 0;
  std::vector<MYSQL_BIND> cols;
  std::vector<std::string> bufs;
  std::vector<double> doubles;
  // The full length of the value, even when the buffer held only part of it; FetchAll finds cut
  // values by comparing the two.
  std::vector<unsigned long> col_len;
  std::vector<my_bool> col_null;
  std::vector<my_bool> col_err;
};

// Takes ownership of the handle; the destructor closes it.
Connection::Connection(MYSQL* mysql, size_t cache_size)
    : mysql_(mysql), cache_size_(cache_size), created_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  // The keys view strings owned by the statements in lru_, so the map is emptied first.
  cache_.clear();
  lru_.clear();  // closes every statement before the connection
  mysql_close(mysql_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const DBConfig& cfg, size_t stmt_cache_size) {
  Init();
  EnsureThread();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Fail("mysql_init: out of memory");
  unsigned proto = MYSQL_PROTOCOL_TCP;
  my_bool off = 0, on = 1;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &on);
  // Without limits a hung server or a half-open connection would block the
  // worker (and the supervisor's ping) until TCP keepalive gives up, hours on.
  unsigned connect_timeout = cfg.timeouts.connect, read_timeout = cfg.timeouts.read,
           write_timeout = cfg.timeouts.write;
  if (connect_timeout > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  if (read_timeout > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  if (write_timeout > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  if (cfg.tls.enabled) {
    my_bool enforce = 1, verify = cfg.tls.verify ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    // The client library checks the chain whenever it is given a CA: with
    // verification off it gets none, and only encrypts.
    if (cfg.tls.verify && !cfg.tls.ca.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, cfg.tls.ca.c_str());
    if (!cfg.tls.cert.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, cfg.tls.cert.c_str());
    if (!cfg.tls.key.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, cfg.tls.key.c_str());
  }
  unsigned port = 0;
  std::from_chars(cfg.Port.data(), cfg.Port.data() + cfg.Port.size(), port);
  if (mysql_real_connect(m, cfg.Host.c_str(), cfg.User.c_str(), cfg.Password.c_str(),
                         cfg.Database.empty() ? nullptr : cfg.Database.c_str(), port, nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    Error e = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return tl::unexpected(e);
  }
  auto c = std::unique_ptr<Connection>(new Connection(m, stmt_cache_size));
  // The server gives up on a statement before the client does: a lock wait,
  // a metadata lock wait and any statement end (rolled back) within the
  // server limit, below the read time-out. So a statement the client stopped
  // waiting for on a time-out has already failed on its server, and cannot
  // commit after the probe that decides whether to send it again.
  const unsigned limite = LimiteServidor(cfg.timeouts);
  const unsigned bloqueo =
      cfg.timeouts.bloqueo > 0 && (limite == 0 || cfg.timeouts.bloqueo < limite) ? cfg.timeouts.bloqueo : limite;
  if (limite > 0 || bloqueo > 0) {
    std::string set = "SET SESSION ";
    if (bloqueo > 0) set += fmt::format("innodb_lock_wait_timeout = {0}, lock_wait_timeout = {0}", bloqueo);
    if (limite > 0) set += fmt::format("{}max_statement_time = {}", bloqueo > 0 ? ", " : "", limite);
    if (mysql_real_query(m, set.data(), set.size()) != 0) {
      Error e = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
      return tl::unexpected(
          e.Wrap(fmt::format("no se pudo limitar la espera de las sentencias a {} s, por debajo "
                             "del tiempo de lectura ({} s)",
                             limite, cfg.timeouts.read)));
    }
  }
  if (cfg.timeouts.inactividad > 0) {
    const std::string set = fmt::format("SET SESSION wait_timeout = {}", cfg.timeouts.inactividad);
    if (mysql_real_query(m, set.data(), set.size()) != 0) {
      Error e = MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
      return tl::unexpected(e.Wrap(fmt::format("no se pudo fijar wait_timeout = {} s", cfg.timeouts.inactividad)));
    }
  }
  // In one round trip: whether the server is a Galera node (wsrep_on; a
  // server without the variable is none), and who this connection is on its
  // server, for fencing it once lost, and the step between the ids of a
  // multi-row insert's rows.
  if (mysql_query(
          m,
          "SELECT @@wsrep_on, CONNECTION_ID(), CONCAT_WS(':', @@hostname, @@port, @@datadir), "
          "@@auto_increment_increment") == 0) {
    if (MYSQL_RES* res = mysql_store_result(m); res != nullptr) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr) {
        c->galera_ = row[0] != nullptr && std::string_view(row[0]) == "1";
        if (row[1] != nullptr && row[2] != nullptr) {
          std::from_chars(row[1], row[1] + std::strlen(row[1]), c->id_);
          c->servidor_ = row[2];
        }
        if (row[3] != nullptr) std::from_chars(row[3], row[3] + std::strlen(row[3]), c->paso_);
      }
      mysql_free_result(res);
    }
  } else if (IsConnectionLostCode(mysql_errno(m))) {
    return tl::unexpected(MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  return c;
}

// Has to be called right after the failing call, since the next call on the handle overwrites the
// error. The stage separates a statement that was not executed (kPrepare) from one the server may
// have received (kSent).
Error Connection::ClientError(Stage stage) {
  unsigned code = mysql_errno(mysql_);
  // A client error leaves the connection in an unknown state, and a killed
  // connection or a server shutting down ends it; other server errors do not.
  if (IsConnectionLostCode(code)) broken_ = true;
  last_stage_ = stage;
  return MakeError(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

// Statement calls leave their error on the statement handle, not on the connection, so it is read
// from there first.
Error Connection::StmtError(Stmt* st, Stage stage) {
  unsigned code = mysql_stmt_errno(st->handle.get());
  // A result stream broken part-way leaves its error on the connection only.
  if (code == 0) return ClientError(stage);
  // A client error leaves the connection in an unknown state, and a killed
  // connection or a server shutting down ends it; other server errors do not.
  if (IsConnectionLostCode(code)) broken_ = true;
  last_stage_ = stage;
  return MakeError(code, mysql_stmt_sqlstate(st->handle.get()), mysql_stmt_error(st->handle.get()));
}

// A check without a round trip. An idle healthy connection has nothing to read, so the peek fails
// with EAGAIN. A result of 0 means the server closed it, and waiting bytes are ones no statement
// asked for; both count as dead. MSG_PEEK leaves the bytes in place.
bool Connection::LooksAlive() {
  if (broken_) return false;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Unlike LooksAlive this asks the server, so it costs a round trip and can block up to the
// time-outs set in Open.
Status Connection::Ping() {
  EnsureThread();
  if (mysql_ping(mysql_) != 0) return tl::unexpected(ClientError(Stage::kSent));
  return {};
}

namespace {
std::atomic<uint64_t> preparadas{0};
}  // namespace

uint64_t SentenciasPreparadas() { return preparadas.load(std::memory_order_relaxed); }

Result<Connection::Stmt*> Connection::Prepared(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    lru_.splice(lru_.end(), lru_, it->second);  // most recently used last
    return it->second->get();
  }
  auto st = std::make_unique<Stmt>();
  st->sql.assign(sql);
  for (int attempt = 0;; ++attempt) {
    st->handle.reset(mysql_stmt_init(mysql_));
    if (!st->handle) return tl::unexpected(ClientError(Stage::kPrepare));
    preparadas.fetch_add(1, std::memory_order_relaxed);
    if (mysql_stmt_prepare(st->handle.get(), st->sql.data(), st->sql.size()) == 0) break;
    // The server caps prepared statements across all connections; give back
    // half of ours and try once more.
    if (mysql_stmt_errno(st->handle.get()) == ER_MAX_PREPARED_STMT_COUNT_REACHED &&
        attempt == 0 && !lru_.empty()) {
      for (size_t n = (lru_.size() + 1) / 2; n > 0; --n) {
        cache_.erase(std::string_view(lru_.front()->sql));
        lru_.pop_front();
      }
      continue;
    }
    return tl::unexpected(StmtError(st.get(), Stage::kPrepare));
  }
  MYSQL_STMT* h = st->handle.get();
  size_t np = mysql_stmt_param_count(h);
  st->params.resize(np);
  st->lengths.resize(np);
  st->times.resize(np);
  st->bools.resize(np);
  st->field_count = mysql_stmt_field_count(h);
  if (st->field_count > 0) {
    ResultPtr meta(mysql_stmt_result_metadata(h));
    if (!meta) return tl::unexpected(StmtError(st.get(), Stage::kPrepare));
    size_t n = st->field_count;
    st->cols.assign(n, MYSQL_BIND{});
    st->bufs.assign(n, std::string(kInitialColumnBuffer, '\0'));
    st->doubles.assign(n, 0);
    st->col_len.assign(n, 0);
    st->col_null.assign(n, 0);
    st->col_err.assign(n, 0);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = st->cols[i];
      if (fields[i].type == MYSQL_TYPE_DOUBLE || fields[i].type == MYSQL_TYPE_FLOAT) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &st->doubles[i];
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = st->bufs[i].data();
        b.buffer_length = st->bufs[i].size();
      }
      b.length = &st->col_len[i];
      b.is_null = &st->col_null[i];
      b.error = &st->col_err[i];
    }
  }
  lru_.push_back(std::move(st));
  auto last = std::prev(lru_.end());
  cache_.emplace(std::string_view((*last)->sql), last);
  while (lru_.size() > cache_size_) {
    cache_.erase(std::string_view(lru_.front()->sql));
    lru_.pop_front();
  }
  return last->get();
}

// Binds and executes, leaving the rows, if any, unread on the connection. The caller has to pass
// the statement to FetchAll when field_count is above zero, or the next command fails as out of
// sync.
Result<Connection::Stmt*> Connection::Run(std::string_view sql, std::span<const Param> params) {
  EnsureThread();
  auto prepared = Prepared(sql);
  if (!prepared) return prepared;
  Stmt* st = *prepared;
  if (params.size() != st->params.size()) {
    // The statement was not executed, which kPrepare tells the caller; the connection stays
    // usable.
    last_stage_ = Stage::kPrepare;
    return base::Fail(fmt::format("sql: expected {} arguments, got {}", st->params.size(),
                                  params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = st->params[i];
    // Cleared because the same parameter may have had another type in the previous execution.
    b = MYSQL_BIND{};
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Null>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<V, int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            // Integers, doubles and strings are bound where they lie in params, without a copy, so
            // they must live until the execute below. The library only reads them.
            b.buffer = const_cast<int64_t*>(&v);
          } else if constexpr (std::is_same_v<V, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            // An empty view may have a null pointer; it is sent as an empty string, not as NULL.
            b.buffer = const_cast<char*>(v.data() != nullptr ? v.data() : "");
            b.buffer_length = v.size();
            st->lengths[i] = v.size();
            b.length = &st->lengths[i];
          } else if constexpr (std::is_same_v<V, bool>) {
            st->bools[i] = v ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &st->bools[i];
          } else {
            using namespace std::chrono;
            // floor rounds towards the past, so times before 1970 work too: half a second before
            // the epoch gives second -1 and 500000 microseconds, that is 23:59:59.5 of the day
            // before.
            auto secs = floor<seconds>(v);
            auto days = floor<std::chrono::days>(secs);
            year_month_day ymd(days);
            hh_mm_ss<seconds> hms(secs - days);
            MYSQL_TIME& t = st->times[i];
            t = MYSQL_TIME{};
            t.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
            t.month = static_cast<unsigned>(ymd.month());
            t.day = static_cast<unsigned>(ymd.day());
            t.hour = static_cast<unsigned>(hms.hours().count());
            t.minute = static_cast<unsigned>(hms.minutes().count());
            t.second = static_cast<unsigned>(hms.seconds().count());
            t.second_part = static_cast<unsigned long>(duration_cast<microseconds>(v - secs).count());
            t.time_type = MYSQL_TIMESTAMP_DATETIME;
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &t;
          }
        },
        params[i]);
  }
  MYSQL_STMT* h = st->handle.get();
  if (!st->params.empty() && mysql_stmt_bind_param(h, st->params.data())) {
    return tl::unexpected(StmtError(st, Stage::kPrepare));
  }
  // From here on a failure does not tell whether the server ran the statement, hence kSent.
  if (mysql_stmt_execute(h) != 0) return tl::unexpected(StmtError(st, Stage::kSent));
  return st;
}

// Reads the rows one at a time from the connection into out. After an error out may hold the rows
// read so far, so the status has to be checked before using them.
Status Connection::FetchAll(Stmt* st, Rows* out) {
  MYSQL_STMT* h = st->handle.get();
  out->Reset(st->field_count);
  if (st->field_count == 0) return {};
  Status status;
  // The library keeps its own copy of the bindings, so a buffer that moved takes effect only after
  // binding again.
  bool rebind = true;
  for (;;) {
    if (rebind && mysql_stmt_bind_result(h, st->cols.data())) {
      status = tl::unexpected(StmtError(st, Stage::kSent));
      break;
    }
    rebind = false;
    int rc = mysql_stmt_fetch(h);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      status = tl::unexpected(StmtError(st, Stage::kSent));
      break;
    }
    for (size_t i = 0; i < st->field_count; ++i) {
      MYSQL_BIND& b = st->cols[i];
      if (st->col_null[i]) {
        out->AddCell(nullptr, 0, true);
      } else if (b.buffer_type == MYSQL_TYPE_DOUBLE) {
        char num[32];
        // Shortest text that reads back as the same double, 0.1 as "0.1"; 32 bytes are enough for
        // any of them.
        auto res = std::to_chars(num, num + sizeof num, st->doubles[i]);
        out->AddCell(num, static_cast<size_t>(res.ptr - num), false);
      } else {
        if (st->col_len[i] > st->bufs[i].size()) {  // truncated: fetch the rest
          // A 200-byte value in a 64-byte buffer reports length 200: the buffer grows to 200 and
          // the column is read again from offset 0. Later rows then fit up to 200 bytes.
          st->bufs[i].resize(st->col_len[i]);
          b.buffer = st->bufs[i].data();
          b.buffer_length = st->bufs[i].size();
          if (mysql_stmt_fetch_column(h, &b, static_cast<unsigned>(i), 0) != 0) {
            status = tl::unexpected(StmtError(st, Stage::kSent));
          }
          rebind = true;
        }
        out->AddCell(st->bufs[i].data(), st->col_len[i], false);
      }
    }
    // Checked after the column loop, so the failed row still gets its full number of cells.
    if (!status) break;
  }
  // Also discards rows left unread after an error, so that the connection can take another
  // command.
  mysql_stmt_free_result(h);
  // A column buffer grown by an unusually large value is given back, so one
  // 16 MB row does not keep 16 MB per cached statement for the connection's
  // life (the next fetch binds the buffers again).
  for (size_t i = 0; i < st->field_count; ++i) {
    if (st->bufs[i].size() > kColumnBufferKept) {
      inflada_ = true;
      // Swapped with a new string because resizing down would keep the memory.
      std::string(kInitialColumnBuffer, '\0').swap(st->bufs[i]);
      st->cols[i].buffer = st->bufs[i].data();
      st->cols[i].buffer_length = st->bufs[i].size();
    }
  }
  return status;
}

Status Connection::RunText(std::string_view sql, Rows* out, ExecResult* res) {
  EnsureThread();
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    return tl::unexpected(ClientError(Stage::kSent));
  }
  ResultPtr result(mysql_store_result(mysql_));
  if (!result) {
    if (mysql_field_count(mysql_) != 0) return tl::unexpected(ClientError(Stage::kSent));
    if (res != nullptr) {
      res->rows_affected = mysql_affected_rows(mysql_);
      res->last_insert_id = mysql_insert_id(mysql_);
    }
    if (out != nullptr) out->Reset(0);
    return {};
  }
  if (out == nullptr) return {};
  size_t n = mysql_num_fields(result.get());
  out->Reset(n);
  // A DOUBLE or FLOAT column reads as a prepared statement reads it (the
  // value as a double, in its shortest round-trip digits), not in the
  // server's own text, so a value reads the same whichever way it came.
  const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    for (size_t i = 0; i < n; ++i) {
      const bool real = fields[i].type == MYSQL_TYPE_DOUBLE || fields[i].type == MYSQL_TYPE_FLOAT;
      if (real && row[i] != nullptr) {
        double v = 0;
        float f = 0;
        const bool leido = fields[i].type == MYSQL_TYPE_FLOAT
                               ? std::from_chars(row[i], row[i] + lengths[i], f).ec == std::errc()
                               : std::from_chars(row[i], row[i] + lengths[i], v).ec == std::errc();
        if (leido) {
          if (fields[i].type == MYSQL_TYPE_FLOAT) v = f;
          char num[32];
          auto res = std::to_chars(num, num + sizeof num, v);
          out->AddCell(num, static_cast<size_t>(res.ptr - num), false);
          continue;
        }
      }
      out->AddCell(row[i], lengths[i], row[i] == nullptr);
      inflada_ = inflada_ || lengths[i] > kColumnBufferKept;
    }
  }
  return {};
}

// Without parameters the text goes out directly and takes up no prepared statement.
Result<ExecResult> Connection::Exec(std::string_view sql, std::span<const Param> params) {
  ExecResult res;
  if (params.empty()) {
    Status s = RunText(sql, nullptr, &res);
    if (!s) return tl::unexpected(s.error());
    return res;
  }
  auto st = Run(sql, params);
  if (!st) return tl::unexpected(st.error());
  MYSQL_STMT* h = (*st)->handle.get();
  res.rows_affected = mysql_stmt_affected_rows(h);
  res.last_insert_id = mysql_stmt_insert_id(h);
  if ((*st)->field_count > 0) {  // a statement that returned rows: discard them
    Rows discard;
    Status s = FetchAll(*st, &discard);
    if (!s) return tl::unexpected(s.error());
  }
  return res;
}

namespace {

// The times a DATETIME holds: years 0 to 9999.
const Time kPrimerInstante{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}};
const Time kFinDelRango{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}};

}  // namespace

Result<std::string> Connection::EnLinea(std::string_view sql, std::span<const Param> params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 16);
  size_t siguiente = 0;
  char cierre = 0;  // the quote being skipped, if any
  for (char ch : sql) {
    if (cierre != 0) {
      if (ch == cierre) cierre = 0;
    } else if (ch == '\'' || ch == '"' || ch == '`') {
      cierre = ch;
    } else if (ch == '?') {
      if (siguiente == params.size()) return base::Fail("sql: more placeholders than arguments");
      const Param& p = params[siguiente++];
      bool finito = true;
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Null>) {
              out += "NULL";
            } else if constexpr (std::is_same_v<V, int64_t>) {
              out += std::to_string(v);
            } else if constexpr (std::is_same_v<V, bool>) {
              out += v ? '1' : '0';
            } else if constexpr (std::is_same_v<V, double>) {
              finito = std::isfinite(v);
              char buf[32];
              auto [fin, ec] = std::to_chars(buf, buf + sizeof buf, v);
              std::string_view d(buf, static_cast<size_t>(fin - buf));
              out += d;
              if (d.find('e') == std::string_view::npos) out += "E0";
            } else if constexpr (std::is_same_v<V, std::string_view>) {
              const size_t desde = out.size();
              out.resize(desde + 2 * v.size() + 3);
              out[desde] = '\'';
              const unsigned long n =
                  mysql_real_escape_string(mysql_, out.data() + desde + 1, v.data(), v.size());
              out.resize(desde + 1 + n);
              out += '\'';
            } else if (v < kPrimerInstante || v >= kFinDelRango) {
              // A year the server's dates cannot hold: bound, such a time
              // reaches the server as the zero date (a device that counts
              // in milliseconds, say), and so it is written here; as a
              // TIMESTAMP literal its text would not even parse.
              out += "'0000-00-00 00:00:00'";
            } else {
              // As bound: the UTC reading, with its microseconds when it has any.
              const auto micros = (v - std::chrono::floor<std::chrono::seconds>(v)).count();
              out += "TIMESTAMP'" + FormatUtc(v);
              if (micros != 0) out += fmt::format(".{:06}", micros);
              out += '\'';
            }
          },
          p);
      if (!finito) return base::Fail("sql: a double that is not finite has no literal");
      continue;
    }
    out += ch;
  }
  if (siguiente != params.size()) {
    return base::Fail(
        fmt::format("sql: {} placeholders for {} arguments", siguiente, params.size()));
  }
  return out;
}

Result<ExecResult> Connection::ExecEnLinea(std::string_view sql, std::span<const Param> params) {
  EnsureThread();
  auto texto = EnLinea(sql, params);
  if (!texto) return tl::unexpected(texto.error());
  ExecResult res;
  Status s = RunText(*texto, nullptr, &res);
  if (!s) return tl::unexpected(s.error());
  // Lets the caller work out the ids of a multi-row insert: first id 100 and step 2 give 100, 102,
  // 104.
  res.insert_id_step = paso_;
  return res;
}

// One round trip and no cached statement, at the cost of sending the values as text each time.
Status Connection::QueryEnLinea(std::string_view sql, std::span<const Param> params, Rows* out) {
  EnsureThread();
  auto texto = EnLinea(sql, params);
  if (!texto) return tl::unexpected(texto.error());
  return RunText(*texto, out, nullptr);
}

// A double can look different by route: without parameters the cell is the server's own text, with
// them it is the one FetchAll writes.
Status Connection::Query(std::string_view sql, std::span<const Param> params, Rows* out) {
  if (params.empty()) return RunText(sql, out, nullptr);
  auto st = Run(sql, params);
  if (!st) return tl::unexpected(st.error());
  return FetchAll(*st, out);
}

// Runs several statements in one call on a connection of its own. CLIENT_MULTI_STATEMENTS is set
// only here; connections from Open refuse text with more than one statement. The server stops at
// the first failure, and what was already committed stays.
Status RunScript(const DBConfig& cfg, std::string_view sql) {
  Init();
  EnsureThread();
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned port = 0;
  std::from_chars(cfg.Port.data(), cfg.Port.data() + cfg.Port.size(), port);
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> guard(m, mysql_close);
  if (mysql_real_connect(m, cfg.Host.c_str(), cfg.User.c_str(), cfg.Password.c_str(),
                         cfg.Database.empty() ? nullptr : cfg.Database.c_str(), port, nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr ||
      mysql_real_query(m, sql.data(), sql.size()) != 0) {
    return tl::unexpected(MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  // Each result has to be taken before the next can be read. mysql_next_result gives 0 when
  // another follows, -1 at the end and a positive number when a later statement failed, which
  // would go unnoticed without this loop.
  for (;;) {
    ResultPtr r(mysql_store_result(m));
    int next = mysql_next_result(m);
    if (next < 0) break;
    if (next > 0) return tl::unexpected(MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  return {};
}

}  // namespace db
