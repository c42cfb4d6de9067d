#include "procesadores/alertas.hpp"

#include "base/log.hpp"
#include "base/strconv.hpp"

namespace procesadores {

using base::Log;

base::Status ProcesarAlertas(db::Pool& alertaDB, std::string_view confDBSistema,
                             std::string_view dispID, std::string_view fechaGPS,
                             std::string_view eventoTexto, std::string_view evento,
                             std::string_view latitud, std::string_view longitud,
                             std::string_view completo, std::string_view direccion) {
  Log("ProcesarAlertas: dispID={}, evento={}", dispID, evento);
  auto numero = base::ParseInt64(evento);
  if (!numero) {
    Log("Error convirtiendo evento a int: {}", numero.error());
    return tl::unexpected(numero.error());
  }
  auto rows = alertaDB.QueryRow(
      "SELECT dispconf_alarma FROM dispositivos_configuracion WHERE dispconf_dispid = ? AND "
      "DispConf_NroEvento = ? LIMIT 1",
      {dispID, *numero});
  auto alarma = rows ? (*rows)[0].Int(0) : tl::unexpected(rows.error());
  if (!alarma) {
    if (alarma.error().Is(base::Error::Kind::kNoRows)) {
      Log("No se encontró configuración de alarma para dispID={}, evento={}", dispID, *numero);
      return {};
    }
    Log("Error consultando dispconf_alarma: {}", alarma.error());
    return tl::unexpected(alarma.error());
  }
  if (*alarma != 1) {
    Log("No es alarma para dispID={}, evento={}", dispID, *numero);
    return {};
  }
  std::string sql = fmt::format(
      "INSERT INTO {}.alertas ( Alerta_DispID, Alerta_FechaGPS, Alerta_FechaServidor, "
      "Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, Alerta_Longitud, "
      "Alerta_ReporteCompleto, Alerta_Direccion ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?)",
      confDBSistema);
  auto r = alertaDB.Exec(sql, {dispID, fechaGPS, eventoTexto, evento, latitud, longitud, completo,
                               direccion});
  if (!r) {
    Log("No se pudo guardar la alerta: {}", r.error());
    return tl::unexpected(r.error());
  }
  return {};
}

}  // namespace procesadores
