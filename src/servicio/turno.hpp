// servicio/turno.hpp: the active/standby arrangement on one staging table.
// Any number of instances may run on a table; the one that holds the table's
// turn drains it, the others wait and take the turn over once it lapses.
//
// Without the arrangement the same turn is the guard against a second
// instance started by mistake on the table (a copied settings file, a
// template instance enabled beside the service): it waits as a standby
// would, but says so as an error every minute (and on /health and
// flotad_instance_conflict) until the other is gone, so no message is
// stored twice. Where the account may neither create nor use the turn's
// tables the guard is off, and a warning at start names the grant.
//
// The turn is a lease row in the source database (flotad_turnos): its epoch
// names the holder's tenure, its end (server time, UTC) when it lapses unless
// renewed. A lease row rather than a named lock, because named locks are
// refused on a Galera cluster and would be a node's own anyway.
//
// Fencing: a batch stored in one transaction renews the lease inside that
// transaction, matching its own epoch, just before its mark. With several
// writers on the table (FLOTAD_WORKERS) each writer's batch takes a shared
// lock on the lease row instead, matching its epoch and an unlapsed lease
// (the supervisor renews it between batches): the writers do not wait on
// one another, and a takeover's update waits for every one of them to end,
// so none commits once the turn moved. On a cluster node, where a lock is
// the node's own, each writer renews the lease as one writer does, and the
// writers take turns on that row from their renewal to their commit. The renewal
// locks the lease row until the commit, so a standby cannot take the turn in
// between, and a batch whose instance lost the turn (it was frozen past the
// lease, the standby took over) matches nothing and is rolled back whole. On
// a cluster the renewal and a takeover through another node conflict at
// certification: one of them is rolled back. Stored a message at a time (no
// batch transaction), each message's first write is preceded by a renewal
// that is less than a second old, so an instance that lost the turn stores
// nothing more; what that cannot cover is a freeze longer than the lease
// between that check and the message's writes: that one message may be
// stored by both.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/pool.hpp"

namespace servicio {

struct AjustesTurno {
  bool activo = false;                    // FLOTAD_STANDBY (off: the turn only guards the table)
  std::chrono::seconds plazo{5};          // FLOTAD_STANDBY_LEASE: how long a turn lasts unrenewed
  std::chrono::milliseconds intento{1000};  // FLOTAD_STANDBY_RETRY: a standby's tries, the renewals
};
// The settings, or the error naming a malformed one.
base::Result<AjustesTurno> AjustesTurnoDelEntorno();

// Who an instance is: shown by flotadctl status.
struct Instancia {
  std::string token;     // random, unique per process (host names and pids may repeat in containers)
  std::string host;      // gethostname
  int64_t pid = 0;
  std::string metricas;  // the address its metrics are served on
};
Instancia EstaInstancia();

class Turno {
 public:
  Turno(std::string tabla, AjustesTurno ajustes, Instancia yo);

  // Between a supervisor's cycles: the active renews its turn once a retry
  // interval has passed since the last renewal; a standby tries to take the
  // turn at the same pace. Also keeps this instance's row in
  // flotad_instancias. True when this instance drains the table now.
  bool Turnar(db::Pool& srcDB);
  bool Activo() const { return epoca_ != 0 || sinGuardia_; }

  // Inside a batch's transaction, before its mark: renews the turn as part of
  // the transaction (`compartido`: takes the shared lock of several writers
  // instead). Fails when the turn is not this instance's any more (the batch
  // must then be rolled back) or the statement failed. Cercar and Vigente
  // may be called from several writers at once; the rest only while no
  // writer runs.
  base::Status Cercar(db::Pool& srcDB, bool compartido = false);
  // Before a write outside a batch's transaction: whether the turn is surely
  // this instance's now (renewed less than a retry interval ago, or renewed
  // now).
  bool Vigente(db::Pool& srcDB);
  // A clean stop: the turn ends now, so a standby takes it at its next try,
  // and this instance's row leaves flotad_instancias.
  void Ceder(db::Pool& srcDB);

 private:
  base::Status asegurarTablas(db::Pool& srcDB);
  // `confiable`: a renewal in autocommit, trusted by Vigente once it matched.
  base::Status renovar(db::Pool& srcDB, bool confiable);
  base::Status cercarCompartido(db::Pool& srcDB);
  // The turn of `epoca` is lost: said once, however many writers found it.
  void perderEpoca(uint64_t epoca, const std::string& motivo);
  void tomar(db::Pool& srcDB);
  void perder(const std::string& motivo);
  // A renewal sent at `enviado` matched: the turn holds until then plus the
  // lease, which the endpoints are told.
  void renovado(std::chrono::steady_clock::time_point enviado);
  void registrar(db::Pool& srcDB);
  // Without the arrangement, after a take refused: another instance holds
  // the turn, said once its lease could have lapsed (a predecessor killed
  // on this host leaves a lease that runs out) and every minute after.
  void otraInstancia(db::Pool& srcDB);
  bool guardia() const { return !ajustes_.activo; }

  const std::string tabla_;
  const AjustesTurno ajustes_;
  const Instancia yo_;
  std::atomic<uint64_t> epoca_ = 0;  // 0: standby
  std::mutex mu_;  // renovado_ and a loss of the turn, between writers
  bool tablas_ = false;
  bool esperaAnunciada_ = false;
  bool fallando_ = false;  // the last try failed (logged once)
  bool sinGuardia_ = false;  // without the arrangement, the turn's tables are out of the account's reach
  bool conflicto_ = false;   // without the arrangement, another instance's turn was reported
  // When the last renewal that matched was sent: the turn is this instance's
  // until at least then plus the lease, by any clock that keeps time.
  std::chrono::steady_clock::time_point renovado_{}, proximoIntento_{}, proximoRegistro_{};
  std::chrono::steady_clock::time_point rechazadoDesde_{}, proximoAvisoOtra_{};  // takes refused since
  std::optional<bool> registradoActivo_;
};

// What flotadctl status shows of a table's arrangement.
struct EstadoTurno {
  struct Fila {
    std::string host;
    int64_t pid = 0;
    std::string desde;  // "YYYY-MM-DD HH:MM:SS" UTC: since when in its role
    int64_t vistoHace = 0;  // seconds since its last sign of life
    std::string metricas;
    bool activa = false;
    // Not the holder, and either last registered as the active (it held the
    // turn and stopped renewing it: killed, frozen or cut off) or silent for
    // longer than its registrations' pace: not a standby waiting.
    bool perdida = false;
  };
  bool hayTitular = false;   // a lease row whose turn has not lapsed
  std::string titularHost, titularDesde;
  int64_t titularPid = 0;
  double quedan = 0;         // seconds left on the lease
  std::vector<Fila> instancias;  // seen in the last 15 s, the active first
};
// Nullopt when the table has no arrangement (no flotad_turnos row for it).
base::Result<std::optional<EstadoTurno>> LeerEstadoTurno(db::Pool& srcDB, const std::string& tabla);

}  // namespace servicio
