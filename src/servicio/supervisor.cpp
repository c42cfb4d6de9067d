#include "servicio/supervisor.hpp"

#include <cstdlib>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/parada.hpp"
#include "base/strconv.hpp"
#include "servicio/worker.hpp"

namespace servicio {
namespace {

using namespace std::chrono_literals;

constexpr db::PoolLimits kLimitesInicio{50, 10, 30min};
constexpr db::PoolLimits kLimitesReapertura{15, 10, 30min};
constexpr auto kReintento = 5s;

std::string getenvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Calls getDBConnection until it succeeds, logging `mensaje` with the error and
// sleeping 5 seconds after each failure. The first attempt is immediate.
[[noreturn]] void salirDetenido() {
  base::Log("Servicio detenido");
  base::Salir(0);
}

// A stop asked while no message is in hand ends the process at once.
void conectarConReintento(std::shared_ptr<db::Pool>& slot, const db::DBConfig& cfg,
                          fmt::format_string<const base::Error&> mensaje,
                          db::PoolLimits limites) {
  for (;;) {
    if (base::DetencionPedida()) salirDetenido();
    auto pool = getDBConnection(cfg);
    if (pool) {
      slot = std::move(*pool);
      slot->SetLimits(limites);
      return;
    }
    base::Log(mensaje, std::as_const(pool.error()));
    if (base::EsperarODetener(kReintento)) salirDetenido();
  }
}

// Pings the slot's pool; a pool that fails is closed and reopened, and every
// other slot that shared it takes the new pool too.
void verificarPool(PoolSlots& pools, std::shared_ptr<db::Pool> PoolSlots::*slot,
                   const db::DBConfig& cfg, fmt::format_string<const base::Error&> mensajePing,
                   fmt::format_string<const base::Error&> mensajeReintento) {
  auto ping = (pools.*slot)->Ping();
  if (ping) return;
  base::Log(mensajePing, std::as_const(ping.error()));
  std::shared_ptr<db::Pool> roto = std::move(pools.*slot);
  roto->Close();
  conectarConReintento(pools.*slot, cfg, mensajeReintento, kLimitesReapertura);
  for (auto other : {&PoolSlots::srcDB, &PoolSlots::dstDB, &PoolSlots::alertaDB}) {
    if (pools.*other == roto) pools.*other = pools.*slot;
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
  auto si = [](const std::string& v) { return v == "1" || v == "true" || v == "yes" || v == "on"; };
  auto no = [](const std::string& v) { return v == "0" || v == "false" || v == "no" || v == "off"; };
  cfg.tls.enabled = si(var("_DB_TLS"));
  cfg.tls.verify = !no(var("_DB_TLS_VERIFY"));
  cfg.tls.ca = var("_DB_TLS_CA");
  cfg.tls.cert = var("_DB_TLS_CERT");
  cfg.tls.key = var("_DB_TLS_KEY");
  return cfg;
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
      base::Log("{} no es un número de segundos válido: se usa {}", name, out);
    }
  };
  segundos("FLOTAD_DB_CONNECT_TIMEOUT", t.connect);
  segundos("FLOTAD_DB_READ_TIMEOUT", t.read);
  segundos("FLOTAD_DB_WRITE_TIMEOUT", t.write);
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
  return c;
}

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
  conectarConReintento(pools.srcDB, cfg.srcCfg,
                       "Error conectando a BD origen: {} - reintentando en 5s", kLimitesInicio);
  if (cfg.dstCfg == cfg.srcCfg) {
    pools.dstDB = pools.srcDB;
  } else {
    conectarConReintento(pools.dstDB, cfg.dstCfg,
                         "Error conectando a BD destino: {} - reintentando en 5s", kLimitesInicio);
  }
  if (cfg.alertaCfg == cfg.srcCfg) {
    pools.alertaDB = pools.srcDB;
  } else if (cfg.alertaCfg == cfg.dstCfg) {
    pools.alertaDB = pools.dstDB;
  } else {
    conectarConReintento(pools.alertaDB, cfg.alertaCfg,
                         "Error conectando a BD alerta: {} - reintentando en 5s", kLimitesInicio);
  }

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
  };
  std::vector<std::unique_ptr<Trabajador>> trabajadores;
  for (const std::string& srcTable : cfg.srcTables) verificarIndicePendientes(*pools.srcDB, srcTable);
  for (const std::string& srcTable : cfg.srcTables) {
    auto& w = *trabajadores.emplace_back(std::make_unique<Trabajador>());
    w.srcTable = srcTable;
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
    verificarPool(pools, &PoolSlots::srcDB, cfg.srcCfg, "srcDB ping error: {} - reconectando...",
                  "Reintento srcDB en 5s: {}");
    verificarPool(pools, &PoolSlots::dstDB, cfg.dstCfg, "dstDB ping error: {} - reconectando...",
                  "Reintento dstDB en 5s: {}");
    verificarPool(pools, &PoolSlots::alertaDB, cfg.alertaCfg,
                  "alertaDB ping error: {} - reconectando...", "Reintento alertaDB en 5s: {}");

    Ciclo ciclo;
    for (auto& w : trabajadores) {
      workerSem.acquire();
      w->ciclo = &ciclo;
      w->empezar.release();
    }
    for (auto& w : trabajadores) w->terminado.acquire();  // the cycle's wait group
    if (!ciclo.huboTrabajo) base::EsperarODetener(100ms);
  }

  // Stopping: the workers are idle, each having finished its message in hand.
  // Messages whose insert outcome is unknown are settled while the database
  // answers, so their side effects are not left to the next start.
  for (auto& w : trabajadores) {
    Ciclo ciclo;
    resolverInciertos(w->srcTable, pools, ciclo, nombres, w->estado);
  }
  for (auto* slot : {&pools.srcDB, &pools.dstDB, &pools.alertaDB}) (*slot)->Close();
  salirDetenido();
}

}  // namespace servicio
