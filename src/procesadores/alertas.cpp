/*
 * Turns one report into at most one alarm row, in three gates that each end the call early: the
 * event must parse as an integer, the device must have a configuration row for it, and that row's
 * flag must be 1. The row is then handed to the deferred insert, whose outcome arrives in a
 * callback and not in the returned status.
 */
#include "procesadores/alertas.hpp"

#include "base/log.hpp"
#include "base/strconv.hpp"
#include "db/diferidas.hpp"
#include "db/memo.hpp"
#include "observabilidad/detalle.hpp"
#include "helper/eventos.hpp"
#include "db/types.hpp"

namespace procesadores {

using base::LogAviso;
using base::LogDebug;
using base::LogError;

base::Status ProcesarAlertas(db::Pool& alertaDB, std::string_view confDBSistema,
                             const modelos::Reporte& r) {
  std::string_view dispID = r.data().Ident, evento = r.eventNumber;
  LogDebug("ProcesarAlertas: dispID={}, evento={}", dispID, evento);
  // The integer serves the lookup alone; the alarm row stores the event's original text.
  auto numero = base::ParseInt64(evento);
  if (!numero) {
    LogAviso("Error convirtiendo evento a int: {}", numero.error());
    return tl::unexpected(numero.error());
  }
  const bool memo = db::Memo::EnCurso();
  auto rows = memo ? db::LeerConfiguracionFila(alertaDB, helper::ConfiguracionDeEventoStatement(alertaDB),
                                               {dispID, *numero})
                   : alertaDB.QueryRow("SELECT dispconf_alarma FROM " + alertaDB.Prefijo() +
                                           "dispositivos_configuracion WHERE dispconf_dispid = ? AND "
                                           "DispConf_NroEvento = ? LIMIT 1",
                                       {dispID, *numero});
  // The flag's position depends on the statement that ran: column 1 in the memo's shared one,
  // column 0 in the direct query, which selects nothing else.
  auto alarma = rows ? (*rows)[0].Int(memo ? 1 : 0) : tl::unexpected(rows.error());
  if (!alarma) {
    if (alarma.error().Is(base::Error::Kind::kNoRows)) {
      LogDebug("No se encontró configuración de alarma para dispID={}, evento={}", dispID, *numero);
      return {};
    }
    LogError("Error consultando dispconf_alarma: {}", alarma.error());
    return tl::unexpected(alarma.error());
  }
  if (*alarma != 1) {
    LogDebug("No es alarma para dispID={}, evento={}", dispID, *numero);
    return {};
  }
  // Nine columns take eight parameters, since NOW() fills the third; the last, the address, is
  // stored as empty text. Keep columns, placeholders and parameters in step.
  const std::string cabeza = fmt::format(
      "INSERT INTO {}.alertas ( Alerta_DispID, Alerta_FechaGPS, Alerta_FechaServidor, "
      "Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, Alerta_Longitud, "
      "Alerta_ReporteCompleto, Alerta_Direccion )",
      db::QuoteIdentifier(confDBSistema));
  // Held to the end of a batch's transaction; a failed insert is the alarm lost.
  db::Diferidas::Insertar(alertaDB, cabeza, "(?, ?, NOW(), ?, ?, ?, ?, ?, ?)",
                          {dispID, r.fechaTexto, r.eventDescription, evento, db::OrNull(r.conPosicion, r.latitud),
                           db::OrNull(r.conPosicion, r.longitud), db::EnText(r.completo), std::string_view()},
                          [ident = std::string(dispID)](const base::Status& s) {
                            // Owns a copy of the identifier because dispID only views the report,
                            // which may be gone when a held insert finishes.
                            if (s) {
                              observabilidad::ContarAlarma();
                              return;
                            }
                            LogError("No se pudo guardar la alerta: {}", s.error());
                            LogError("Error procesando alertas para {}: {}", ident, s.error());
                            observabilidad::ContarEfectoPerdido(observabilidad::Efecto::kAlarma);
                          });
  return {};
}

}  // namespace procesadores
