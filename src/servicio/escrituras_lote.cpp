#include "servicio/escrituras_lote.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/log.hpp"
#include "base/parada.hpp"
#include "db/diferidas.hpp"
#include "helper/log_historico.hpp"
#include "helper/ultima_posicion.hpp"
#include "modelos/flespi_data.hpp"
#include "observabilidad/metrics.hpp"
#include "servicio/derivacion.hpp"
#include "servicio/turno.hpp"

namespace servicio {

using base::LogAviso;
using base::LogError;
using modelos::StagedRecord;
using observabilidad::Cronometro;
using observabilidad::Motivo;
using observabilidad::Paso;

namespace {

// A device's last-position write of the batch failed (a value its column
// refuses): its messages of the batch stored are written again one by one,
// in order, as a message at a time writes them, so the row is the last one
// that could be written (the device's previous message's, say), not the
// previous batch's.
void reponerUltimaPosicion(Lote& l, const Dispositivo& disp) {
  const std::set<int64_t> guardados(l.insertados.begin(), l.insertados.end());
  for (const StagedRecord& rec : disp.recList) {
    if (l.tx->Rota()) return;
    if (guardados.contains(rec.RecordID)) ponerUltimaPosicionDe(l, rec);
  }
}

// The device's pair of rows written; false when a write failed.
bool ponerPar(Lote& l, const std::optional<modelos::Reporte>& con, const std::optional<modelos::Reporte>& sin) {
  bool ok = true;
  if (con) ok = ponerUltimaPosicion(l, *con);
  if (sin) ok = ponerUltimaPosicion(l, *sin) && ok;
  return ok;
}

// The device's last position after its messages of a batch: the row a
// message at a time leaves, from the last message with a position and the
// heartbeats after it (a heartbeat keeps the coordinates), the last of them.
// Where one upsert writes a device's row, every device's rows are written
// together once the batch's messages are done.
void volcarUltimaPosicion(Lote& l, const Dispositivo& disp) {
  // A broken transaction is rolled back whole: nothing to write.
  if (!l.tx->Rota() && conUpsert(l)) {
    if (l.ultimaConPosicion || l.ultimaSinPosicion) {
      l.ultimas.emplace_back(std::move(l.ultimaConPosicion), std::move(l.ultimaSinPosicion));
    }
  } else if (!l.tx->Rota()) {
    if (!ponerPar(l, l.ultimaConPosicion, l.ultimaSinPosicion)) reponerUltimaPosicion(l, disp);
  }
  l.ultimaConPosicion.reset();
  l.ultimaSinPosicion.reset();
}

// The batch's last positions: two statements for all its devices. Refused,
// they are written device by device, and a device whose write is refused
// message by message, so each row is what a message at a time leaves.
// Devices whose idents differ only in letter case share one row (the key
// compares without regard to case): theirs are written after the others,
// device by device in the batch's order, each device's pair in turn, as a
// message at a time writes that row.
void volcarUltimasDelLote(Lote& l, const std::vector<Dispositivo>& grouped) {
  if (l.ultimas.empty() || l.tx->Rota()) return;
  using Par = std::pair<std::optional<modelos::Reporte>, std::optional<modelos::Reporte>>;
  auto ident = [](const Par& p) -> const std::string& { return (p.first ? *p.first : *p.second).data().Ident; };
  std::vector<std::string> claves;
  claves.reserve(l.ultimas.size());
  std::unordered_map<std::string_view, int> porFila;
  for (const Par& p : l.ultimas) ++porFila[claves.emplace_back(db::Plegado(ident(p)))];
  std::vector<helper::UltimaDelLote> filas;
  std::vector<const Par*> solas, compartidas;
  for (size_t i = 0; i < l.ultimas.size(); ++i) {
    const Par& p = l.ultimas[i];
    if (porFila[claves[i]] > 1) {
      compartidas.push_back(&p);
    } else {
      solas.push_back(&p);
      filas.push_back({p.first ? &*p.first : nullptr, p.second ? &*p.second : nullptr});
    }
  }
  std::unordered_map<std::string_view, const Dispositivo*> porIdent;
  auto uno = [&](const Par& p) {
    if (ponerPar(l, p.first, p.second)) return;
    if (porIdent.empty()) {
      for (const Dispositivo& d : grouped) porIdent.emplace(d.ident, &d);
    }
    if (auto it = porIdent.find(ident(p)); it != porIdent.end()) reponerUltimaPosicion(l, *it->second);
  };
  if (!filas.empty()) {
    if (auto s = helper::PutUltimasPosiciones(*l.pools.dstDB, filas); !s && !l.tx->Rota()) {
      for (const Par* p : solas) uno(*p);
    }
  }
  for (const Par* p : compartidas) {
    if (!l.tx->Rota()) uno(*p);
  }
  l.ultimas.clear();
}

// In a batch's transaction a device's messages are stored in block: one
// probe for the whole batch, one insert of the device's new rows, then the
// steps after the insert message by message, in their order. Each message's
// controls read its own table only up to its own row, so they see what they
// would see had the rows been inserted one at a time.

// Texts over this size are stored a statement each: written into a
// statement as literals (escaped, larger) they could pass the server's limit
// on a statement.
constexpr size_t kTextoEnBloque = 1u << 20;
// A statement of a block holds the texts of messages up to about this much.
constexpr size_t kBytesPorSentencia = 2u << 20;

// Whether the server stores `texto` otherwise in a log table's utf8 TEXT
// column: a 4-byte character there, or more than the column keeps.
bool textoAlterado(std::string_view texto) {
  return texto.size() > db::kBytesText || db::FueraDeLosNombres(texto);
}

// One message of a device stored in block.
struct EnBloque {
  std::string completo;  // moved into its report once derived
  std::string nro;
  db::Time fechaGPS;
  bool guardado = false;   // stored already (by the probe, or earlier in the batch)
  bool pendiente = false;  // its catalogue lookup failed: it stays pending
};

// Whether the device's messages are stored in block: in a batch's
// transaction, none of them with an outcome still open and none too large.
// Fills `msgs` with their encodings and times if so.
bool prepararBloque(const Lote& l, const Dispositivo& disp, std::vector<EnBloque>& msgs) {
  if (l.tx == nullptr) return false;
  for (const StagedRecord& rec : disp.recList) {
    EnBloque& m = msgs.emplace_back();
    modelos::EncodeFlespiData(rec.Data, m.completo);
    if (l.estado.inciertos.contains(rec.RecordID) || m.completo.size() > kTextoEnBloque) {
      msgs.clear();
      return false;
    }
    m.nro = std::to_string(rec.Data.RecordSeqnum);
    m.fechaGPS = calcularFechaGPS(rec.Data);
  }
  return true;
}

// The batch's one probe: which of the messages stored in block are stored
// already (the feeder delivered them again), as the probe of a single message
// finds them. False when it failed: the batch's transaction is then broken,
// and nothing of the batch is stored.
bool sondearLote(Lote& l, const std::vector<Dispositivo>& grouped,
                 const std::vector<std::optional<TablaLog>>& tablas,
                 std::vector<std::vector<EnBloque>>& bloques) {
  std::unordered_map<int64_t, EnBloque*> porId;
  std::string sql;
  std::vector<db::Param> params;
  size_t bytes = 0;
  auto leer = [&]() -> bool {
    if (sql.empty()) return true;
    auto rows = l.pools.dstDB->QueryEnLineaCausal(sql, params);
    sql.clear();
    params.clear();
    bytes = 0;
    if (!rows) {
      LogError("Error comprobando existencia de los mensajes del lote de {}: {}", l.srcTable,
               rows.error());
      if (rows.error().code() == db::kErNoSuchTable) {
        for (const auto& t : tablas) {
          if (t) l.estado.tablasLog.erase(t->nombre);  // created again on the next try
        }
      }
      if (!l.tx->Rota()) l.tx->Romper(rows.error());
      return false;
    }
    for (size_t i = 0; i < rows->size(); ++i) {
      if (auto it = porId.find((*rows)[i].Int(0).value_or(0)); it != porId.end())
        it->second->guardado = true;
    }
    return true;
  };
  for (size_t i = 0; i < grouped.size(); ++i) {
    if (bloques[i].empty()) continue;
    for (size_t k = 0; k < bloques[i].size(); ++k) {
      const StagedRecord& rec = grouped[i].recList[k];
      EnBloque& m = bloques[i][k];
      porId[rec.RecordID] = &m;
      const bool conNumero = rec.Data.RecordSeqnum != 0;
      if (!sql.empty()) sql += " UNION ALL ";
      sql += helper::ProbeBrazo(tablas[i]->nombre, conNumero, rec.RecordID, tablas[i]->base);
      if (conNumero) {
        params.emplace_back(std::string_view(m.nro));
      } else {
        params.emplace_back(m.fechaGPS);
        params.emplace_back(std::string_view(m.completo));
      }
      bytes += m.completo.size();
      if (bytes >= kBytesPorSentencia && !leer()) return false;
    }
  }
  return leer();
}

// The rows of `filas` inserted into the device's log table, their ids in order.
base::Result<std::vector<int64_t>> insertarFilas(
    Lote& l, const TablaLog& t, const std::vector<const modelos::Reporte*>& filas) {
  return conTabla(l, t.nombre, [&]() -> base::Result<std::vector<int64_t>> {
    if (filas.size() > 1) return helper::PutLogHistoricos(*l.pools.dstDB, t.nombre, filas);
    auto id = helper::PutLogHistorico(*l.pools.dstDB, t.nombre, t.insert, *filas.front());
    if (!id) return tl::unexpected(id.error());
    return std::vector<int64_t>{*id};
  });
}

// Stores a device's messages in block (see above). A statement the server
// refused on a row's content undid only itself: the device's messages from
// there on are stored one at a time, so that row alone is held back.
void guardarBloque(Lote& l, const TablaLog& t, const Dispositivo& disp,
                   std::vector<EnBloque>& msgs) {
  std::vector<std::optional<modelos::Reporte>> reportes(msgs.size());
  {
    Cronometro c(Paso::kStorage);
    // A message twice in the batch is stored once, as the probe of the second
    // would find the first; unless the server alters its text as it stores it
    // (a 4-byte character in the log table's utf8, more than a TEXT keeps):
    // that probe finds nothing then, and the second is stored too.
    std::set<std::string_view> numeros;
    std::set<std::pair<db::Time, std::string_view>> sinNumero;
    for (size_t k = 0; k < msgs.size(); ++k) {
      const StagedRecord& rec = disp.recList[k];
      EnBloque& m = msgs[k];
      const bool conNumero = rec.Data.RecordSeqnum != 0;
      if (!m.guardado) {
        m.guardado = conNumero ? numeros.contains(m.nro)
                               : sinNumero.contains({m.fechaGPS, m.completo}) && !textoAlterado(m.completo);
      }
      if (m.guardado) continue;
      modelos::Reporte& v = reportes[k].emplace(derivarValores(rec, std::move(m.completo)));
      avisarTextoLargo(v);
      if (!catalogar(l, v)) {
        reportes[k].reset();
        m.pendiente = true;
        continue;
      }
      if (conNumero) {
        numeros.insert(m.nro);
      } else {
        sinNumero.insert({m.fechaGPS, v.completo});
      }
    }
  }
  for (size_t desde = 0; desde < msgs.size();) {
    // The next statement's rows: up to kBytesPorSentencia of texts.
    std::vector<const modelos::Reporte*> filas;
    size_t hasta = desde, bytes = 0;
    for (; hasta < msgs.size() && (filas.empty() || bytes < kBytesPorSentencia); ++hasta) {
      if (!reportes[hasta]) continue;
      filas.push_back(&*reportes[hasta]);
      bytes += reportes[hasta]->completo.size();
    }
    std::vector<int64_t> ids;
    if (!filas.empty()) {
      auto r = [&] {
        Cronometro c(Paso::kStorage);
        return insertarFilas(l, t, filas);
      }();
      if (!r) {
        // Broken (the connection lost, a deadlock, the table dropped), or
        // some of the rows stored (never left to commit): the batch is
        // rolled back and read again.
        if (!l.tx->Rota() && r.error().code() == 0) l.tx->Romper(r.error());
        if (l.tx->Rota()) return;
        // Each row tried alone writes its own line if refused again.
        base::LogDebug("Error insertando {} filas en {}: {} - se guardan una por una", filas.size(), t.nombre,
                       r.error());
        for (size_t k = desde; k < msgs.size(); ++k) {
          if (!msgs[k].pendiente) procesarMensaje(l, t, disp.recList[k]);
        }
        return;
      }
      ids = std::move(*r);
    }
    for (size_t k = desde, j = 0; k < hasta; ++k) {
      const int64_t id = disp.recList[k].RecordID;
      if (msgs[k].guardado) {
        descartarDuplicado(l, id);
      } else if (reportes[k]) {
        modelos::Reporte& v = *reportes[k];
        v.idReporte = ids[j++];
        anotarUltimaPosicion(l, v);
        anotarGuardado(l, id);
        completar(l, v);
      }
    }
    desde = hasta;
  }
}

}  // namespace

// Stores the messages of the devices whose log table is there (`tablas`, in
// the order of `grouped`). Stops between messages (between devices, for those
// stored in block) once a stop is asked (`detenible`), or once the batch's
// transaction broke.
void guardarMensajes(Lote& l, const std::vector<Dispositivo>& grouped,
                     const std::vector<std::optional<TablaLog>>& tablas, bool detenible) {
  std::vector<std::vector<EnBloque>> bloques(grouped.size());
  if (l.tx != nullptr) {
    for (size_t i = 0; i < grouped.size(); ++i) {
      if (tablas[i]) prepararBloque(l, grouped[i], bloques[i]);
    }
    if (!sondearLote(l, grouped, tablas, bloques)) return;
  }
  for (size_t i = 0; i < grouped.size(); ++i) {
    if (!tablas[i]) continue;
    bool parar = false;
    if (!bloques[i].empty()) {
      parar = (detenible && base::DetencionPedida()) || l.tx->Rota();
      if (!parar) guardarBloque(l, *tablas[i], grouped[i], bloques[i]);
    } else {
      const auto& recList = grouped[i].recList;
      for (size_t k = 0; k < recList.size(); ++k) {
        const StagedRecord& rec = recList[k];
        // The rest stays pending once a stop is asked or the transaction broke.
        parar = (detenible && base::DetencionPedida()) || (l.tx != nullptr && l.tx->Rota());
        if (parar) break;
        // A row refused in this pass already (the batch is stored again a
        // message at a time) waits as it would have.
        if (l.otraVez && std::find(l.rechazados.begin(), l.rechazados.end(), rec.RecordID) !=
                             l.rechazados.end()) {
          // Its first try wrote the device's last position before its
          // insert, as a message at a time does; that write went with the
          // transaction, so it is made again, in its place.
          if (std::find(l.primerosRechazos.begin(), l.primerosRechazos.end(), rec.RecordID) !=
              l.primerosRechazos.end()) {
            ponerUltimaPosicionDe(l, rec);
          }
          continue;
        }
        procesarMensaje(l, *tablas[i], rec);
        // Its table locked: this message and the device's next ones wait,
        // the other devices go on (in a transaction the batch is rolled back
        // and the device held back then).
        if (l.tx == nullptr && l.bloqueada == tablas[i]->nombre) {
          retenerDispositivo(l.estado, grouped[i], k, l.bloqueada, *l.errorBloqueo);
          l.bloqueada.clear();
          break;
        }
      }
    }
    if (l.tx != nullptr) volcarUltimaPosicion(l, grouped[i]);
    if (parar) return;
  }
}

void liberarDispositivos(EstadoTabla& estado, const std::vector<Dispositivo>& grouped,
                         const std::vector<std::optional<TablaLog>>& tablas) {
  if (estado.bloqueados.empty()) return;
  const auto ahora = estado.reloj();
  for (size_t i = 0; i < grouped.size(); ++i) {
    auto it = estado.bloqueados.find(grouped[i].ident);
    if (!tablas[i] || it == estado.bloqueados.end()) continue;
    // Held again in this batch (its last row waits): its wait runs on.
    auto e = estado.esperas.find(grouped[i].recList.back().RecordID);
    if (e != estado.esperas.end() && e->second.motivo == Motivo::kLocked) continue;
    base::LogInfo("{} ya no está bloqueada: las filas de {} se guardan otra vez (esperaron {} s)", tablas[i]->nombre,
                  grouped[i].ident,
                  std::chrono::duration_cast<std::chrono::seconds>(ahora - it->second.desde).count());
    estado.bloqueados.erase(it);
  }
}

// Whether the batch runs in one transaction: one connection can serve the
// three pools, and batches have not just kept being rolled back.
bool enTransaccion(const Lote& l) {
  return l.estado.lotes && l.estado.lotesDeshechos < 2 && l.pools.srcDB->MismaCuenta(*l.pools.dstDB) &&
         l.pools.srcDB->MismaCuenta(*l.pools.alertaDB);
}

namespace {

enum class Desenlace { kConfirmado, kDeshecho, kDesconocido };

// After a COMMIT whose answer was lost: once its connection is fenced (gone
// from its server, so the COMMIT has ended for good), the batch's marks,
// which commit with it or not at all, tell whether it did.
Desenlace desenlaceDelCommit(Lote& l, const db::Perdida& perdida) {
  if (l.marcados.empty() || !l.pools.srcDB->Cercar(perdida)) return Desenlace::kDesconocido;
  auto r = l.pools.srcDB->QueryRowCausal("SELECT COUNT(*) FROM " + tablaOrigen(*l.pools.srcDB, l.srcTable) +
                                         " WHERE proceso_parseado = 1 AND id IN (" + joinIds(l.marcados) + ")");
  if (!r) return Desenlace::kDesconocido;
  const int64_t marcadas = (*r)[0].Int(0).value_or(-1);
  if (marcadas == static_cast<int64_t>(l.marcados.size())) return Desenlace::kConfirmado;
  return marcadas == 0 ? Desenlace::kDeshecho : Desenlace::kDesconocido;
}

}  // namespace

// One batch in one transaction. Committed, its counts are made; rolled back
// (or not known to have committed), the batch is as if never read: its rows
// pending, the cursor back, the cycle's and the table's state as before, and
// it is read again on the next pass.
void guardarEnTransaccion(Lote& l, const std::vector<Dispositivo>& grouped,
                          const std::vector<std::optional<TablaLog>>& tablas, bool detenible) {
  size_t filas = 0;
  for (size_t i = 0; i < grouped.size(); ++i) filas += tablas[i] ? grouped[i].recList.size() : 0;
  auto tx = db::Transaccion::Begin(*l.pools.srcDB);
  if (!tx) {
    LogAviso("Lote de {} filas en {} guardado mensaje por mensaje: no se pudo abrir su transacción: {}", filas,
             l.srcTable, tx.error());
    guardarMensajes(l, grouped, tablas, detenible);
    return;
  }
  const Ciclo cicloAntes = l.ciclo;
  const auto inciertosAntes = l.estado.inciertos;
  std::optional<observabilidad::CuentasDiferidas> cuentas(std::in_place);
  l.tx = tx->get();
  {
    // The alarms, copies and notifications nothing of the batch reads back:
    // one multi-row insert per table, before the mark.
    db::Diferidas diferidas;
    db::Diferidas::Alcance alcance(&diferidas);
    guardarMensajes(l, grouped, tablas, detenible);
    volcarUltimasDelLote(l, grouped);
    if (!(*tx)->Rota()) diferidas.Enviar();
  }
  if (!(*tx)->Rota() && !l.duplicados.empty()) {
    (void)l.pools.srcDB->Exec("DELETE FROM " + tablaOrigen(*l.pools.srcDB, l.srcTable) + " WHERE id IN (" +
                              joinIds(l.duplicados) + ")");
  }
  l.duplicados.clear();
  // The turn renewed (or, with several writers, locked shared) inside the
  // batch's transaction: the batch commits only while it is this instance's
  // (see servicio/turno.hpp).
  if (!(*tx)->Rota() && l.estado.turno != nullptr) {
    const bool compartido = l.estado.escritores > 1 && !(*tx)->EnCluster();
    if (auto s = l.estado.turno->Cercar(*l.pools.srcDB, compartido); !s && !(*tx)->Rota()) (*tx)->Romper(s.error());
  }
  bool marcaRechazada = false;
  if (!(*tx)->Rota() && !l.ciclo.sinMarcar.empty() && !marcar(l) && !(*tx)->Rota()) {
    // The server refused the batch's mark on its own merits (one row's): the
    // batch is stored again a message at a time, each row marked alone.
    marcaRechazada = true;
    (*tx)->Romper(base::Error("la marca del lote fue rechazada"));
  }
  l.tx = nullptr;
  const auto resultado = (*tx)->Commit();
  // Nothing of the batch is known to be stored: its counts are dropped and
  // the cycle and the unknown outcomes are as before it.
  auto deshacer = [&] {
    cuentas.reset();
    l.ciclo = cicloAntes;
    l.estado.inciertos = inciertosAntes;
  };
  if (marcaRechazada) {
    deshacer();
    l.otraVez = true;
    LogAviso("Lote de {} filas en {} guardado mensaje por mensaje: su marca fue rechazada", filas, l.srcTable);
    guardarMensajes(l, grouped, tablas, detenible);
    l.otraVez = false;
    return;
  }
  Desenlace desenlace = resultado == db::Transaccion::Resultado::kConfirmada ? Desenlace::kConfirmado
                        : resultado == db::Transaccion::Resultado::kDeshecha ? Desenlace::kDeshecho
                                                                             : desenlaceDelCommit(l, (*tx)->perdida());
  if (desenlace == Desenlace::kConfirmado) {
    if (resultado == db::Transaccion::Resultado::kIncierta) {
      LogAviso("Lote de {} filas en {} confirmado pese al error del COMMIT: {}", filas, l.srcTable, *(*tx)->Rota());
    }
    cuentas->Aplicar();
    l.estado.lotesDeshechos = 0;
    liberarDispositivos(l.estado, grouped, tablas);
    return;
  }
  deshacer();
  l.ciclo.quedanPendientes = true;  // read again at once
  l.estado.desde = l.desdeAntes;
  // One device's table locked: that device waits, the rest of the batch is
  // stored on the next pass, still in one transaction.
  const Dispositivo* bloqueado = nullptr;
  for (size_t i = 0; i < grouped.size() && !l.bloqueada.empty(); ++i) {
    if (tablas[i] && tablas[i]->nombre == l.bloqueada) bloqueado = &grouped[i];
  }
  if (bloqueado != nullptr && desenlace == Desenlace::kDeshecho) {
    retenerDispositivo(l.estado, *bloqueado, 0, l.bloqueada, *l.errorBloqueo);
  } else {
    ++l.estado.lotesDeshechos;
  }
  l.bloqueada.clear();
  for (size_t i = 0; i < filas; ++i) observabilidad::ContarPendiente(Motivo::kDatabase);
  if (desenlace == Desenlace::kDeshecho) {
    LogAviso("Lote de {} filas en {} deshecho: {} - quedan pendientes", filas, l.srcTable, *(*tx)->Rota());
    return;
  }
  // Not known yet: each message the batch inserted is probed once the lost
  // COMMIT has settled, and one found stored is done.
  const auto ahora = std::chrono::steady_clock::now();
  for (int64_t id : l.insertados) {
    l.estado.inciertos.insert_or_assign(id, EstadoTabla::Incierto{ahora, (*tx)->perdida(), false, true});
  }
  LogAviso("Lote de {} filas en {} sin respuesta al COMMIT: {} - sus mensajes se comprueban antes de "
           "guardarse otra vez",
           filas, l.srcTable, *(*tx)->Rota());
}

}  // namespace servicio
