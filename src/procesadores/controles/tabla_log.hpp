// procesadores/controles/tabla_log.hpp: how the checks that read a device's
// history name its log table.
#pragma once

#include <string>
#include <string_view>

#include "db/types.hpp"

namespace procesadores {

// `<confDBReportes>`.`LOG_<ident>`, both quoted (backticks doubled).
inline std::string TablaLog(std::string_view confDBReportes, std::string_view ident) {
  return db::QuoteIdentifier(confDBReportes) + "." +
         db::QuoteIdentifier("LOG_" + std::string(ident));
}

}  // namespace procesadores
