// procesadores/controles/notificacion.hpp: queues the push notification of a
// control alert for its user.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/pool.hpp"

namespace procesadores {

// The token statement: one parameter, the user.
std::string TokenStatement(std::string_view confDB);

// Writes one row into <confDB>.fcm_send carrying the newest active token
// (service 1) of `usuarioID` from <confDB>.token_firebase: title "ALERTA MOVIL "
// followed by `dominio`, body `textoInforme`, data {"fecha_alerta": "<fecha>"}.
// Every failure (no token, a NULL token, a statement error) is silent.
void enviarNotificacionAlerta(db::Pool& db, std::string_view confDB, int64_t usuarioID,
                              std::string_view textoInforme, std::string_view dominio,
                              std::string_view fecha);

}  // namespace procesadores
