#include "procesadores/controles/historial.hpp"

#include <optional>
#include <string>

#include "db/memo.hpp"
#include "db/transaccion.hpp"
#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/geometria.hpp"
#include "procesadores/controles/tabla_log.hpp"

namespace procesadores {
namespace {

// A DATETIME column as an instant; nullopt for NULL, the zero date or any
// text that is not a date-time.
std::optional<base::Fecha> leerFecha(const db::RowView& row, size_t col) {
  if (row.IsNull(col) || row.Raw(col).starts_with("0000-00-00")) return std::nullopt;
  auto t = row.Timestamp(col);
  if (!t) return std::nullopt;
  return *t;
}

int64_t minutosEnteros(base::Fecha desde, base::Fecha hasta) {
  return std::chrono::duration_cast<std::chrono::minutes>(hasta - desde).count();
}

Veredicto tiempoDetenido(db::Pool& db, std::string_view confDBReportes, std::string_view dispID,
                         base::Fecha fechaDisp, std::string_view valor1, bool conIgnicion,
                         int64_t hastaId) {
  auto limite = ParseEntero(valor1);
  if (!limite) return Veredicto::Con(false, "the limit does not read as an integer");
  const std::string tabla = TablaLog(confDBReportes, dispID);
  // Every read stops at the report's own time, so an older report is
  // measured on the rows before it, as when it was evaluated.
  const db::Time hasta = fechaDisp;
  // The last movement: a row with speed, or with the ignition off.
  auto ultimo = db.QueryRowPorDispositivo(UltimoMovimientoStatement(tabla, conIgnicion), {hasta, hastaId});
  if (!ultimo || (*ultimo)[0].IsNull(0)) {
    return Veredicto::Con(false, conIgnicion ? "no earlier report with the ignition off"
                                             : "no earlier report with speed");
  }
  auto desde = (*ultimo)[0].Timestamp(0);
  if (!desde) return Veredicto::Con(false, "the last movement's time does not read");
  std::optional<base::Fecha> primera;
  std::string primeraTexto;  // as stored
  if (db::Memo::EnCurso()) {
    // The batch pipeline reads only the stop's first time, not its rows.
    auto inicio = db.QueryRowPorDispositivo(InicioDeDetencionStatement(tabla, conIgnicion),
                              {*desde, *desde, hasta, hastaId, *desde, hasta, hastaId});
    if (inicio && !(*inicio)[0].IsNull(0)) {
      primera = leerFecha((*inicio)[0], 0);
      primeraTexto = (*inicio)[0].Raw(0);
    }
  } else if (auto rows = db.QueryPorDispositivo(FilasDesdeStatement(tabla), {*desde, hasta, hastaId}); rows) {
    // The leading run of standing rows, newest first; its last row is the
    // earliest report of the current stop.
    for (size_t i = 0; i < rows->size(); ++i) {
      db::RowView row = (*rows)[i];
      auto fecha = leerFecha(row, 1);
      if (!fecha) continue;  // unreadable: skipped, does not cut the run
      bool detenido = !row.IsNull(0) && row.Raw(0) == "0.00";
      if (conIgnicion) detenido = detenido && !row.IsNull(2) && row.Raw(2) == "SI";
      if (!detenido) break;  // the run is cut; later rows change nothing
      primera = fecha;
      primeraTexto = row.Raw(1);
    }
  }
  if (!primera) return Veredicto::Con(false, "no standing report since the last movement");
  Veredicto v;
  v.medido = static_cast<double>(minutosEnteros(*primera, fechaDisp));
  v.limite = static_cast<double>(*limite);
  v.desde = std::move(primeraTexto);
  v.dispara = minutosEnteros(*primera, fechaDisp) > *limite;
  return v;
}

}  // namespace

std::string UltimoMovimientoStatement(std::string_view tabla, bool conIgnicion) {
  return fmt::format(
      "SELECT Reporte_FechaGPS FROM {} WHERE {} AND Reporte_Latitud IS NOT NULL AND "
      "Reporte_FechaGPS <= ? AND IdReporte <= ? ORDER BY Reporte_FechaGPS DESC LIMIT 1",
      tabla, conIgnicion ? "Reporte_Ignicion = 'NO'" : "Reporte_Velocidad > 0.00");
}

std::string FilasDesdeStatement(std::string_view tabla) {
  return fmt::format(
      "SELECT Reporte_Velocidad, Reporte_FechaGPS, Reporte_Ignicion FROM {} WHERE "
      "Reporte_FechaGPS > ? AND Reporte_FechaGPS <= ? AND IdReporte <= ? AND "
      "Reporte_Latitud IS NOT NULL ORDER BY Reporte_FechaGPS DESC",
      tabla);
}

std::string InicioDeDetencionStatement(std::string_view tabla, bool conIgnicion) {
  // Standing, as the walk over the rows reads the texts: a speed of exactly
  // "0.00" and, with the ignition, exactly "SI"; NULL is neither.
  std::string detenido = "CAST(Reporte_Velocidad AS BINARY) <=> '0.00'";
  if (conIgnicion) detenido += " AND CAST(Reporte_Ignicion AS BINARY) <=> 'SI'";
  // The bound comes from a one-row derived table, which the server reads
  // first, so both reads are index ranges: the newest rows back to the one
  // that ends the stop, then the first row after it (0.35 ms against 57 ms
  // for the walk's read at 43,000 rows since the ignition was last off).
  return fmt::format(
      "SELECT MIN(l.Reporte_FechaGPS) FROM (SELECT GREATEST(?, IFNULL((SELECT "
      "Reporte_FechaGPS FROM {0} WHERE Reporte_FechaGPS > ? AND Reporte_FechaGPS <= ? AND "
      "IdReporte <= ? AND Reporte_Latitud IS NOT NULL AND NOT ({1}) ORDER BY Reporte_FechaGPS DESC "
      "LIMIT 1), ?)) AS corte) AS k JOIN {0} AS l ON l.Reporte_FechaGPS > k.corte AND "
      "l.Reporte_FechaGPS <= ? AND l.IdReporte <= ? WHERE l.Reporte_Latitud IS NOT NULL",
      tabla, detenido);
}

std::string SegundaPosicionStatement(std::string_view tabla) {
  return fmt::format(
      "SELECT Reporte_Latitud, Reporte_Longitud, Reporte_FechaGPS FROM {} WHERE "
      "IdReporte <= ? AND Reporte_Latitud IS NOT NULL AND Reporte_Longitud IS NOT NULL ORDER BY "
      "Reporte_FechaGPS DESC, IdReporte DESC LIMIT 1 OFFSET 1",
      tabla);
}

std::string PosicionMaestroStatement(std::string_view tabla) {
  return fmt::format(
      "SELECT Reporte_Latitud, Reporte_Longitud, Reporte_FechaGPS FROM {} WHERE "
      "Reporte_FechaGPS <= ? AND IdReporte <= ? AND Reporte_Latitud IS NOT NULL AND "
      "Reporte_Latitud != '' ORDER BY Reporte_FechaGPS DESC, IdReporte DESC LIMIT 1",
      tabla);
}

Veredicto verificarTiempoDetenido(db::Pool& db, std::string_view confDBReportes,
                                  std::string_view dispID, base::Fecha fechaDisp,
                                  std::string_view valor1, double velocidad, int64_t hastaId) {
  if (velocidad != 0) return Veredicto::Con(false, "the report is not standing (speed is not 0)");
  return tiempoDetenido(db, confDBReportes, dispID, fechaDisp, valor1, false, hastaId);
}

Veredicto verificarTiempoDetenidoIgnicion(db::Pool& db, std::string_view confDBReportes,
                                          std::string_view dispID, base::Fecha fechaDisp,
                                          std::string_view valor1, std::string_view ignicion,
                                          double velocidad, int64_t hastaId) {
  if (velocidad != 0) return Veredicto::Con(false, "the report is not standing (speed is not 0)");
  if (ignicion != "SI") return Veredicto::Con(false, "the report's ignition is not on");
  return tiempoDetenido(db, confDBReportes, dispID, fechaDisp, valor1, true, hastaId);
}

Veredicto verificarTiempoDetenidoSinPosicion(db::Pool& db, std::string_view confDBReportes,
                                             std::string_view dispID, base::Fecha fechaDisp,
                                             std::string_view valor1, bool conIgnicion,
                                             int64_t hastaId) {
  // The reads skip rows without a position, so the run they find ends at the
  // last positioned report: standing there, the stop runs on to this time.
  Veredicto v = tiempoDetenido(db, confDBReportes, dispID, fechaDisp, valor1, conIgnicion, hastaId);
  if (v.nota.empty())
    v.nota = "a report without a position: the stop as of the last positioned report";
  return v;
}

Veredicto verificarKilometrosRecorridos(db::Pool& db, std::string_view confDBReportes,
                                        std::string_view dispID, std::string_view valor3,
                                        std::string_view movilDistancia, std::string_view lat,
                                        std::string_view lon, int64_t hastaId) {
  if (lat.empty() || lon.empty()) return Veredicto::Con(false, "the report has no position");
  // The newest row is the current report; the one after it the previous one.
  // By time over the whole table: a late report is measured against the
  // second newest stored position, not the one before its own time.
  auto prev = db.QueryRowPorDispositivo(SegundaPosicionStatement(TablaLog(confDBReportes, dispID)), {hastaId});
  if (!prev) return Veredicto::Con(false, "no previous position");
  db::RowView row = (*prev)[0];
  if (row.IsNull(0) || row.IsNull(1) || row.Raw(0).empty() || row.Raw(1).empty()) {
    return Veredicto::Con(false, "no previous position");
  }
  double distancia = distance(DecimalOCero(lat), DecimalOCero(lon), DecimalOCero(row.Raw(0)),
                              DecimalOCero(row.Raw(1)), 'K');
  double recorrida = movilDistancia.empty() ? 0 : DecimalOCero(movilDistancia);
  Veredicto v;
  v.extra = distancia;
  v.total = round(distancia + recorrida, 2);
  v.medido = v.total;
  v.limite = DecimalOCero(valor3);
  v.desde = row.Raw(2);
  v.dispara = *v.total > *v.limite;
  return v;
}

void GuardarKilometros(db::Pool& db, std::string_view confDB, int64_t idMovil, int64_t idControl,
                       const Veredicto& v, bool conClave) {
  if (!v.total) return;
  if (conClave) {
    (void)db.Exec(fmt::format("INSERT INTO {}.dato_kilometraje (DatoKmIdControl, DatoKmIdMovil, DatoKmDistancia) "
                              "VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE DatoKmDistancia = VALUES(DatoKmDistancia)",
                              db::QuoteIdentifier(confDB)),
                  {idControl, idMovil, v.dispara ? 0.0 : *v.total});
    return;
  }
  // Without the pair's key, two transactions adding totals to an empty table
  // deadlock (each one's update locks the gap the other's insert needs).
  // Inside a transaction the first total takes a named lock on the alert
  // database's totals, held until the transaction ended, so writers and
  // instances take turns on them instead. Where the lock cannot be had (a
  // cluster node refuses named locks, a wait past the lock time-out) the
  // total is written anyway: a deadlock then rolls one batch back, which is
  // stored again.
  if (db::Transaccion* tx = db::Transaccion::Abierta(db); tx != nullptr) {
    const std::string nombre = std::string("flotad.km.").append(confDB).substr(0, 64);
    // Noted first: a lock taken twice in one session needs two releases.
    if (tx->AlTerminar("DO RELEASE_LOCK(?)", nombre)) {
      (void)db.QueryRow("SELECT GET_LOCK(?, @@innodb_lock_wait_timeout)", {std::string_view(nombre)});
    }
  }
  auto upd = db.Exec(fmt::format("UPDATE {}.dato_kilometraje SET DatoKmDistancia = ? WHERE "
                                 "DatoKmIdMovil = ? AND DatoKmIdControl = ?",
                                 db::QuoteIdentifier(confDB)),
                     {*v.total, idMovil, idControl});
  if (upd && upd->rows_affected == 0) {  // rows matched: an unchanged total finds its row
    (void)db.Exec(fmt::format("INSERT INTO {}.dato_kilometraje (DatoKmIdControl, DatoKmIdMovil, "
                              "DatoKmDistancia) VALUES (?, ?, ?)",
                              db::QuoteIdentifier(confDB)),
                  {idControl, idMovil, *v.total});
  }
  if (v.dispara) {
    (void)db.Exec(fmt::format("UPDATE {}.dato_kilometraje SET DatoKmDistancia = 0 WHERE "
                              "DatoKmIdMovil = ? AND DatoKmIdControl = ?",
                              db::QuoteIdentifier(confDB)),
                  {idMovil, idControl});
  }
}

std::string DispositivoMaestroStatement(std::string_view confDB) {
  return fmt::format("SELECT d.Disp_ID FROM {0}.moviles m LEFT JOIN {0}.asignacion_dispositivo a ON "
                     "a.AsigDisp_IdMovil = m.IdMovil LEFT JOIN {0}.dispositivos d ON "
                     "d.IdDispositivo = a.AsigDisp_IdDispositivo WHERE a.AsigDisp_Estado = '1' AND "
                     "m.IdMovil = ? ORDER BY a.AsigDisp_FechaAlta DESC LIMIT 1",
                     db::QuoteIdentifier(confDB));
}

Veredicto verificarProximidad(db::Pool& db, std::string_view confDB, std::string_view confDBReportes,
                              std::string_view lat, std::string_view lon, std::string_view valor1,
                              std::string_view valor3, int64_t tipoAlerta, base::Fecha fechaDisp,
                              std::string_view eventoTexto, std::string_view dispID,
                              int64_t hastaId) {
  if (lat.empty() || lon.empty()) return Veredicto::Con(false, "the report has no position");
  if (valor1.empty()) return Veredicto::Con(false, "no master vehicle (value 1 is empty)");
  if (valor3.empty()) return Veredicto::Con(false, "the diameter is empty");
  auto master = db::LeerConfiguracionFila(db, DispositivoMaestroStatement(confDB), {valor1});
  if (!master || (*master)[0].IsNull(0) || (*master)[0].Raw(0).empty()) {
    return Veredicto::Con(false, "the master vehicle has no active device");
  }
  Veredicto v;
  v.maestro = (*master)[0].Raw(0);

  // The bound is the report's instant, as the table's times are stored.
  const db::Time bound = fechaDisp;
  // The master may be the report's own device: its rows up to the report's.
  auto pos = db.QueryRowPorDispositivo(PosicionMaestroStatement(TablaLog(confDBReportes, v.maestro)),
                         {bound, v.maestro == dispID ? hastaId : kTodasLasFilas});
  v.nota = "the master has no position at or before the report";
  if (!pos) return v;
  db::RowView row = (*pos)[0];
  if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2)) return v;
  auto fechaMaster = row.Timestamp(2);
  if (!fechaMaster) return v;
  v.nota = {};
  v.desde = row.Raw(2);

  const int64_t diffMinutos = minutosEnteros(*fechaMaster, fechaDisp);
  v.extra = static_cast<double>(diffMinutos);
  std::string evento(eventoTexto);
  for (char& c : evento) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (evento == "POSICION" && diffMinutos > 6) {
    v.nota = "the master's position is over 6 minutes old (event POSICION)";
    return v;
  }
  if (evento == "TEST" && diffMinutos > 65) {
    v.nota = "the master's position is over 65 minutes old (event TEST)";
    return v;
  }

  const int64_t diametro = ParseEntero(valor3).value_or(0);
  double distancia = distance(DecimalOCero(lat), DecimalOCero(lon), DecimalOCero(row.Raw(0)),
                              DecimalOCero(row.Raw(1)), 'K');
  double radio = static_cast<double>(diametro) * 0.5;
  v.medido = distancia * 1000;
  v.limite = radio;
  bool dentro = radio >= distancia * 1000;
  v.dispara = (dentro && tipoAlerta == 13) || (!dentro && tipoAlerta == 14);
  return v;
}

}  // namespace procesadores
