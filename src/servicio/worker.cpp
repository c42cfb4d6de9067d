#include "servicio/worker.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/parada.hpp"
#include "db/memo.hpp"
#include "helper/log_historico.hpp"
#include "helper/ultima_posicion.hpp"
#include "modelos/flespi_data.hpp"
#include "observabilidad/metrics.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/controles/driver.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/derivacion.hpp"

namespace servicio {
namespace {

using base::Log;
using modelos::StagedRecord;
using observabilidad::Cronometro;
using observabilidad::Motivo;
using observabilidad::Paso;

struct Dispositivo {
  std::string ident;
  std::vector<StagedRecord> recList;
};

constexpr size_t kLote = 100;

// The row failed on its own content: hold it back, longer each time.
void esperar(EstadoTabla& estado, int64_t id, Motivo motivo) {
  observabilidad::ContarPendiente(motivo);
  auto [it, nuevo] =
      estado.esperas.try_emplace(id, EstadoTabla::Espera{{}, estado.primeraEspera, motivo});
  if (!nuevo) it->second.demora = std::min(it->second.demora * 2, estado.esperaMaxima);
  it->second.hasta = estado.reloj() + it->second.demora;
  it->second.motivo = motivo;
}

void publicarRetenidas(const EstadoTabla& estado) {
  int64_t porMotivo[observabilidad::kMotivos] = {};
  for (const auto& [id, e] : estado.esperas) ++porMotivo[static_cast<int>(e.motivo)];
  observabilidad::FijarRetenidas(porMotivo);
}

bool enEspera(const EstadoTabla& estado, int64_t id) {
  auto it = estado.esperas.find(id);
  return it != estado.esperas.end() && estado.reloj() < it->second.hasta;
}

// Forgets held-back rows that were not tried again long after their time came:
// they are no longer pending (an operator removed or fixed them).
void olvidarEsperasViejas(EstadoTabla& estado) {
  const auto ahora = estado.reloj();
  std::erase_if(estado.esperas, [&](const auto& e) {
    return ahora > e.second.hasta + 2 * estado.esperaMaxima;
  });
}

void agrupar(std::vector<Dispositivo>& grouped, std::unordered_map<std::string, size_t>& index,
             StagedRecord rec) {
  auto [it, fresh] = index.try_emplace(rec.Data.Ident, grouped.size());
  if (fresh) grouped.push_back({rec.Data.Ident, {}});
  grouped[it->second].recList.push_back(std::move(rec));
}

// Reads rows into the batch, grouped by device in the order devices first
// appear. Rows held back are skipped without a statement or a log line.
std::vector<Dispositivo> agruparFilas(const db::Rows& rows, EstadoTabla& estado) {
  std::vector<Dispositivo> grouped;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < rows.size(); ++i) {
    db::RowView row = rows[i];
    auto id = row.Int(0);
    if (id && enEspera(estado, *id)) continue;
    auto json = row.Text(1);
    if (!id || !json) {
      Log("Error escaneando fila: {}", id ? json.error() : id.error());
      if (id) esperar(estado, *id, Motivo::kNullText);
      continue;
    }
    auto data = [&] {
      Cronometro c(Paso::kDecode);
      return modelos::DecodeFlespiData(*json);
    }();
    if (!data) {
      Log("Error parseando JSON en registro {}: {}", *id, data.error());
      esperar(estado, *id, Motivo::kUndecodable);
      continue;
    }
    agrupar(grouped, index, {*id, std::move(*data), std::move(*json)});
  }
  return grouped;
}

std::string joinIds(const std::vector<int64_t>& ids) {
  std::string s;
  for (int64_t id : ids) {
    if (!s.empty()) s += ',';
    s += std::to_string(id);
  }
  return s;
}

// A full batch moves the cursor past its last row; a short one has reached the
// end of the pending rows, so the next pass starts again from the first.
std::vector<Dispositivo> leerLote(const std::string& srcTable, db::Pool& srcDB, bool* found,
                                  bool* grande, EstadoTabla& estado) {
  // Rows held back now are left out of the select, so their text (which may
  // be megabytes) is not read again on every pass. Without any, the usual
  // prepared statement; with some, the ids (integers) are written into the
  // statement text.
  std::vector<int64_t> enEsperaAhora;
  for (const auto& [id, e] : estado.esperas) {
    if (enEspera(estado, id)) enEsperaAhora.push_back(id);
  }
  const std::string retenidas = joinIds(enEsperaAhora);
  const std::string tabla = helper::QuoteIdentifier(srcTable);
  auto rows = retenidas.empty()
                  ? srcDB.Query("SELECT id, json_data FROM " + tabla +
                                    " WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT 100",
                                {estado.desde})
                  : srcDB.Query("SELECT id, json_data FROM " + tabla +
                                " WHERE proceso_parseado = 0 AND id > " + std::to_string(estado.desde) +
                                " AND id NOT IN (" + retenidas + ") ORDER BY id LIMIT 100");
  if (!rows) {
    Log("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return {};
  }
  *found = !rows->empty();
  size_t bytes = 0;
  for (size_t i = 0; i < rows->size(); ++i) bytes += (*rows)[i].Raw(1).size();
  // A batch that read megabytes hands the freed memory back to the system
  // once it is done, instead of keeping it for the process's life.
  *grande = bytes > (4u << 20);
  estado.desde = 0;
  if (rows->size() == kLote) {
    estado.desde = (*rows)[kLote - 1].Int(0).value_or(0);
  } else {
    olvidarEsperasViejas(estado);
  }
  return agruparFilas(*rows, estado);
}

// The steps after the log insert: integration copy, device alarm, controls,
// the mark and the count.
void completar(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
               const NombresDB& nombres, const EstadoTabla& estado, const modelos::Reporte& v) {
  const std::string& ident = v.data().Ident;
  ciclo.sinMarcar.push_back(v.staged.RecordID);
  {
    Cronometro c(Paso::kForwarding);
    if (auto s = procesadores::ProcesarIntegracion(*pools.dstDB, v, *pools.alertaDB); !s) {
      Log("Error en integración para {}: {}", ident, s.error());
    }
    if (auto s = procesadores::ProcesarAlertas(*pools.alertaDB, nombres.confDBSistema, v); !s) {
      Log("Error procesando alertas para {}: {}", ident, s.error());
    }
  }
  {
    Cronometro c(Paso::kControls);
    if (auto s = procesadores::ProcesarControles(*pools.alertaDB, nombres.confDBSistema,
                                                 nombres.confDBReportes, v, base::Ahora());
        !s) {
      Log("Error procesando controles para {}: {}", ident, s.error());
    }
  }
  auto mark = [&] {
    Cronometro c(Paso::kMark);
    return pools.srcDB->Exec("UPDATE " + helper::QuoteIdentifier(srcTable) +
                             " SET proceso_parseado = 1 WHERE id IN (" + joinIds(ciclo.sinMarcar) + ")");
  }();
  if (mark) {
    if (estado.memo) ciclo.sinMarcar.clear();
  } else {
    Log("Error batch update: {}", mark.error());
    observabilidad::IncErrores();
  }
  ciclo.huboTrabajo = true;
  observabilidad::IncProcesados(1);
}

// Makes sure the device's log table exists, once per process.
base::Status asegurarTabla(db::Pool& dstDB, const std::string& tabla, EstadoTabla& estado) {
  if (estado.tablasLog.contains(tabla)) return {};
  if (auto s = helper::CreateTableIfNotExists(dstDB, tabla); !s) return s;
  estado.tablasLog.insert(tabla);
  return {};
}

// Runs `f`, a statement on the log table `tabla`; when it fails because the
// table is gone (dropped after this process created it), creates the table
// again and runs `f` once more.
template <class F>
auto conTabla(db::Pool& dstDB, const std::string& tabla, EstadoTabla& estado, F&& f) -> decltype(f()) {
  auto r = f();
  if (r || r.error().code() != db::kErNoSuchTable) return r;
  estado.tablasLog.erase(tabla);
  if (!asegurarTabla(dstDB, tabla, estado)) return r;
  return f();
}

// `detenible`: stop between messages once a stop is asked.
void procesarDispositivos(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                          const NombresDB& nombres, EstadoTabla& estado,
                          std::vector<Dispositivo>& grouped, bool detenible) {
  for (const Dispositivo& disp : grouped) {
    if (detenible && base::DetencionPedida()) return;
    const std::string dstTable = "LOG_" + disp.ident;
    if (auto s = asegurarTabla(*pools.dstDB, dstTable, estado); !s) {
      Log("No se pudo crear la tabla destino {}: {}", dstTable, s.error());
      for (const StagedRecord& rec : disp.recList) {
        if (db::IsConnectionFailure(s.error())) {
          observabilidad::ContarPendiente(Motivo::kDatabase);
        } else {
          esperar(estado, rec.RecordID, Motivo::kTable);
        }
      }
      continue;
    }
    const std::string probeSql = helper::ProbeStatement(dstTable);
    const std::string probeSinNumeroSql = helper::ProbeSinNumeroStatement(dstTable);
    const std::string insertSql = helper::InsertStatement(dstTable);
    std::string completo;
    for (const StagedRecord& rec : disp.recList) {
      if (detenible && base::DetencionPedida()) return;  // the rest stays pending
      const modelos::FlespiData& d = rec.Data;
      const int64_t id = rec.RecordID;
      completo.clear();
      modelos::EncodeFlespiData(d, completo);
      const db::Time fechaGPS = calcularFechaGPS(d);
      const std::string nro = std::to_string(d.RecordSeqnum);
      // Storage: the probe, the catalogue, the last position and the insert.
      std::optional<Cronometro> almacenamiento(std::in_place, Paso::kStorage);
      auto probe = conTabla(*pools.dstDB, dstTable, estado, [&] {
        return d.RecordSeqnum != 0 ? pools.dstDB->QueryRow(probeSql, {std::string_view(nro)})
                                   : pools.dstDB->QueryRow(probeSinNumeroSql,
                                                           {fechaGPS, std::string_view(completo)});
      });
      if (probe && (*probe)[0].Int(0).value_or(0) == 1) {
        estado.esperas.erase(id);
        if (estado.inciertos.contains(id)) {
          // Our own insert committed although it seemed to fail: finish the
          // message with the event its stored report carries.
          auto guardado = d.RecordSeqnum != 0
                              ? pools.dstDB->QueryRow(helper::EventoGuardadoStatement(dstTable, true),
                                                      {std::string_view(nro)})
                              : pools.dstDB->QueryRow(helper::EventoGuardadoStatement(dstTable, false),
                                                      {fechaGPS, std::string_view(completo)});
          if (!guardado) {
            Log("Error comprobando existencia en {}: {}", dstTable, guardado.error());
            observabilidad::ContarPendiente(Motivo::kDatabase);
            continue;
          }
          almacenamiento.reset();
          modelos::Reporte v = derivarValores(rec, std::move(completo));
          v.eventNumber = (*guardado)[0].Raw(0);
          v.eventDescription = (*guardado)[0].Raw(1);
          estado.inciertos.erase(id);
          Log("Reporte {} de {} guardado pese al error del insert: se completan sus pasos", id,
              d.Ident);
          completar(srcTable, pools, ciclo, nombres, estado, v);
          continue;
        }
        // Already stored: the staging row is a duplicate. Outcome ignored.
        observabilidad::ContarDuplicado();
        (void)pools.srcDB->Exec("DELETE FROM " + helper::QuoteIdentifier(srcTable) + " WHERE id = ?",
                                {id});
        continue;
      }
      if (!probe && !probe.error().Is(base::Error::Kind::kNoRows)) {
        Log("Error comprobando existencia en {}: {}", dstTable, probe.error());
        observabilidad::ContarPendiente(Motivo::kDatabase);
        continue;
      }

      modelos::Reporte v = derivarValores(rec, std::move(completo));
      if (auto s = consultarEventos(*pools.srcDB, *pools.alertaDB, v); !s) {
        Log("Error consultando el catálogo de eventos para {}: {} - el mensaje queda pendiente",
            d.Ident, s.error());
        observabilidad::ContarPendiente(Motivo::kDatabase);
        continue;
      }
      std::optional<helper::Coordenadas> posicion;
      if (v.conPosicion) posicion = helper::Coordenadas{d.PositionLatitude, d.PositionLongitude};
      if (auto s = helper::PutUltimaPosicion(
              *pools.dstDB, d.Ident, d.PositionSpeed, d.PositionDirection, posicion, v.eventNumber, v.eventDescription, d.Din, v.edadHoras,
              rec.RawJSON, d.Peer, "", d.RecordSeqnum, v.ignicion, "", v.mileage, v.fechaGPS);
          !s) {
        Log("Error insertando/actualizando ultima_posicion para {}: {}", d.Ident, s.error());
      }
      if (auto s = conTabla(*pools.dstDB, dstTable, estado, [&] {
            return helper::PutLogHistorico(*pools.dstDB, dstTable, insertSql, d, v.eventNumber,
                                           v.eventDescription, "", v.ignicion, v.mileage,
                                           v.edadHoras, v.fechaGPS);
          });
          !s) {
        Log("Error insertando en {}: {}", dstTable, s.error());
        // Stays pending: its id is not in the mark list, so no later message of
        // the cycle marks it. A lost connection leaves the outcome open.
        if (db::IsConnectionFailure(s.error())) {
          estado.inciertos.insert(id);
          observabilidad::ContarPendiente(Motivo::kDatabase);
        } else {
          esperar(estado, id, Motivo::kInsertRefused);
        }
        continue;
      }
      almacenamiento.reset();
      estado.inciertos.erase(id);
      estado.esperas.erase(id);
      completar(srcTable, pools, ciclo, nombres, estado, v);
    }
  }
}

}  // namespace

void procesarTablaOrigen(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                         const NombresDB& nombres, EstadoTabla& estado) {
  Log("Procesando tabla origen: {}", srcTable);
  const auto inicio = std::chrono::steady_clock::now();
  bool found = false, grande = false;
  {
    std::vector<Dispositivo> grouped = leerLote(srcTable, *pools.srcDB, &found, &grande, estado);
    if (!found) return;
    std::optional<db::Memo> memo;
    if (estado.memo) {
      memo.emplace();
    } else {
      estado.tablasLog.clear();
    }
    db::Memo::Alcance alcance(memo ? &*memo : nullptr);
    procesarDispositivos(srcTable, pools, ciclo, nombres, estado, grouped, true);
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
  Log("La tabla {0} no tiene un índice que empiece por proceso_parseado: cada consulta de filas "
      "pendientes la recorre entera (1,7 a 3 s por consulta con 1.000.000 de filas procesadas). "
      "Créelo con: ALTER TABLE {0} ADD INDEX idx_proceso_parseado (proceso_parseado)",
      srcTable);
}

void resolverInciertos(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                       const NombresDB& nombres, EstadoTabla& estado) {
  if (estado.inciertos.empty()) return;
  std::vector<int64_t> ids(estado.inciertos.begin(), estado.inciertos.end());
  std::sort(ids.begin(), ids.end());
  auto rows = pools.srcDB->Query("SELECT id, json_data FROM " + helper::QuoteIdentifier(srcTable) +
                                 " WHERE proceso_parseado = 0 AND id IN (" + joinIds(ids) +
                                 ") ORDER BY id");
  if (!rows) {
    Log("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return;
  }
  std::vector<Dispositivo> grouped = agruparFilas(*rows, estado);
  std::optional<db::Memo> memo;
  if (estado.memo) memo.emplace();
  db::Memo::Alcance alcance(memo ? &*memo : nullptr);
  procesarDispositivos(srcTable, pools, ciclo, nombres, estado, grouped, false);
  publicarRetenidas(estado);
}

}  // namespace servicio
