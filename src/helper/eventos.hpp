// helper/eventos.hpp: the event catalogue lookups. Stateless, log nothing,
// thread-safe. Each reads its tables in the database of the pool it is given. On any error the text is empty and the error is returned: no row
// (kind kNoRows), a NULL column (kConversion), or the statement's failure.
#pragma once

#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "modelos/json.hpp"

namespace helper {

// Newest non-NULL modelos_reportes event number for the report code, unchanged.
base::Result<std::string> GetEventNumber(db::Pool& db, std::string_view reportCode);

// traduccion_subtrama event for (report code, input key, input value). `valor` is
// bound as what it holds: a boolean as 1 or 0, a number as a double, a text as
// text, null as NULL.
base::Result<std::string> GetEventNumberFromTraduccionValor(db::Pool& db,
                                                            std::string_view reportCode,
                                                            std::string_view entrada,
                                                            const modelos::JsonValue& valor);

// With a batch memo, the description and the alarm flag (column 1, read by
// the alarm step) of one (device, event) come from this one statement, its
// answer kept for the batch; its WHERE and LIMIT are those of the two
// separate reads, so both see the same row.
// The tables are those of the pool's database.
std::string ConfiguracionDeEventoStatement(const db::Pool& alertaDB);

// The device's description text for the event. `eventNumber` must be a base-10
// integer; otherwise no query runs and the error reads
// "eventNumber no es un número válido: <reason>".
base::Result<std::string> GetEventDescription(db::Pool& db, std::string_view ident,
                                              std::string_view eventNumber);

}  // namespace helper
