#include "servicio/worker.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/parada.hpp"
#include "db/diferidas.hpp"
#include "db/memo.hpp"
#include "db/transaccion.hpp"
#include "helper/log_historico.hpp"
#include "helper/ultima_posicion.hpp"
#include "modelos/flespi_data.hpp"
#include "observabilidad/metrics.hpp"
#include "procesadores/alertas.hpp"
#include "procesadores/controles/driver.hpp"
#include "procesadores/integracion.hpp"
#include "servicio/derivacion.hpp"
#include "servicio/turno.hpp"

namespace servicio {
namespace {

// How long an unknown insert outcome waits before its probe.
std::chrono::milliseconds asentamiento{5000};

using base::LogAviso;
using base::LogDebug;
using base::LogError;
using modelos::StagedRecord;
using observabilidad::Cronometro;
using observabilidad::Motivo;
using observabilidad::Paso;

struct Dispositivo {
  std::string ident;
  std::vector<StagedRecord> recList;
};

constexpr size_t kLote = 100;

// The staging table as statements name it: in the source database.
std::string tablaOrigen(const db::Pool& srcDB, const std::string& srcTable) {
  return srcDB.Prefijo() + db::QuoteIdentifier(srcTable);
}

// The server refused or interrupted the statement and nothing of it took
// effect: the row stays pending for the next pass, not held back as bad.
bool sinEfecto(unsigned code) { return db::IsRefusedWithoutEffect(code) || db::IsInterrupted(code); }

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

// A batch's COMMIT whose answer was lost has surely ended long before this:
// its messages not seen again by then were committed and marked.
constexpr auto kOlvidoIncierto = std::chrono::minutes(10);

// Forgets held-back rows that were not tried again long after their time came:
// they are no longer pending (an operator removed or fixed them).
void olvidarEsperasViejas(EstadoTabla& estado) {
  const auto ahora = estado.reloj();
  std::erase_if(estado.esperas, [&](const auto& e) {
    return ahora > e.second.hasta + 2 * estado.esperaMaxima;
  });
  const auto ahoraIncierto = std::chrono::steady_clock::now();
  std::erase_if(estado.inciertos, [&](const auto& e) {
    return e.second.delLote && ahoraIncierto - e.second.cuando > kOlvidoIncierto;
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
      // The error names the row, so the operator can find it.
      LogAviso("Error escaneando fila: {}", id ? json.error().Wrap(fmt::format("id {}", *id)) : id.error());
      if (id) esperar(estado, *id, Motivo::kNullText);
      continue;
    }
    auto data = [&] {
      Cronometro c(Paso::kDecode);
      return modelos::DecodeFlespiData(*json);
    }();
    if (!data) {
      LogAviso("Error parseando JSON en registro {}: {}", *id, data.error());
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

// Ids the select of a batch looks through at most when some rows are held
// back: the held ones are skipped by id, so a block of any size costs one
// index read of this many ids per pass, never their text or a list of them.
constexpr size_t kExploracion = 5000;

// A full batch moves the cursor past its last row; a short one has reached the
// end of the pending rows, so the next pass starts again from the first.
std::vector<Dispositivo> leerLote(const std::string& srcTable, db::Pool& srcDB, bool* found,
                                  bool* grande, EstadoTabla& estado) {
  const std::string tabla = tablaOrigen(srcDB, srcTable);
  // Only rows held back ahead of the cursor change how the batch is read: on
  // a first pass over a block of bad rows they are all behind it.
  const bool hayRetenidas = std::any_of(estado.esperas.begin(), estado.esperas.end(), [&](const auto& e) {
    return e.first > estado.desde && enEspera(estado, e.first);
  });
  // Causal: on a cluster, a row marked through another node before a failover
  // is not pending.
  base::Result<db::Rows> rows;
  bool alFinal = false;
  if (!hayRetenidas) {
    rows = srcDB.QueryCausal("SELECT id, json_data FROM " + tabla +
                                 " WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT 100",
                             {estado.desde});
    alFinal = rows && rows->size() < kLote;
  } else {
    // Rows held back now are left out without reading their text (which may
    // be megabytes): the pending ids first, then the text of the first 100
    // that are not held.
    auto ids = srcDB.QueryCausal("SELECT id FROM " + tabla +
                                     " WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT " +
                                     std::to_string(kExploracion),
                                 {estado.desde});
    if (!ids) {
      rows = tl::unexpected(ids.error());
    } else {
      std::vector<int64_t> elegidos;
      int64_t ultimo = 0;
      for (size_t i = 0; i < ids->size() && elegidos.size() < kLote; ++i) {
        ultimo = (*ids)[i].Int(0).value_or(0);
        if (!enEspera(estado, ultimo)) elegidos.push_back(ultimo);
      }
      alFinal = elegidos.size() < kLote && ids->size() < kExploracion;
      if (elegidos.empty()) {
        rows = db::Rows();
      } else {
        rows = srcDB.QueryCausal("SELECT id, json_data FROM " + tabla + " WHERE proceso_parseado = 0 AND id IN (" +
                                 joinIds(elegidos) + ") ORDER BY id");
      }
      // The cursor moves past what was looked through, read or skipped.
      if (rows && !alFinal) estado.desde = ultimo;
    }
  }
  if (!rows) {
    LogError("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return {};
  }
  *found = !rows->empty() || !alFinal;
  size_t bytes = 0;
  for (size_t i = 0; i < rows->size(); ++i) bytes += (*rows)[i].Raw(1).size();
  // A batch that read megabytes hands the freed memory back to the system
  // once it is done, instead of keeping it for the process's life.
  *grande = bytes > (4u << 20);
  if (alFinal) {
    estado.desde = 0;
    olvidarEsperasViejas(estado);
  } else if (!hayRetenidas) {
    estado.desde = (*rows)[kLote - 1].Int(0).value_or(0);
  }
  return agruparFilas(*rows, estado);
}

// What one run over a batch works with.
struct Lote {
  const std::string& srcTable;
  const PoolSlots& pools;
  Ciclo& ciclo;
  const NombresDB& nombres;
  EstadoTabla& estado;
  // The cursor before the batch was read: a batch rolled back is read again.
  int64_t desdeAntes = 0;
  // The batch's transaction, when it runs in one; the staging ids whose own
  // mark holds (the batch's one mark), and those whose log insert it holds.
  db::Transaccion* tx = nullptr;
  std::vector<int64_t> marcados, insertados;
  // The batch is being stored a message at a time after its transaction was
  // rolled back; the rows whose insert its transaction saw refused.
  bool otraVez = false;
  std::vector<int64_t> rechazados;
  // In the transaction, the current device's last message stored with a
  // position and the last without one after it.
  std::optional<modelos::Reporte> ultimaConPosicion, ultimaSinPosicion;
  // Those of every device of the batch, written together at its end.
  std::vector<std::pair<std::optional<modelos::Reporte>, std::optional<modelos::Reporte>>> ultimas;
};

// A device's log table and its statements, built once per device and batch.
// `nombre` is what log lines name; the statements name the table in the
// destination database (`base`, Pool::Prefijo).
struct TablaLog {
  TablaLog(const std::string& ident, const std::string& base)
      : nombre("LOG_" + ident),
        base(base),
        probe(helper::ProbeStatement(nombre, base)),
        probeSinNumero(helper::ProbeSinNumeroStatement(nombre, base)),
        insert(helper::InsertStatement(nombre, base)) {}
  std::string nombre, base, probe, probeSinNumero, insert;
};

// Marks the stored rows not marked yet (all of the cycle's, with the memo
// off). False when the mark failed: the rows stay in the list.
bool marcar(Lote& l) {
  auto mark = [&] {
    Cronometro c(Paso::kMark);
    const std::string sql = "UPDATE " + tablaOrigen(*l.pools.srcDB, l.srcTable) + " SET proceso_parseado = 1 WHERE id IN (";
    // One id, the usual case with the memo on: a prepared statement the
    // server does not parse again.
    if (l.estado.memo && l.ciclo.sinMarcar.size() == 1) {
      return l.pools.srcDB->Exec(sql + "?)", {l.ciclo.sinMarcar.front()});
    }
    return l.pools.srcDB->Exec(sql + joinIds(l.ciclo.sinMarcar) + ")");
  }();
  if (!mark) {
    LogError("Error batch update: {}", mark.error());
    observabilidad::IncErrores();
    return false;
  }
  if (l.tx != nullptr) l.marcados = l.ciclo.sinMarcar;
  if (l.estado.memo) l.ciclo.sinMarcar.clear();
  return true;
}

// The steps after the log insert: integration copy, device alarm, controls,
// the mark and the count.
void completar(Lote& l, const modelos::Reporte& v) {
  const std::string& ident = v.data().Ident;
  l.ciclo.sinMarcar.push_back(v.staged.RecordID);
  {
    Cronometro c(Paso::kForwarding);
    if (auto s = procesadores::ProcesarIntegracion(*l.pools.dstDB, v, *l.pools.alertaDB); !s) {
      LogError("Error en integración para {}: {}", ident, s.error());
      observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kCopia);
    }
    if (auto s = procesadores::ProcesarAlertas(*l.pools.alertaDB, l.nombres.confDBSistema, v); !s) {
      LogError("Error procesando alertas para {}: {}", ident, s.error());
      observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kAlarma);
    }
  }
  {
    Cronometro c(Paso::kControls);
    if (auto s = procesadores::ProcesarControles(*l.pools.alertaDB, l.nombres.confDBSistema,
                                                 l.nombres.confDBReportes, v, base::Ahora());
        !s) {
      LogError("Error procesando controles para {}: {}", ident, s.error());
      observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kControles);
    }
  }
  // In a batch's transaction, one mark for the batch at its end.
  if (l.tx == nullptr) marcar(l);
  l.ciclo.huboTrabajo = true;
  observabilidad::IncProcesados(1);
  observabilidad::MarcarGuardado();
}

// Whether ultima_posicion takes one upsert per device (checked once per process).
bool conUpsert(Lote& l) {
  if (l.estado.memo && !l.estado.clavePorDispositivo) {
    l.estado.clavePorDispositivo = helper::ClavePorDispositivo(*l.pools.dstDB).value_or(false);
  }
  return l.estado.memo && l.estado.clavePorDispositivo.value_or(false);
}

// Writes the device's row of ultima_posicion from `v`.
void ponerUltimaPosicion(Lote& l, const modelos::Reporte& v) {
  if (auto s = helper::PutUltimaPosicion(*l.pools.dstDB, v, conUpsert(l)); !s) {
    LogError("Error insertando/actualizando ultima_posicion para {}: {}", v.data().Ident, s.error());
    observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kUltimaPosicion);
  }
}

// The device's last position after its messages of a batch: the row a
// message at a time leaves, from the last message with a position and the
// heartbeats after it (a heartbeat keeps the coordinates), the last of them.
// Where one upsert writes a device's row, every device's rows are written
// together once the batch's messages are done.
void volcarUltimaPosicion(Lote& l) {
  // A broken transaction is rolled back whole: nothing to write.
  if (!l.tx->Rota() && conUpsert(l)) {
    if (l.ultimaConPosicion || l.ultimaSinPosicion) {
      l.ultimas.emplace_back(std::move(l.ultimaConPosicion), std::move(l.ultimaSinPosicion));
    }
  } else if (!l.tx->Rota()) {
    if (l.ultimaConPosicion) ponerUltimaPosicion(l, *l.ultimaConPosicion);
    if (l.ultimaSinPosicion) ponerUltimaPosicion(l, *l.ultimaSinPosicion);
  }
  l.ultimaConPosicion.reset();
  l.ultimaSinPosicion.reset();
}

// The batch's last positions: two statements for all its devices. Refused,
// they are written device by device, so only a refused row is lost.
void volcarUltimasDelLote(Lote& l) {
  if (l.ultimas.empty() || l.tx->Rota()) return;
  std::vector<helper::UltimaDelLote> filas;
  for (const auto& [con, sin] : l.ultimas) filas.push_back({con ? &*con : nullptr, sin ? &*sin : nullptr});
  if (auto s = helper::PutUltimasPosiciones(*l.pools.dstDB, filas); !s && !l.tx->Rota()) {
    for (const auto& [con, sin] : l.ultimas) {
      if (con) ponerUltimaPosicion(l, *con);
      if (sin) ponerUltimaPosicion(l, *sin);
    }
  }
  l.ultimas.clear();
}

// In a batch's transaction the last position is written once the device's
// messages are done: nothing of the batch reads it, and its final row depends
// only on the last message with a position and the last without one after it.
void anotarUltimaPosicion(Lote& l, const modelos::Reporte& v) {
  if (v.conPosicion) {
    l.ultimaConPosicion.emplace(v);
    l.ultimaSinPosicion.reset();
  } else {
    l.ultimaSinPosicion.emplace(v);
  }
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
// again and runs `f` once more. Inside a batch's transaction the CREATE would
// commit it: the batch is rolled back instead, and its next try creates the
// table first.
template <class F>
auto conTabla(Lote& l, const std::string& tabla, F&& f) -> decltype(f()) {
  auto r = f();
  if (r || r.error().code() != db::kErNoSuchTable) return r;
  l.estado.tablasLog.erase(tabla);
  if (l.tx != nullptr) {
    l.tx->Romper(r.error());
    return r;
  }
  if (!asegurarTabla(*l.pools.dstDB, tabla, l.estado)) return r;
  return f();
}

// Whether the message is stored already: by its number, or without one by
// its time and its exact encoding.
base::Result<bool> yaGuardado(Lote& l, const TablaLog& t, const modelos::FlespiData& d,
                              const std::string& completo, db::Time fechaGPS) {
  const std::string nro = std::to_string(d.RecordSeqnum);
  auto probe = conTabla(l, t.nombre, [&] {
    return d.RecordSeqnum != 0
               ? l.pools.dstDB->QueryRowCausal(t.probe, {std::string_view(nro)})
               : l.pools.dstDB->QueryRowCausal(t.probeSinNumero, {fechaGPS, std::string_view(completo)});
  });
  if (probe) return (*probe)[0].Int(0).value_or(0) == 1;
  if (probe.error().Is(base::Error::Kind::kNoRows)) return false;
  return tl::unexpected(probe.error());
}

// A message found stored whose own insert seemed to fail (the connection was
// lost after it was sent): it committed, so its remaining steps run with the
// event its stored report carries.
void completarIncierto(Lote& l, const TablaLog& t, const StagedRecord& rec, std::string completo,
                       db::Time fechaGPS, std::optional<Cronometro>& almacenamiento) {
  const modelos::FlespiData& d = rec.Data;
  const bool conNumero = d.RecordSeqnum != 0;
  const std::string nro = std::to_string(d.RecordSeqnum);
  auto guardado =
      conNumero ? l.pools.dstDB->QueryRowCausal(helper::EventoGuardadoStatement(t.nombre, true, t.base),
                                                {std::string_view(nro)})
                : l.pools.dstDB->QueryRowCausal(helper::EventoGuardadoStatement(t.nombre, false, t.base),
                                          {fechaGPS, std::string_view(completo)});
  if (!guardado) {
    LogError("Error comprobando existencia en {}: {}", t.nombre, guardado.error());
    observabilidad::ContarPendiente(Motivo::kDatabase);
    return;
  }
  almacenamiento.reset();
  modelos::Reporte v = derivarValores(rec, std::move(completo));
  v.eventNumber = (*guardado)[0].Raw(0);
  v.eventDescription = (*guardado)[0].Raw(1);
  v.idReporte = (*guardado)[0].Int(2).value_or(0);
  l.estado.inciertos.erase(rec.RecordID);
  LogAviso("Reporte {} de {} guardado pese al error del insert: se completan sus pasos", rec.RecordID, d.Ident);
  completar(l, v);
}

// The message's log row was inserted: nothing is open about it any more.
void anotarGuardado(Lote& l, int64_t id) {
  if (l.tx != nullptr) l.insertados.push_back(id);
  l.estado.inciertos.erase(id);
  l.estado.esperas.erase(id);
}

// Already stored: the staging row is a duplicate. Outcome ignored.
void descartarDuplicado(Lote& l, int64_t id) {
  l.estado.esperas.erase(id);
  observabilidad::ContarDuplicado();
  (void)l.pools.srcDB->Exec("DELETE FROM " + tablaOrigen(*l.pools.srcDB, l.srcTable) + " WHERE id = ?",
                            {id});
}

// The message's event from the catalogue. False when the lookup failed for a
// database reason: the message stays pending.
bool catalogar(Lote& l, modelos::Reporte& v) {
  auto s = consultarEventos(*l.pools.srcDB, *l.pools.alertaDB, v);
  if (s) return true;
  LogError("Error consultando el catálogo de eventos para {}: {} - el mensaje queda pendiente", v.data().Ident,
           s.error());
  observabilidad::ContarPendiente(Motivo::kDatabase);
  return false;
}

// The catalogue, the last position and the log insert of a new message.
// False when the message stays pending.
bool guardar(Lote& l, const TablaLog& t, modelos::Reporte& v) {
  const int64_t id = v.staged.RecordID;
  if (!catalogar(l, v)) return false;
  if (l.tx != nullptr) {
    anotarUltimaPosicion(l, v);
  } else {
    ponerUltimaPosicion(l, v);
  }
  auto s = conTabla(l, t.nombre,
                    [&] { return helper::PutLogHistorico(*l.pools.dstDB, t.nombre, t.insert, v); });
  if (s) v.idReporte = *s;
  if (!s) {
    LogError("Error insertando en {}: {}", t.nombre, s.error());
    // Stays pending: its id is not in the mark list, so no later message of
    // the cycle marks it. A lost connection leaves the outcome open; a refusal
    // without effect, repeated until the pool gave up, leaves the row as it
    // was, for the next pass.
    if (db::IsConnectionFailure(s.error())) {
      // Each failure starts the wait again, for the connection lost this time.
      l.estado.inciertos.insert_or_assign(id, EstadoTabla::Incierto{std::chrono::steady_clock::now(),
                                                                    db::UltimaPerdida()});
      observabilidad::ContarPendiente(Motivo::kDatabase);
    } else if (sinEfecto(s.error().code()) || (l.tx != nullptr && l.tx->Rota())) {
      // A batch rolled back (its log table dropped meanwhile, say) is no fault
      // of the message's.
      observabilidad::ContarPendiente(Motivo::kDatabase);
    } else {
      esperar(l.estado, id, Motivo::kInsertRefused);
      if (l.tx != nullptr) l.rechazados.push_back(id);
    }
    return false;
  }
  anotarGuardado(l, id);
  return true;
}

// Whether the insert lost with its connection has ended on its server, so
// that a probe sees its final outcome: the connection is fenced (killed and
// gone), or the statement has outlived both the settling time and the
// server's own limit on it.
bool asentado(Lote& l, EstadoTabla::Incierto& inc) {
  if (!inc.cercada) inc.cercada = l.pools.dstDB->Cercar(inc.perdida);
  if (inc.cercada) return true;
  const auto espera = std::max<std::chrono::milliseconds>(asentamiento, std::chrono::seconds(inc.perdida.limite));
  return std::chrono::steady_clock::now() - inc.cuando >= espera;
}

// Whether this instance may write outside a batch's transaction: always
// without an arrangement; with one, only while its turn surely holds. Inside
// the transaction the renewal before its mark decides for the whole batch.
bool enTurno(Lote& l) {
  return l.estado.turno == nullptr || l.tx != nullptr || l.estado.turno->Vigente(*l.pools.srcDB);
}

void procesarMensaje(Lote& l, const TablaLog& t, const StagedRecord& rec) {
  const modelos::FlespiData& d = rec.Data;
  if (auto it = l.estado.inciertos.find(rec.RecordID); it != l.estado.inciertos.end() && !asentado(l, it->second)) {
    observabilidad::ContarPendiente(Motivo::kDatabase);  // probed once the lost statement settled
    return;
  }
  std::string completo;
  modelos::EncodeFlespiData(d, completo);
  const db::Time fechaGPS = calcularFechaGPS(d);
  std::optional<Cronometro> almacenamiento(std::in_place, Paso::kStorage);
  auto guardado = yaGuardado(l, t, d, completo, fechaGPS);
  if (!guardado) {
    LogError("Error comprobando existencia en {}: {}", t.nombre, guardado.error());
    observabilidad::ContarPendiente(Motivo::kDatabase);
    return;
  }
  // Every write of the message comes after this check.
  if (!enTurno(l)) {
    observabilidad::ContarPendiente(Motivo::kDatabase);
    return;
  }
  if (*guardado) {
    if (auto it = l.estado.inciertos.find(rec.RecordID); it != l.estado.inciertos.end()) {
      if (!it->second.delLote) {
        l.estado.esperas.erase(rec.RecordID);
        completarIncierto(l, t, rec, std::move(completo), fechaGPS, almacenamiento);
        return;
      }
      // Committed with its batch, side effects and all; only its mark failed.
      l.estado.inciertos.erase(it);
    }
    descartarDuplicado(l, rec.RecordID);
    return;
  }
  modelos::Reporte v = derivarValores(rec, std::move(completo));
  if (!guardar(l, t, v)) return;
  almacenamiento.reset();
  completar(l, v);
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
    // would find the first.
    std::set<std::string_view> numeros;
    std::set<std::pair<db::Time, std::string_view>> sinNumero;
    for (size_t k = 0; k < msgs.size(); ++k) {
      const StagedRecord& rec = disp.recList[k];
      EnBloque& m = msgs[k];
      const bool conNumero = rec.Data.RecordSeqnum != 0;
      if (!m.guardado) {
        m.guardado =
            conNumero ? numeros.contains(m.nro) : sinNumero.contains({m.fechaGPS, m.completo});
      }
      if (m.guardado) continue;
      modelos::Reporte& v = reportes[k].emplace(derivarValores(rec, std::move(m.completo)));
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
        LogAviso("Error insertando {} filas en {}: {} - se guardan una por una", filas.size(), t.nombre,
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
      for (const StagedRecord& rec : grouped[i].recList) {
        // The rest stays pending once a stop is asked or the transaction broke.
        parar = (detenible && base::DetencionPedida()) || (l.tx != nullptr && l.tx->Rota());
        if (parar) break;
        // A row refused in this pass already (the batch is stored again a
        // message at a time) waits as it would have.
        if (l.otraVez && std::find(l.rechazados.begin(), l.rechazados.end(), rec.RecordID) !=
                             l.rechazados.end()) {
          continue;
        }
        procesarMensaje(l, *tablas[i], rec);
      }
    }
    if (l.tx != nullptr) volcarUltimaPosicion(l);
    if (parar) return;
  }
}

// Whether the batch runs in one transaction: one connection can serve the
// three pools, and batches have not just kept being rolled back.
bool enTransaccion(const Lote& l) {
  return l.estado.lotes && l.estado.lotesDeshechos < 2 && l.pools.srcDB->MismaCuenta(*l.pools.dstDB) &&
         l.pools.srcDB->MismaCuenta(*l.pools.alertaDB);
}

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
    volcarUltimasDelLote(l);
    if (!(*tx)->Rota()) diferidas.Enviar();
  }
  // The turn renewed inside the batch's transaction: the batch commits only
  // while it is this instance's (see servicio/turno.hpp).
  if (!(*tx)->Rota() && l.estado.turno != nullptr) {
    if (auto s = l.estado.turno->Cercar(*l.pools.srcDB); !s && !(*tx)->Rota()) (*tx)->Romper(s.error());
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
    return;
  }
  deshacer();
  l.ciclo.quedanPendientes = true;  // read again at once
  l.estado.desde = l.desdeAntes;
  ++l.estado.lotesDeshechos;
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
  for (size_t i = 0; i < grouped.size(); ++i) {
    if (detenible && base::DetencionPedida()) return;
    const Dispositivo& disp = grouped[i];
    tablas[i].emplace(disp.ident, l.pools.dstDB->Prefijo());
    if (auto s = asegurarTabla(*l.pools.dstDB, tablas[i]->nombre, l.estado); !s) {
      LogError("No se pudo crear la tabla destino {}: {}", tablas[i]->nombre, s.error());
      for (const StagedRecord& rec : disp.recList) {
        if (db::IsConnectionFailure(s.error()) || sinEfecto(s.error().code())) {
          observabilidad::ContarPendiente(Motivo::kDatabase);
        } else {
          esperar(l.estado, rec.RecordID, Motivo::kTable);
        }
      }
      tablas[i].reset();
    }
  }
  if (enTransaccion(l)) {
    guardarEnTransaccion(l, grouped, tablas, detenible);
  } else {
    guardarMensajes(l, grouped, tablas, detenible);
    l.estado.lotesDeshechos = 0;
  }
}

}  // namespace

void FijarAsentamiento(std::chrono::milliseconds espera) { asentamiento = espera; }

void procesarTablaOrigen(const std::string& srcTable, const PoolSlots& pools, Ciclo& ciclo,
                         const NombresDB& nombres, EstadoTabla& estado) {
  LogDebug("Procesando tabla origen: {}", srcTable);
  const auto inicio = std::chrono::steady_clock::now();
  bool found = false, grande = false;
  const int64_t desdeAntes = estado.desde;
  {
    std::vector<Dispositivo> grouped = leerLote(srcTable, *pools.srcDB, &found, &grande, estado);
    if (!found) return;
    // Pending rows lie beyond this batch (even if all it read was held back):
    // the next cycle starts without the idle pause.
    if (estado.desde != 0) ciclo.quedanPendientes = true;
    Lote lote{srcTable, pools, ciclo, nombres, estado, desdeAntes};
    procesarDispositivos(lote, grouped, true);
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
  Lote lote{srcTable, pools, ciclo, nombres, estado, estado.desde};
  procesarDispositivos(lote, grouped, false);
  publicarRetenidas(estado);
}

}  // namespace servicio
