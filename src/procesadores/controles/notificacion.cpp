/*
 * Turns one control alert into a row of the push queue. The user's token is read first, through
 * the batch's configuration reads, because the row cannot be addressed without it; the texts are
 * then built and handed to a deferred insert, so returning from here does not mean the row is
 * written.
 */
#include "procesadores/controles/notificacion.hpp"

#include <string>

#include "db/diferidas.hpp"
#include "db/memo.hpp"
#include "db/types.hpp"
#include "observabilidad/detalle.hpp"

namespace procesadores {

// A user with several active tokens is notified on the most recently modified one alone.
std::string TokenStatement(std::string_view confDB) {
  return fmt::format(
      "SELECT dispositivo_uuid FROM {}.token_firebase WHERE usuario_id = ? AND servicio = 1 AND "
      "activado = 1 ORDER BY fecha_modificacion DESC LIMIT 1",
      db::QuoteIdentifier(confDB));
}

void enviarNotificacionAlerta(db::Pool& db, std::string_view confDB, int64_t usuarioID,
                              std::string_view textoInforme, std::string_view dominio,
                              std::string_view fecha) {
  // The fleet application's configuration: kept for the batch, as the
  // other configuration reads are.
  auto rows = db::LeerConfiguracionFila(db, TokenStatement(confDB), {usuarioID});
  // Row 0 is read next with no size check, so this return must also cover a user without a token.
  if (!rows) return;
  auto uuid = (*rows)[0].Text(0);
  if (!uuid) return;
  const std::string titulo = "ALERTA MOVIL " + std::string(dominio);
  // Doubled braces are fmt's escape for literal ones.
  const std::string datos = fmt::format("{{\"fecha_alerta\": \"{}\"}}", fecha);
  // Held to the end of a batch's transaction; its outcome is not looked at.
  db::Diferidas::Insertar(db,
                          fmt::format("INSERT INTO {}.fcm_send (titulo, cuerpo, datos, app_id, uuid, "
                                      "fecha_envio, usuario)",
                                      db::QuoteIdentifier(confDB)),
                          "(?, ?, ?, 1, ?, NOW(), ?)",
                          {std::string_view(titulo), textoInforme, std::string_view(datos), std::string_view(*uuid),
                           usuarioID},
                          [](const base::Status& s) {
                            // Runs with the insert's outcome, so a failed insert is not counted.
                            if (s) observabilidad::ContarNotificacion();
                          });
}

}  // namespace procesadores
