/*
 * Collects the service's counters, gauges and timings in process-wide variables and serves them
 * over HTTP, as Prometheus text on /metrics and as a JSON verdict on /health. Working code reports
 * through the small setters and counters; TextoPrometheus and EstadoDeSalud read the same
 * variables when a request comes. Single numbers are relaxed atomics, while strings and maps sit
 * behind several mutexes, so one scrape is not a snapshot of a single instant.
 * StartDetailedMetricsServer opens the listener, and the values can be set before or after that.
 */
#include "observabilidad/detalle.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "observabilidad/metrics.hpp"
#include "observabilidad/servidor_http.hpp"

namespace observabilidad {
namespace {

// Indexed by the numeric value of Paso, and its length also sizes pasos: a new step needs its name
// at the matching place.
constexpr std::array kNombresPaso{"decode", "storage", "forwarding", "controls", "mark"};
// Indexed by the numeric value of Motivo in loops up to kMotivos, so it needs one name per reason,
// in the enum's order.
constexpr std::array kNombresMotivo{"null_text", "undecodable", "table_not_creatable",
                                    "insert_refused", "locked", "database"};
// Upper bounds in seconds; a statement round trip on a LAN is about 0.1-1 ms.
constexpr std::array kLimites{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                              0.025,  0.05,    0.1,    0.25,  0.5,    1.0,   2.5, 10.0};

// A latency histogram updated without a lock. The 15 bounds give 16 buckets, each holding only its
// own observations; the running totals are made on output. The atomics change one by one, so a
// scrape may see a bucket raised before the sum.
struct Histograma {
  std::array<std::atomic<uint64_t>, kLimites.size() + 1> cubos{};  // the last: above every bound
  std::atomic<uint64_t> cuenta{0};
  std::atomic<uint64_t> sumaNs{0};

  void Observar(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    const double s = static_cast<double>(ns) / 1e9;
    // Finds the first bound that is not below the value: 3 ms passes five bounds and lands in the
    // 0.005 bucket, exactly 1 ms stays in the 0.001 bucket, and 12 s passes them all and lands in
    // the last.
    size_t i = 0;
    while (i < kLimites.size() && s > kLimites[i]) ++i;
    cubos[i].fetch_add(1, std::memory_order_relaxed);
    cuenta.fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds nothing; cast to unsigned it would add an enormous number.
    sumaNs.fetch_add(static_cast<uint64_t>(ns < 0 ? 0 : ns), std::memory_order_relaxed);
  }

  // Cumulative buckets as Prometheus wants them; the count is the +Inf bucket,
  // so the two always agree within one scrape.
  void Escribir(std::string& out, std::string_view nombre, std::string_view etiqueta) const {
    // Turns separate buckets into running totals: 2, 0 and 1 observations in the first three print
    // as 2, 2 and 3.
    uint64_t acumulado = 0;
    // The separator is needed only when another label precedes le. With no label the bucket lines
    // carry le alone, and the sum and count lines have no braces.
    const std::string sep = etiqueta.empty() ? "" : ",";
    for (size_t i = 0; i < kLimites.size(); ++i) {
      acumulado += cubos[i].load(std::memory_order_relaxed);
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", nombre, etiqueta,
                     sep, kLimites[i], acumulado);
    }
    acumulado += cubos[kLimites.size()].load(std::memory_order_relaxed);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"+Inf\"}} {}\n", nombre, etiqueta,
                   sep, acumulado);
    const std::string llaves = etiqueta.empty() ? "" : fmt::format("{{{}}}", etiqueta);
    fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", nombre, llaves,
                   static_cast<double>(sumaNs.load(std::memory_order_relaxed)) / 1e9, nombre,
                   llaves, acumulado);
  }
};

std::atomic<uint64_t> duplicados{0};
// A running total of the times rows were left pending, whereas retenidas below holds the current
// number and is overwritten.
std::array<std::atomic<uint64_t>, kMotivos> pendientes{};
std::array<std::atomic<int64_t>, kMotivos> retenidas{};
std::array<Histograma, kNombresPaso.size()> pasos;
Histograma lotes;
// Turns true once the detailed server listens, and nothing here turns it back.
std::atomic<bool> activo{false};

// Slots, pools and backlog: written rarely (start-up, a reopened pool, every
// 10 s), read by the serving thread.
std::mutex mu;
std::deque<std::pair<std::string, db::ContadoresSentencias>> slots;  // stable addresses
// The shared pointers keep each published pool alive for the scrape until the next list replaces
// this one.
std::vector<std::pair<std::string, std::shared_ptr<db::Pool>>> poolsPublicados;
std::map<std::string, int64_t> backlog;
std::map<std::string, int64_t> cuarentena;

// Writes the two lines that introduce a metric. The text format wants them once per metric name,
// so call this before a loop over labels, not inside it.
void Cabecera(std::string& out, std::string_view nombre, std::string_view tipo,
              std::string_view ayuda) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", nombre, ayuda, nombre, tipo);
}

// Label values are service-chosen names, but a staging table name comes from
// the environment: escaped as the format asks.
std::string Etiqueta(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A quote or a backslash gets a backslash before it. A line break becomes a backslash and the
    // letter n, since a real one would end the sample line in the middle of the label.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// The increment is handed to Contar as a closure instead of being done here, as in the other
// functions below that use Contar.
void ContarDuplicado() {
  Contar([] { duplicados.fetch_add(1, std::memory_order_relaxed); });
}

void ContarPendiente(Motivo m) {
  Contar([m] { pendientes[static_cast<size_t>(m)].fetch_add(1, std::memory_order_relaxed); });
}
// Reads back the total since the process started, not the number of rows waiting now.
uint64_t Pendientes(Motivo m) { return pendientes[static_cast<size_t>(m)].load(std::memory_order_relaxed); }

void ObservarPaso(Paso p, std::chrono::steady_clock::duration d) {
  pasos[static_cast<size_t>(p)].Observar(d);
}

void ObservarLote(std::chrono::steady_clock::duration d) { lotes.Observar(d); }

// Overwrites every reason's gauge, so the caller must pass the complete current numbers, zeros
// included. The stores are separate, and a scrape between them sees some old and some new values.
void FijarRetenidas(const int64_t (&porMotivo)[kMotivos]) {
  for (size_t i = 0; i < kMotivos; ++i) retenidas[i].store(porMotivo[i], std::memory_order_relaxed);
}

// Replaces the table's last count. A table that is no longer reported keeps showing its last
// number, because nothing removes entries.
void FijarBacklog(const std::string& tabla, int64_t filas) {
  std::lock_guard lock(mu);
  backlog[tabla] = filas;
}

void FijarCuarentena(const std::string& tabla, int64_t filas) {
  std::lock_guard lock(mu);
  cuarentena[tabla] = filas;
}

// Finds the counters of a name or creates them. The pointer can be kept for the life of the
// process: the deque grows only at its end and nothing is erased, so no element moves. Two callers
// giving the same name share one set of counters.
db::ContadoresSentencias* ContadoresDe(std::string_view nombre) {
  std::lock_guard lock(mu);
  for (auto& [n, c] : slots) {
    if (n == nombre) return &c;
  }
  // Built in place from the name and no further arguments, because the counters hold atomics,
  // which can be neither copied nor moved.
  return &slots.emplace_back(std::piecewise_construct, std::forward_as_tuple(nombre),
                             std::forward_as_tuple())
              .second;
}

// Replaces the whole list, so a caller must pass every pool that should still be shown. Where the
// old list held the last reference to a pool, that pool is destroyed here, with mu held.
void PublicarPools(std::vector<std::pair<std::string, std::shared_ptr<db::Pool>>> pools) {
  std::lock_guard lock(mu);
  poolsPublicados = std::move(pools);
}

bool DetalleActivo() { return activo.load(std::memory_order_relaxed); }

namespace {
// Guards the three strings below. main starts the server before it sets them, so an early scrape
// can find them empty and then leaves out flotad_info and flotad_batched.
std::mutex muIdentidad;
std::string identidad;  // the labels of flotad_info, escaped; empty until set
std::string guardado;   // the flotad_batched series; empty until set
std::string tablaEtiqueta;  // the staging table, escaped for a label

}  // namespace

namespace {
// Wall clock, in microseconds since the epoch.
int64_t AhoraUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Indexed by the numeric value of Ranura, as basesArriba is. The slots start at 0, so /health
// names each database as not connected until it is reported up.
constexpr std::array<const char*, 3> kNombresRanura = {"source", "destination", "alert"};
std::array<std::atomic<int>, 3> basesArriba{};
// The end of a pass is kept on two clocks: the steady one gives its age for /health, unmoved by
// changes of the system time, and the wall clock gives the timestamp that /metrics shows.
std::atomic<int64_t> ultimaPasadaNs{0};  // steady clock; 0: none yet
std::atomic<int64_t> ultimaPasadaUs{0};  // wall clock; 0: none yet
std::atomic<uint64_t> notificaciones{0};
// Taken while the program's static variables are initialised, and reported as the start time of
// the process.
const int64_t inicioUs = AhoraUs();
std::atomic<int64_t> ultimoGuardadoUs{0};  // wall clock; 0: none yet
std::atomic<bool> receptorActivo{false};
std::mutex muReceptor;
std::map<int, uint64_t> peticionesPorStatus;
std::atomic<uint64_t> recibidos{0}, bytesRecibidos{0};
std::atomic<int64_t> ultimoRecibidoUs{0};
std::atomic<bool> activa{true};  // false only for a standby of FLOTAD_STANDBY
std::atomic<int64_t> vigenciaNs{0};  // the turn's bound on the steady clock; 0: none
std::mutex muConflicto;
std::string conflicto;  // another instance holding the turn without the arrangement
std::atomic<uint64_t> alarmas{0};
std::atomic<uint64_t> recortados{0};
std::mutex muAlertas;
std::map<int64_t, uint64_t> alertasPorTipo;
std::map<std::pair<std::string, int64_t>, uint64_t> suprimidas;  // (setting, type)
std::map<std::string, uint64_t> omitidas;  // control evaluations skipped, by reason

int64_t AhoraSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Active now: set so by the cycle, and within the turn's bound, if any.
bool Activa() {
  // The bound makes the role lapse by itself: once the deadline is reached this gives false even
  // if no one has called FijarActiva(false).
  const int64_t hasta = vigenciaNs.load(std::memory_order_relaxed);
  return activa.load(std::memory_order_relaxed) && (hasta == 0 || AhoraSteadyNs() < hasta);
}
}  // namespace

std::string_view NombreMotivo(Motivo m) { return kNombresMotivo[static_cast<size_t>(m)]; }

void FijarBaseArriba(Ranura r, bool arriba) {
  basesArriba[static_cast<size_t>(r)].store(arriba ? 1 : 0, std::memory_order_relaxed);
}
void FijarActiva(bool a) { activa.store(a, std::memory_order_relaxed); }
// A default-constructed time point counts 0 and therefore removes the bound.
void FijarVigenciaTurno(std::chrono::steady_clock::time_point hasta) {
  vigenciaNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(hasta.time_since_epoch()).count(),
                   std::memory_order_relaxed);
}
// An empty text clears the conflict, both in /health and in the gauge.
void FijarConflicto(std::string quien) {
  std::lock_guard lock(muConflicto);
  conflicto = std::move(quien);
}
void MarcarPasada() {
  ultimaPasadaNs.store(AhoraSteadyNs(), std::memory_order_relaxed);
  ultimaPasadaUs.store(AhoraUs(), std::memory_order_relaxed);
}
void ContarNotificacion() {
  Contar([] { notificaciones.fetch_add(1, std::memory_order_relaxed); });
}
// The time is read when the closure runs, not when this function is called.
void MarcarGuardado() {
  Contar([] {
    ultimoGuardadoUs.store(AhoraUs(), std::memory_order_relaxed);
  });
}
void ContarTextoRecortado() {
  Contar([] { recortados.fetch_add(1, std::memory_order_relaxed); });
}
void ActivarReceptor() { receptorActivo = true; }
// Counts at once under its own mutex, without Contar; a status seen for the first time starts at
// zero.
void ContarPeticionRecibida(int status) {
  std::lock_guard lock(muReceptor);
  ++peticionesPorStatus[status];
}
// Call once per staged batch, with its number of messages and its size: the totals grow and the
// time of the last batch is replaced.
void ContarRecibidos(size_t mensajes, size_t bytes) {
  recibidos.fetch_add(mensajes, std::memory_order_relaxed);
  bytesRecibidos.fetch_add(bytes, std::memory_order_relaxed);
  ultimoRecibidoUs.store(AhoraUs(), std::memory_order_relaxed);
}
void ContarAlarma() {
  Contar([] { alarmas.fetch_add(1, std::memory_order_relaxed); });
}
// The lock is taken inside the closure, so it is held for the map update and not while Contar is
// being called.
void ContarAlertaDeControl(int64_t tipo) {
  Contar([tipo] {
    std::lock_guard lock(muAlertas);
    ++alertasPorTipo[tipo];
  });
}
// Indexed by the numeric value of Efecto, like the names below; both need their kEfectos entries
// in the enum's order.
std::atomic<uint64_t> efectosPerdidos[kEfectos];
constexpr const char* kNombresEfecto[kEfectos] = {"alarm", "copy", "controls", "last_position"};

void ContarEfectoPerdido(Efecto e) {
  Contar([e] { efectosPerdidos[static_cast<int>(e)].fetch_add(1, std::memory_order_relaxed); });
}
uint64_t EfectosPerdidos(Efecto e) { return efectosPerdidos[static_cast<int>(e)].load(std::memory_order_relaxed); }

// The closure owns a copy of the reason, so it does not depend on the caller's text still existing
// when it runs. TextoPrometheus prints only the reason "late"; another one needs its own line
// there.
void ContarEvaluacionOmitida(std::string_view motivo) {
  Contar([m = std::string(motivo)] {
    std::lock_guard lock(muAlertas);
    ++omitidas[m];
  });
}

// Counted per pair of setting and alert type, which become the two labels of the series.
void ContarAlertaSuprimida(std::string_view ajuste, int64_t tipo) {
  Contar([a = std::string(ajuste), tipo] {
    std::lock_guard lock(muAlertas);
    ++suprimidas[{a, tipo}];
  });
}

// Gathers every reason instead of stopping at the first, so one answer shows all that is wrong.
// The result is healthy only when the three databases are up, a pass finished recently and no
// conflict is set.
Salud EstadoDeSalud() {
  std::vector<std::string> motivos;
  for (size_t i = 0; i < kNombresRanura.size(); ++i) {
    if (basesArriba[i].load(std::memory_order_relaxed) == 0) {
      motivos.push_back(fmt::format("database {} not connected", kNombresRanura[i]));
    }
  }
  // Zero is kept for "no pass yet". The age is cut to whole seconds before the comparison, so 30.9
  // s still counts as 30 and passes, and 31 s does not.
  const int64_t pasada = ultimaPasadaNs.load(std::memory_order_relaxed);
  if (pasada == 0) {
    motivos.emplace_back("no pass finished yet");
  } else if (const int64_t s = (AhoraSteadyNs() - pasada) / 1000000000; s > 30) {
    motivos.push_back(fmt::format("no pass finished in the last {} s", s));
  }
  {
    std::lock_guard lock(muConflicto);
    if (!conflicto.empty()) {
      // The text goes inside a JSON string, so its quotes, backslashes and line breaks are escaped
      // with the function used for labels.
      motivos.push_back(fmt::format("another instance drains the table without FLOTAD_STANDBY: {}",
                                    Etiqueta(conflicto)));
    }
  }
  if (motivos.empty()) {
    // A standby waiting for its turn is healthy too, so /health answers 200 for it and only the
    // status word differs.
    return {true, Activa() ? "{\"status\":\"ok\"}" : "{\"status\":\"standby\"}"};
  }
  std::string json = "{\"status\":\"unhealthy\",\"reasons\":[";
  // A comma goes before each reason but the first, which keeps the array valid for any number of
  // them.
  for (size_t i = 0; i < motivos.size(); ++i) json += fmt::format("{}\"{}\"", i ? "," : "", motivos[i]);
  return {false, json + "]}"};
}

// Escapes and formats the labels once, so that a scrape adds only the role, which can change while
// the process runs.
void FijarIdentidad(std::string host, std::string puerto, std::string base, std::string tabla,
                    std::string version) {
  std::lock_guard lock(muIdentidad);
  tablaEtiqueta = Etiqueta(tabla);
  identidad = fmt::format("source_host=\"{}\",source_port=\"{}\",source_db=\"{}\",table=\"{}\",version=\"{}\"",
                          Etiqueta(host), Etiqueta(puerto), Etiqueta(base), Etiqueta(tabla), Etiqueta(version));
}

// Stores the finished sample line, its line break included; the scrape appends it as it is.
void FijarGuardado(bool enLote, std::string_view motivo) {
  std::lock_guard lock(muIdentidad);
  guardado = fmt::format("flotad_batched{{reason=\"{}\"}} {}\n", Etiqueta(motivo), enLote ? 1 : 0);
}

// Builds the whole page anew on each request. Most locks are held just for the block that reads
// their data, so writers wait briefly. A new series needs one Cabecera call and then its samples,
// kept together.
std::string TextoPrometheus() {
  const Metrics m = GetMetrics();
  std::string out;
  out.reserve(8192);
  auto linea = [&out](std::string_view nombre, auto valor) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", nombre, valor);
  };
  {
    std::lock_guard lock(muIdentidad);
    if (!identidad.empty()) {
      Cabecera(out, "flotad_info", "gauge", "The staging table this service drains and where it lies.");
      // The value is constantly 1: the information is in the labels. The role is worked out at
      // each scrape, so it follows the turn.
      fmt::format_to(std::back_inserter(out), "flotad_info{{{},role=\"{}\"}} 1\n", identidad,
                     Activa() ? "active" : "standby");
    }
    if (!guardado.empty()) {
      Cabecera(out, "flotad_batched", "gauge",
               "Whether each batch is stored in one transaction (0: a statement at a time, for the reason given).");
      out += guardado;
    }
    Cabecera(out, "flotad_active", "gauge",
             "Whether this instance drains its staging table now (0: a standby waiting for the table's turn).");
    fmt::format_to(std::back_inserter(out), "flotad_active{{table=\"{}\"}} {}\n", tablaEtiqueta,
                   Activa() ? 1 : 0);
    Cabecera(out, "flotad_instance_conflict", "gauge",
             "1 while another instance drains this staging table without FLOTAD_STANDBY, so this one waits.");
    // Taken while muIdentidad is still held. The other users of muConflicto here take it alone;
    // code that needs both must keep this order, or the two could block each other.
    std::lock_guard lc(muConflicto);
    fmt::format_to(std::back_inserter(out), "flotad_instance_conflict{{table=\"{}\"}} {}\n", tablaEtiqueta,
                   conflicto.empty() ? 0 : 1);
  }
  Cabecera(out, "flotad_db_up", "gauge", "Whether the pool of each connection slot answered its last check.");
  for (size_t i = 0; i < kNombresRanura.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "flotad_db_up{{slot=\"{}\"}} {}\n", kNombresRanura[i],
                   basesArriba[i].load(std::memory_order_relaxed));
  }
  Cabecera(out, "flotad_last_stored_timestamp_seconds", "gauge",
           "When the last message was stored, in seconds since the epoch (0: none since start).");
  // Stored in microseconds and printed in seconds with six decimals, so 1500000 prints as
  // 1.500000.
  fmt::format_to(std::back_inserter(out), "flotad_last_stored_timestamp_seconds {:.6f}\n",
                 static_cast<double>(ultimoGuardadoUs.load(std::memory_order_relaxed)) / 1e6);
  Cabecera(out, "flotad_last_pass_timestamp_seconds", "gauge",
           "When the service last finished a pass over its staging table, in seconds since the epoch (0: none "
           "since start).");
  fmt::format_to(std::back_inserter(out), "flotad_last_pass_timestamp_seconds {:.6f}\n",
                 static_cast<double>(ultimaPasadaUs.load(std::memory_order_relaxed)) / 1e6);
  // Without an active receiver its series are absent, which a reader can tell apart from a
  // receiver that has counted nothing.
  if (receptorActivo) {
    Cabecera(out, "flotad_receiver_requests_total", "counter", "Requests the receiver answered, by status.");
    {
      std::lock_guard lock(muReceptor);
      for (const auto& [status, n] : peticionesPorStatus) {
        fmt::format_to(std::back_inserter(out), "flotad_receiver_requests_total{{status=\"{}\"}} {}\n", status, n);
      }
    }
    Cabecera(out, "flotad_receiver_messages_total", "counter", "Messages the receiver staged.");
    linea("flotad_receiver_messages_total", recibidos.load(std::memory_order_relaxed));
    Cabecera(out, "flotad_receiver_bytes_total", "counter", "Bytes of the request bodies the receiver staged.");
    linea("flotad_receiver_bytes_total", bytesRecibidos.load(std::memory_order_relaxed));
    Cabecera(out, "flotad_receiver_last_batch_timestamp_seconds", "gauge",
             "When the receiver last staged a batch, in seconds since the epoch (0: none since start).");
    fmt::format_to(std::back_inserter(out), "flotad_receiver_last_batch_timestamp_seconds {:.6f}\n",
                   static_cast<double>(ultimoRecibidoUs.load(std::memory_order_relaxed)) / 1e6);
  }
  Cabecera(out, "flotad_device_alarms_total", "counter", "Device alarms written.");
  linea("flotad_device_alarms_total", alarmas.load(std::memory_order_relaxed));
  Cabecera(out, "flotad_texts_cut_total", "counter",
           "Messages stored with their text cut to what a TEXT column keeps (65,535 bytes).");
  linea("flotad_texts_cut_total", recortados.load(std::memory_order_relaxed));
  Cabecera(out, "flotad_notifications_total", "counter", "Alert notifications queued in fcm_send.");
  linea("flotad_notifications_total", notificaciones.load(std::memory_order_relaxed));
  Cabecera(out, "flotad_control_alerts_total", "counter", "Control alerts written, by alert type.");
  {
    std::lock_guard lock(muAlertas);
    // A type appears from its first alert on; until then the metric has its header and no sample.
    for (const auto& [tipo, n] : alertasPorTipo) {
      fmt::format_to(std::back_inserter(out), "flotad_control_alerts_total{{type=\"{}\"}} {}\n", tipo, n);
    }
  }
  Cabecera(out, "flotad_control_alerts_suppressed_total", "counter",
           "Control alerts not written because of FLOTAD_ALERT_COOLDOWN (setting=\"cooldown\") or held "
           "at a zone crossing by FLOTAD_ZONE_DWELL (setting=\"dwell\"), by alert type.");
  {
    std::lock_guard lock(muAlertas);
    for (const auto& [clave, n] : suprimidas) {
      fmt::format_to(std::back_inserter(out), "flotad_control_alerts_suppressed_total{{setting=\"{}\",type=\"{}\"}} {}\n",
                     clave.first, clave.second, n);
    }
  }
  Cabecera(out, "flotad_control_evaluations_skipped_total", "counter",
           "Stored reports whose controls were not evaluated at all, by reason: late (the GPS time more than "
           "360 minutes back, the message about 3 hours late).");
  {
    std::lock_guard lock(muAlertas);
    // Printed even at zero, so the series exists from the first scrape. The count is checked first
    // because reading with brackets would insert the key.
    fmt::format_to(std::back_inserter(out), "flotad_control_evaluations_skipped_total{{reason=\"late\"}} {}\n",
                   omitidas.count("late") ? omitidas["late"] : 0);
  }
  Cabecera(out, "flotad_side_effects_lost_total", "counter",
           "Side effects of stored messages lost to a database failure and not retried, by kind: the device "
           "alarm, the integration copy, the control evaluation, the last position.");
  for (int i = 0; i < kEfectos; ++i) {
    fmt::format_to(std::back_inserter(out), "flotad_side_effects_lost_total{{kind=\"{}\"}} {}\n", kNombresEfecto[i],
                   efectosPerdidos[i].load(std::memory_order_relaxed));
  }
  Cabecera(out, "flotad_messages_stored_total", "counter", "Messages stored in their device's log table.");
  linea("flotad_messages_stored_total", m.procesados);
  Cabecera(out, "flotad_duplicates_deleted_total", "counter",
           "Staging rows deleted because their message was already stored.");
  linea("flotad_duplicates_deleted_total", duplicados.load(std::memory_order_relaxed));
  Cabecera(out, "flotad_mark_failures_total", "counter",
           "Failed statements marking staging rows processed.");
  linea("flotad_mark_failures_total", m.errores);
  Cabecera(out, "flotad_rows_left_pending_total", "counter",
           "Times a staging row was left pending by a pass, by reason.");
  for (size_t i = 0; i < kMotivos; ++i) {
    fmt::format_to(std::back_inserter(out), "flotad_rows_left_pending_total{{reason=\"{}\"}} {}\n",
                   kNombresMotivo[i], pendientes[i].load(std::memory_order_relaxed));
  }
  Cabecera(out, "flotad_rows_held_back", "gauge",
           "Staging rows waiting before their next try because they failed on their own content.");
  for (size_t i = 0; i < kMotivos; ++i) {
    if (static_cast<Motivo>(i) == Motivo::kDatabase) continue;  // retried at once, never held
    fmt::format_to(std::back_inserter(out), "flotad_rows_held_back{{reason=\"{}\"}} {}\n",
                   kNombresMotivo[i], retenidas[i].load(std::memory_order_relaxed));
  }
  Cabecera(out, "flotad_step_seconds", "histogram", "Time spent per message in each step.");
  for (size_t i = 0; i < pasos.size(); ++i) {
    // Every step shares one metric name and differs by its label, so the header is written once,
    // before the loop.
    pasos[i].Escribir(out, "flotad_step_seconds", fmt::format("step=\"{}\"", kNombresPaso[i]));
  }
  Cabecera(out, "flotad_batch_seconds", "histogram", "Time to handle one batch of staging rows.");
  lotes.Escribir(out, "flotad_batch_seconds", "");

  // Held until the function returns, so slots, pools, backlog and quarantine cannot change
  // meanwhile. p->Stats() below runs under it and must not lead back to a function here that takes
  // mu.
  std::lock_guard lock(mu);
  Cabecera(out, "flotad_db_statements_total", "counter",
           "Statements run per connection pool (slots sharing one pool are named together).");
  for (const auto& [n, c] : slots) {
    fmt::format_to(std::back_inserter(out), "flotad_db_statements_total{{slot=\"{}\"}} {}\n", n,
                   c.sentencias.load(std::memory_order_relaxed));
  }
  Cabecera(out, "flotad_db_failures_total", "counter", "Statements that failed, per connection pool.");
  for (const auto& [n, c] : slots) {
    fmt::format_to(std::back_inserter(out), "flotad_db_failures_total{{slot=\"{}\"}} {}\n", n,
                   c.fallos.load(std::memory_order_relaxed));
  }
  Cabecera(out, "flotad_db_connections", "gauge", "Connections of each pool, by state.");
  // The numbers are asked of each pool at the moment of the scrape; nothing about its connections
  // is stored here.
  for (const auto& [n, p] : poolsPublicados) {
    const db::PoolStats s = p->Stats();
    fmt::format_to(std::back_inserter(out),
                   "flotad_db_connections{{slot=\"{0}\",state=\"open\"}} {1}\n"
                   "flotad_db_connections{{slot=\"{0}\",state=\"idle\"}} {2}\n",
                   n, s.open, s.idle);
  }
  Cabecera(out, "flotad_pending_rows", "gauge",
           "Pending rows of each staging table, counted at most every 10 seconds.");
  for (const auto& [t, n] : backlog) {
    fmt::format_to(std::back_inserter(out), "flotad_pending_rows{{table=\"{}\"}} {}\n", Etiqueta(t), n);
  }
  Cabecera(out, "flotad_rows_quarantined", "gauge",
           "Rows in each staging table's quarantine (flotadctl stuck --quarantine), counted with the pending rows.");
  for (const auto& [t, n] : cuarentena) {
    fmt::format_to(std::back_inserter(out), "flotad_rows_quarantined{{table=\"{}\"}} {}\n", Etiqueta(t), n);
  }
  // The standard process series, from /proc.
  {
    // If /proc cannot be read or parsed, these stay 0 and the series are still printed.
    double cpu = 0, rss = 0;
    if (std::FILE* f = std::fopen("/proc/self/stat", "r"); f != nullptr) {
      char buf[1024];
      // Reads one byte less than the buffer holds, leaving room for the terminator that the string
      // functions below need.
      const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = '\0';
      // The fields after the command's closing parenthesis: state is the 3rd,
      // utime and stime the 14th and 15th, rss (pages) the 24th.
      if (const char* p = std::strrchr(buf, ')'); p != nullptr) {
        unsigned long utime = 0, stime = 0;
        long paginas = 0;
        // Starts two characters past the last parenthesis, since the command name may itself hold
        // blanks and parentheses. Conversions with an asterisk are read and dropped, so a result
        // of 3 means that all three wanted fields were found.
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d %*u %*u %ld",
                        &utime, &stime, &paginas) == 3) {
          // The times come in clock ticks: at 100 ticks per second, 200 user and 50 system ticks
          // make 2.5 s. The memory comes in pages and is multiplied by the page size.
          cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
          rss = static_cast<double>(paginas) * static_cast<double>(sysconf(_SC_PAGESIZE));
        }
      }
    }
    size_t fds = 0;
    if (DIR* d = opendir("/proc/self/fd"); d != nullptr) {
      while (dirent* e = readdir(d)) fds += e->d_name[0] != '.';
      closedir(d);
      // Subtracts one only when something was counted, since an unsigned zero would wrap round to
      // a huge number.
      fds -= fds > 0;  // the directory's own descriptor
    }
    Cabecera(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {:.2f}\n", cpu);
    Cabecera(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {:.0f}\n", rss);
    Cabecera(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    linea("process_open_fds", fds);
    Cabecera(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    fmt::format_to(std::back_inserter(out), "process_start_time_seconds {:.0f}\n", static_cast<double>(inicioUs) / 1e6);
  }
  return out;
}

// Opens the listener for /metrics and /health. A malformed address or a failure to listen is
// logged and gives false, and main then carries on without detailed metrics.
bool StartDetailedMetricsServer(std::string_view direccion) {
  const auto dir = LeerDireccion(direccion);
  if (!dir) {
    base::LogAviso("FLOTAD_METRICS_DETAIL_ADDR no es host:puerto: {} - métricas detalladas desactivadas",
                   direccion);
    return false;
  }
  const auto& [host, puerto] = *dir;
  // A local pointer would destroy the server on return; the static one keeps it after this
  // function ends.
  static std::unique_ptr<ServidorHttp> servidor;  // for the process's life
  auto s = ServidorHttp::Iniciar(host, puerto, [](std::string_view, std::string_view ruta) {
    // Both routes compute their answer per request. An unhealthy state answers 503, so a probe can
    // go by the status code without reading the JSON.
    if (ruta == "/health") {
      Salud salud = EstadoDeSalud();
      return RespuestaHttp{salud.sano ? 200 : 503, "application/json", std::move(salud.json) + "\n"};
    }
    if (ruta != "/metrics") return RespuestaHttp{404, "", ""};
    return RespuestaHttp{200, "text/plain; version=0.0.4; charset=utf-8", TextoPrometheus()};
  });
  if (!s) {
    base::LogAviso("No se pudo escuchar en {} para las métricas detalladas: {}", direccion, s.error());
    return false;
  }
  servidor = std::move(*s);
  // Set after the server is in place, so DetalleActivo stays false when either check above fails.
  activo = true;
  return true;
}

}  // namespace observabilidad
