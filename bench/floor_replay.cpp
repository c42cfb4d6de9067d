// floor_replay: the floor flotad is measured against. Drains the same staging
// table issuing the same statement sequence per message as the service (batch
// select, per-device create, probe, event lookups, last position, log insert,
// integration lookup and copy, alarm lookup and insert, mark), but as a bare
// client: one connection, no pool, no logging, no error plumbing.
//
//   floor_replay reuse     prepared statements prepared once and re-executed
//   floor_replay prepare   every statement prepared, executed and closed
//   floor_replay MODE 3    the same over three connections, split as the
//                          service's three pools split them
//
// Connects with SRC_DB_* (the three databases are one here). Prints
// "messages=N seconds=S cpu_us=C".
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/strconv.hpp"
#include "db/connection.hpp"
#include "helper/log_historico.hpp"
#include "modelos/flespi_data.hpp"
#include "servicio/derivacion.hpp"
#include "servicio/supervisor.hpp"

namespace {

double CpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  bool reuse = argc > 1 && std::string(argv[1]) == "reuse";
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
  auto dst = db::Connection::Open(cfg, reuse ? 4096 : 1);
  auto alerta = db::Connection::Open(cfg, reuse ? 4096 : 1);
  if (!dst || !alerta) return 1;
  auto pick = [&](std::string_view sql) -> db::Connection& {
    auto has = [&](std::string_view w) { return sql.find(w) != std::string_view::npos; };
    if (!three || has("flespi_1") || has("modelos_reportes") || has("traduccion_subtrama")) return **opened;
    if (has("dispositivos_configuracion") || has("gps.") || has(".alertas")) return **alerta;
    return **dst;
  };
  db::Connection& c = **opened;
  const std::string db = cfg.Database;
  db::Rows rows, r;
  auto q = [&](std::string_view sql, std::initializer_list<db::Param> p) {
    return pick(sql).Query(sql, std::span(p.begin(), p.size()), &r).has_value() && !r.empty();
  };
  auto x = [&](std::string_view sql, std::initializer_list<db::Param> p) {
    (void)pick(sql).Exec(sql, std::span(p.begin(), p.size()));
  };
  const std::string alertasSql = fmt::format(
      "INSERT INTO {}.alertas ( Alerta_DispID, Alerta_FechaGPS, Alerta_FechaServidor, "
      "Alerta_EventoDescripcion, Alerta_Evento, Alerta_Latitud, Alerta_Longitud, "
      "Alerta_ReporteCompleto, Alerta_Direccion ) VALUES (?, ?, NOW(), ?, ?, ?, ?, ?, ?)", db);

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
    cursor = rows.size() == 100 ? *rows[99].Int(0) : 0;
    std::vector<std::pair<std::string, std::vector<modelos::StagedRecord>>> grouped;
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto d = modelos::DecodeFlespiData(rows[i].Raw(1));
      if (!d) continue;
      auto [it, fresh] = index.try_emplace(d->Ident, grouped.size());
      if (fresh) grouped.push_back({d->Ident, {}});
      grouped[it->second].second.push_back({*rows[i].Int(0), std::move(*d), std::string(rows[i].Raw(1))});
    }
    std::vector<int64_t> ids;
    for (auto& [ident, recs] : grouped) {
      std::string table = "LOG_" + ident;
      (void)pick("LOG").Exec(helper::CreateTableStatement(table), {});
      std::string probe = helper::ProbeStatement(table), insert = helper::InsertStatement(table);
      for (auto& rec : recs) {
        const auto& d = rec.Data;
        if (q(probe, {d.RecordSeqnum}) && r[0].Raw(0) == "1") {
          x("DELETE FROM flespi_1 WHERE id = ?", {rec.RecordID});
          continue;
        }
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
        std::string desc = evn && q("SELECT DispConf_Texto FROM dispositivos_configuracion WHERE dispconf_dispid = ? AND "
                                    "DispConf_NroEvento = ? LIMIT 1", {std::string_view(ident), *evn})
                               ? std::string(r[0].Raw(0)) : "EVENTO SIN CODIFICAR";
        auto fecha = servicio::calcularFechaGPS(d.PositionTimestamp);
        double edad = servicio::calcularEdadHoras(d.PositionTimestamp, std::time(nullptr));
        std::string ign = servicio::calcularIgnicion(d);
        if (q("SELECT 1 FROM ultima_posicion WHERE Reporte_IdDisp = ? LIMIT 1", {std::string_view(ident)})) {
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
        completo.clear();
        modelos::EncodeFlespiData(d, completo);
        x(insert, {std::string_view(ident), fecha, d.PositionSpeed, d.PositionDirection, d.PositionLatitude,
                   d.PositionLongitude, std::string_view(ev), std::string_view(desc), d.Din, edad,
                   std::string_view(completo), std::string_view(d.Peer), "", db::Null{}, d.RecordSeqnum,
                   std::string_view(d.OnewireSensorTemperature1), db::Null{}, db::Null{}, db::Null{},
                   d.PositionDirection, "", std::string_view(ign), d.VehicleMileage});
        ids.push_back(rec.RecordID);
        std::string nro = std::to_string(d.RecordSeqnum);
        if (q("SELECT d.AsigIntIdEmpresa FROM gps.dispositivos AS a INNER JOIN gps.asignacion_dispositivo "
              "AS b ON a.IdDispositivo = b.AsigDisp_IdDispositivo AND AsigDisp_Estado = 1 INNER JOIN "
              "gps.moviles AS c ON c.idMovil = b.AsigDisp_IdMovil AND c.Movil_Estado = 1 INNER JOIN "
              "gps.asignacion_integracion AS d ON b.AsigDisp_IdMovil = d.AsigIntIdMovil WHERE a.Disp_ID = ?",
              {std::string_view(ident)}) && !r[0].IsNull(0) && !r[0].Raw(0).empty() && r[0].Raw(0) != "null") {
          std::string empresa(r[0].Raw(0));
          if (!q("SELECT idreporte FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = ? AND "
                 "Reporte_NroMensaje = ? LIMIT 1", {std::string_view(ident), std::string_view(nro)})) {
            x("INSERT INTO gps_reportes.reportes_integracion ( Reporte_IdDisp, Reporte_FechaGPS, "
              "Reporte_FechaServidor, Reporte_Velocidad, Reporte_Rumbo, Reporte_Latitud, Reporte_Longitud, "
              "Reporte_Evento, Reporte_EventoDescripcion, Reporte_Entradas, Reporte_Edad, Reporte_Completo, "
              "Reporte_Puerto, Reporte_PC, Reporte_NroMensaje, Reporte_Val1, Reporte_Val2, Reporte_Val3, "
              "Reporte_RUS, Reporte_Direccion, Reporte_Ignicion, Reporte_IdEmpresa ) VALUES (?, ?, NOW(), "
              "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 4, ?, ?, ?)",
              {std::string_view(ident), fecha, d.PositionSpeed, d.PositionDirection, d.PositionLatitude,
               d.PositionLongitude, std::string_view(ev), std::string_view(desc), d.Din, edad,
               std::string_view(rec.RawJSON), std::string_view(d.Peer), "", std::string_view(nro), "", "",
               "", "", std::string_view(ign), std::string_view(empresa)});
          }
        }
        if (evn && q("SELECT dispconf_alarma FROM dispositivos_configuracion WHERE dispconf_dispid = ? AND "
                     "DispConf_NroEvento = ? LIMIT 1", {std::string_view(ident), *evn}) && r[0].Raw(0) == "1") {
          std::string fechaTxt = servicio::FormatFechaLocal(fecha);
          std::string lat = servicio::FormatSeisDecimales(d.PositionLatitude);
          std::string lon = servicio::FormatSeisDecimales(d.PositionLongitude);
          x(alertasSql, {std::string_view(ident), std::string_view(fechaTxt), std::string_view(desc),
                         std::string_view(ev), std::string_view(lat), std::string_view(lon),
                         std::string_view(completo), ""});
        }
        std::string idStr;
        for (int64_t id : ids) idStr += (idStr.empty() ? "" : ",") + std::to_string(id);
        x("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id IN (" + idStr + ")", {});
        ++stored;
      }
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("messages={} seconds={:.3f} cpu_us={:.0f}\n", stored, secs, CpuMicros() - cpu0);
}
