// helper/log_historico.hpp: the per-device report tables LOG_<ident> of the
// destination database: creation on first use, the duplicate probe, and the
// insert of one report.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "modelos/flespi_data.hpp"
#include "modelos/reporte.hpp"

namespace helper {

// Every statement below names its table in the database `base`, a prefix as
// Pool::Prefijo gives it ("`flota`."; empty: the connection's default
// database), so that one connection serving several databases reaches it.
// The functions that take a pool name their table in the pool's database.

// The create-if-not-exists statement of the table `tableName`. Besides the
// report table's own indexes it has nro_mensaje (Reporte_NroMensaje,
// Reporte_FechaGPS), which serves the duplicate probes.
std::string CreateTableStatement(std::string_view tableName, std::string_view base = {});

// Creates the table `tableName` unless one of that name exists (whatever its
// definition); the error, for the caller to log, on failure.
base::Status CreateTableIfNotExists(db::Pool& db, std::string_view tableName);

// The statement that finds a stored report by message number in `tableName`:
// one parameter, the record.seqnum as the decimal text the insert stores, so
// the index nro_mensaje serves it; yields 1 or no row. (A row someone else
// wrote as "0030" is not message 30.)
std::string ProbeStatement(std::string_view tableName, std::string_view base = {});

// The probe of a message without a number (record.seqnum 0), served by the
// index nro_mensaje: two parameters,
// the GPS time bound as the insert binds it and the record's encoding, which must
// equal the stored Reporte_Completo byte for byte; yields 1 or no row. Without a
// number, only the same position time and the same content make a duplicate.
std::string ProbeSinNumeroStatement(std::string_view tableName, std::string_view base = {});

// One arm of a batch's probe (arms joined by UNION ALL): yields `etiqueta`
// when the message is stored, found as the two probes above find it, with
// their parameters.
std::string ProbeBrazo(std::string_view tableName, bool conNumero, int64_t etiqueta, std::string_view base = {});

// The event number, description and IdReporte of a stored report, found as the probe
// finds it: by message number as text (one parameter) or, without one, by GPS
// time and encoding (two parameters).
std::string EventoGuardadoStatement(std::string_view tableName, bool conNumero, std::string_view base = {});

// The insert statement of PutLogHistorico for `tableName`, for callers that
// build it once per device.
std::string InsertStatement(std::string_view tableName, std::string_view base = {});

// Inserts the report `r` (insert-ignore: values that do not fit are adjusted
// by the server) and returns its IdReporte, or the error for the caller to
// log. `insertSql` is InsertStatement(tableName).
// As one text query with the values written in (Pool::ExecEnLinea): a
// statement per device, which a cache of prepared statements would only
// churn through at thousands of devices.
base::Result<int64_t> PutLogHistorico(db::Pool& db, std::string_view tableName, std::string_view insertSql,
                                      const modelos::Reporte& r);

// Inserts `reps`, in their order, with one statement: the rows
// PutLogHistorico would insert one by one, and their ids in that order. All
// or none: a statement that stored another number of rows than it was given
// is an error (the transaction it ran in must not commit). Does not log.
base::Result<std::vector<int64_t>> PutLogHistoricos(db::Pool& db, std::string_view tableName,
                                                    std::span<const modelos::Reporte* const> reps);

}  // namespace helper
