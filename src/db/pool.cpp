#include "db/pool.hpp"

#include <thread>
#include <utility>

#include "base/log.hpp"
#include "db/transaccion.hpp"

namespace db {
namespace {

// A connection back in the pool for less than this is lent without the socket
// check. In a busy worker every connection comes back within a millisecond or
// so, and the check is a system call per statement; a server that dropped the
// connection in that instant makes the next statement fail, never run twice
// (see Stage). Connections idle for longer, as between idle polls, are checked.
constexpr auto kCheckIdleAfter = std::chrono::milliseconds(10);

thread_local Perdida ultimaPerdida;

// "Unknown thread id": the connection to kill has already ended.
constexpr unsigned kErNoSuchThread = 1094;

}  // namespace

const Perdida& UltimaPerdida() { return ultimaPerdida; }

Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_));
}

std::unique_ptr<Pool> Pool::Open(const DBConfig& cfg, PoolLimits limits) {
  Init();
  return std::unique_ptr<Pool>(new Pool(cfg, limits));
}

Pool::~Pool() { Close(); }

void Pool::SetLimits(PoolLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  while (static_cast<int>(idle_.size()) > std::max(limits_.max_idle, 0)) {
    idle_.pop_front();
    --open_;
  }
  freed_.notify_all();
}

bool Pool::Expired(const Connection& c) const {
  return limits_.max_lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - c.created() >= limits_.max_lifetime;
}

Result<Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Fail("sql: database is closed");
    // Most recently returned first: it is the one whose statement cache is warm.
    while (!idle_.empty()) {
      auto returned = idle_.back().returned;
      std::unique_ptr<Connection> c = std::move(idle_.back().conn);
      idle_.pop_back();
      bool fresh = std::chrono::steady_clock::now() - returned < kCheckIdleAfter;
      if (!Expired(*c) && (fresh ? !c->broken() : c->LooksAlive())) return Lease(this, std::move(c));
      --open_;  // dead or expired: drop it (its destructor only closes the socket)
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (limits_.max_open <= 0 || open_ < limits_.max_open) break;
    ++waits_;
    freed_.wait(lock);
  }
  ++open_;
  lock.unlock();
  auto conn = Connection::Open(cfg_);
  lock.lock();
  if (!conn) {
    --open_;
    freed_.notify_one();
    return tl::unexpected(conn.error());
  }
  ++opened_;
  return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  if (closed_ || conn->broken() || conn->inflada() || Expired(*conn) ||
      static_cast<int>(idle_.size()) >= limits_.max_idle) {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  } else {
    idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  }
  freed_.notify_one();
}

template <class F>
auto Pool::WithRetry(F&& f) -> decltype(f(std::declval<Connection&>())) {
  // Inside the thread's open transaction: its connection, once, and no
  // repeat (a repeat alone, or on another connection, would be outside it).
  if (Transaccion* tx = Transaccion::De(*this)) {
    if (tx->rota_) return tl::unexpected(*tx->rota_);
    auto r = f(*tx->lease_);
    if (!r) tx->Anotar(r.error());
    return r;
  }
  bool reconectado = false;
  for (int repeticion = 0;;) {
    std::chrono::milliseconds pausa{0};
    {
      auto lease = Acquire();
      if (!lease) return tl::unexpected(lease.error());
      auto r = f(**lease);
      if (r) return r;
      if ((*lease)->broken() && (*lease)->last_failure_stage() == Stage::kSent) {
        ultimaPerdida = {(*lease)->id(), (*lease)->servidor(), (*lease)->galera(), LimiteServidor(cfg_.timeouts)};
      }
      const unsigned code = r.error().code();
      // A lock wait time-out sent again would wait as long again.
      if (IsRefusedWithoutEffect(code) && code != kErLockWaitTimeout && repeticion < kRepeticiones) {
        // A node that is not ready stays so for a while: a fresh connection
        // lets the proxy in front of a cluster pick a node that is.
        if (code == kErNodoNoListo) (*lease)->Descartar();
        pausa = std::chrono::milliseconds(20 << repeticion++);
        base::LogAviso("Sentencia rechazada sin efecto: {} - se repite en {} ms ({} de {})", r.error(), pausa.count(),
                       repeticion, kRepeticiones);
      } else if (reconectado || !(*lease)->broken() || (*lease)->last_failure_stage() == Stage::kSent) {
        return r;
      } else {
        reconectado = true;
      }
    }  // the connection goes back before the pause
    std::this_thread::sleep_for(pausa);
  }
}

bool Pool::Cercar(const Perdida& p) {
  if (p.id == 0 || p.servidor.empty() || p.galera) return false;
  auto lease = Acquire();
  if (!lease) return false;
  Connection& c = **lease;
  if (c.galera() || c.servidor() != p.servidor || c.id() == p.id) return false;
  // Ids are spliced as integers: KILL takes no parameters.
  const std::string id = std::to_string(p.id);
  if (auto k = c.Exec("KILL CONNECTION " + id, {}); !k && k.error().code() != kErNoSuchThread) {
    // Not ours to kill (another user's): it may still be seen gone below.
    if (IsConnectionLostCode(k.error().code())) return false;
  }
  // A killed connection stays listed while it rolls back its statement. The
  // wait is short (about 1.6 s): the worker waits here, and one that is not
  // gone yet is tried again on a later pass.
  for (int i = 0; i < 8; ++i) {
    Rows rows;
    if (!c.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id, {}, &rows) ||
        rows.empty()) {
      return false;
    }
    if (rows[0].Int(0).value_or(1) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 << std::min(i, 4)));
  }
  return false;
}

Status Pool::Ping() {
  return WithRetry([](Connection& c) { return c.Ping(); });
}

Result<ExecResult> Pool::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return Exec(sql, std::span(params.begin(), params.size()));
}

Result<ExecResult> Pool::Exec(std::string_view sql, std::span<const Param> params) {
  return Contado(WithRetry([&](Connection& c) { return c.Exec(sql, params); }));
}

Result<Rows> Pool::Query(std::string_view sql, std::initializer_list<Param> params) {
  return Query(sql, std::span(params.begin(), params.size()));
}

Result<Rows> Pool::Query(std::string_view sql, std::span<const Param> params) {
  return QueryEn(sql, params, false);
}

Result<ExecResult> Pool::ExecEnLinea(std::string_view sql, std::span<const Param> params) {
  return Contado(WithRetry([&](Connection& c) { return c.ExecEnLinea(sql, params); }));
}

Result<Rows> Pool::QueryEnLineaCausal(std::string_view sql, std::span<const Param> params) {
  return QueryEn(sql, params, true, true);
}

Result<Rows> Pool::QueryEnLinea(std::string_view sql, std::span<const Param> params) {
  return QueryEn(sql, params, false, true);
}

namespace {
Result<Rows> AlMenosUna(Result<Rows> rows) {
  if (rows && rows->empty()) return base::Fail("sql: no rows in result set", base::Error::Kind::kNoRows);
  return rows;
}
}  // namespace

Result<Rows> Pool::QueryPorDispositivo(std::string_view sql, std::initializer_list<Param> params) {
  return QueryEn(sql, std::span(params.begin(), params.size()), false, true);
}

Result<Rows> Pool::QueryRowPorDispositivo(std::string_view sql, std::initializer_list<Param> params) {
  return AlMenosUna(QueryPorDispositivo(sql, params));
}

Result<Rows> Pool::QueryRowPorDispositivoCausal(std::string_view sql, std::initializer_list<Param> params) {
  return AlMenosUna(QueryEn(sql, std::span(params.begin(), params.size()), true, true));
}

Result<Rows> Pool::QueryEn(std::string_view sql, std::span<const Param> params, bool causal, bool enLinea) {
  std::string conEspera;
  return Contado(WithRetry([&](Connection& c) -> Result<Rows> {
    std::string_view texto = sql;
    if (causal && c.galera()) {
      if (conEspera.empty()) conEspera = "SET STATEMENT wsrep_sync_wait=1 FOR " + std::string(sql);
      texto = conEspera;
    }
    Rows rows;
    Status s = enLinea ? c.QueryEnLinea(texto, params, &rows) : c.Query(texto, params, &rows);
    if (!s) return tl::unexpected(s.error());
    return rows;
  }));
}

Result<Rows> Pool::QueryCausal(std::string_view sql, std::initializer_list<Param> params) {
  return QueryEn(sql, std::span(params.begin(), params.size()), true);
}

Result<Rows> Pool::QueryRowCausal(std::string_view sql, std::initializer_list<Param> params) {
  return AlMenosUna(QueryCausal(sql, params));
}

Result<Rows> Pool::QueryRow(std::string_view sql, std::initializer_list<Param> params) {
  return AlMenosUna(Query(sql, params));
}

void Pool::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    freed_.notify_all();
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return {open_, static_cast<int>(idle_.size()), opened_, waits_};
}

}  // namespace db
