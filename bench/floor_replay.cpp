// floor_replay: the floor flotad is measured against. Drains the same staging
// table issuing the same statement sequence per message as the service (batch
// select, per-device create, probe, event lookups, last position, log insert,
// integration lookup and copy, alarm lookup and insert, the control statement
// and, for each control, its check's statements, alert insert and
// notification, mark), but as a bare client: one connection, no pool, no
// logging, no error plumbing. The checks' verdicts use the same pure functions.
//
//   floor_replay reuse     prepared statements prepared once and re-executed
//   floor_replay prepare   every statement prepared, executed and closed
//   floor_replay MODE 3    the same over three connections, split as the
//                          service's three pools split them
//   floor_replay batch     the same rows with one transaction per batch of
//                          100: one probe for the batch, one multi-row insert
//                          per device log table, the last position once per
//                          device, configuration read once per batch, the
//                          copies and alarms as multi-row inserts, the controls
//                          message by message as above, one mark, one COMMIT
//   floor_replay ddl T     prints the service's create statement of log table T
//
// Connects with SRC_DB_* (the three databases are one here). Prints
// "messages=N seconds=S cpu_us=C".
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/strconv.hpp"
#include "db/connection.hpp"
#include "helper/log_historico.hpp"
#include "modelos/flespi_data.hpp"
#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/driver.hpp"
#include "procesadores/controles/geometria.hpp"
#include "procesadores/controles/notificacion.hpp"
#include "procesadores/controles/umbrales.hpp"
#include "servicio/derivacion.hpp"
#include "servicio/supervisor.hpp"

namespace {

// Adds user and system time of the whole process, in microseconds: 1 s and 500 us of user time
// with 250 us of system time give 1000750. The database server is another process, so its work is
// not in the figure.
double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

}  // namespace

// Message by message, a staged report is probed, stored and checked on its own; in batch mode the
// rows of up to 100 reports are gathered first and sent as multi-row statements. Both ways share
// the statement helpers q and x, the routing in pick and the checks in controles, and both take
// their reports from the same select-and-group loop.
int main(int argc, char** argv) {
  // floor_replay ddl <table>: the service's own create statement, for scripts
  // that build log tables ahead of a run.
  if (argc > 2 && std::string(argv[1]) == "ddl") {
    // Printed before a connection is opened, so this form works with no database reachable. The
    // argument is the whole table name, with the LOG_ prefix that the calls below add themselves.
    fmt::print("{};\n", helper::CreateTableStatement(argv[2]));
    return 0;
  }
  const bool batch = argc > 1 && std::string(argv[1]) == "batch";
  // Batch mode implies reuse. Another first argument, or none, leaves reuse false and gives the
  // prepare behaviour.
  bool reuse = batch || (argc > 1 && std::string(argv[1]) == "reuse");
  db::DBConfig cfg = servicio::getDBConfigFromEnv("SRC");
  // A cache of one statement closes the previous statement whenever the text
  // changes: every statement of the sequence is prepared, executed and closed.
  auto opened = db::Connection::Open(cfg, reuse ? 4096 : 1);
  if (!opened) {
    fmt::print(stderr, "floor_replay: {}\n", opened.error().message());
    return 1;
  }
  // With three connections the statements go where the service sends them:
  // staging and catalogue to the source, reports to the destination, device
  // configuration and fleet lookups to the alert connection.
  bool three = argc > 2 && std::string(argv[2]) == "3";
  // These two are opened in all replay modes, even when pick sends everything to the first
  // connection; they then stay idle. The opening is outside the timed part.
  auto dst = db::Connection::Open(cfg, reuse ? 4096 : 1);
  auto alerta = db::Connection::Open(cfg, reuse ? 4096 : 1);
  if (!dst || !alerta) return 1;
  // Chooses the connection by looking for names inside the SQL, and the first test that matches
  // wins. "gps_reportes" does not contain "gps.", so the copies to that schema fall through to the
  // destination, as does ultima_posicion. A new statement must carry one of these names or it
  // lands there too. Callers may also pass a bare key such as ".alertas" just to select a
  // connection.
  auto pick = [&](std::string_view sql) -> db::Connection& {
    auto has = [&](std::string_view w) { return sql.find(w) != std::string_view::npos; };
    if (!three || has("flespi_1") || has("modelos_reportes") || has("traduccion_subtrama")) return **opened;
    if (has("dispositivos_configuracion") || has("gps.") || has(".alertas")) return **alerta;
    // The control engine runs wholly on the alert connection, log reads included.
    if (has("ControlAlerta") || has(".zona") || has("dato_kilometraje") || has("token_firebase") ||
        has("fcm_send") || has("Disp_ID FROM") || has(".`LOG_")) {
      return **alerta;
    }
    return **dst;
  };
  db::Connection& c = **opened;
  const std::string db = cfg.Database;
  db::Rows rows, r;
  // Runs a query into the shared r and is true only when it succeeded and gave at least one row,
  // so r[0] may be read after a true result. The next q overwrites r: a value needed beyond that
  // has to be copied first, as master, empresa and the previous coordinates are.
  auto q = [&](std::string_view sql, std::initializer_list<db::Param> p) {
    return pick(sql).Query(sql, std::span(p.begin(), p.size()), &r).has_value() && !r.empty();
  };
  auto x = [&](std::string_view sql, std::initializer_list<db::Param> p) {
    (void)pick(sql).Exec(sql, std::span(p.begin(), p.size()));
  };
  // Message by message this text is sent as it stands, while batch mode cuts it at " VALUES " and
  // repeats a row group after the head, so that word must keep its single spaces.
  const std::string alertasSql = fmt::format(
      "INSERT INTO {}.alertas ( Alerta_DispID, Alerta_FechaGPS, Alerta_FechaServidor, "
      "Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, Alerta_Longitud, "
      "Alerta_ReporteCompleto, Alerta_Direccion ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?)", db);

  // The control engine's statements for one report, in the service's order.
  const std::string controlSql = procesadores::ControlStatement(db);
  const std::string tokenSql = procesadores::TokenStatement(db);
  const std::string fcmSql = fmt::format("INSERT INTO {}.fcm_send (titulo, cuerpo, datos, app_id, uuid, "
                                         "fecha_envio, usuario) VALUES (?, ?, ?, 1, ?, NOW(), ?)", db);
  const std::string zonaSql = fmt::format("SELECT Zona_tipo, Zona_diametro FROM {}.zonas WHERE IdZona = ?", db);
  const std::string puntosSql = fmt::format(
      "SELECT Zona_Latitud, Zona_Longitud FROM {}.zona_puntos WHERE IdZona = ? ORDER BY Zona_Orden", db);
  const std::string centroSql = fmt::format("SELECT Zona_Latitud, Zona_Longitud FROM {}.zonas WHERE IdZona = ?", db);
  // Runs the controls that apply to one report and writes an alert for those that fire. It expects
  // the report to be in its log table already. hastaId is the highest log id of the device that
  // the checks may look at: batch mode has stored the device's later messages by then, and the
  // bound hides them.
  auto controles = [&](const std::string& ident, const modelos::FlespiData& d, const std::string& raw,
                       db::Time fecha, const std::string& ev, const std::string& desc, double edad,
                       const std::string& completo, const std::string& nro, const std::string& ign,
                       int64_t hastaId) {
    using namespace procesadores;
    auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Reports older than six hours raise no control alerts. The cast cuts off the seconds, so an
    // age of 360 min 59 s still passes and 361 min does not. A report dated in the future gives a
    // negative age and passes.
    if (std::chrono::duration_cast<std::chrono::minutes>(now - fecha).count() > 360) return;
    std::tm t = base::Local(fecha);
    std::string hora = fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
    // The day goes in between SQL wildcards. Both it and the time of day come from the report's
    // date, not from the current clock, so a late report is judged by the schedule of its own
    // moment.
    std::string dias = fmt::format("%{}%", obtenerDiaSemana(fecha));
    db::Rows ctl;
    // The statement has three separate places for the time of day, hence the repeated value. These
    // are views, so hora and dias have to stay alive until the query returns.
    db::Param cp[] = {std::string_view(ident), std::string_view(hora), std::string_view(hora),
                      std::string_view(hora), std::string_view(dias)};
    // The rows go into ctl and not into r, because the checks below run queries of their own
    // through r while the loop is still reading the controls.
    if (!pick(".alertas").Query(controlSql, cp, &ctl)) return;
    std::string fechaTxt = servicio::FormatFechaLocal(fecha);
    std::string lat = servicio::FormatSeisDecimales(d.PositionLatitude);
    std::string lon = servicio::FormatSeisDecimales(d.PositionLongitude);
    // The name is qualified with the database so that pick recognises the checks' log reads and
    // keeps them on the alert connection.
    std::string tabla = db + ".`LOG_" + ident + "`";
    for (size_t i = 0; i < ctl.size(); ++i) {
      db::RowView c = ctl[i];
      // Reads a column as a number, with 0 for NULL and for text that does not parse. T gives a
      // column as raw text.
      auto I = [&](size_t k) { return c.IsNull(k) ? int64_t{0} : c.Int(k).value_or(0); };
      auto T = [&](size_t k) { return c.Raw(k); };
      // Column 13 is the id under which the distance totals are filed; a NULL or 0 there skips the
      // row.
      if (I(13) == 0) continue;
      int64_t tipo = I(4);
      bool fire = false;
      const bool pos = d.TienePosicion();
      // These types work on positioned reports, so one without coordinates skips them. Types 3,
      // 10, 26 and 27 still run, as they look at the speed, the event or the raw message.
      if (!pos && (tipo == 4 || (tipo >= 6 && tipo <= 8) || (tipo >= 11 && tipo <= 14))) continue;
      // Tells whether a point lies in a zone. Type 2 is a circle around the zone's centre: a
      // diameter of 200 gives a radius of 100 m, and distance returns kilometres, so 0.08 becomes
      // 80 and is inside. Type 1 is a polygon over the ordered points. Other types are a corridor
      // along the line through the points. It reads through q and so overwrites r.
      auto verdict = [&](int64_t zona, int64_t ztipo, int64_t diam, std::string_view la, std::string_view lo) {
        double x = DecimalOCero(la), y = DecimalOCero(lo);
        if (ztipo == 2) {
          if (!q(centroSql, {zona})) return false;
          return static_cast<double>(diam) * 0.5 >= distance(x, y, *r[0].Double(0), *r[0].Double(1), 'K') * 1000;
        }
        q(puntosSql, {zona});
        std::vector<Punto> pts;
        for (size_t k = 0; k < r.size(); ++k) pts.push_back({*r[k].Double(0), *r[k].Double(1)});
        if (ztipo == 1) return puntoEnPoligono(x, y, pts);
        // Writing k + 1 < size() keeps an empty or one-point list out of the loop; size() - 1
        // would wrap round on an empty one. diam / 2000 is half the width in kilometres, so 500
        // allows 0.25 km on either side of a segment.
        for (size_t k = 0; k + 1 < pts.size(); ++k) {
          if (static_cast<double>(diam) / 2000 >=
              distanciaPuntoSegmento(x, y, pts[k].lat, pts[k].lon, pts[k + 1].lat, pts[k + 1].lon)) return true;
        }
        return false;
      };
      switch (tipo) {
        case 3: fire = verificarVelocidadMaxima(d.PositionSpeed, T(8)).dispara; break;
        case 10: fire = verificarEventoSistema(ev, T(12)).dispara; break;
        case 26: fire = verificarPorcentajeBateria(raw, T(8)).dispara; break;
        case 27: fire = verificarSensorTemperatura(raw, T(6), T(7)).dispara; break;
        case 6: case 7: case 8: {
          if (!q(zonaSql, {I(9)})) break;
          // Read before verdict runs, since its own query replaces the row in r.
          int64_t ztipo = *r[0].Int(0), diam = *r[0].Int(1);
          // Type 8 looks at this report alone, so it fires again for each report inside the zone.
          if (tipo == 8) {
            fire = verdict(I(9), ztipo, diam, lat, lon);
            break;
          }
          // The previous position is the newest positioned row dated strictly before this report,
          // which leaves out the report's own row. A row whose longitude is NULL or empty counts
          // as no previous position.
          bool prev = q("SELECT Reporte_Latitud, Reporte_Longitud FROM " + tabla +
                        " WHERE Reporte_FechaGPS < ? AND IdReporte <= ? AND Reporte_Latitud IS NOT NULL AND "
                        "Reporte_Latitud != '' ORDER BY Reporte_FechaGPS DESC LIMIT 1",
                        {std::string_view(fechaTxt), hastaId}) &&
                      !r[0].IsNull(1) && !r[0].Raw(1).empty();
          // These must be strings of their own, because the verdict calls that follow replace r.
          std::string la(prev ? r[0].Raw(0) : ""), lo(prev ? r[0].Raw(1) : "");
          bool ahora = verdict(I(9), ztipo, diam, lat, lon);
          bool quiere = tipo == 6;
          // Type 6 fires on entering and type 7 on leaving: the report must be on the wanted side
          // and the previous position on the other. Outside then inside fires type 6; inside again
          // does not, as the two verdicts agree. With no previous position, or for zone type 3,
          // being on the wanted side is enough, and the queries of the second verdict are not
          // sent.
          fire = ahora == quiere && (ztipo == 3 || !prev || verdict(I(9), ztipo, diam, la, lo) != ahora);
          break;
        }
        case 11: case 12: {
          // Type 11 is standing with the ignition on, type 12 standing whatever the ignition says.
          // A moving report can satisfy neither.
          if (d.PositionSpeed != 0 || (tipo == 11 && ign != "SI")) break;
          auto limite = ParseEntero(T(6));
          if (!limite) break;
          // Finds the newest row that broke the state: ignition off for type 11, movement for type
          // 12. The standing period is then searched for after that row; when there is no such
          // row, nothing fires.
          if (!q("SELECT Reporte_FechaGPS FROM " + tabla + (tipo == 11 ? " WHERE Reporte_Ignicion = 'NO'"
                 : " WHERE Reporte_Velocidad > 0.00") + " AND IdReporte <= ? AND Reporte_Latitud IS NOT NULL "
                 "ORDER BY Reporte_FechaGPS DESC LIMIT 1", {hastaId})) break;
          auto desde = r[0].Timestamp(0);
          q("SELECT Reporte_Velocidad, Reporte_FechaGPS, Reporte_Ignicion FROM " + tabla +
            " WHERE Reporte_FechaGPS > ? AND IdReporte <= ? AND Reporte_Latitud IS NOT NULL ORDER BY "
            "Reporte_FechaGPS DESC", {*desde, hastaId});
          std::optional<db::Time> primera;
          // Rows run from newest to oldest, so primera ends as the earliest row of the unbroken
          // run that starts at the newest one. Speed is compared as text, which relies on the
          // column reading back with two decimals.
          for (size_t k = 0; k < r.size() && r[k].Raw(0) == "0.00" && (tipo == 12 || r[k].Raw(2) == "SI"); ++k) {
            primera = *r[k].Timestamp(1);
          }
          // Minutes are cut to whole ones and must exceed the limit: with 10, a stop of 10 min 59
          // s does not fire and one of 11 min does. When primera is unset, because the list is
          // empty or its newest row is out of the state, nothing fires.
          fire = primera && std::chrono::duration_cast<std::chrono::minutes>(fecha - *primera).count() > *limite;
          break;
        }
        case 4: {
          // OFFSET 1 steps over the newest row, which is this report itself when reports arrive in
          // date order, and takes the position before it.
          if (!q("SELECT Reporte_Latitud, Reporte_Longitud FROM " + tabla + " WHERE IdReporte <= ? AND "
                 "Reporte_Latitud IS NOT NULL AND Reporte_Longitud IS NOT NULL ORDER BY Reporte_FechaGPS DESC, "
                 "IdReporte DESC LIMIT 1 OFFSET 1", {hastaId}) ||
              r[0].Raw(0).empty() || r[0].Raw(1).empty()) break;
          // Adds the leg from that position to the running total in column 14: 99.80 km and a leg
          // of 0.456 km make 100.256, rounded to 100.26.
          double total = round(distance(d.PositionLatitude, d.PositionLongitude, DecimalOCero(r[0].Raw(0)),
                                        DecimalOCero(r[0].Raw(1)), 'K') + DecimalOCero(T(14)), 2);
          auto u = pick(".alertas").Exec(fmt::format("UPDATE {}.dato_kilometraje SET DatoKmDistancia = ? WHERE "
                                                     "DatoKmIdMovil = ? AND DatoKmIdControl = ?", db),
                                         std::initializer_list<db::Param>{total, I(0), I(13)});
          if (u && u->rows_affected == 0) {
            x(fmt::format("INSERT INTO {}.dato_kilometraje (DatoKmIdControl, DatoKmIdMovil, DatoKmDistancia) "
                          "VALUES (?, ?, ?)", db), {I(13), I(0), total});
          }
          fire = total > DecimalOCero(T(8));
          // Passing the limit in column 8 sets the stored total back to 0, so the next alert needs
          // the full distance again. With a limit of 100, a total of 100.26 fires and one of
          // exactly 100 does not.
          if (fire) {
            x(fmt::format("UPDATE {}.dato_kilometraje SET DatoKmDistancia = 0 WHERE DatoKmIdMovil = ? AND "
                          "DatoKmIdControl = ?", db), {I(0), I(13)});
          }
          break;
        }
        case 13: case 14: {
          // Column 6 is the id of another movil, whose device is taken from its newest active
          // assignment. Without one the check ends and nothing fires.
          if (!q(fmt::format("SELECT d.Disp_ID FROM {0}.moviles m LEFT JOIN {0}.asignacion_dispositivo a ON "
                             "a.AsigDisp_IdMovil = m.IdMovil LEFT JOIN {0}.dispositivos d ON d.IdDispositivo = "
                             "a.AsigDisp_IdDispositivo WHERE a.AsigDisp_Estado = '1' AND m.IdMovil = ? ORDER BY "
                             "a.AsigDisp_FechaAlta DESC LIMIT 1", db), {T(6)})) break;
          std::string master(r[0].Raw(0));
          // Takes the other device's newest position dated no later than this report, so that
          // where it went afterwards does not count. hastaId is not used here, since it numbers
          // the rows of the reporting device's own table.
          if (!q("SELECT Reporte_Latitud, Reporte_Longitud, Reporte_FechaGPS FROM " + db + ".`LOG_" + master +
                 "` WHERE Reporte_FechaGPS <= ? AND Reporte_Latitud IS NOT NULL AND Reporte_Latitud != '' "
                 "ORDER BY Reporte_FechaGPS DESC, IdReporte DESC LIMIT 1", {std::string_view(fechaTxt)})) break;
          // Column 8 is a diameter in metres: 500 allows 250 m, and 0.2 km between the devices is
          // 200 and counts as near. Text that does not parse becomes 0. Type 13 fires when near,
          // type 14 when not.
          bool dentro = static_cast<double>(ParseEntero(T(8)).value_or(0)) * 0.5 >=
                        distance(d.PositionLatitude, d.PositionLongitude, DecimalOCero(r[0].Raw(0)),
                                 DecimalOCero(r[0].Raw(1)), 'K') * 1000;
          fire = dentro == (tipo == 13);
          break;
        }
        default: break;
      }
      if (!fire) continue;
      // When leer is true, the alert is stored as already read. The statement then has three more
      // columns but just one more placeholder, as the other two values are written into the text;
      // fechaLeido is appended last to match.
      bool leer = leidoHasta(c.IsNull(19) ? std::nullopt : std::optional<std::string>(T(19)), now);
      std::string fechaLeido = servicio::FormatFechaLocal(now);
      std::string alerta = fmt::format(
          "INSERT INTO {}.alertas_controles ( AlerControl_Tipo, AlerControl_Movil, AlerControl_IdCriterio, "
          "AlerControl_IdControl, AlerControl_DispID, AlerControl_FechaGPS, AlerControl_FechaServidor, "
          "AlerControl_Velocidad, AlerControl_Rumbo, AlerControl_Latitud, AlerControl_Longitud, "
          "AlerControl_Evento, AlerControl_Entradas, AlerControl_Edad, AlerControl_ReporteCompleto, "
          "AlerControl_Puerto, AlerControl_PC, AlerControl_NroMensaje, AlerControl_IdInforme, "
          "AlerControl_TextoInforme, AlerControl_Direccion{}) VALUES (?, ?, ?, ?, ?, ?, NOW(), ?, ?, ?, ?, ?, "
          "?, ?, ?, ?, ?, ?, ?, ?, ?{})", db,
          leer ? ", AlerControl_FechaLeido, AlerControl_UsuarioLeido, AlerControl_Mail" : "",
          leer ? ", ?, 236, 1" : "");
      // The 20 values follow the column list with AlerControl_FechaServidor left out, because
      // NOW() fills it. To add a column, change the list, the placeholders and this order
      // together.
      std::vector<db::Param> ap = {tipo, I(0), I(3), I(5), std::string_view(ident), std::string_view(fechaTxt),
                                   d.PositionSpeed, d.PositionDirection, db::OrNull(pos, lat),
                                   db::OrNull(pos, lon), std::string_view(ev), std::string_view(desc), edad,
                                   std::string_view(completo), std::string_view(d.Peer), std::string_view(),
                                   std::string_view(nro), I(10), T(11), std::string_view()};
      if (leer) ap.emplace_back(std::string_view(fechaLeido));
      (void)pick(".alertas").Exec(alerta, ap);
      // An alert stored as read sends no notification, nor does a control with NULL in column 21,
      // nor one whose user has no token.
      if (leer || c.IsNull(21)) continue;
      if (!q(tokenSql, {I(21)})) continue;
      std::string uuid(r[0].Raw(0));
      std::string titulo = "ALERTA MOVIL " + std::string(T(22));
      // Doubled braces are how fmt prints a single one, so the result is a JSON object with the
      // one key fecha_alerta.
      std::string datos = fmt::format("{{\"fecha_alerta\": \"{}\"}}", fechaTxt);
      x(fcmSql, {std::string_view(titulo), T(11), std::string_view(datos), std::string_view(uuid), I(21)});
    }
  };

  // Both clocks start after the connections are open and the fixed texts are built, so connecting
  // is not part of the result.
  auto t0 = std::chrono::steady_clock::now();
  double cpu0 = CpuMicros();
  int64_t stored = 0;
  int64_t cursor = 0;
  std::string completo;
  for (;;) {
    db::Param desde[] = {cursor};
    (void)c.Query("SELECT id, json_data FROM flespi_1 WHERE proceso_parseado = 0 AND id > ? "
                  "ORDER BY id LIMIT 100", desde, &rows);
    if (rows.empty()) break;
    // A full batch moves the cursor to its last id. A shorter one sets it to 0, and the next
    // select starts from the lowest id again; the loop ends when a select finds nothing. With 250
    // rows that are all marked or deleted, the batches are 100, 100 and 50, and the fourth select
    // ends the run.
    cursor = rows.size() == 100 ? *rows[99].Int(0) : 0;
    std::vector<std::pair<std::string, std::vector<modelos::StagedRecord>>> grouped;
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto d = modelos::DecodeFlespiData(rows[i].Raw(1));
      if (!d) continue;
      // index maps a device to its place in grouped, which keeps devices in the order they first
      // appear and each device's messages in id order. The checks rely on that order, as they
      // compare a report with the rows stored before it.
      auto [it, fresh] = index.try_emplace(d->Ident, grouped.size());
      if (fresh) grouped.push_back({d->Ident, {}});
      // d is moved from here, so its Ident has to be used before this line. The raw text is copied
      // because the next select reuses rows.
      grouped[it->second].second.push_back({*rows[i].Int(0), std::move(*d), std::string(rows[i].Raw(1))});
    }
    if (batch) {
      // What a bare client that stores a batch in one transaction sends.
      (void)c.Exec("START TRANSACTION", {});
      std::deque<std::string> arena;  // texts the batch's statements view
      // Growing a deque at its end leaves the existing elements where they are, so the views stay
      // good until the batch is done; a vector could move its strings and break them. Texts that
      // would not live until the batch's statements are sent go through here before they are
      // bound.
      auto guardar = [&](std::string t) -> std::string_view { return arena.emplace_back(std::move(t)); };
      std::unordered_map<std::string, std::optional<std::string>> leido;  // configuration, once per batch
      // Looks a setting up once per batch and remembers misses too: a missing row or a NULL first
      // column is kept as nullopt and not asked for again. The prefixes of the keys keep the
      // different lookups apart. The returned reference stays valid when the map grows.
      auto config = [&](const std::string& clave, std::string_view sql,
                        std::initializer_list<db::Param> p) -> const std::optional<std::string>& {
        auto [it, nuevo] = leido.try_emplace(clave);
        if (nuevo && q(sql, p) && !r[0].IsNull(0)) it->second = std::string(r[0].Raw(0));
        return it->second;
      };
      // One probe for the batch.
      std::deque<std::string> completos;  // the encodings, in the batch's order
      std::string sondeo;
      std::vector<db::Param> sp;
      for (auto& [ident, recs] : grouped) {
        (void)pick("LOG").Exec(helper::CreateTableStatement("LOG_" + ident), {});
        for (auto& rec : recs) {
          // Encoded here for the probe and used again for the log row. The storing loop below
          // takes the texts by a running index, so it must walk devices and messages in this same
          // order.
          modelos::EncodeFlespiData(rec.Data, completos.emplace_back());
          std::string_view comp = completos.back();
          if (!sondeo.empty()) sondeo += " UNION ALL ";
          // Each message gets one branch, which returns its staging id as a constant if the
          // device's log already holds the message. Branches for ids 41 and 42 with only 42 stored
          // give the single row 42.
          sondeo += "(SELECT " + std::to_string(rec.RecordID) + " FROM `LOG_" + ident + "`";
          if (rec.Data.RecordSeqnum != 0) {
            sondeo += " WHERE Reporte_NroMensaje = ? LIMIT 1)";
            sp.emplace_back(guardar(std::to_string(rec.Data.RecordSeqnum)));
          } else {
            // Without a sequence number, a message is known by its date and its whole encoded
            // text. The casts to BINARY compare bytes, so the column's collation cannot make
            // different texts equal.
            sondeo += " WHERE Reporte_NroMensaje = '0' AND Reporte_FechaGPS = ? AND CAST(Reporte_Completo AS "
                      "BINARY) = CAST(? AS BINARY) LIMIT 1)";
            sp.emplace_back(servicio::calcularFechaGPS(modelos::TiempoDelMensaje(rec.Data).segundos));
            sp.emplace_back(comp);
          }
        }
      }
      std::set<int64_t> guardados;
      db::Rows hallados;
      if (pick("LOG").QueryEnLinea(sondeo, sp, &hallados)) {
        for (size_t i = 0; i < hallados.size(); ++i) guardados.insert(hallados[i].Int(0).value_or(0));
      }
      // Flat lists of values, row after row, for the two multi-row inserts at the end of the
      // batch; the counters below say how many row groups to write.
      std::vector<db::Param> copias, alarmas;
      std::set<std::string> copiados;  // the batch's copies, which its probes of copies cannot see yet
      size_t nCopias = 0, nAlarmas = 0;
      std::vector<int64_t> marcas;
      size_t k = 0;
      for (auto& [ident, recs] : grouped) {
        const std::string table = "LOG_" + ident;
        std::string insert = helper::InsertStatement(table);
        // Cuts the insert in two: the head up to and including " VALUES ", which is 8 characters,
        // and the row group after it. The group is appended once per stored message, so nothing
        // else may follow it in the helper's text.
        const size_t corte = insert.find(" VALUES ") + 8;
        const std::string fila = insert.substr(corte);
        insert.resize(corte);
        std::vector<db::Param> filas;
        size_t nFilas = 0;
        // Two copies of a message in one batch are both new to the probe, which ran before either
        // was stored; this set catches the second.
        std::set<std::string> vistos;
        // Holds what the later steps need of a stored message. rec and completo refer to the
        // batch's own data, which must stay in place while they are in use; the strings are owned.
        struct Hecho {
          const modelos::StagedRecord* rec;
          db::Time fecha;
          std::string ev, desc, ign, nro;
          double edad;
          std::string_view completo;
        };
        std::vector<Hecho> hechos;
        std::optional<size_t> conPos, sinPos;
        for (auto& rec : recs) {
          const auto& d = rec.Data;
          std::string_view comp = completos[k++];
          std::string nro = std::to_string(d.RecordSeqnum);
          const int64_t segundos = modelos::TiempoDelMensaje(d).segundos;
          auto fecha = servicio::calcularFechaGPS(segundos);
          // The key follows the probe's rule: the number when there is one, else the date and
          // encoded text. A message caught by either test is removed from staging and gets no log
          // row and no checks.
          const std::string clave = d.RecordSeqnum != 0 ? nro : db::FormatUtc(fecha) + std::string(comp);
          if (guardados.contains(rec.RecordID) || !vistos.insert(clave).second) {
            x("DELETE FROM flespi_1 WHERE id = ?", {rec.RecordID});
            continue;
          }
          std::string ev = config("ev" + d.ReportCode, "SELECT modrep_numeroevento FROM modelos_reportes WHERE "
                                  "modrep_reporte = ? AND modrep_numeroEvento IS NOT NULL ORDER BY "
                                  "MODREP_FECHAMODIFICA DESC LIMIT 1", {std::string_view(d.ReportCode)})
                               .value_or("00");
          // With no event from the report code, the inputs decide: the first boolean din.N that
          // has a translation gives the event. The key must be longer than "din." itself, and a
          // message that does not decode as a map has no inputs to try.
          if (ev == "00" || ev.empty()) {
            auto m = modelos::DecodeJsonMap(rec.RawJSON);
            for (const auto& [kk, v] : m ? *m : modelos::jsonMap{}) {
              if (kk.size() <= 4 || kk.compare(0, 4, "din.") != 0 || v.kind != modelos::JsonValue::Kind::kBool) continue;
              auto t = config("ts" + d.ReportCode + kk + std::to_string(v.boolean),
                              "SELECT evento FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada = ? AND "
                              "valor = ? LIMIT 1",
                              {std::string_view(d.ReportCode), std::string_view(kk), int64_t{v.boolean}});
              if (t && !t->empty()) {
                ev = *t;
                break;
              }
            }
          }
          auto evn = base::ParseInt64(ev);
          std::optional<std::string> desc, alarma;
          // An event that is not a number has no settings to look up, so it gets the default
          // description and no alarm.
          if (evn) {
            const std::string cl = "dc" + ident + "|" + std::to_string(*evn);
            desc = config(cl, "SELECT DispConf_Texto FROM dispositivos_configuracion WHERE dispconf_dispid = ? AND "
                          "DispConf_NroEvento = ? LIMIT 1", {std::string_view(ident), *evn});
            alarma = config("al" + cl, "SELECT dispconf_alarma FROM dispositivos_configuracion WHERE "
                            "dispconf_dispid = ? AND DispConf_NroEvento = ? LIMIT 1", {std::string_view(ident), *evn});
          }
          Hecho& h = hechos.emplace_back(Hecho{&rec, fecha, ev, desc.value_or("EVENTO SIN CODIFICAR"),
                                               servicio::calcularIgnicion(d), nro,
                                               servicio::calcularEdadHoras(segundos, std::time(nullptr)), comp});
          const bool pos = d.TienePosicion();
          // A positioned message cancels an earlier heartbeat, so at most two writes remain. For
          // the order position, heartbeat, position, heartbeat, heartbeat they are the third and
          // the fifth. Indexes are kept, since hechos may move its elements as it grows.
          if (pos) {
            conPos = hechos.size() - 1;
            sinPos.reset();
          } else {
            sinPos = hechos.size() - 1;
          }
          const db::Param latP = db::OrNull(pos, d.PositionLatitude), lonP = db::OrNull(pos, d.PositionLongitude);
          if (nFilas++ > 0) insert += ", ";
          insert += fila;
          // ev, desc and ign are bound as arena copies and not as views into h: the next
          // emplace_back may move the elements of hechos and leave such views dangling.
          filas.insert(filas.end(), {std::string_view(ident), fecha, d.PositionSpeed, d.PositionDirection, latP, lonP,
                                     guardar(h.ev), guardar(h.desc), d.Din, h.edad, comp, std::string_view(d.Peer),
                                     "", db::Null{}, d.RecordSeqnum, std::string_view(d.OnewireSensorTemperature1),
                                     db::Null{}, db::Null{}, db::Null{}, d.PositionDirection, "", guardar(h.ign),
                                     d.VehicleMileage});
          marcas.push_back(rec.RecordID);
          auto empresa = config("ie" + ident, "SELECT d.AsigIntIdEmpresa FROM gps.dispositivos AS a INNER JOIN "
                                "gps.asignacion_dispositivo AS b ON a.IdDispositivo = b.AsigDisp_IdDispositivo AND "
                                "AsigDisp_Estado = 1 INNER JOIN gps.moviles AS c ON c.idMovil = b.AsigDisp_IdMovil "
                                "AND c.Movil_Estado = 1 INNER JOIN gps.asignacion_integracion AS d ON "
                                "b.AsigDisp_IdMovil = d.AsigIntIdMovil WHERE a.Disp_ID = ?",
                                {std::string_view(ident)});
          // The order of the tests matters: copiados is touched only for a device that has a
          // company, and the database is asked last. The text "null" counts as no company, the
          // same as an empty value.
          if (empresa && !empresa->empty() && *empresa != "null" && copiados.insert(ident + "|" + nro).second &&
              !q("SELECT idreporte FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = ? AND "
                 "Reporte_NroMensaje = ? LIMIT 1", {std::string_view(ident), std::string_view(nro)})) {
            ++nCopias;
            // The copy carries the raw message, while the log row carries the encoded one.
            copias.insert(copias.end(), {std::string_view(ident), fecha, d.PositionSpeed, d.PositionDirection, latP,
                                         lonP, guardar(h.ev), guardar(h.desc), d.Din, h.edad,
                                         std::string_view(rec.RawJSON), std::string_view(d.Peer), "",
                                         guardar(nro), "", "", "", "", guardar(h.ign), guardar(*empresa)});
          }
          if (alarma && *alarma == "1") {
            ++nAlarmas;
            // The values follow alertasSql, where the description comes before the event number;
            // the date and the coordinates go in as formatted text.
            alarmas.insert(alarmas.end(), {std::string_view(ident), guardar(servicio::FormatFechaLocal(fecha)),
                                           guardar(h.desc), guardar(h.ev),
                                           db::OrNull(pos, guardar(servicio::FormatSeisDecimales(d.PositionLatitude))),
                                           db::OrNull(pos, guardar(servicio::FormatSeisDecimales(d.PositionLongitude))),
                                           comp, ""});
          }
        }
        int64_t primerId = 0, paso = 1;
        if (nFilas > 0) {
          // The insert reports one id for all its rows, that of the first, so the step between ids
          // is kept as well to work out the others.
          if (auto res = pick("LOG").ExecEnLinea(insert, filas); res) {
            primerId = static_cast<int64_t>(res->last_insert_id);
            paso = static_cast<int64_t>(res->insert_id_step);
          }
        }
        // The device's last position: its last positioned message, then the
        // heartbeats after it.
        for (std::optional<size_t> u : {conPos, sinPos}) {
          if (!u) continue;
          const Hecho& h = hechos[*u];
          const auto& d = h.rec->Data;
          // A positioned row is one upsert (the device is the key); a
          // heartbeat keeps the coordinates of the row it updates.
          if (!d.TienePosicion() &&
              q("SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1", {std::string_view(ident)})) {
            x("UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), Reporte_Evento = ?, "
              "Reporte_EventoDescripcion = ?, Reporte_Entradas = ?, Reporte_Edad = ?, Reporte_Completo = ?, "
              "Reporte_Puerto = ?, Reporte_PC = ?, Reporte_NroMensaje = ?, Reporte_Ignicion = ?, "
              "Reporte_Direccion = ?, Reporte_Mileage = ? WHERE Reporte_IdDisp = ?",
              {h.fecha, std::string_view(h.ev), std::string_view(h.desc), d.Din, h.edad,
               std::string_view(h.rec->RawJSON), std::string_view(d.Peer), "", d.RecordSeqnum,
               std::string_view(h.ign), "", d.VehicleMileage, std::string_view(ident)});
          } else {
            // VALUES(column) is the value the insert would have stored, so one set of parameters
            // serves both outcomes. A heartbeat of a device that has no row yet comes here too and
            // stores NULL coordinates.
            x("INSERT INTO ultima_posicion ( Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, "
              "Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, Reporte_Evento, "
              "Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, Reporte_Puerto, "
              "Reporte_PC, Reporte_NroMensaje, Reporte_Ignicion, Reporte_Direccion, Reporte_Mileage ) VALUES "
              "(?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
              "Reporte_FechaGPS = VALUES(Reporte_FechaGPS), Reporte_FechaServidor = NOW(), "
              "Reporte_Velocidad = VALUES(Reporte_Velocidad), Reporte_Rumbo = VALUES(Reporte_Rumbo), "
              "Reporte_Latitud = VALUES(Reporte_Latitud), Reporte_Longitud = VALUES(Reporte_Longitud), "
              "Reporte_Evento = VALUES(Reporte_Evento), Reporte_EventoDescripcion = "
              "VALUES(Reporte_EventoDescripcion), Reporte_Entradas = VALUES(Reporte_Entradas), "
              "Reporte_Edad = VALUES(Reporte_Edad), Reporte_Completo = VALUES(Reporte_Completo), "
              "Reporte_Puerto = VALUES(Reporte_Puerto), Reporte_PC = VALUES(Reporte_PC), "
              "Reporte_NroMensaje = VALUES(Reporte_NroMensaje), Reporte_Ignicion = VALUES(Reporte_Ignicion), "
              "Reporte_Direccion = VALUES(Reporte_Direccion), Reporte_Mileage = VALUES(Reporte_Mileage)",
              {std::string_view(ident), h.fecha, d.PositionSpeed, d.PositionDirection,
               db::OrNull(d.TienePosicion(), d.PositionLatitude), db::OrNull(d.TienePosicion(), d.PositionLongitude),
               std::string_view(h.ev), std::string_view(h.desc), d.Din, h.edad, std::string_view(h.rec->RawJSON),
               std::string_view(d.Peer), "", d.RecordSeqnum, std::string_view(h.ign), "", d.VehicleMileage});
          }
        }
        // The controls message by message, after the device's rows.
        for (size_t i = 0; i < hechos.size(); ++i) {
          const Hecho& h = hechos[i];
          // Row i of the insert is element i of hechos, so its id is the first plus i steps: with
          // 500 and a step of 2, the third message gets 504. That bound lets its checks see the
          // rows up to its own.
          controles(ident, h.rec->Data, h.rec->RawJSON, h.fecha, h.ev, h.desc, h.edad, std::string(h.completo),
                    h.nro, h.ign, primerId + static_cast<int64_t>(i) * paso);
          ++stored;
        }
      }
      // Repeats the row group n times after the head, so p must hold n rows of values in the order
      // of the group's placeholders. With n at 0 it sends nothing, as there would be no row to
      // insert.
      auto varias = [&](std::string sql, std::string_view fila, size_t n, const std::vector<db::Param>& p) {
        if (n == 0) return;
        sql += " VALUES ";
        for (size_t i = 0; i < n; ++i) sql += std::string(i ? ", " : "") + std::string(fila);
        (void)pick(sql).ExecEnLinea(sql, p);
      };
      varias("INSERT INTO gps_reportes.reportes_integracion ( Reporte_IdDisp, Reporte_FechaGPS, "
             "Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, "
             "Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, "
             "Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Val1, Reporte_Val2, Reporte_Val3, "
             "Reporte_RUS, Reporte_Direccion, Reporte_Ignicion, Reporte_IdEmpresa )",
             "(?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 4, ?, ?, ?)", nCopias, copias);
      varias(alertasSql.substr(0, alertasSql.find(" VALUES ")), "(?, ?, NOW(), ?, ?, ?, ?, ?, ?)", nAlarmas, alarmas);
      std::string idStr;
      // The list holds the stored messages of all devices. It is empty when the whole batch was
      // duplicates, and the update is then skipped because IN () is not valid SQL.
      for (int64_t id : marcas) idStr += (idStr.empty() ? "" : ",") + std::to_string(id);
      if (!idStr.empty()) x("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id IN (" + idStr + ")", {});
      (void)c.Exec("COMMIT", {});
      continue;
    }
    // ids grows over the whole batch, across devices, and a message's mark names all ids so far:
    // the third stored message marks three. The text therefore changes with each message, and a
    // statement prepared for one mark does not serve the next.
    std::vector<int64_t> ids;
    for (auto& [ident, recs] : grouped) {
      std::string table = "LOG_" + ident;
      (void)pick("LOG").Exec(helper::CreateTableStatement(table), {});
      // These texts depend on the table alone, so they are made once per device. probe takes the
      // sequence number; probe0 takes the date and encoded text, for messages numbered 0.
      std::string probe = helper::ProbeStatement(table), insert = helper::InsertStatement(table);
      std::string probe0 = helper::ProbeSinNumeroStatement(table);
      for (auto& rec : recs) {
        const auto& d = rec.Data;
        completo.clear();
        modelos::EncodeFlespiData(d, completo);
        std::string nro = std::to_string(d.RecordSeqnum);
        const int64_t segundos = modelos::TiempoDelMensaje(d).segundos;
        const bool pos = d.TienePosicion();
        auto fecha = servicio::calcularFechaGPS(segundos);
        const db::Param latP = db::OrNull(pos, d.PositionLatitude), lonP = db::OrNull(pos, d.PositionLongitude);
        // A first column of "1" means that the log already holds the message, so its staging row
        // is deleted and the remaining steps are skipped.
        if ((d.RecordSeqnum != 0 ? q(probe, {std::string_view(nro)})
                                 : q(probe0, {fecha, std::string_view(completo)})) &&
            r[0].Raw(0) == "1") {
          x("DELETE FROM flespi_1 WHERE id = ?", {rec.RecordID});
          continue;
        }
        // The lookups read r right after their own q and copy the text, as the next one replaces
        // it. Nothing is remembered between messages here, unlike in batch mode.
        std::string ev = q("SELECT modrep_numeroevento FROM modelos_reportes WHERE modrep_reporte = ? AND "
                           "modrep_numeroEvento IS NOT NULL ORDER BY MODREP_FECHAMODIFICA DESC LIMIT 1",
                           {std::string_view(d.ReportCode)}) ? std::string(r[0].Raw(0)) : "00";
        if (ev == "00" || ev.empty()) {
          auto m = modelos::DecodeJsonMap(rec.RawJSON);
          for (const auto& [k, v] : m ? *m : modelos::jsonMap{}) {
            if (k.size() <= 4 || k.compare(0, 4, "din.") != 0 || v.kind != modelos::JsonValue::Kind::kBool) continue;
            if (q("SELECT evento FROM traduccion_subtrama WHERE tipo_trama = ? AND entrada = ? AND valor = ? LIMIT 1",
                  {std::string_view(d.ReportCode), std::string_view(k), int64_t{v.boolean}}) && !r[0].Raw(0).empty()) {
              ev = r[0].Raw(0);
              break;
            }
          }
        }
        auto evn = base::ParseInt64(ev);
        // The && stops before the query when the event is not a number, and the default text is
        // used.
        std::string desc = evn && q("SELECT DispConf_Texto FROM dispositivos_configuracion WHERE dispconf_dispid = ? AND "
                                    "DispConf_NroEvento = ? LIMIT 1", {std::string_view(ident), *evn})
                               ? std::string(r[0].Raw(0)) : "EVENTO SIN CODIFICAR";
        double edad = servicio::calcularEdadHoras(segundos, std::time(nullptr));
        std::string ign = servicio::calcularIgnicion(d);
        // Whether there is a position and whether a row exists choose one of four statements, each
        // with a fixed text that can stay prepared. Without a position, the update leaves speed,
        // heading and coordinates as they were, and the insert leaves those columns out.
        const bool existe = q("SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1", {std::string_view(ident)});
        if (!pos && existe) {
          x("UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), "
            "Reporte_Evento = ?, Reporte_EventoDescripcion = ?, "
            "Reporte_Entradas = ?, Reporte_Edad = ?, Reporte_Completo = ?, Reporte_Puerto = ?, Reporte_PC = ?, "
            "Reporte_NroMensaje = ?, Reporte_Ignicion = ?, Reporte_Direccion = ?, Reporte_Mileage = ? WHERE "
            "Reporte_IdDisp = ?",
            {fecha, std::string_view(ev), std::string_view(desc), d.Din, edad,
             std::string_view(rec.RawJSON), std::string_view(d.Peer), "", d.RecordSeqnum, std::string_view(ign), "",
             d.VehicleMileage, std::string_view(ident)});
        } else if (!pos) {
          x("INSERT INTO ultima_posicion ( Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, "
            "Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, "
            "Reporte_Edad, Reporte_Completo, Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Ignicion, "
            "Reporte_Direccion, Reporte_Mileage ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {std::string_view(ident), fecha, std::string_view(ev),
             std::string_view(desc), d.Din, edad, std::string_view(rec.RawJSON), std::string_view(d.Peer), "",
             d.RecordSeqnum, std::string_view(ign), "", d.VehicleMileage});
        } else if (existe) {
          x("UPDATE ultima_posicion SET Reporte_FechaGPS = ?, Reporte_FechaServidor = NOW(), "
            "Reporte_Velocidad = ?, Reporte_Rumbo = ?, Reporte_Latitud = ?, Reporte_Longitud = ?, "
            "Reporte_Evento = ?, Reporte_EventoDescripcion = ?, Reporte_Entradas = ?, Reporte_Edad = ?, "
            "Reporte_Completo = ?, Reporte_Puerto = ?, Reporte_PC = ?, Reporte_NroMensaje = ?, "
            "Reporte_Ignicion = ?, Reporte_Direccion = ?, Reporte_Mileage = ? WHERE Reporte_IdDisp = ?",
            {fecha, d.PositionSpeed, d.PositionDirection, d.PositionLatitude, d.PositionLongitude,
             std::string_view(ev), std::string_view(desc), d.Din, edad, std::string_view(rec.RawJSON),
             std::string_view(d.Peer), "", d.RecordSeqnum, std::string_view(ign), "",
             d.VehicleMileage, std::string_view(ident)});
        } else {
          x("INSERT INTO ultima_posicion ( Reporte_IdDisp, Reporte_FechaGPS, Reporte_FechaServidor, "
            "Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, Reporte_Evento, "
            "Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, "
            "Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Ignicion, Reporte_Direccion, "
            "Reporte_Mileage ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {std::string_view(ident), fecha, d.PositionSpeed, d.PositionDirection, d.PositionLatitude,
             d.PositionLongitude, std::string_view(ev), std::string_view(desc), d.Din, edad,
             std::string_view(rec.RawJSON), std::string_view(d.Peer), "", d.RecordSeqnum,
             std::string_view(ign), "", d.VehicleMileage});
        }
        // The log row has to be written before controles runs: the distance check skips the newest
        // row as this report's own, and the standing checks count it as part of the run.
        x(insert, {std::string_view(ident), fecha, d.PositionSpeed, d.PositionDirection, latP,
                   lonP, std::string_view(ev), std::string_view(desc), d.Din, edad,
                   std::string_view(completo), std::string_view(d.Peer), "", db::Null{}, d.RecordSeqnum,
                   std::string_view(d.OnewireSensorTemperature1), db::Null{}, db::Null{}, db::Null{},
                   d.PositionDirection, "", std::string_view(ign), d.VehicleMileage});
        ids.push_back(rec.RecordID);
        if (q("SELECT d.AsigIntIdEmpresa FROM gps.dispositivos AS a INNER JOIN gps.asignacion_dispositivo "
              "AS b ON a.IdDispositivo = b.AsigDisp_IdDispositivo AND AsigDisp_Estado = 1 INNER JOIN "
              "gps.moviles AS c ON c.idMovil = b.AsigDisp_IdMovil AND c.Movil_Estado = 1 INNER JOIN "
              "gps.asignacion_integracion AS d ON b.AsigDisp_IdMovil = d.AsigIntIdMovil WHERE a.Disp_ID = ?",
              {std::string_view(ident)}) && !r[0].IsNull(0) && !r[0].Raw(0).empty() && r[0].Raw(0) != "null") {
          // Copied because the probe for an earlier copy, which comes next, overwrites r.
          std::string empresa(r[0].Raw(0));
          if (!q("SELECT idreporte FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = ? AND "
                 "Reporte_NroMensaje = ? LIMIT 1", {std::string_view(ident), std::string_view(nro)})) {
            x("INSERT INTO gps_reportes.reportes_integracion ( Reporte_IdDisp, Reporte_FechaGPS, "
              "Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, "
              "Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, "
              "Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Val1, Reporte_Val2, Reporte_Val3, "
              "Reporte_RUS, Reporte_Direccion, Reporte_Ignicion, Reporte_IdEmpresa ) VALUES (?, ?, NOW(), "
              "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 4, ?, ?, ?)",
              {std::string_view(ident), fecha, d.PositionSpeed, d.PositionDirection, latP,
               lonP, std::string_view(ev), std::string_view(desc), d.Din, edad,
               std::string_view(rec.RawJSON), std::string_view(d.Peer), "", std::string_view(nro), "", "",
               "", "", std::string_view(ign), std::string_view(empresa)});
          }
        }
        // An alarm needs a numeric event whose setting reads exactly "1"; the && chain keeps r
        // from being read when no query ran or no row came back.
        if (evn && q("SELECT dispconf_alarma FROM dispositivos_configuracion WHERE dispconf_dispid = ? AND "
                     "DispConf_NroEvento = ? LIMIT 1", {std::string_view(ident), *evn}) && r[0].Raw(0) == "1") {
          std::string fechaTxt = servicio::FormatFechaLocal(fecha);
          std::string lat = servicio::FormatSeisDecimales(d.PositionLatitude);
          std::string lon = servicio::FormatSeisDecimales(d.PositionLongitude);
          x(alertasSql, {std::string_view(ident), std::string_view(fechaTxt), std::string_view(desc),
                         std::string_view(ev), db::OrNull(pos, lat), db::OrNull(pos, lon),
                         std::string_view(completo), ""});
        }
        // The highest possible id means no bound: the later messages of this batch have not been
        // stored yet, so there is nothing to hide.
        controles(ident, d, rec.RawJSON, fecha, ev, desc, edad, completo, nro, ign,
                  std::numeric_limits<int64_t>::max());
        std::string idStr;
        for (int64_t id : ids) {
          if (!idStr.empty()) idStr += ',';
          idStr += std::to_string(id);
        }
        x("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id IN (" + idStr + ")", {});
        // Duplicates left the loop earlier, so they are not in the total.
        ++stored;
      }
    }
  }
  // Wall time and CPU time cover nearly the same span; the difference between them is time the
  // client spent off the processor.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("messages={} seconds={:.3f} cpu_us={:.0f}\n", stored, secs, CpuMicros() - cpu0);
}
