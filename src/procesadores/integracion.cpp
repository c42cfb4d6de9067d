#include "procesadores/integracion.hpp"

#include "base/log.hpp"
#include "db/diferidas.hpp"
#include "db/memo.hpp"
#include "observabilidad/detalle.hpp"

namespace procesadores {

using base::LogDebug;
using base::LogError;

namespace {

// The device's integrating company, through the memo of a batch.
base::Result<db::Rows> leerEmpresa(db::Pool& alertaDB, std::string_view idDisp) {
  return db::LeerConfiguracionFila(
      alertaDB, "SELECT d.AsigIntIdEmpresa FROM gps.dispositivos AS a INNER JOIN gps.asignacion_dispositivo "
      "AS b ON a.IdDispositivo = b.AsigDisp_IdDispositivo AND AsigDisp_Estado = 1 INNER JOIN "
      "gps.moviles AS c ON c.idMovil = b.AsigDisp_IdMovil AND c.Movil_Estado = 1 INNER JOIN "
      "gps.asignacion_integracion AS d ON b.AsigDisp_IdMovil = d.AsigIntIdMovil WHERE a.Disp_ID = ?",
      {idDisp});
}

}  // namespace

void AnotarConfiguracionDeIntegracion(db::Pool& alertaDB, std::string_view ident) {
  (void)leerEmpresa(alertaDB, ident);
}

base::Status ProcesarIntegracion(db::Pool& db, const modelos::Reporte& r, db::Pool& alertaDB) {
  const modelos::FlespiData& d = r.data();
  // The copy, and the probe that finds it, hold what the column keeps.
  std::string_view idDisp = d.Ident, nroMensaje = r.nroMensaje, completo = db::EnText(r.staged.RawJSON);
  db::Time fechaGPS = r.fechaGPS;
  const std::string_view vacio;  // pc, val1, val2, val3 and direccion are always empty
  auto rows = leerEmpresa(alertaDB, idDisp);
  // A database failure is not "no company": the copy is lost, and the caller
  // says so at error level.
  if (!rows && !rows.error().Is(base::Error::Kind::kNoRows)) {
    return tl::unexpected(rows.error().Wrap("error leyendo la empresa integradora"));
  }
  auto empresa = rows ? (*rows)[0].Text(0) : tl::unexpected(rows.error());
  if (!empresa || empresa->empty() || *empresa == "null") {
    if (empresa) {
      LogDebug("No se encontró empresa integradora para {}: <nil>", idDisp);
    } else {
      LogDebug("No se encontró empresa integradora para {}: {}", idDisp, empresa.error());
    }
    return {};
  }

  // Without a message number only the same position time and the same raw text
  // make a copy already made.
  auto probe = nroMensaje != "0"
                   ? db.QueryRow(
                         "SELECT idreporte FROM gps_reportes.reportes_integracion WHERE "
                         "Reporte_IdDisp = ? AND Reporte_NroMensaje = ? LIMIT 1",
                         {idDisp, nroMensaje})
                   : db.QueryRow(
                         "SELECT idreporte FROM gps_reportes.reportes_integracion WHERE "
                         "Reporte_IdDisp = ? AND Reporte_NroMensaje = ? AND Reporte_FechaGPS = ? "
                         "AND CAST(Reporte_Completo AS BINARY) = CAST(? AS BINARY) LIMIT 1",
                         {idDisp, nroMensaje, fechaGPS, completo});
  int64_t existe = probe ? (*probe)[0].Int(0).value_or(0) : 0;
  // A copy held in the batch is not in the table yet: the batch remembers it,
  // keyed by the ident as the probe compares it (without regard to case).
  const std::string clave = db::Plegado(idDisp);
  const bool retenida =
      !db::Diferidas::Reclamar(nroMensaje != "0" ? fmt::format("{}\n{}", clave, nroMensaje)
                                                 : fmt::format("{}\n0\n{}\n{}", clave, db::FormatUtc(fechaGPS), completo));
  if (existe > 0 || retenida) {
    LogDebug("Reporte integración duplicado para {} nroMensaje {}", idDisp, nroMensaje);
    return {};
  }

  // Held to the end of a batch's transaction; a failed insert is the copy lost.
  db::Diferidas::Insertar(
      db,
      "INSERT INTO gps_reportes.reportes_integracion ( Reporte_IdDisp, Reporte_FechaGPS, "
      "Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, "
      "Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, "
      "Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Val1, Reporte_Val2, Reporte_Val3, "
      "Reporte_RUS, Reporte_Direccion, Reporte_Ignicion, Reporte_IdEmpresa )",
      "(?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 4, ?, ?, ?)",
      {idDisp, fechaGPS, d.PositionSpeed, d.PositionDirection,
       db::OrNull(d.TienePosicion(), d.PositionLatitude),
       db::OrNull(d.TienePosicion(), d.PositionLongitude), std::string_view(r.eventNumber), std::string_view(r.eventDescription),
       d.Din, r.edadHoras, completo, std::string_view(d.Peer), vacio, nroMensaje, vacio, vacio,
       vacio, vacio, std::string_view(r.ignicion), std::string_view(*empresa)},
      [ident = std::string(idDisp)](const base::Status& s) {
        if (s) {
          LogDebug("Integración guardada para {}", ident);
          return;
        }
        LogError("Error insertando reporte integración para {}: {}", ident, s.error());
        observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kCopia);
      });
  return {};
}

}  // namespace procesadores
