// procesadores/controles/tabla_log.hpp: how the checks that read a device's
// history name its log table.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "db/types.hpp"

namespace procesadores {

// A check reads its report's own log table up to the report's own row
// (IdReporte at most its id): a batch writes a device's rows before it
// evaluates their controls, and each is measured on the rows stored before
// it, as when stored alone. kTodasLasFilas: no bound (a report read back
// from the table, another device's table).
inline constexpr int64_t kTodasLasFilas = std::numeric_limits<int64_t>::max();

// `<confDBReportes>`.`LOG_<ident>`, both quoted (backticks doubled).
inline std::string TablaLog(std::string_view confDBReportes, std::string_view ident) {
  return db::QuoteIdentifier(confDBReportes) + "." +
         db::QuoteIdentifier("LOG_" + std::string(ident));
}

}  // namespace procesadores
