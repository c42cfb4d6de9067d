/*
 * Builds and runs the SQL for the tables that log device messages: creating a table, probing for a
 * message already stored, reading back its event and inserting one or many messages. The statement
 * builders are pure functions of their arguments. One column list, one row template and one
 * parameter builder serve both inserts, so these three have to change together, along with the
 * table definition.
 */
#include "helper/log_historico.hpp"

#include "base/log.hpp"

namespace helper {

// `base` goes in front of the name as given, so it must already be fit for SQL; only `tableName`
// is quoted here. A table that exists keeps its columns and indexes, so a change to this
// definition reaches new tables only.
std::string CreateTableStatement(std::string_view tableName, std::string_view base) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(base) + db::QuoteIdentifier(tableName) + R"( (
  `IdReporte` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `Reporte_IdDisp` VARCHAR(30) NULL DEFAULT NULL,
  `Reporte_FechaGPS` DATETIME NULL DEFAULT NULL,
  `Reporte_FechaServidor` DATETIME NULL DEFAULT NULL,
  `Reporte_Velocidad` DECIMAL(18,2) NULL DEFAULT '0.00',
  `Reporte_Rumbo` INT NULL DEFAULT '0',
  `Reporte_Latitud` VARCHAR(50) NULL DEFAULT '0',
  `Reporte_Longitud` VARCHAR(50) NULL DEFAULT '0',
  `Reporte_Evento` VARCHAR(50) NULL DEFAULT NULL,
  `Reporte_EventoDescripcion` VARCHAR(255) NULL DEFAULT NULL,
  `Reporte_Entradas` VARCHAR(255) NULL DEFAULT NULL,
  `Reporte_Edad` DECIMAL(10,2) NULL DEFAULT NULL,
  `Reporte_Completo` TEXT NULL DEFAULT NULL,
  `Reporte_Puerto` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_PC` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_AlertaProcesada` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_NroMensaje` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_Val1` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_Val2` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_Val3` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_Val4` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_RUS` VARCHAR(45) NULL DEFAULT NULL,
  `Reporte_Direccion` VARCHAR(255) NULL DEFAULT NULL,
  `Reporte_Ignicion` VARCHAR(5) NULL DEFAULT NULL,
  `Reporte_Mileage` DECIMAL(10,1) NULL DEFAULT NULL,
  PRIMARY KEY (`IdReporte`),
  UNIQUE INDEX `IdReporte_UNIQUE` (`IdReporte`),
  INDEX `id_disp` (`Reporte_IdDisp`),
  INDEX `fecha1` (`Reporte_FechaServidor`),
  INDEX `fecha2` (`Reporte_FechaGPS`),
  INDEX `puerto` (`Reporte_Puerto`),
  INDEX `nro_mensaje` (`Reporte_NroMensaje`, `Reporte_FechaGPS`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_unicode_ci)";
}

// This is DDL, which commits implicitly, so it must not run while a transaction is open on the
// connection.
base::Status CreateTableIfNotExists(db::Pool& db, std::string_view tableName) {
  auto r = db.Exec(CreateTableStatement(tableName, db.Prefijo()));
  if (!r) return tl::unexpected(r.error());
  return {};
}

namespace {

// What makes a message stored already, by its number or, without one, by its
// time and exact encoding: every probe and look-up of a stored message says it
// the same way.
constexpr std::string_view kConNumero = " WHERE Reporte_NroMensaje = ?";
// Takes two parameters, the time and then the text. The table's collation ignores case, so the
// casts make the comparison byte by byte: "a" and "A" are different messages. The text has to be
// bound as it was stored, cut by EnText, or a longer one would not match its own row. The
// nro_mensaje index covers the number and the time.
constexpr std::string_view kSinNumero =
    " WHERE Reporte_NroMensaje = '0' AND Reporte_FechaGPS = ? AND "
    "CAST(Reporte_Completo AS BINARY) = CAST(? AS BINARY)";

std::string_view condicion(bool conNumero) { return conNumero ? kConNumero : kSinNumero; }

}  // namespace

std::string ProbeStatement(std::string_view tableName, std::string_view base) {
  return "SELECT 1 FROM " + std::string(base) + db::QuoteIdentifier(tableName) + std::string(kConNumero) + " LIMIT 1";
}

std::string ProbeSinNumeroStatement(std::string_view tableName, std::string_view base) {
  return "SELECT 1 FROM " + std::string(base) + db::QuoteIdentifier(tableName) + std::string(kSinNumero) + " LIMIT 1";
}

// The parentheses tie LIMIT to this SELECT, so that several can be joined with UNION. `etiqueta`
// tells which one matched: with 3, a stored message yields a row holding 3, and an unknown one
// yields no row.
std::string ProbeBrazo(std::string_view tableName, bool conNumero, int64_t etiqueta, std::string_view base) {
  return "(SELECT " + std::to_string(etiqueta) + " FROM " + std::string(base) + db::QuoteIdentifier(tableName) +
         std::string(condicion(conNumero)) + " LIMIT 1)";
}

// The order makes the choice fixed when several rows match: the lowest IdReporte wins.
std::string EventoGuardadoStatement(std::string_view tableName, bool conNumero, std::string_view base) {
  return "SELECT Reporte_Evento, Reporte_EventoDescripcion, IdReporte FROM " + std::string(base) +
         db::QuoteIdentifier(tableName) + std::string(condicion(conNumero)) + " ORDER BY IdReporte LIMIT 1";
}

namespace {

// 24 values for the 24 columns of cabezaInsert: 23 parameters, and NOW() for
// Reporte_FechaServidor, which is thus the server's clock.
constexpr std::string_view kFila =
    "(?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// IGNORE turns errors such as a duplicate key into warnings, so a row can be left out while the
// statement succeeds. Callers learn of it from the counts and ids.
std::string cabezaInsert(std::string_view tableName, std::string_view base) {
  return "INSERT IGNORE INTO " + std::string(base) + db::QuoteIdentifier(tableName) +
         " (Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, Reporte_Velocidad, "
         "Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, Reporte_Evento, "
         "Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, "
         "Reporte_Puerto, Reporte_PC, Reporte_AlertaProcesada, Reporte_NroMensaje, Reporte_Val1, "
         "Reporte_Val2, Reporte_Val3, Reporte_Val4, Reporte_RUS, Reporte_Direccion, "
         "Reporte_Ignicion, Reporte_Mileage) VALUES ";
}

// The parameters of kFila for `rep`, appended to `out`.
void parametros(const modelos::Reporte& rep, std::vector<db::Param>& out) {
  // The order must follow the column list of cabezaInsert, leaving out Reporte_FechaServidor. Text
  // parameters are views into `rep`, which must outlive the statement. Without a position,
  // latitude and longitude are sent as NULL, not as 0.
  const modelos::FlespiData& data = rep.data();
  out.insert(out.end(), {
                            std::string_view(data.Ident),
                            db::Time(rep.fechaGPS),
                            data.PositionSpeed,
                            data.PositionDirection,
                            db::OrNull(rep.conPosicion, data.PositionLatitude),
                            db::OrNull(rep.conPosicion, data.PositionLongitude),
                            std::string_view(rep.eventNumber),
                            std::string_view(rep.eventDescription),
                            data.Din,
                            rep.edadHoras,
                            db::EnText(rep.completo),
                            std::string_view(data.Peer),
                            std::string_view(),  // Reporte_PC
                            db::Null{},          // Reporte_AlertaProcesada
                            data.RecordSeqnum,
                            std::string_view(data.OnewireSensorTemperature1),
                            db::Null{},
                            db::Null{},
                            db::Null{},
                            data.PositionDirection,  // Reporte_RUS
                            std::string_view(),      // Reporte_Direccion
                            std::string_view(rep.ignicion),
                            rep.mileage,
                        });
}

}  // namespace

std::string InsertStatement(std::string_view tableName, std::string_view base) {
  return cabezaInsert(tableName, base) + std::string(kFila);
}

// The table written is the one named in `insertSql`, which must have the placeholders of
// InsertStatement in the same order. An id of 0 is returned as it is.
base::Result<int64_t> PutLogHistorico(db::Pool& db, std::string_view /*tableName*/,
                                      std::string_view insertSql, const modelos::Reporte& rep) {
  std::vector<db::Param> params;
  parametros(rep, params);
  auto r = db.ExecEnLinea(insertSql, params);
  if (!r) return tl::unexpected(r.error());
  return static_cast<int64_t>(r->last_insert_id);
}

// `reps` must hold at least one message and no null pointer. Row groups and parameters are added
// in the same order, which is what lets ids[i] belong to reps[i].
base::Result<std::vector<int64_t>> PutLogHistoricos(db::Pool& db, std::string_view tableName,
                                                    std::span<const modelos::Reporte* const> reps) {
  std::string sql = cabezaInsert(tableName, db.Prefijo());
  std::vector<db::Param> params;
  for (size_t i = 0; i < reps.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kFila;
    parametros(*reps[i], params);
  }
  auto r = db.ExecEnLinea(sql, params);
  if (!r) return tl::unexpected(r.error());
  // With 2 of 3 rows stored, nothing tells which one is missing, so no id could be matched to its
  // message. Rows that did go in are not removed here; undoing them takes a rollback by the
  // caller.
  if (r->rows_affected != reps.size() || r->last_insert_id == 0) {
    return base::Fail(fmt::format("sql: a multi-row insert into {} stored {} of {} rows", tableName,
                                  r->rows_affected, reps.size()));
  }
  std::vector<int64_t> ids(reps.size());
  // With a first id of 100 and a step of 3, three rows get 100, 103 and 106.
  for (size_t i = 0; i < ids.size(); ++i)
    ids[i] = static_cast<int64_t>(r->last_insert_id + i * r->insert_id_step);
  return ids;
}

}  // namespace helper
