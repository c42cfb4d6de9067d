#include "procesadores/alertas.hpp"

#include "base/log.hpp"
#include "base/strconv.hpp"
#include "db/memo.hpp"
#include "observabilidad/detalle.hpp"
#include "helper/eventos.hpp"
#include "db/types.hpp"

namespace procesadores {

using base::Log;

base::Status ProcesarAlertas(db::Pool& alertaDB, std::string_view confDBSistema,
                             const modelos::Reporte& r) {
  std::string_view dispID = r.data().Ident, evento = r.eventNumber;
  Log("ProcesarAlertas: dispID={}, evento={}", dispID, evento);
  auto numero = base::ParseInt64(evento);
  if (!numero) {
    Log("Error convirtiendo evento a int: {}", numero.error());
    return tl::unexpected(numero.error());
  }
  const bool memo = db::Memo::EnCurso();
  auto rows = memo ? db::LeerConfiguracionFila(alertaDB, helper::kConfiguracionDeEvento, {dispID, *numero})
                   : alertaDB.QueryRow(
                         "SELECT dispconf_alarma FROM dispositivos_configuracion WHERE dispconf_dispid = ? "
                         "AND DispConf_NroEvento = ? LIMIT 1",
                         {dispID, *numero});
  auto alarma = rows ? (*rows)[0].Int(memo ? 1 : 0) : tl::unexpected(rows.error());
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
      db::QuoteIdentifier(confDBSistema));
  auto ins = alertaDB.Exec(sql, {dispID, r.fechaTexto, r.eventDescription, evento,
                                 db::OrNull(r.conPosicion, r.latitud),
                                 db::OrNull(r.conPosicion, r.longitud), r.completo,
                                 std::string_view()});
  if (!ins) {
    Log("No se pudo guardar la alerta: {}", ins.error());
    return tl::unexpected(ins.error());
  }
  observabilidad::ContarAlarma();
  return {};
}

}  // namespace procesadores
