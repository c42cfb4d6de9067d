#include "servicio/worker.hpp"

#include <unordered_map>
#include <utility>

#include "base/log.hpp"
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

struct Dispositivo {
  std::string ident;
  std::vector<StagedRecord> recList;
};

constexpr size_t kLote = 100;

// The batch, grouped by device in the order devices first appear. A full batch
// moves the cursor past its last row; a short one has reached the end of the
// pending rows, so the next pass starts again from the first.
std::vector<Dispositivo> leerLote(const std::string& srcTable, db::Pool& srcDB, bool* found,
                                  Cursor& cursor) {
  std::vector<Dispositivo> grouped;
  auto rows = srcDB.Query("SELECT id, json_data FROM " + srcTable +
                              " WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT 100",
                          {cursor.desde});
  if (!rows) {
    Log("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return grouped;
  }
  cursor.desde = 0;
  if (rows->size() == kLote) {
    cursor.desde = (*rows)[kLote - 1].Int(0).value_or(0);
  }
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < rows->size(); ++i) {
    *found = true;
    db::RowView row = (*rows)[i];
    auto id = row.Int(0);
    auto json = row.Text(1);
    if (!id || !json) {
      Log("Error escaneando fila: {}", id ? json.error() : id.error());
      continue;
    }
    auto data = modelos::DecodeFlespiData(*json);
    if (!data) {
      Log("Error parseando JSON en registro {}: {}", *id, data.error());
      continue;
    }
    auto [it, fresh] = index.try_emplace(data->Ident, grouped.size());
    if (fresh) grouped.push_back({data->Ident, {}});
    grouped[it->second].recList.push_back({*id, std::move(*data), std::move(*json)});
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

}  // namespace

void procesarTablaOrigen(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                         const NombresDB& nombres, Cursor& cursor) {
  Log("Procesando tabla origen: {}", srcTable);
  bool found = false;
  std::vector<Dispositivo> grouped = leerLote(srcTable, *pools.srcDB, &found, cursor);
  if (!found) return;

  for (const Dispositivo& disp : grouped) {
    const std::string dstTable = "LOG_" + disp.ident;
    if (auto s = helper::CreateTableIfNotExists(*pools.dstDB, dstTable); !s) {
      Log("No se pudo crear la tabla destino {}: {}", dstTable, s.error());
      continue;
    }
    const std::string probeSql = helper::ProbeStatement(dstTable);
    const std::string probeSinNumeroSql = helper::ProbeSinNumeroStatement(dstTable);
    const std::string insertSql = helper::InsertStatement(dstTable);
    std::string completo;
    for (const StagedRecord& rec : disp.recList) {
      const modelos::FlespiData& d = rec.Data;
      completo.clear();
      modelos::EncodeFlespiData(d, completo);
      auto probe = d.RecordSeqnum != 0
                       ? pools.dstDB->QueryRow(probeSql, {d.RecordSeqnum})
                       : pools.dstDB->QueryRow(probeSinNumeroSql,
                                               {calcularFechaGPS(d.PositionTimestamp),
                                                std::string_view(completo)});
      if (probe) {
        if ((*probe)[0].Int(0).value_or(0) == 1) {
          // Already stored: the staging row is a duplicate. Outcome ignored.
          (void)pools.srcDB->Exec("DELETE FROM " + srcTable + " WHERE id = ?", {rec.RecordID});
          continue;
        }
      } else if (!probe.error().Is(base::Error::Kind::kNoRows)) {
        Log("Error comprobando existencia en {}: {}", dstTable, probe.error());
        continue;
      }

      const modelos::Reporte v =
          derivarReporte(*pools.srcDB, *pools.alertaDB, rec, std::move(completo));
      if (auto s = helper::PutUltimaPosicion(
              *pools.dstDB, d.Ident, d.PositionSpeed, d.PositionDirection, d.PositionLatitude,
              d.PositionLongitude, v.eventNumber, v.eventDescription, d.Din, v.edadHoras,
              rec.RawJSON, d.Peer, "", d.RecordSeqnum, v.ignicion, "", v.mileage, v.fechaGPS);
          !s) {
        Log("Error insertando/actualizando ultima_posicion para {}: {}", d.Ident, s.error());
      }
      if (auto s = helper::PutLogHistorico(*pools.dstDB, dstTable, insertSql, d, v.eventNumber,
                                           v.eventDescription, "", v.ignicion, v.mileage,
                                           v.edadHoras, v.fechaGPS);
          !s) {
        Log("Error insertando en {}: {}", dstTable, s.error());
        continue;  // stays pending: its id is not in the mark list
      }
      // Only a stored message joins the mark list, so a failed insert is never
      // marked processed by a later message of the cycle.
      ciclo.idsProcesados.push_back(rec.RecordID);

      if (auto s = procesadores::ProcesarIntegracion(*pools.dstDB, v, *pools.alertaDB); !s) {
        Log("Error en integración para {}: {}", d.Ident, s.error());
      }
      if (auto s = procesadores::ProcesarAlertas(*pools.alertaDB, nombres.confDBSistema, v); !s) {
        Log("Error procesando alertas para {}: {}", d.Ident, s.error());
      }
      if (auto s = procesadores::ProcesarControles(*pools.alertaDB, nombres.confDBSistema,
                                                   nombres.confDBReportes, v, base::Ahora());
          !s) {
        Log("Error procesando controles para {}: {}", d.Ident, s.error());
      }

      auto mark = pools.srcDB->Exec("UPDATE " + srcTable + " SET proceso_parseado = 1 WHERE id IN (" +
                                    joinIds(ciclo.idsProcesados) + ")");
      if (!mark) {
        Log("Error batch update: {}", mark.error());
        observabilidad::IncErrores();
      }
      ciclo.huboTrabajo = true;
      observabilidad::IncProcesados(1);
    }
  }
}

}  // namespace servicio
