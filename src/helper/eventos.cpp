/*
 * Finds the number and the description of an event in the catalogue tables. Each lookup puts the
 * pool's prefix before the table name, binds its values as parameters and hands the answer to one
 * helper, which takes the first column of the first row as text. Inside a batch the description
 * shares its statement with the alarm step.
 */
#include "helper/eventos.hpp"

#include "base/strconv.hpp"
#include "db/memo.hpp"

namespace helper {
namespace {

// Reads row 0 without testing for it, so a successful `rows` must hold at least one row; an empty
// answer has to arrive here as an error. A NULL cell fails in Text.
base::Result<std::string> FirstText(base::Result<db::Rows> rows) {
  if (!rows) return tl::unexpected(rows.error());
  return (*rows)[0].Text(0);
}

}  // namespace

std::string ConfiguracionDeEventoStatement(const db::Pool& alertaDB) {
  return "SELECT DispConf_Texto, dispconf_alarma FROM " + alertaDB.Prefijo() +
         "dispositivos_configuracion WHERE dispconf_dispid = ? AND DispConf_NroEvento = ? LIMIT 1";
}

base::Result<std::string> GetEventNumber(db::Pool& db, std::string_view reportCode) {
  return FirstText(db::LeerConfiguracionFila(
      db,
      "SELECT modrep_numeroevento FROM " + db.Prefijo() +
          "modelos_reportes WHERE modrep_reporte = ? AND modrep_numeroEvento IS NOT NULL ORDER BY "
          "MODREP_FECHAMODIFICA DESC LIMIT 1",
      {reportCode}));
}

base::Result<std::string> GetEventNumberFromTraduccionValor(db::Pool& db,
                                                            std::string_view reportCode,
                                                            std::string_view entrada,
                                                            const modelos::JsonValue& valor) {
  using Kind = modelos::JsonValue::Kind;
  db::Param v;
  switch (valor.kind) {
    // In SQL `valor = NULL` is true for no row, so a null value matches nothing.
    case Kind::kNull: v = db::Null{}; break;
    case Kind::kBool: v = int64_t{valor.boolean ? 1 : 0}; break;
    case Kind::kNumber: v = valor.number; break;
    case Kind::kString: v = std::string_view(valor.string); break;
    default:
      return base::Fail("valor: a list or an object can't be a statement parameter",
                        base::Error::Kind::kConversion);
  }
  return FirstText(db::LeerConfiguracionFila(
      db,
      "SELECT evento FROM " + db.Prefijo() +
          "traduccion_subtrama WHERE tipo_trama = ? AND entrada = ? AND valor = ? LIMIT 1",
      {reportCode, entrada, v}));
}

base::Result<std::string> GetEventDescription(db::Pool& db, std::string_view ident,
                                              std::string_view eventNumber) {
  auto n = base::ParseInt64(eventNumber);
  if (!n) {
    return base::Fail(fmt::format("eventNumber no es un número válido: {}", n.error()),
                      base::Error::Kind::kConversion);
  }
  // Column 0 is the text in both statements, so FirstText serves either. The memo path must use
  // the shared statement as it stands, since the alarm step reads column 1 of the same answer.
  if (db::Memo::EnCurso()) {
    return FirstText(db::LeerConfiguracionFila(db, ConfiguracionDeEventoStatement(db), {ident, *n}));
  }
  return FirstText(db.QueryRow("SELECT DispConf_Texto FROM " + db.Prefijo() +
                                   "dispositivos_configuracion WHERE dispconf_dispid = ? AND DispConf_NroEvento = ? "
                                   "LIMIT 1",
                               {ident, *n}));
}

}  // namespace helper
