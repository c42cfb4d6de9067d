/*
 * Keeps a thread's statements on one leased connection from START TRANSACTION to COMMIT or
 * ROLLBACK. Begin publishes the transaction in a thread-local pointer; Pool::WithRetry finds it
 * through De, runs the statement on its lease and hands failures to Anotar. The first error
 * recorded sticks: later statements get it back unsent, and Commit rolls back instead.
 */
#include "db/transaccion.hpp"

#include <algorithm>

namespace db {
namespace {

// The calling thread's open transaction; at most one.
thread_local Transaccion* abierta = nullptr;

}  // namespace

Transaccion::Transaccion(Pool& pool, Lease lease) : pool_(pool), lease_(std::move(lease)) {
  const Connection& c = *lease_;
  perdida_ = {c.id(), c.servidor(), c.galera(), LimiteServidor(pool.cfg_.timeouts)};
}

Result<std::unique_ptr<Transaccion>> Transaccion::Begin(Pool& pool) {
  auto lease = pool.Acquire();
  if (!lease) return tl::unexpected(lease.error());
  if (auto r = pool.Contado((*lease)->Exec("START TRANSACTION", {})); !r) return tl::unexpected(r.error());
  std::unique_ptr<Transaccion> tx(new Transaccion(pool, std::move(*lease)));
  abierta = tx.get();
  return tx;
}

Transaccion::~Transaccion() {
  if (terminada_) return;
  abierta = nullptr;
  // A connection that broke has lost its transaction on the server already.
  if (!lease_->broken()) (void)pool_.Contado(lease_->Exec("ROLLBACK", {}));
  terminar();
}

// Queues a statement with its one text parameter; an identical pair is queued once, and the repeat
// returns false.
bool Transaccion::AlTerminar(std::string sql, std::string texto) {
  std::pair<std::string, std::string> s(std::move(sql), std::move(texto));
  if (std::find(alTerminar_.begin(), alTerminar_.end(), s) != alTerminar_.end()) return false;
  alTerminar_.push_back(std::move(s));
  return true;
}

// Runs after COMMIT or ROLLBACK on the same lease, so the queued statements lie outside the
// transaction and run whichever way it ended. Their failures are ignored, but a broken connection
// stops the rest.
void Transaccion::terminar() {
  for (const auto& [sql, texto] : alTerminar_) {
    if (lease_->broken()) return;
    const Param p = std::string_view(texto);
    (void)pool_.Contado(lease_->ExecEnLinea(sql, std::span(&p, 1)));
  }
  alTerminar_.clear();
}

Transaccion* Transaccion::De(const Pool& pool) {
  return abierta != nullptr && abierta->pool_.MismaCuenta(pool) ? abierta : nullptr;
}

void Transaccion::Anotar(const Error& e) {
  if (rota_) return;
  // Other errors reach the caller but leave the transaction usable.
  if (lease_->broken() || IsRefusedWithoutEffect(e.code()) || IsInterrupted(e.code())) rota_ = e;
}

void Transaccion::Romper(Error e) {
  if (!rota_) rota_ = std::move(e);
}

Transaccion::Resultado Transaccion::Commit() {
  // Set before anything is sent, so the destructor does not roll back again.
  terminada_ = true;
  abierta = nullptr;
  if (rota_) {
    if (!lease_->broken()) (void)pool_.Contado(lease_->Exec("ROLLBACK", {}));
    terminar();
    return Resultado::kDeshecha;
  }
  auto r = pool_.Contado(lease_->Exec("COMMIT", {}));
  terminar();
  if (r) return Resultado::kConfirmada;
  rota_ = r.error();
  // A refusal (a certification conflict) rolled it back; a lost answer
  // leaves it open whether the server committed.
  return lease_->broken() ? Resultado::kIncierta : Resultado::kDeshecha;
}

}  // namespace db
