#include "servicio/guardar_mensaje.hpp"

#include <algorithm>

#include "base/log.hpp"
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

}  // namespace

using base::LogAviso;
using base::LogError;
using modelos::StagedRecord;
using observabilidad::Cronometro;
using observabilidad::Motivo;
using observabilidad::Paso;

void FijarAsentamiento(std::chrono::milliseconds espera) { asentamiento = espera; }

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

namespace {

// Whether the device's ident fits ultima_posicion's Reporte_IdDisp. One that
// does not is never written there, with a warning once per device and the
// side effect counted as lost: cut to the column (or refused under a strict
// SQL mode at every message), two devices would share one row.
bool cabeIdent(Lote& l, const std::string& ident) {
  if (!l.estado.anchoIdDisp) l.estado.anchoIdDisp = helper::AnchoIdDisp(*l.pools.dstDB).value_or(0);
  const size_t ancho = *l.estado.anchoIdDisp;
  const size_t caracteres = static_cast<size_t>(
      std::count_if(ident.begin(), ident.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (ancho == 0 || caracteres <= ancho) return true;
  if (l.estado.identsLargos.insert(ident).second) {
    LogAviso("El ident {} tiene {} caracteres y ultima_posicion.Reporte_IdDisp admite {}: su última posición no "
             "se escribe (recortado, dos dispositivos compartirían una fila)",
             ident, caracteres, ancho);
  }
  observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kUltimaPosicion);
  return false;
}

}  // namespace

// Writes the device's row of ultima_posicion from `v`.
bool ponerUltimaPosicion(Lote& l, const modelos::Reporte& v) {
  if (!cabeIdent(l, v.data().Ident)) return true;
  if (auto s = helper::PutUltimaPosicion(*l.pools.dstDB, v, conUpsert(l)); !s) {
    LogError("Error insertando/actualizando ultima_posicion para {}: {}", v.data().Ident, s.error());
    observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kUltimaPosicion);
    return false;
  }
  return true;
}

void ponerUltimaPosicionDe(Lote& l, const StagedRecord& rec) {
  std::string completo;
  modelos::EncodeFlespiData(rec.Data, completo);
  modelos::Reporte v = derivarValores(rec, std::move(completo));
  if (consultarEventos(*l.pools.srcDB, *l.pools.alertaDB, v)) ponerUltimaPosicion(l, v);
}

// In a batch's transaction the last position is written once the device's
// messages are done: nothing of the batch reads it, and its final row depends
// only on the last message with a position and the last without one after it.
void anotarUltimaPosicion(Lote& l, const modelos::Reporte& v) {
  if (!cabeIdent(l, v.data().Ident)) return;
  if (v.conPosicion) {
    l.ultimaConPosicion.emplace(v);
    l.ultimaSinPosicion.reset();
  } else {
    l.ultimaSinPosicion.emplace(v);
  }
}

void conocerTablas(db::Pool& dstDB, const std::vector<std::string>& tablas, EstadoTabla& estado) {
  std::vector<db::Param> params{std::string_view(dstDB.Base())};
  std::string sql = "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME IN (";
  for (const std::string& t : tablas) {
    // A name with a 4-byte character is no table's (and would fail the look-up).
    if (estado.tablasLog.contains(t) || db::FueraDeLosNombres(t)) continue;
    sql += params.size() > 1 ? ", ?" : "?";
    params.emplace_back(std::string_view(t));
  }
  if (params.size() < 3) return;  // one table: its CREATE is the look-up
  auto rows = dstDB.QueryEnLinea(sql + ")", params);
  if (!rows) return;
  for (size_t i = 0; i < rows->size(); ++i) {
    // A name the server spells otherwise (lower_case_table_names) is made as before.
    const std::string_view nombre = (*rows)[i].Raw(0);
    if (std::find(tablas.begin(), tablas.end(), nombre) != tablas.end()) estado.tablasLog.emplace(nombre);
  }
}

// Makes sure the device's log table exists, once per process.
base::Status asegurarTabla(db::Pool& dstDB, const std::string& tabla, EstadoTabla& estado) {
  if (estado.tablasLog.contains(tabla)) return {};
  if (auto s = helper::CreateTableIfNotExists(dstDB, tabla); !s) return s;
  estado.tablasLog.insert(tabla);
  return {};
}


namespace {

// Whether the message is stored already: by its number, or without one by
// its time and its exact encoding.
base::Result<bool> yaGuardado(Lote& l, const TablaLog& t, const modelos::FlespiData& d,
                              const std::string& completo, db::Time fechaGPS) {
  const std::string nro = std::to_string(d.RecordSeqnum);
  auto probe = conTabla(l, t.nombre, [&] {
    return d.RecordSeqnum != 0
               ? l.pools.dstDB->QueryRowPorDispositivoCausal(t.probe, {std::string_view(nro)})
               : l.pools.dstDB->QueryRowPorDispositivoCausal(t.probeSinNumero, {fechaGPS, std::string_view(completo)});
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

}  // namespace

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
  if (l.tx != nullptr) {
    l.duplicados.push_back(id);  // one delete for the batch, before its mark
    return;
  }
  (void)l.pools.srcDB->Exec("DELETE FROM " + tablaOrigen(*l.pools.srcDB, l.srcTable) + " WHERE id = ?",
                            {id});
}

void avisarTextoLargo(const modelos::Reporte& v) {
  const size_t bytes = std::max(v.completo.size(), v.staged.RawJSON.size());
  if (bytes <= db::kBytesText) return;
  observabilidad::ContarTextoRecortado();
  LogAviso("El mensaje {} de {} tiene {} bytes y una columna TEXT guarda {}: se guarda recortado a ese largo en {} "
           "y en las filas que lo copian (última posición, alarma, copia de integración, alertas)",
           v.staged.RecordID, v.data().Ident, bytes, db::kBytesText, "LOG_" + v.data().Ident);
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

namespace {

// The catalogue, the last position and the log insert of a new message.
// False when the message stays pending.
bool guardar(Lote& l, const TablaLog& t, modelos::Reporte& v) {
  const int64_t id = v.staged.RecordID;
  if (!catalogar(l, v)) return false;
  // A row tried again after its insert was refused wrote its last position at
  // its first try; newer messages of the device may have replaced it since,
  // and a row that is still not stored must not take the vehicle back: its
  // last position is written only once it is stored.
  auto espera = l.estado.esperas.find(id);
  const bool reintento = espera != l.estado.esperas.end() && espera->second.motivo == Motivo::kInsertRefused;
  auto ultimaPosicion = [&] {
    if (l.tx != nullptr) {
      anotarUltimaPosicion(l, v);
    } else {
      ponerUltimaPosicion(l, v);
    }
  };
  if (!reintento) ultimaPosicion();
  auto s = conTabla(l, t.nombre,
                    [&] { return helper::PutLogHistorico(*l.pools.dstDB, t.nombre, t.insert, v); });
  if (s) v.idReporte = *s;
  if (!s) {
    // Stays pending: its id is not in the mark list, so no later message of
    // the cycle marks it. A lost connection leaves the outcome open; a refusal
    // without effect, repeated until the pool gave up, leaves the row as it
    // was, for the next pass. A row refused on its content is held back,
    // its line bound as every held row's.
    if (db::IsConnectionFailure(s.error())) {
      LogError("Error insertando en {}: {}", t.nombre, s.error());
      // Each failure starts the wait again, for the connection lost this time.
      l.estado.inciertos.insert_or_assign(id, EstadoTabla::Incierto{std::chrono::steady_clock::now(),
                                                                    db::UltimaPerdida()});
      observabilidad::ContarPendiente(Motivo::kDatabase);
    } else if (sinEfecto(s.error().code()) || (l.tx != nullptr && l.tx->Rota())) {
      LogError("Error insertando en {}: {}", t.nombre, s.error());
      // A batch rolled back (its log table dropped meanwhile, say) is no fault
      // of the message's.
      observabilidad::ContarPendiente(Motivo::kDatabase);
    } else {
      if (decir(l.estado, id, Motivo::kInsertRefused)) LogError("Error insertando en {}: {}", t.nombre, s.error());
      esperar(l.estado, id, Motivo::kInsertRefused);
      if (l.tx != nullptr) {
        l.rechazados.push_back(id);
        if (!reintento) l.primerosRechazos.push_back(id);
      }
    }
    return false;
  }
  if (reintento) ultimaPosicion();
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

}  // namespace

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
  avisarTextoLargo(v);
  if (!guardar(l, t, v)) return;
  almacenamiento.reset();
  completar(l, v);
}

}  // namespace servicio
