#include "servicio/supervisor.hpp"

#include <cstdlib>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/log.hpp"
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
void conectarConReintento(std::shared_ptr<db::Pool>& slot, const db::DBConfig& cfg,
                          fmt::format_string<const base::Error&> mensaje,
                          db::PoolLimits limites) {
  for (;;) {
    auto pool = getDBConnection(cfg);
    if (pool) {
      slot = std::move(*pool);
      slot->SetLimits(limites);
      return;
    }
    base::Log(mensaje, std::as_const(pool.error()));
    std::this_thread::sleep_for(kReintento);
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
  return {var("_DB_HOST"), var("_DB_PORT"), var("_DB_USER"), var("_DB_PASS"), var("_DB_NAME")};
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
    std::binary_semaphore empezar{0};
    std::binary_semaphore terminado{0};
    Ciclo* ciclo = nullptr;
  };
  std::vector<std::unique_ptr<Trabajador>> trabajadores;
  for (const std::string& srcTable : cfg.srcTables) {
    auto& w = *trabajadores.emplace_back(std::make_unique<Trabajador>());
    std::thread([&w, &pools, &nombres, &workerSem, srcTable] {
      Cursor cursor;
      for (;;) {
        w.empezar.acquire();
        procesarTablaOrigen(srcTable, pools, *w.ciclo, nombres, cursor);
        workerSem.release();
        w.terminado.release();
      }
    }).detach();
  }

  for (;;) {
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
    if (!ciclo.huboTrabajo) std::this_thread::sleep_for(100ms);
  }
}

}  // namespace servicio
