/*
 * Writes devices' latest reports into ultima_posicion, one at a time or as a batch, and inspects
 * the table's keys and identifier width for callers choosing how to write. Armar builds the SQL
 * from kColumnas, SentenciasDe keeps the texts per thread and database prefix, and parametros
 * supplies the values in that same column order, so these three must change together. A report
 * without a position takes shorter statements that leave out the four position columns. The upsert
 * forms rely on the key layout that ClavePorDispositivo checks.
 */
#include "helper/ultima_posicion.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace helper {
namespace {

// The columns written after Reporte_IdDisp, Reporte_FechaGPS and
// Reporte_FechaServidor, in parameter order; the first four only with a
// position.
constexpr const char* kColumnas[] = {
    "Reporte_Velocidad", "Reporte_Rumbo",   "Reporte_Latitud",   "Reporte_Longitud",
    "Reporte_Evento",    "Reporte_EventoDescripcion", "Reporte_Entradas", "Reporte_Edad",
    "Reporte_Completo",  "Reporte_Puerto",  "Reporte_PC",        "Reporte_NroMensaje",
    "Reporte_Ignicion",  "Reporte_Direccion", "Reporte_Mileage"};
// With a position all 15 columns are written; without one the loop in Armar starts here and writes
// the last 11.
constexpr size_t kSoloConPosicion = 4;

// One set of texts for one table and one column choice: three whole single-row statements, and the
// upsert cut in pieces so that its row group can be repeated.
struct Sentencias {
  std::string update, insert, upsert;
  std::string cabeza, fila, alFinal;  // the upsert as "cabeza VALUES fila, fila ... alFinal"
};

// One pass over kColumnas feeds the column list, the markers and both assignment lists, so their
// orders cannot drift apart. The insert takes identifier, date, columns (17 parameters with a
// position, 13 without); the update takes date, columns, identifier.
Sentencias Armar(bool conPosicion, const std::string& tabla) {
  Sentencias s;
  std::string columnas, marcas, asignaciones, valores;
  for (size_t i = conPosicion ? 0 : kSoloConPosicion; i < std::size(kColumnas); ++i) {
    const std::string c = kColumnas[i];
    columnas += ", " + c;
    marcas += ", ?";
    asignaciones += ", " + c + " = ?";
    valores += ", " + c + " = VALUES(" + c + ")";
  }
  s.update = "UPDATE " + tabla + " SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW()" + asignaciones +
             " WHERE Reporte_IdDisp = ?";
  s.insert = "INSERT INTO " + tabla + " ( Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor" + columnas +
             " ) VALUES (?, ?, NOW()" + marcas + ")";
  // VALUES(column) is the value that the same row tried to insert, so the update half adds no
  // parameters, and in a multi-row statement each device gets its own values.
  s.alFinal = " ON DUPLICATE KEY UPDATE Reporte_FechaGPS = VALUES(Reporte_FechaGPS), "
              "Reporte_FechaServidor = NOW()" + valores;
  s.upsert = s.insert + s.alFinal;
  s.cabeza = "INSERT INTO " + tabla + " ( Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor" + columnas + " )";
  s.fila = "(?, ?, NOW()" + marcas + ")";
  return s;
}

// The statements of the table in the pool's database, built once per thread
// and database.
const Sentencias& SentenciasDe(const db::Pool& db, bool conPosicion) {
  // Being thread_local, the map needs no lock. Its nodes do not move when others are added, so the
  // returned reference stays valid for the thread's life.
  thread_local std::map<std::string, std::pair<Sentencias, Sentencias>, std::less<>> porBase;
  auto it = porBase.find(db.Prefijo());
  if (it == porBase.end()) {
    const std::string tabla = db.Prefijo() + "ultima_posicion";
    it = porBase.emplace(db.Prefijo(), std::pair(Armar(true, tabla), Armar(false, tabla))).first;
  }
  return conPosicion ? it->second.first : it->second.second;
}

// The four position columns of `pos` (when given), then the others of `r`.
void parametros(const modelos::Reporte* pos, const modelos::Reporte& r, std::vector<db::Param>& out) {
  const modelos::FlespiData& d = r.data();
  if (pos != nullptr) {
    const modelos::FlespiData& p = pos->data();
    out.insert(out.end(), {p.PositionSpeed, p.PositionDirection, p.PositionLatitude, p.PositionLongitude});
  }
  const std::string_view vacio;
  // Same order as kColumnas from Reporte_Evento on. Reporte_Completo receives the raw staged text
  // here, not the encoding that the log table stores.
  out.insert(out.end(), {std::string_view(r.eventNumber), std::string_view(r.eventDescription), d.Din, r.edadHoras,
                         db::EnText(r.staged.RawJSON), std::string_view(d.Peer), vacio, d.RecordSeqnum,
                         std::string_view(r.ignicion), vacio, r.mileage});
}

}  // namespace

// Runs one pass per group, because the two groups name different columns. An error in the first
// group does not stop the second.
base::Status PutUltimasPosiciones(db::Pool& db, std::span<const UltimaDelLote> filas) {
  base::Status primero;
  for (bool conPosicion : {true, false}) {
    const Sentencias& s = SentenciasDe(db, conPosicion);
    std::string sql = s.cabeza + " VALUES ";
    std::vector<db::Param> params;
    size_t n = 0;
    for (const UltimaDelLote& f : filas) {
      if ((f.conPosicion != nullptr) != conPosicion) continue;
      // A device with both reports belongs to the group with a position: its coordinates come from
      // conPosicion and the rest from ultimo. At least one pointer must be set, since this line
      // dereferences one of them.
      const modelos::Reporte& r = f.ultimo != nullptr ? *f.ultimo : *f.conPosicion;
      if (n++ > 0) sql += ", ";
      sql += s.fila;
      params.insert(params.end(), {std::string_view(r.data().Ident), db::Time(r.fechaGPS)});
      parametros(f.conPosicion, r, params);
    }
    // A group without rows would leave VALUES with nothing after it, which is not valid SQL.
    if (n == 0) continue;
    auto w = db.ExecEnLinea(sql + s.alFinal, params);
    if (!w && primero) primero = tl::unexpected(w.error());
  }
  return primero;
}

base::Status PutUltimaPosicion(db::Pool& db, const modelos::Reporte& r, bool upsert) {
  const Sentencias& s = SentenciasDe(db, r.conPosicion);
  const std::string_view idDisp = r.data().Ident;
  const db::Time fecha = r.fechaGPS;
  bool existe = false;
  if (!upsert) {
    auto probe = db.QueryRowCausal("SELECT 1 FROM " + db.Prefijo() + "ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1",
                                   {idDisp});
    // A failed probe leaves existe false, so the insert is tried and its own error is what the
    // caller sees.
    existe = probe && (*probe)[0].Int(0).value_or(0) == 1;
  }
  // The update names the device last; the insert first.
  std::vector<db::Param> params;
  params.reserve(std::size(kColumnas) + 2);
  if (existe) {
    params.emplace_back(fecha);
  } else {
    params.insert(params.end(), {idDisp, fecha});
  }
  parametros(r.conPosicion ? &r : nullptr, r, params);
  if (existe) params.emplace_back(idDisp);
  auto w = db.Exec(existe ? s.update : upsert ? s.upsert : s.insert, std::span<const db::Param>(params));
  if (!w) return tl::unexpected(w.error());
  return {};
}

// For example, a primary key on Reporte_IdDisp alone counts 1, 1, 0 and gives true; an
// auto-increment primary key beside that unique key counts 1, 2, 1 and gives false.
base::Result<bool> ClavePorDispositivo(db::Pool& db) {
  // Per unique index: whether it is Reporte_IdDisp alone; and whether a
  // column takes automatic values (an upsert that updates still uses one up).
  auto rows = db.QueryRow(
      "SELECT (SELECT COUNT(*) FROM (SELECT COUNT(*) = 1 AND MAX(COLUMN_NAME) = 'Reporte_IdDisp' AS solo FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 'ultima_posicion' AND "
      "NON_UNIQUE = 0 GROUP BY INDEX_NAME) AS u WHERE u.solo), "
      "(SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
      "TABLE_NAME = 'ultima_posicion' AND NON_UNIQUE = 0), "
      "(SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = "
      "'ultima_posicion' AND EXTRA LIKE '%auto_increment%')",
      {std::string_view(db.Base()), std::string_view(db.Base()), std::string_view(db.Base())});
  if (!rows) return tl::unexpected(rows.error());
  // The fallbacks lean towards false: an unreadable count of automatic columns is taken as 1.
  const int64_t porDispositivo = (*rows)[0].Int(0).value_or(0), unicas = (*rows)[0].Int(1).value_or(0),
                automaticas = (*rows)[0].Int(2).value_or(1);
  return porDispositivo > 0 && unicas == porDispositivo && automaticas == 0;
}

base::Result<size_t> AnchoIdDisp(db::Pool& db) {
  auto rows = db.Query(
      "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND "
      "TABLE_NAME = 'ultima_posicion' AND COLUMN_NAME = 'Reporte_IdDisp'",
      {std::string_view(db.Base())});
  if (!rows) return tl::unexpected(rows.error());
  // No row means no such column is visible; a NULL length means that it is not a character type.
  if (rows->empty() || (*rows)[0].IsNull(0)) return size_t{0};
  return static_cast<size_t>((*rows)[0].Int(0).value_or(0));
}

}  // namespace helper
