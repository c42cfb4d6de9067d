/*
 * Lists the LOG_ tables with one information_schema query that also flags those already indexed,
 * then runs one ALTER per unflagged table and tallies the results. A failed ALTER is counted and
 * the walk goes on, so a successful Result can still carry failures. The progress counter is fed
 * the number of finished tables before each one and the full total after the last, and only then
 * closed.
 */
#include "ctl/migrar.hpp"

#include <chrono>

#include "db/types.hpp"

namespace ctl {

// Keeps a reference to the callback, which must outlive this object. proxima_ is computed from
// inicio_, so inicio_ must stay declared first.
Avance::Avance(int64_t total, std::string que, const Progreso& progreso)
    : total_(total), que_(std::move(que)), progreso_(progreso),
      inicio_(std::chrono::steady_clock::now()), proxima_(inicio_ + std::chrono::seconds(2)) {}

void Avance::Paso(int64_t hechos) {
  // Stored before the early return so that Fin reports the latest count even when no line was due.
  hechos_ = hechos;
  const auto ahora = std::chrono::steady_clock::now();
  if (ahora < proxima_) return;
  proxima_ = ahora + std::chrono::seconds(2);
  const double s = std::chrono::duration<double>(ahora - inicio_).count();
  // The rate is the average since the start: 300 items after 2 s give 150/s. The first line comes
  // at 2 s or later, so s is never zero here.
  progreso_(fmt::format("[{}/{}] {}, {:.0f}/s", hechos_, total_, que_, hechos_ / s));
  mostrado_ = true;
}

void Avance::Fin() {
  if (!mostrado_) return;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio_).count();
  progreso_(fmt::format("[{}/{}] {} in {:.1f} s, {:.0f}/s", hechos_, total_, que_, s, hechos_ / s));
}

base::Result<ResumenMigracion> Migrar(db::Pool& db, std::string_view database, bool dryRun,
                                      const Progreso& progreso) {
  // The four backslashes reach the server as two and the pattern as one, making the underscore
  // literal: LOG_A matches, LOGIN does not.
  auto tablas = db.Query(
      "SELECT t.TABLE_NAME, t.TABLE_ROWS, EXISTS (SELECT 1 FROM information_schema.STATISTICS s "
      "WHERE s.TABLE_SCHEMA = t.TABLE_SCHEMA AND s.TABLE_NAME = t.TABLE_NAME AND s.SEQ_IN_INDEX = 1 "
      "AND s.COLUMN_NAME = 'Reporte_NroMensaje') FROM information_schema.TABLES t WHERE "
      "t.TABLE_SCHEMA = ? AND t.TABLE_NAME LIKE 'LOG\\\\_%' AND t.TABLE_TYPE = 'BASE TABLE' "
      "ORDER BY t.TABLE_NAME",
      {database});
  if (!tablas) return tl::unexpected(tablas.error());
  ResumenMigracion r;
  r.tablas = static_cast<int>(tablas->size());
  Avance avance(r.tablas, "LOG_ tables examined", progreso);
  for (size_t i = 0; i < tablas->size(); ++i) {
    avance.Paso(static_cast<int64_t>(i));
    db::RowView row = (*tablas)[i];
    const std::string nombre(row.Raw(0));
    // For InnoDB TABLE_ROWS is an estimate and it may be NULL, taken as 0, hence "about" in the
    // messages.
    const int64_t filas = row.Int(1).value_or(0);
    const std::string pos = fmt::format("[{}/{}] {}", i + 1, r.tablas, nombre);
    if (row.Raw(2) == "1") {
      ++r.conIndice;
      continue;
    }
    r.sinIndice.push_back(nombre);
    if (dryRun) {
      ++r.agregados;
      progreso(fmt::format("{}: no index; nro_mensaje would be added (about {} rows)", pos, filas));
      continue;
    }
    auto inicio = std::chrono::steady_clock::now();
    // Identifiers cannot be bound as parameters, so both names are quoted into the text.
    auto alter = db.Exec("ALTER TABLE " + db::QuoteIdentifier(database) + "." +
                         db::QuoteIdentifier(nombre) +
                         " ADD INDEX `nro_mensaje` (`Reporte_NroMensaje`, `Reporte_FechaGPS`), "
                         "ALGORITHM=INPLACE, LOCK=NONE");
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    if (!alter) {
      ++r.fallidos;
      progreso(fmt::format("{}: error: {}", pos, alter.error()));
      // 1142: the command is denied on the table; 1044: on the database.
      if (r.arreglo.empty() && (alter.error().code() == 1142 || alter.error().code() == 1044)) {
        r.arreglo = fmt::format("GRANT ALTER, INDEX ON {}.* TO {}", db::QuoteIdentifier(database), CuentaActual(db));
      }
      continue;
    }
    ++r.agregados;
    r.filas += filas;
    r.segundos += s;
    progreso(fmt::format("{}: nro_mensaje index added (about {} rows in {:.1f} s)", pos, filas, s));
  }
  // The loop's last call passed one less than the total.
  avance.Paso(r.tablas);
  avance.Fin();
  return r;
}

}  // namespace ctl
