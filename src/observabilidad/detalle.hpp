// observabilidad/detalle.hpp: the detailed metrics, served in Prometheus text
// format on a second address when FLOTAD_METRICS_DETAIL_ADDR names one. The
// counters are recorded whether or not anything serves them: each is one
// relaxed atomic add, and a step's time two clock reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace observabilidad {

// The steps of one message, timed separately.
enum class Paso { kDecode, kStorage, kForwarding, kControls, kMark };

// Why a staging row was left pending in a pass.
enum class Motivo {
  kNullText,       // json_data is NULL
  kUndecodable,    // the message does not decode
  kTable,          // its log table could not be created
  kInsertRefused,  // the server refused the report's insert
  kLocked,         // its device's log table is locked by another connection
  kDatabase,       // a statement failed for a database reason (connection, lookup)
};
constexpr int kMotivos = 6;
// The reason as the metrics' labels name it ("undecodable", …).
std::string_view NombreMotivo(Motivo m);

void ContarDuplicado();
void ContarPendiente(Motivo m);
// How many times rows were left pending for `m` since start.
uint64_t Pendientes(Motivo m);
void ObservarPaso(Paso p, std::chrono::steady_clock::duration d);
void ObservarLote(std::chrono::steady_clock::duration d);
// The rows held back now, by reason (the worker publishes after every pass).
void FijarRetenidas(const int64_t (&porMotivo)[kMotivos]);
// The pending rows of a staging table, as last counted.
void FijarBacklog(const std::string& tabla, int64_t filas);
// The rows in a staging table's quarantine (flotadctl stuck --quarantine
// moves them there), as last counted.
void FijarCuarentena(const std::string& tabla, int64_t filas);

// Times a scope into one step.
class Cronometro {
 public:
  explicit Cronometro(Paso p) : paso_(p), inicio_(std::chrono::steady_clock::now()) {}
  ~Cronometro() { ObservarPaso(paso_, std::chrono::steady_clock::now() - inicio_); }
  Cronometro(const Cronometro&) = delete;
  Cronometro& operator=(const Cronometro&) = delete;

 private:
  Paso paso_;
  std::chrono::steady_clock::time_point inicio_;
};

// The statement counters of one distinct pool of the service, named by the
// connection slots it serves ("source", "destination+alert", ...); created on
// first use and never freed, so they keep counting across a pool reopened
// after a failure.
db::ContadoresSentencias* ContadoresDe(std::string_view nombre);
// The pools to report open/idle connections of, replaced whenever the
// supervisor opens a pool. Read by the serving thread under a lock.
void PublicarPools(std::vector<std::pair<std::string, std::shared_ptr<db::Pool>>> pools);

// The connection slots whose health is reported.
enum class Ranura { kSource, kDestination, kAlert };
// Whether the slot's pool answered its last check.
void FijarBaseArriba(Ranura r, bool arriba);
// A supervisor cycle ended: every worker finished its pass.
void MarcarPasada();
// A message was stored (its time, for flotad_last_stored_timestamp_seconds).
void MarcarGuardado();
// A notification was queued in fcm_send.
void ContarNotificacion();
// A device alarm, or a control alert of alert type `tipo`, was written.
void ContarAlarma();
// A stored message whose text passed what a TEXT column keeps (65,535
// bytes): written cut to it (db::EnText).
void ContarTextoRecortado();
// The receiver of flespi's HTTP stream (servicio/receptor.hpp), whose series
// are shown once it is on: its answers by status, the messages and body
// bytes it staged, and when it last staged a batch.
void ActivarReceptor();
void ContarPeticionRecibida(int status);
void ContarRecibidos(size_t mensajes, size_t bytes);
void ContarAlertaDeControl(int64_t tipo);
// A control alert not written because of a setting: "cooldown" or "dwell".
void ContarAlertaSuprimida(std::string_view ajuste, int64_t tipo);

// A side effect of a stored message that a database failure lost (it is not
// retried): its integration copy, device alarm, control evaluation or last
// position.
enum class Efecto { kAlarma, kCopia, kControles, kUltimaPosicion };
constexpr int kEfectos = 4;
void ContarEfectoPerdido(Efecto e);
uint64_t EfectosPerdidos(Efecto e);

// Whether this instance drains its table now: always, unless it is a standby
// of the active/standby arrangement (FLOTAD_STANDBY).
void FijarActiva(bool activa);
// Under the arrangement, until when (steady clock) the active's turn surely
// holds: its last renewal plus the lease. Past it the instance reads as a
// standby (flotad_active 0, role standby, /health standby) though its cycle
// has not noticed yet: a partition keeps the cycle from renewing, while
// another instance may have taken the turn. Never set: no such bound.
void FijarVigenciaTurno(std::chrono::steady_clock::time_point hasta);
// Without the arrangement, another live instance holds the table's turn
// (`quien` names it; empty: none): /health is unhealthy with that reason and
// flotad_instance_conflict is 1 until it is gone.
void FijarConflicto(std::string quien);

// /health: "ok" when the three pools answered their last check and a pass
// ended within the last 30 s ("standby" for a standby that is as healthy);
// otherwise the reasons. `sano` says which.
struct Salud {
  bool sano = false;
  std::string json;  // one line: {"status":"ok"} or {"status":"unhealthy","reasons":[...]}
};
Salud EstadoDeSalud();

// What the service drains, served as flotad_info{source_host, source_port,
// source_db, table, version, role} 1 (role "active" or "standby") so a
// reader can tell whose counters it sees (no user, no password). Set once at
// start-up.
void FijarIdentidad(std::string host, std::string puerto, std::string base, std::string tabla,
                    std::string version);

// A report whose controls were not evaluated at all, by reason: "late" (its
// GPS time more than 360 minutes back: the message about 3 hours late),
// served as flotad_control_evaluations_skipped_total{reason}.
void ContarEvaluacionOmitida(std::string_view motivo);

// How batches are stored, served as flotad_batched{reason} 1 when each
// batch is one transaction (reason ""), 0 otherwise with the reason
// ("FLOTAD_BATCH=0", "two servers", "two accounts"). Set once at start-up.
void FijarGuardado(bool enLote, std::string_view motivo);

// The whole exposition text, HELP and TYPE lines included.
std::string TextoPrometheus();

// Whether the detailed listener was asked for (the backlog is counted only then).
bool DetalleActivo();

// Serves TextoPrometheus at /metrics and EstadoDeSalud at /health (200 or
// 503) on an IPv4 address and port ("127.0.0.1:9464", "0.0.0.0:9464") from a
// thread of its own. Returns false (and logs) when the address is malformed or
// cannot be had; the service then runs on without it.
bool StartDetailedMetricsServer(std::string_view direccion);

}  // namespace observabilidad
