#include "servicio/supervisor.hpp"

#include <algorithm>
#include <cstdlib>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/parada.hpp"
#include "base/strconv.hpp"
#include "db/types.hpp"
#include "observabilidad/detalle.hpp"
#include "servicio/reparto.hpp"
#include "servicio/worker.hpp"

namespace servicio {
namespace {

using namespace std::chrono_literals;

constexpr db::PoolLimits kLimitesInicio{50, 10, 30min};
constexpr db::PoolLimits kLimitesReapertura{15, 10, 30min};

// Each writer holds a connection for its batch's transaction and may borrow
// one more outside it (a log table's CREATE, the configuration read ahead):
// the pool keeps that many idle between batches instead of closing and
// opening them at every one.
db::PoolLimits conEscritores(db::PoolLimits l, size_t escritores) {
  const int k = static_cast<int>(escritores);
  l.max_open = std::max(l.max_open, 2 * k + 4);
  l.max_idle = std::max(l.max_idle, 2 * k + 1);
  return l;
}
// The instance's writers per table, set once at start-up before any pool opens.
size_t escritoresPorTabla = 1;
constexpr auto kReintento = 5s;

std::string getenvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

[[noreturn]] void salirDetenido() {
  base::LogSiempre("Servicio detenido");
  base::Salir(0);
}

// Calls getDBConnection until it succeeds, logging `mensaje` with the error and
// sleeping 5 seconds after each failure. The first attempt is immediate. A
// stop asked while no message is in hand ends the process at once. Returns
// how many attempts failed.
int conectarConReintento(std::shared_ptr<db::Pool>& slot, const db::DBConfig& cfg,
                         fmt::format_string<const base::Error&> mensaje, base::Nivel nivel,
                         db::PoolLimits limites, db::ContadoresSentencias* contadores) {
  for (int fallidos = 0;; ++fallidos) {
    if (base::DetencionPedida()) salirDetenido();
    auto pool = getDBConnection(cfg);
    if (pool) {
      slot = std::move(*pool);
      slot->SetLimits(conEscritores(limites, escritoresPorTabla));
      slot->Contar(contadores);
      return fallidos;
    }
    base::LogEn(nivel, mensaje, std::as_const(pool.error()));
    if (base::EsperarODetener(kReintento)) salirDetenido();
  }
}

// Connecting at start-up: once the database answers after failed attempts,
// one line says so (the retry lines just stop otherwise).
void conectarAlInicio(std::shared_ptr<db::Pool>& slot, const db::DBConfig& cfg,
                      fmt::format_string<const base::Error&> mensaje, const std::string& nombre) {
  const auto desde = std::chrono::steady_clock::now();
  // Until the service has started, a database that does not answer is the error.
  if (conectarConReintento(slot, cfg, mensaje, base::Nivel::kError, kLimitesInicio,
                           observabilidad::ContadoresDe(nombre)) > 0) {
    base::LogInfo("Conexión con la base {} establecida tras {} s de reintentos", nombre,
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - desde).count());
  }
}

// The name each slot's pool is reported under: slots that share one pool are
// named together ("source+destination").
struct NombresPool {
  std::string src, dst, alerta;
};
NombresPool nombresPool(const Configuracion& cfg) {
  const bool dstEsSrc = cfg.dstCfg == cfg.srcCfg;
  const bool alertaEsSrc = cfg.alertaCfg == cfg.srcCfg;
  const bool alertaEsDst = !alertaEsSrc && cfg.alertaCfg == cfg.dstCfg;
  NombresPool n{"source", "destination", "alert"};
  if (dstEsSrc) n.src += "+destination";
  if (alertaEsSrc) n.src += "+alert";
  if (alertaEsDst) n.dst += "+alert";
  if (dstEsSrc) n.dst = n.src;
  if (alertaEsSrc) n.alerta = n.src;
  if (alertaEsDst) n.alerta = n.dst;
  return n;
}

void publicarPools(const PoolSlots& pools, const NombresPool& n) {
  std::vector<std::pair<std::string, std::shared_ptr<db::Pool>>> distintos{{n.src, pools.srcDB}};
  if (pools.dstDB != pools.srcDB) distintos.emplace_back(n.dst, pools.dstDB);
  if (pools.alertaDB != pools.srcDB && pools.alertaDB != pools.dstDB) {
    distintos.emplace_back(n.alerta, pools.alertaDB);
  }
  observabilidad::PublicarPools(std::move(distintos));
}

// Pings the slot's pool; a pool that fails is closed and reopened, and every
// other slot that shared it takes the new pool too. True when it was reopened.
// The slot a pool member stands for in the health metrics.
observabilidad::Ranura ranura(std::shared_ptr<db::Pool> PoolSlots::*slot) {
  if (slot == &PoolSlots::srcDB) return observabilidad::Ranura::kSource;
  return slot == &PoolSlots::dstDB ? observabilidad::Ranura::kDestination : observabilidad::Ranura::kAlert;
}

bool verificarPool(PoolSlots& pools, std::shared_ptr<db::Pool> PoolSlots::*slot,
                   const db::DBConfig& cfg, const std::string& nombre,
                   fmt::format_string<const base::Error&> mensajePing,
                   fmt::format_string<const base::Error&> mensajeReintento) {
  constexpr std::shared_ptr<db::Pool> PoolSlots::*kRanuras[] = {&PoolSlots::srcDB, &PoolSlots::dstDB,
                                                               &PoolSlots::alertaDB};
  // A pool that several slots share is checked once a cycle, through the
  // first of them, and its state is theirs.
  for (auto other : kRanuras) {
    if (other == slot) break;
    if (pools.*other == pools.*slot) return false;
  }
  auto ping = (pools.*slot)->Ping();
  for (auto other : kRanuras) {
    if (pools.*other == pools.*slot) observabilidad::FijarBaseArriba(ranura(other), ping.has_value());
  }
  if (ping) return false;
  base::LogError(mensajePing, std::as_const(ping.error()));
  // While this pool is reopened no other slot is checked: those that share it
  // are down with it, and each other tells its own state now (a pool of other
  // settings may reach the same server, down too).
  for (auto other : kRanuras) {
    const bool arriba = pools.*other != pools.*slot && (pools.*other)->Ping().has_value();
    observabilidad::FijarBaseArriba(ranura(other), arriba);
  }
  std::shared_ptr<db::Pool> roto = std::move(pools.*slot);
  roto->Close();
  const auto desde = std::chrono::steady_clock::now();
  // The ping's error line said it; the retries are warnings.
  conectarConReintento(pools.*slot, cfg, mensajeReintento, base::Nivel::kWarning, kLimitesReapertura,
                       observabilidad::ContadoresDe(nombre));
  base::LogInfo("Conexión con la base {} restablecida tras {} s", nombre,
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - desde).count());
  for (auto other : kRanuras) {
    if (pools.*other == roto) pools.*other = pools.*slot;
    if (pools.*other == pools.*slot) observabilidad::FijarBaseArriba(ranura(other), true);
  }
  return true;
}

// The backlog gauge of the detailed metrics, counted at most every 10 s and
// only when they are served.
void contarBacklog(db::Pool& srcDB, const std::vector<std::string>& tablas,
                   std::chrono::steady_clock::time_point& proxima) {
  const auto ahora = std::chrono::steady_clock::now();
  if (!observabilidad::DetalleActivo() || ahora < proxima) return;
  proxima = ahora + 10s;
  for (const std::string& t : tablas) {
    auto r = srcDB.QueryRow("SELECT COUNT(*) FROM " + db::QuoteIdentifier(t) +
                            " WHERE proceso_parseado = 0");
    if (r) observabilidad::FijarBacklog(t, (*r)[0].Int(0).value_or(0));
    // The quarantine, once flotadctl made one (none: no series).
    const std::string q = t + "_cuarentena";
    auto hay = srcDB.QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                              "TABLE_NAME = ?",
                              {std::string_view(q)});
    if (!hay || (*hay)[0].Int(0).value_or(0) == 0) continue;
    if (auto c = srcDB.QueryRow("SELECT COUNT(*) FROM " + db::QuoteIdentifier(q)); c) {
      observabilidad::FijarCuarentena(t, (*c)[0].Int(0).value_or(0));
    }
  }
}

}  // namespace

db::DBConfig getDBConfigFromEnv(std::string_view prefix) {
  auto var = [&](std::string_view suffix) {
    std::string name(prefix);
    name.append(suffix);
    return getenvOr(name.c_str(), "");
  };
  db::DBConfig cfg{var("_DB_HOST"), var("_DB_PORT"), var("_DB_USER"), var("_DB_PASS"),
                   var("_DB_NAME")};
  cfg.timeouts = TiemposDesdeEntorno();
  cfg.tls.enabled = base::ParseSwitch(var("_DB_TLS")).value_or(false);
  cfg.tls.verify = base::ParseSwitch(var("_DB_TLS_VERIFY")).value_or(true);
  cfg.tls.ca = var("_DB_TLS_CA");
  cfg.tls.cert = var("_DB_TLS_CERT");
  cfg.tls.key = var("_DB_TLS_KEY");
  return cfg;
}

base::Status VerificarInterruptores() {
  for (const char* prefijo : {"SRC", "DST", "ALERTA"}) {
    for (const char* sufijo : {"_DB_TLS", "_DB_TLS_VERIFY"}) {
      const std::string nombre = std::string(prefijo) + sufijo;
      const std::string v = getenvOr(nombre.c_str(), "");
      if (!v.empty() && !base::ParseSwitch(v)) {
        return base::Fail(fmt::format("{}={:?} no es un valor válido: use yes/no, true/false, on/off o 1/0",
                                      nombre, base::Recortar(v, base::kTextoEnLog)));
      }
    }
  }
  if (auto a = AjustesTurnoDelEntorno(); !a) return tl::unexpected(a.error());
  if (auto k = EscritoresDelEntorno(); !k) return tl::unexpected(k.error());
  for (const char* nombre : {"FLOTAD_MEMO", "FLOTAD_BATCH"}) {
    if (const std::string v = getenvOr(nombre, ""); !v.empty() && !base::ParseSwitch(v)) {
      return base::Fail(fmt::format("{}={:?} no es un valor válido: use yes/no, true/false, on/off o 1/0", nombre,
                                    base::Recortar(v, base::kTextoEnLog)));
    }
  }
  return {};
}

base::Result<size_t> EscritoresDelEntorno() {
  const std::string v = getenvOr("FLOTAD_WORKERS", "");
  if (v.empty()) return size_t{1};
  auto n = base::ParseInt64(v);
  if (!n || *n < 1 || *n > static_cast<int64_t>(kMaxEscritores)) {
    return base::Fail(fmt::format("FLOTAD_WORKERS={:?} no es un valor válido: un número de conexiones de 1 a {}",
                                  base::Recortar(v, base::kTextoEnLog), kMaxEscritores));
  }
  return static_cast<size_t>(*n);
}

db::Timeouts TiemposDesdeEntorno() {
  db::Timeouts t;
  auto segundos = [](const char* name, unsigned& out) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return;
    auto n = base::ParseInt64(v);
    if (n && *n >= 0 && *n <= 86400) {
      out = static_cast<unsigned>(*n);
    } else {
      base::LogAviso("{} no es un número de segundos válido: se usa {}", name, out);
    }
  };
  segundos("FLOTAD_DB_CONNECT_TIMEOUT", t.connect);
  segundos("FLOTAD_DB_READ_TIMEOUT", t.read);
  if (t.read == 1) {
    // The server must give up on a statement before the client does, and a
    // second leaves no room below it.
    t.read = db::Timeouts{}.read;
    base::LogAviso("FLOTAD_DB_READ_TIMEOUT=1 no deja margen para que el servidor abandone antes una sentencia "
                   "(mínimo 2): se usa {}", t.read);
  }
  segundos("FLOTAD_DB_WRITE_TIMEOUT", t.write);
  segundos("FLOTAD_DB_LOCK_TIMEOUT", t.bloqueo);
  return t;
}

Configuracion LeerConfiguracion() {
  Configuracion c;
  const char* tableNum = std::getenv("SRC_DB_NAME_TABLE_PORT");
  std::string srcTable = "flespi_";
  srcTable += (tableNum != nullptr && *tableNum != '\0') ? tableNum : "1";
  c.srcTables = {srcTable};
  c.srcCfg = getDBConfigFromEnv("SRC");
  c.dstCfg = getDBConfigFromEnv("DST");
  c.alertaCfg = getDBConfigFromEnv("ALERTA");
  c.turno = AjustesTurnoDelEntorno().value_or(AjustesTurno{});
  c.lotes = base::ParseSwitch(getenvOr("FLOTAD_BATCH", "")).value_or(true);
  c.escritores = EscritoresDelEntorno().value_or(1);
  if (c.turno.activo) {
    // A frozen instance's open transaction must not hold its locks (the
    // staging rows it marked, say) long after its turn lapsed: the server
    // closes its connections once they sat silent for the lease.
    for (db::DBConfig* d : {&c.srcCfg, &c.dstCfg, &c.alertaCfg}) {
      d->timeouts.inactividad = static_cast<unsigned>(c.turno.plazo.count());
    }
  }
  return c;
}

ModoGuardado ModoDeGuardado(const Configuracion& cfg) {
  ModoGuardado m;
  if (!cfg.lotes) {
    m.motivo = ModoGuardado::Motivo::kDesactivado;
    return m;
  }
  struct Otra {
    const db::DBConfig& cfg;
    std::string_view par, pair;
  };
  for (const Otra& o : {Otra{cfg.dstCfg, "origen y destino", "source and destination"},
                        Otra{cfg.alertaCfg, "origen y alerta", "source and alert"}}) {
    if (db::MismaCuenta(cfg.srcCfg, o.cfg)) continue;
    const bool otroServidor = o.cfg.Host != cfg.srcCfg.Host || o.cfg.Port != cfg.srcCfg.Port;
    m.motivo = otroServidor ? ModoGuardado::Motivo::kDosServidores : ModoGuardado::Motivo::kDosCuentas;
    m.par = o.par;
    m.pair = o.pair;
    return m;
  }
  return m;
}

namespace {

// Each reason in the log's words, flotadctl's and the metric's label.
struct TextosModo {
  std::string_view es, en, etiqueta;
};
TextosModo Textos(ModoGuardado::Motivo m) {
  using M = ModoGuardado::Motivo;
  switch (m) {
    case M::kDesactivado: return {"FLOTAD_BATCH=0", "FLOTAD_BATCH=0", "FLOTAD_BATCH=0"};
    case M::kDosServidores: return {"en dos servidores", "on two servers", "two servers"};
    case M::kDosCuentas: return {"con dos cuentas", "under two accounts", "two accounts"};
    case M::kNinguno: break;
  }
  return {};
}

}  // namespace

std::string ModoGuardado::Texto() const {
  if (enLote()) return "una transacción por lote";
  const TextosModo t = Textos(motivo);
  return par.empty() ? fmt::format("sentencia por sentencia ({})", t.es)
                     : fmt::format("sentencia por sentencia ({} {})", par, t.es);
}

std::string ModoGuardado::Text() const {
  if (enLote()) return "one transaction per batch";
  const TextosModo t = Textos(motivo);
  return pair.empty() ? fmt::format("a statement at a time ({})", t.en)
                      : fmt::format("a statement at a time ({} {})", pair, t.en);
}

std::string_view ModoGuardado::Etiqueta() const { return Textos(motivo).etiqueta; }

base::Result<std::unique_ptr<db::Pool>> getDBConnection(const db::DBConfig& cfg) {
  std::unique_ptr<db::Pool> pool = db::Pool::Open(cfg);
  if (auto ping = pool->Ping(); !ping) {
    pool->Close();
    return tl::unexpected(ping.error());
  }
  return pool;
}

void EjecutarSupervisor(const Configuracion& cfg) {
  // Databases named by identical settings share one pool: a worker then keeps
  // to one connection instead of alternating between three, which the
  // benchmark shows costs about a third of the throughput.
  PoolSlots pools;
  escritoresPorTabla = cfg.escritores;
  const NombresPool nombresPools = nombresPool(cfg);
  conectarAlInicio(pools.srcDB, cfg.srcCfg, "Error conectando a BD origen: {} - reintentando en 5s", nombresPools.src);
  if (cfg.dstCfg == cfg.srcCfg) {
    pools.dstDB = pools.srcDB;
  } else {
    conectarAlInicio(pools.dstDB, cfg.dstCfg, "Error conectando a BD destino: {} - reintentando en 5s",
                     nombresPools.dst);
  }
  if (cfg.alertaCfg == cfg.srcCfg) {
    pools.alertaDB = pools.srcDB;
  } else if (cfg.alertaCfg == cfg.dstCfg) {
    pools.alertaDB = pools.dstDB;
  } else {
    conectarAlInicio(pools.alertaDB, cfg.alertaCfg, "Error conectando a BD alerta: {} - reintentando en 5s",
                     nombresPools.alerta);
  }
  publicarPools(pools, nombresPools);
  if (cfg.turno.activo) observabilidad::FijarActiva(false);  // until the turn is taken
  auto proximoBacklog = std::chrono::steady_clock::now();

  std::counting_semaphore<10> workerSem(10);
  const NombresDB nombres{cfg.alertaCfg.Database, cfg.dstCfg.Database};

  // One thread per staging table, started once; each cycle hands it one run.
  // The semaphores order every run between the supervisor's writes (pool slots,
  // the cycle's state) and its reads after the run.
  struct Trabajador {
    std::string srcTable;
    std::binary_semaphore empezar{0};
    std::binary_semaphore terminado{0};
    Ciclo* ciclo = nullptr;
    EstadoTabla estado;  // the worker's own; the supervisor reads it only when stopped
    std::unique_ptr<Turno> turno;  // the table's turn (the arrangement's, or the guard's)
    bool activo = true;            // this instance drains the table in the current cycle
  };
  std::vector<std::unique_ptr<Trabajador>> trabajadores;
  for (const std::string& srcTable : cfg.srcTables) verificarIndicePendientes(*pools.srcDB, srcTable);
  for (const std::string& srcTable : cfg.srcTables) {
    auto& w = *trabajadores.emplace_back(std::make_unique<Trabajador>());
    w.srcTable = srcTable;
    w.estado.memo = base::ParseSwitch(getenvOr("FLOTAD_MEMO", "")).value_or(true);
    w.estado.lotes = cfg.lotes;
    w.estado.escritores = cfg.escritores;
    w.estado.resumirPrevias = true;
    w.turno = std::make_unique<Turno>(srcTable, cfg.turno, EstaInstancia());
    w.estado.turno = w.turno.get();
    std::thread([&w, &pools, &nombres, &workerSem] {
      for (;;) {
        w.empezar.acquire();
        procesarTablaOrigen(w.srcTable, pools, *w.ciclo, nombres, w.estado);
        workerSem.release();
        w.terminado.release();
      }
    }).detach();
  }

  while (!base::DetencionPedida()) {
    bool reabierto = verificarPool(pools, &PoolSlots::srcDB, cfg.srcCfg, nombresPools.src,
                                   "srcDB ping error: {} - reconectando...",
                                   "Reintento srcDB en 5s: {}");
    reabierto |= verificarPool(pools, &PoolSlots::dstDB, cfg.dstCfg, nombresPools.dst,
                               "dstDB ping error: {} - reconectando...", "Reintento dstDB en 5s: {}");
    reabierto |= verificarPool(pools, &PoolSlots::alertaDB, cfg.alertaCfg, nombresPools.alerta,
                               "alertaDB ping error: {} - reconectando...",
                               "Reintento alertaDB en 5s: {}");
    if (reabierto) publicarPools(pools, nombresPools);
    contarBacklog(*pools.srcDB, cfg.srcTables, proximoBacklog);

    // Only the turn's holder drains a table; one that lost its turn starts over from the table's first
    // pending row when it takes the turn again.
    bool alguno = false;
    for (auto& w : trabajadores) {
      const bool antes = w->activo;
      w->activo = w->turno == nullptr || w->turno->Turnar(*pools.srcDB);
      if (antes && !w->activo) {
        w->estado.desde = 0;
        w->estado.lotesDeshechos = 0;
        for (size_t k = 0; w->estado.reparto && k < w->estado.reparto->k(); ++k) {
          w->estado.reparto->parte(k).lotesDeshechos = 0;
        }
      }
      alguno |= w->activo;
    }
    observabilidad::FijarActiva(alguno);

    Ciclo ciclo;
    for (auto& w : trabajadores) {
      if (!w->activo) continue;
      workerSem.acquire();
      w->ciclo = &ciclo;
      w->empezar.release();
    }
    for (auto& w : trabajadores) {
      if (w->activo) w->terminado.acquire();  // the cycle's wait group
    }
    observabilidad::MarcarPasada();
    if (!ciclo.huboTrabajo && !ciclo.quedanPendientes) base::EsperarODetener(100ms);
  }

  // Stopping: the workers are idle, each having finished its message in hand.
  // Messages whose insert outcome is unknown are settled while the database
  // answers, so their side effects are not left to the next start.
  // A standby leaves them to the active. The turn is given up last, so a
  // standby takes it at its next try instead of once the lease lapses.
  for (auto& w : trabajadores) {
    Ciclo ciclo;
    if (w->turno == nullptr || w->turno->Activo()) resolverInciertos(w->srcTable, pools, ciclo, nombres, w->estado);
    if (w->turno != nullptr) w->turno->Ceder(*pools.srcDB);
  }
  for (auto* slot : {&pools.srcDB, &pools.dstDB, &pools.alertaDB}) (*slot)->Close();
  salirDetenido();
}

}  // namespace servicio
