#include "helper/ultima_posicion.hpp"

namespace helper {

base::Status PutUltimaPosicion(db::Pool& db, std::string_view idDisp, double velocidad,
                               double rumbo, std::optional<Coordenadas> posicion,
                               std::string_view evento, std::string_view eventoTexto,
                               db::Param entradas, double edadHoras, std::string_view completo,
                               std::string_view puerto, std::string_view pc, db::Param nroMensaje,
                               std::string_view ignicion, std::string_view direccion,
                               double mileage, db::Time fechaGPS) {
  int64_t existe = 0;
  auto probe = db.QueryRow("SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1", {idDisp});
  if (probe) existe = (*probe)[0].Int(0).value_or(0);

  base::Result<db::ExecResult> r;
  if (!posicion) {
    r = existe == 1
            ? db.Exec(
                  "UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), "
                  "Reporte_Evento = ?, Reporte_EventoDescripcion = ?, Reporte_Entradas = ?, Reporte_Edad = ?, "
                  "Reporte_Completo = ?, Reporte_Puerto = ?, Reporte_PC = ?, Reporte_NroMensaje = ?, "
                  "Reporte_Ignicion = ?, Reporte_Direccion = ?, Reporte_Mileage = ? WHERE "
                  "Reporte_IdDisp = ?",
                  {fechaGPS, evento, eventoTexto, entradas, edadHoras, completo, puerto, pc,
                   nroMensaje, ignicion, direccion, mileage, idDisp})
            : db.Exec(
                  "INSERT INTO ultima_posicion ( Reporte_IdDisp, Reporte_FechaGPS, "
                  "Reporte_FechaServidor, Reporte_Evento, Reporte_EventoDescripcion, "
                  "Reporte_Entradas, Reporte_Edad, Reporte_Completo, Reporte_Puerto, Reporte_PC, "
                  "Reporte_NroMensaje, Reporte_Ignicion, Reporte_Direccion, Reporte_Mileage ) "
                  "VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {idDisp, fechaGPS, evento, eventoTexto, entradas, edadHoras, completo, puerto, pc,
                   nroMensaje, ignicion, direccion, mileage});
    if (!r) return tl::unexpected(r.error());
    return {};
  }
  const double latitud = posicion->latitud, longitud = posicion->longitud;
  if (existe == 1) {
    r = db.Exec(
        "UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), "
        "Reporte_Velocidad = ?, Reporte_Rumbo = ?, Reporte_Latitud = ?, Reporte_Longitud = ?, "
        "Reporte_Evento = ?, Reporte_EventoDescripcion = ?, Reporte_Entradas = ?, Reporte_Edad = ?, "
        "Reporte_Completo = ?, Reporte_Puerto = ?, Reporte_PC = ?, Reporte_NroMensaje = ?, "
        "Reporte_Ignicion = ?, Reporte_Direccion = ?, Reporte_Mileage = ? WHERE Reporte_IdDisp = ?",
        {fechaGPS, velocidad, rumbo, latitud, longitud, evento, eventoTexto, entradas, edadHoras,
         completo, puerto, pc, nroMensaje, ignicion, direccion, mileage, idDisp});
  } else {
    r = db.Exec(
        "INSERT INTO ultima_posicion ( Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, "
        "Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, Reporte_Evento, "
        "Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, "
        "Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Ignicion, Reporte_Direccion, "
        "Reporte_Mileage ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {idDisp, fechaGPS, velocidad, rumbo, latitud, longitud, evento, eventoTexto, entradas,
         edadHoras, completo, puerto, pc, nroMensaje, ignicion, direccion, mileage});
  }
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace helper
