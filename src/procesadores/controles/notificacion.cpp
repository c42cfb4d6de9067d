#include "procesadores/controles/notificacion.hpp"

#include <string>

#include "db/types.hpp"

namespace procesadores {

std::string TokenStatement(std::string_view confDB) {
  return fmt::format(
      "SELECT dispositivo_uuid FROM {}.token_firebase WHERE usuario_id = ? AND servicio = 1 AND "
      "activado = 1 ORDER BY fecha_modificacion DESC LIMIT 1",
      db::QuoteIdentifier(confDB));
}

void enviarNotificacionAlerta(db::Pool& db, std::string_view confDB, int64_t usuarioID,
                              std::string_view textoInforme, std::string_view dominio,
                              std::string_view fecha) {
  auto rows = db.QueryRow(TokenStatement(confDB), {usuarioID});
  if (!rows) return;
  auto uuid = (*rows)[0].Text(0);
  if (!uuid) return;
  const std::string titulo = "ALERTA MOVIL " + std::string(dominio);
  const std::string datos = fmt::format("{{\"fecha_alerta\": \"{}\"}}", fecha);
  (void)db.Exec(fmt::format("INSERT INTO {}.fcm_send (titulo, cuerpo, datos, app_id, uuid, "
                            "fecha_envio, usuario) VALUES (?, ?, ?, 1, ?, NOW(), ?)",
                            db::QuoteIdentifier(confDB)),
                {std::string_view(titulo), textoInforme, std::string_view(datos),
                 std::string_view(*uuid), usuarioID});
}

}  // namespace procesadores
