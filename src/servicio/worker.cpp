#include "servicio/worker.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>

#include "base/log.hpp"
#include "base/parada.hpp"
#include "db/memo.hpp"
#include "observabilidad/metrics.hpp"
#include "servicio/configuracion_lote.hpp"
#include "servicio/escrituras_lote.hpp"
#include "servicio/guardar_mensaje.hpp"
#include "servicio/lectura_lote.hpp"
#include "servicio/reparto.hpp"

// The road of a staging row: lectura_lote reads and groups a batch, the
// batch's configuration is read ahead (configuracion_lote), then each message
// is stored (guardar_mensaje), within the batch's transaction where one
// connection serves the three databases (escrituras_lote).

namespace servicio {
namespace {

using base::LogAviso;
using base::LogDebug;
using base::LogError;
using modelos::StagedRecord;
using observabilidad::Motivo;

// One batch. `detenible`: stop between messages once a stop is asked.
void procesarDispositivos(Lote& l, std::vector<Dispositivo>& grouped, bool detenible) {
  // The batch's memo of configuration reads, dropped when the batch ends; the
  // plain sequence keeps none and creates each log table once per batch.
  std::optional<db::Memo> memo;
  if (l.estado.memo) {
    memo.emplace();
  } else {
    l.estado.tablasLog.clear();
  }
  db::Memo::Alcance alcance(memo ? &*memo : nullptr);
  // Every log table first: a CREATE commits any transaction open on its
  // connection, so none runs inside a batch's.
  std::vector<std::optional<TablaLog>> tablas(grouped.size());
  if (l.estado.memo) {
    std::vector<std::string> nombres;
    for (const Dispositivo& disp : grouped) nombres.push_back("LOG_" + disp.ident);
    conocerTablas(*l.pools.dstDB, nombres, l.estado);
  }
  for (size_t i = 0; i < grouped.size(); ++i) {
    if (detenible && base::DetencionPedida()) return;
    const Dispositivo& disp = grouped[i];
    tablas[i].emplace(disp.ident, l.pools.dstDB->Prefijo());
    if (auto s = asegurarTabla(*l.pools.dstDB, tablas[i]->nombre, l.estado); !s) {
      // Failed on its name or a privilege, the device's rows are held back,
      // with their line bound as every held row's.
      const bool porLaBase = db::IsConnectionFailure(s.error()) || sinEfecto(s.error().code());
      if (porLaBase || decir(l.estado, disp.recList.front().RecordID, Motivo::kTable)) {
        LogError("No se pudo crear la tabla destino {}: {}", tablas[i]->nombre, s.error());
      }
      for (const StagedRecord& rec : disp.recList) {
        if (porLaBase) {
          observabilidad::ContarPendiente(Motivo::kDatabase);
        } else {
          esperar(l.estado, rec.RecordID, Motivo::kTable);
        }
      }
      tablas[i].reset();
    } else if (l.estado.bloqueados.contains(disp.ident) &&
               !bloqueoLibre(*l.pools.dstDB, l.estado, disp, tablas[i]->nombre)) {
      tablas[i].reset();  // its rows wait on
    }
  }
  // The configuration of the whole batch in a few statements, outside its
  // transaction: a failed read ahead is only read again when met.
  if (memo) anticiparConfiguracion(l.pools, l.nombres, grouped);
  if (enTransaccion(l)) {
    guardarEnTransaccion(l, grouped, tablas, detenible);
  } else {
    guardarMensajes(l, grouped, tablas, detenible);
    l.estado.lotesDeshechos = 0;
    liberarDispositivos(l.estado, grouped, tablas);
  }
}

// What a writer is given of the table's state for one run: the entries of
// its rows and devices (moved, so no two threads touch one map), the
// settings, and its share of the round's line bound.
void entregar(EstadoTabla& tabla, EstadoTabla& p, const std::vector<Dispositivo>& parte) {
  p.memo = tabla.memo;
  p.lotes = tabla.lotes;
  p.primeraEspera = tabla.primeraEspera;
  p.esperaMaxima = tabla.esperaMaxima;
  p.reloj = tabla.reloj;
  p.turno = tabla.turno;
  p.escritores = tabla.escritores;
  p.desde = tabla.desde;
  const int quedan = std::max(0, kLineasPorVuelta - tabla.lineasVuelta);
  p.lineasVuelta = kLineasPorVuelta - quedan / static_cast<int>(tabla.escritores);
  p.calladas.fill(0);
  p.calladaMasAntigua = 0;
  for (const Dispositivo& d : parte) {
    if (auto b = tabla.bloqueados.extract(d.ident)) p.bloqueados.insert(std::move(b));
    for (const StagedRecord& rec : d.recList) {
      if (auto e = tabla.esperas.extract(rec.RecordID)) p.esperas.insert(std::move(e));
      if (auto i = tabla.inciertos.extract(rec.RecordID)) p.inciertos.insert(std::move(i));
    }
  }
}

// And what it hands back once it ended. True when it rolled its batch back
// (it set its cursor back): the table's cursor goes back too, so its rows,
// the only ones of the batch still pending, are read again first.
bool devolver(EstadoTabla& tabla, EstadoTabla& p, int lineasAntes) {
  for (auto& [id, e] : p.esperas) tabla.esperas.insert_or_assign(id, e);
  for (auto& [id, i] : p.inciertos) tabla.inciertos.insert_or_assign(id, i);
  for (auto& [ident, b] : p.bloqueados) tabla.bloqueados.insert_or_assign(ident, b);
  p.esperas.clear();
  p.inciertos.clear();
  p.bloqueados.clear();
  tabla.lineasVuelta += p.lineasVuelta - lineasAntes;
  for (size_t m = 0; m < p.calladas.size(); ++m) tabla.calladas[m] += p.calladas[m];
  if (p.calladaMasAntigua != 0 && (tabla.calladaMasAntigua == 0 || p.calladaMasAntigua < tabla.calladaMasAntigua)) {
    tabla.calladaMasAntigua = p.calladaMasAntigua;
  }
  return p.desde != tabla.desde;
}

// One batch, by one writer or split among the table's writers, each device
// to its own.
void procesarLote(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo, const NombresDB& nombres,
                  EstadoTabla& estado, int64_t desdeAntes, std::vector<Dispositivo>& grouped, bool detenible) {
  if (estado.escritores <= 1 || grouped.size() <= 1) {
    Lote lote{srcTable, pools, ciclo, nombres, estado, desdeAntes};
    procesarDispositivos(lote, grouped, detenible);
    return;
  }
  if (!estado.reparto || estado.reparto->k() != estado.escritores) {
    estado.reparto = std::make_shared<Reparto>(estado.escritores);
  }
  Reparto& r = *estado.reparto;
  std::vector<std::vector<Dispositivo>> partes(r.k());
  for (Dispositivo& d : grouped) partes[EscritorDe(d.ident, r.k())].push_back(std::move(d));
  std::vector<Ciclo> ciclos(r.k());
  std::vector<int> lineasAntes(r.k());
  for (size_t w = 0; w < r.k(); ++w) {
    entregar(estado, r.parte(w), partes[w]);
    lineasAntes[w] = r.parte(w).lineasVuelta;
  }
  r.Correr([&](size_t w) {
    if (partes[w].empty()) return;
    Lote lote{srcTable, pools, ciclos[w], nombres, r.parte(w), desdeAntes};
    procesarDispositivos(lote, partes[w], detenible);
  });
  bool deshecho = false;
  for (size_t w = 0; w < r.k(); ++w) {
    deshecho |= devolver(estado, r.parte(w), lineasAntes[w]);
    ciclo.huboTrabajo |= ciclos[w].huboTrabajo;
    ciclo.quedanPendientes |= ciclos[w].quedanPendientes;
    ciclo.sinMarcar.insert(ciclo.sinMarcar.end(), ciclos[w].sinMarcar.begin(), ciclos[w].sinMarcar.end());
  }
  if (deshecho) estado.desde = desdeAntes;
}

}  // namespace

void procesarTablaOrigen(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                         const NombresDB& nombres, EstadoTabla& estado) {
  LogDebug("Procesando tabla origen: {}", srcTable);
  const auto inicio = std::chrono::steady_clock::now();
  bool found = false, grande = false, soloRetenidas = false;
  const int64_t desdeAntes = estado.desde;
  {
    std::vector<Dispositivo> grouped = leerLote(srcTable, *pools.srcDB, &found, &grande, &soloRetenidas, estado);
    if (!found) return;
    // Pending rows lie beyond this batch: the next cycle starts without the
    // idle pause, unless this pass only looked through rows held back (it
    // read nothing): it then waits as an idle pass does, so a table of held
    // rows costs no work between their tries, and rows behind a block of them
    // still come a pass of 5,000 ids at a time.
    if (estado.desde != 0 && !soloRetenidas) ciclo.quedanPendientes = true;
    procesarLote(srcTable, pools, ciclo, nombres, estado, desdeAntes, grouped, true);
  }
  if (grande) malloc_trim(0);
  publicarRetenidas(estado);
  observabilidad::ObservarLote(std::chrono::steady_clock::now() - inicio);
}

void verificarIndicePendientes(db::Pool& srcDB, const std::string& srcTable) {
  auto r = srcDB.Query(
      "SELECT 1 FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? AND SEQ_IN_INDEX = 1 AND COLUMN_NAME = 'proceso_parseado' LIMIT 1",
      {std::string_view(srcTable)});
  if (!r || !r->empty()) return;
  LogAviso("La tabla {0} no tiene un índice que empiece por proceso_parseado: cada consulta de filas "
           "pendientes la recorre entera (1,7 a 3 s por consulta con 1.000.000 de filas procesadas). "
           "Créelo con: ALTER TABLE {0} ADD INDEX idx_proceso_parseado (proceso_parseado)",
           srcTable);
}

void resolverInciertos(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                       const NombresDB& nombres, EstadoTabla& estado) {
  if (estado.inciertos.empty()) return;
  std::vector<int64_t> ids;
  for (const auto& [id, cuando] : estado.inciertos) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  auto rows = pools.srcDB->QueryCausal("SELECT id, json_data FROM " + tablaOrigen(*pools.srcDB, srcTable) +
                                 " WHERE proceso_parseado = 0 AND id IN (" + joinIds(ids) +
                                 ") ORDER BY id");
  if (!rows) {
    LogError("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return;
  }
  std::vector<Dispositivo> grouped = agruparFilas(*rows, estado);
  procesarLote(srcTable, pools, ciclo, nombres, estado, estado.desde, grouped, false);
  publicarRetenidas(estado);
}

}  // namespace servicio
