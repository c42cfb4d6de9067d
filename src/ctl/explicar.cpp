/*
 * Replays a device's stored reports against its assigned controls. Explicar loads the reports, the
 * control list and, if a battery or temperature control is assigned, the raw messages; it then
 * takes each report and control through the gates, the service's own measuring function, the
 * cooldown lookup and the alert row. Within that loop the order matters, because the distance
 * total must be loaded before measuring and the alert row known before the distance verdict is
 * corrected. The two output functions at the end format the results as text or JSON without
 * touching the database.
 */
#include "ctl/explicar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/tiempo.hpp"
#include "db/memo.hpp"
#include "db/types.hpp"
#include "modelos/flespi_data.hpp"
#include "modelos/json.hpp"
#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/driver.hpp"
#include "procesadores/controles/tabla_log.hpp"
#include "procesadores/controles/zonas.hpp"
#include "servicio/derivacion.hpp"

namespace ctl {
namespace {

using procesadores::Veredicto;

// Reports older than this when the service took them are not evaluated.
constexpr int64_t kCorteMinutos = 360;
// How many of the device's newest staging rows are searched for a raw message.
constexpr int kFilasCrudas = 5000;

// NULL becomes an empty string, which the rest of the code takes as "absent", for instance to
// decide whether a report has a position.
std::string Texto(const db::RowView& f, size_t col) { return f.IsNull(col) ? std::string() : std::string(f.Raw(col)); }

// The staging rows that may hold the device's raw messages, newest first,
// keyed by the record's encoding (what the log row keeps of the message).
struct Crudos {
  // Buscar returns a pointer into this vector, so the vector must not change while such a pointer
  // is in use; Explicar fills it before its report loop.
  std::vector<std::pair<std::string, modelos::StagedRecord>> filas;
  const modelos::StagedRecord* Buscar(const std::string& completo) const {
    // A linear search that stops at the first match, so among identical messages the newest
    // staging row wins.
    for (const auto& [codificado, rec] : filas) {
      if (codificado == completo) return &rec;
    }
    return nullptr;
  }
};

// Works in two steps: LIKE narrows the table to rows whose text contains the ident anywhere, then
// decoding keeps those whose ident is exactly equal. Searching for "12" also fetches a message
// from "512", which the second step discards.
base::Result<Crudos> LeerCrudos(db::Pool& origen, const std::string& staging, const std::string& ident) {
  std::string patron = "%";
  for (char c : ident) {
    // Escapes the LIKE wildcards and the escape character itself: "a_1" becomes "%a\_1%".
    // Unescaped, the underscore would match any character and let other devices' rows use up the
    // limit.
    if (c == '%' || c == '_' || c == '\\') patron += '\\';
    patron += c;
  }
  patron += '%';
  // The limit applies before the exact ident test, so rows that merely contain the text count
  // towards it, and fewer of the device's own messages may come back.
  auto filas = origen.Query(fmt::format("SELECT id, json_data FROM {} WHERE json_data LIKE ? ORDER BY id DESC LIMIT {}",
                                        db::QuoteIdentifier(staging), kFilasCrudas),
                            {std::string_view(patron)});
  if (!filas) return tl::unexpected(filas.error());
  Crudos c;
  for (size_t i = 0; i < filas->size(); ++i) {
    db::RowView f = (*filas)[i];
    modelos::StagedRecord rec;
    rec.RecordID = f.Int(0).value_or(0);
    rec.RawJSON = Texto(f, 1);
    auto d = modelos::DecodeFlespiData(rec.RawJSON);
    if (!d || d->Ident != ident) continue;
    rec.Data = std::move(*d);
    // The key must be computed before the record is moved into the vector on the next line.
    std::string codificado = modelos::EncodeFlespiData(rec.Data);
    c.filas.emplace_back(std::move(codificado), std::move(rec));
  }
  return c;
}

// The report's stored rows: the newest N, or those at one time; oldest first.
base::Result<db::Rows> LeerReportes(db::Pool& alerta, const Bases& b, const PedidoExplicar& p) {
  const std::string tabla = db::QuoteIdentifier(b.reportes) + "." + db::QuoteIdentifier("LOG_" + p.ident);
  const std::string columnas =
      "SELECT IdReporte, DATE_FORMAT(Reporte_FechaGPS, '%Y-%m-%d %H:%i:%s'), "
      "DATE_FORMAT(Reporte_FechaServidor, '%Y-%m-%d %H:%i:%s'), Reporte_Latitud, Reporte_Longitud, Reporte_Evento, "
      "Reporte_EventoDescripcion, Reporte_Ignicion, Reporte_Completo FROM " +
      tabla;
  // With a time given, `ultimos` is ignored and the rows stored at that time are returned, in id
  // order when several share it.
  if (p.en) {
    return alerta.Query(columnas + " WHERE Reporte_FechaGPS = ? ORDER BY IdReporte", {std::string_view(*p.en)});
  }
  // The inner query picks the newest rows and the outer one turns them round. With `ultimos` 3 and
  // reports from 10:00 to 10:04, one a minute, the result is 10:02, 10:03, 10:04. ORDER BY 2, 1
  // means the formatted time, whose fixed width sorts as text in time order, then the id.
  return alerta.Query(fmt::format("SELECT * FROM ({} ORDER BY Reporte_FechaGPS DESC, IdReporte DESC LIMIT {}) AS u "
                                  "ORDER BY 2, 1",
                                  columnas, p.ultimos));
}

// An empty list of types means that all types are covered.
bool Aplica(const std::vector<int64_t>& tipos, int64_t tipo) {
  return tipos.empty() || std::find(tipos.begin(), tipos.end(), tipo) != tipos.end();
}

// Prints a number in its shortest exact form, so 80.0 shows as 80, and a missing one as a question
// mark.
std::string Numero(std::optional<double> v) { return v ? fmt::format("{}", *v) : "?"; }
// Distances with the digits a person reads them by: a running total in
// hundredths of a km (as it is stored); a leg in whole metres below a km;
// a distance compared with a radius or a corridor to 0.1 m.
std::string Km(std::optional<double> km) { return km ? fmt::format("{:.2f} km", *km) : "?"; }
std::string Tramo(std::optional<double> km) {
  if (!km) return "?";
  return *km < 1 ? fmt::format("{:.0f} m", *km * 1000) : fmt::format("{:.2f} km", *km);
}
std::string Metros(std::optional<double> m) { return m ? fmt::format("{:.1f} m", *m) : "?"; }

// These names also go out as type_name in the JSON, so a change of wording reaches whatever reads
// that output.
std::string_view NombreTipo(int64_t tipo) {
  switch (tipo) {
    case 3: return "speed";
    case 4: return "distance";
    case 6: return "zone entry";
    case 7: return "zone exit";
    case 8: return "zone stay";
    case 10: return "system event";
    case 11: return "stop time, ignition on";
    case 12: return "stop time";
    case 13: return "proximity, near";
    case 14: return "proximity, away";
    case 26: return "battery";
    case 27: return "temperature";
    default: return "unknown type";
  }
}

std::string_view NombreZona(int64_t tipo) {
  return tipo == 1 ? "polygon" : tipo == 2 ? "circle" : tipo == 3 ? "route" : "zone of unknown type";
}

// Anything but the two known sides, empty included, gives "none". JsonExplicacion compares with
// that word to write null, so the two must change together.
std::string_view Lado(std::string_view l) {
  return l == procesadores::kDentro ? "inside" : l == procesadores::kFuera ? "outside" : "none";
}

// What the check measured, in words.
std::string Medida(const ControlExplicado& c, const ReporteExplicado& r) {
  const Veredicto& v = c.veredicto;
  // A distance note without a total comes from the reconstruction as a complete explanation, so it
  // is returned without the "not measured" prefix.
  if (c.tipo == 4 && !v.medido && !v.nota.empty()) return std::string(v.nota);
  // A zone verdict may carry a side without a distance; that is still a measurement, so it goes on
  // to the switch.
  if (!v.nota.empty() && !v.medido && v.lado.empty()) return fmt::format("not measured: {}", v.nota);
  std::string m;
  switch (c.tipo) {
    case 3: m = fmt::format("speed {} km/h against the limit {} km/h", Numero(v.medido), Numero(v.limite)); break;
    case 26: m = fmt::format("battery.level {} against the limit {}", Numero(v.medido), Numero(v.limite)); break;
    case 27:
      m = fmt::format("rus.val2 {} against the range {} to {}", Numero(v.medido), Numero(v.limite),
                      Numero(v.limite2));
      break;
    case 10: m = fmt::format("event {:?} against the criterion's name {:?}", r.evento, c.criterio); break;
    case 4:
      // The earlier total is worked out backwards: a total of 120.5 km with a leg of 0.5 km reads
      // "120.00 km before it plus its leg of 500 m".
      m = fmt::format("running total {} against the limit {} km: {} before it plus its leg of {} from the position "
                      "at {}",
                      Km(v.medido), Numero(v.limite), Km(*v.medido - v.extra.value_or(0)), Tramo(v.extra), v.desde);
      break;
    case 6:
    case 7:
    case 8: {
      // A zone whose type was not read becomes 0, which is named as a zone of unknown type.
      const int64_t zt = v.zonaTipo.value_or(0);
      m = fmt::format("zone {} ({}", c.idZona, NombreZona(zt));
      if (v.puntos) m += fmt::format(", {} points", *v.puntos);
      m += ")";
      // A circle's figures are already in metres, whereas a route's are in km and are multiplied
      // by 1000 below: 0.0123 becomes "12.3 m".
      if (zt == 2) m += fmt::format(": {} from the centre, radius {} m", Metros(v.medido), Numero(v.limite));
      if (zt == 3 && v.medido && v.limite) {
        m += fmt::format(": {} from the nearest segment, half width {}", Metros(*v.medido * 1000),
                         Metros(*v.limite * 1000));
      }
      m += fmt::format("; now {}", Lado(v.lado));
      // The previous side is shown for entry and exit controls on polygons and circles, and left
      // out for stay controls and routes.
      if (c.tipo != 8 && zt != 3) {
        m += v.desde.empty() ? "; no previous positioned report"
                             : fmt::format("; previous positioned report ({}) {}", v.desde, Lado(v.ladoAnterior));
      }
      if (!v.corrida.empty()) {
        m += fmt::format("; dwell: on this side since {}", v.corrida);
        if (!v.ladoAceptado.empty()) m += fmt::format(", last accepted side {}", Lado(v.ladoAceptado));
      }
      if (v.retenido) m += "; a crossing the zone dwell holds back";
      break;
    }
    case 11:
    case 12:
      m = fmt::format("standing since {}: {} whole minutes against the limit {}", v.desde, Numero(v.medido),
                      Numero(v.limite));
      break;
    case 13:
    case 14:
      m = fmt::format("master device {}, its position at {} ({} min before)", v.maestro, v.desde, Numero(v.extra));
      // The distance is added only if one was measured; otherwise the text stops at the master's
      // position.
      if (v.medido) m += fmt::format(": {} away, radius {} m", Metros(v.medido), Numero(v.limite));
      break;
    default: break;
  }
  // Notes without a measurement have returned above, so a note here qualifies the figures just
  // written.
  if (!v.nota.empty()) m += fmt::format(" ({})", v.nota);
  return m;
}

std::string SiNo(bool b) { return b ? "yes" : "no"; }

// Callers insert the result into the JSON as it stands, so the quotes and escapes have to come
// from AppendString.
std::string Json(std::string_view s) {
  std::string out;
  modelos::AppendString(out, s);
  return out;
}
std::string JsonNumero(std::optional<double> v) { return v ? fmt::format("{}", *v) : "null"; }
// For texts where empty stands for absent. Fields in which an empty value is itself information,
// such as the criterion's values, go through Json and show as "".
std::string JsonTexto(std::string_view s) { return s.empty() ? "null" : Json(s); }

// The distance check's verdict as the service gave it, where the tables
// still tell it: the running total is stored as of the device's newest
// positioned report only. For that report the stored total is the one it
// compared, unless it fired (its alert row, or a total below its own leg:
// set back to 0 after firing, held back by the cooldown or not); for any
// older one it is gone. Measured afresh, the check would add this report's
// leg to a total that already holds it.
void reconstruirDistancia(ControlExplicado& x, bool esUltima) {
  Veredicto& v = x.veredicto;
  // Saved first, because the branch below replaces the whole verdict and has to put the limit
  // back.
  const std::optional<double> limite = v.limite;
  if (!esUltima) {
    v = Veredicto::Con(false,
                       "cannot be reconstructed: the running total is stored as of the device's newest positioned "
                       "report only; the alert row tells whether it fired");
    v.limite = limite;
    return;
  }
  const double guardado = x.totalGuardado.empty() ? 0 : procesadores::DecimalOCero(x.totalGuardado);
  // Rounded to hundredths of a km to match the stored total: a leg of 0.347 is compared as 0.35.
  const double tramo = std::round(v.extra.value_or(0) * 100) / 100;
  // The half hundredth absorbs floating-point error. With a leg of 0.35, a stored 0.35 passes and
  // is taken as the total compared, while a stored 0 fails and is taken as a reset after firing.
  // An alert row settles the matter whatever the total.
  if (!x.alerta && guardado + 0.005 >= tramo) {
    v.total = v.medido = guardado;
    v.dispara = guardado > limite.value_or(0);
    return;
  }
  // Clearing the figures makes Medida return the note alone. `dispara` stays true, which is how
  // TextoExplicacion tells this case from one that cannot be reconstructed.
  v.medido.reset();
  v.total.reset();
  v.dispara = true;
  v.nota = "fired: the running total passed the limit and was set back to 0, so the total it reached is not kept";
}

}  // namespace

// `origen` is used for the staging table and `alerta` for all the rest. No matching report gives
// an empty list, not an error; a failed read ends the run without partial results.
base::Result<std::vector<ReporteExplicado>> Explicar(db::Pool& alerta, db::Pool& origen, const Bases& b,
                                                     const PedidoExplicar& p) {
  // The service's default pipeline: configuration reads kept for the run,
  // and the stop-time checks' one-row read.
  db::Memo memo;
  // Stays in force until the function returns. Being declared after the memo, it is destroyed
  // before the memo it points to.
  db::Memo::Alcance alcance(&memo);
  auto filas = LeerReportes(alerta, b, p);
  if (!filas) return tl::unexpected(filas.error());
  auto lista = alerta.Query(procesadores::ListaCompletaStatement(b.sistema), {std::string_view(p.ident)});
  if (!lista) return tl::unexpected(lista.error().Wrap("the device's controls"));
  // The list read once: those the service evaluates, in its order, then the
  // inactive and combined ones.
  std::vector<std::pair<size_t, procesadores::AsignacionControl>> controles;
  // Set by types 26 and 27, even on inactive controls. If neither is assigned the staging table is
  // not read, and no report is linked to its raw row.
  bool leeCrudo = false;
  for (size_t i = 0; i < lista->size(); ++i) {
    auto c = procesadores::LeerControl((*lista)[i]);
    if (!c) return tl::unexpected(c.error().Wrap("a control row"));
    leeCrudo = leeCrudo || c->tipoAlerta == 26 || c->tipoAlerta == 27;
    // The row index travels with the control because the partition below reorders the controls,
    // while the gates are read later from the original list row.
    controles.emplace_back(i, std::move(*c));
  }
  // A stable partition keeps the list's order within both groups; a plain one could shuffle the
  // order of evaluation.
  std::stable_partition(controles.begin(), controles.end(), [](const auto& x) {
    return x.second.estado == 1 && x.second.combinado.value_or(0) == 0;
  });
  Crudos crudos;
  if (leeCrudo && !b.staging.empty()) {
    auto c = LeerCrudos(origen, b.staging, p.ident);
    if (!c) return tl::unexpected(c.error().Wrap("the staging table"));
    crudos = std::move(*c);
  }
  const auto& ajustes = procesadores::AjustesDeAlertas();
  // The device's newest positioned report: the only one whose distance
  // verdict the stored running total still tells.
  int64_t ultimaPosicion = 0;
  // Looks at the device's whole log, not at the reports asked for, so an old report requested by
  // its time is not mistaken for the newest. Reports of the same second are decided by the higher
  // id. Finding no positioned report is not a failure: the id stays 0.
  if (auto u = alerta.QueryRow("SELECT IdReporte FROM " + procesadores::TablaLog(b.reportes, p.ident) +
                               " WHERE Reporte_Latitud IS NOT NULL AND Reporte_Longitud IS NOT NULL ORDER BY "
                               "Reporte_FechaGPS DESC, IdReporte DESC LIMIT 1");
      u) {
    ultimaPosicion = (*u)[0].Int(0).value_or(0);
  } else if (!u.error().Is(base::Error::Kind::kNoRows)) {
    return tl::unexpected(u.error().Wrap("the newest position"));
  }

  std::vector<ReporteExplicado> out;
  for (size_t k = 0; k < filas->size(); ++k) {
    db::RowView f = (*filas)[k];
    ReporteExplicado e;
    e.idReporte = f.Int(0).value_or(0);
    e.fecha = Texto(f, 1);
    e.fechaServidor = Texto(f, 2);
    const std::string completo = Texto(f, 8);
    // The report as the service derived it: from the record the row keeps,
    // and the raw message when the staging table still holds it.
    modelos::StagedRecord rec;
    if (auto d = modelos::DecodeFlespiData(completo); d) rec.Data = std::move(*d);
    // Set again from the request, since a stored record that does not decode leaves the default
    // one here.
    rec.Data.Ident = p.ident;
    // Only the id and the raw text come from the staging row; the decoded values stay those of the
    // log row.
    if (const auto* crudo = crudos.Buscar(completo)) {
      rec.RecordID = crudo->RecordID;
      rec.RawJSON = crudo->RawJSON;
      e.filaCruda = crudo->RecordID;
    }
    // Must come before the assignments below, which replace derived values with those stored in
    // the row.
    modelos::Reporte r = servicio::derivarValores(rec, completo);
    // A record without its time: the stored one (the row holds the instant's
    // UTC reading; the texts the service writes are on the local clock).
    if (auto t = db::ParseDateTime(e.fecha); t && *t != std::chrono::floor<std::chrono::seconds>(r.fechaGPS)) {
      // Both forms change together: the instant drives the age and the gates, and its local text
      // is the key of the alert lookups. The comparison drops fractions of a second, so 10:00:05.4
      // against a stored 10:00:05 counts as equal and keeps its fraction.
      r.fechaGPS = *t;
      r.fechaTexto = base::FormatFechaLocal(*t);
    }
    r.eventNumber = Texto(f, 5);
    r.eventDescription = Texto(f, 6);
    // The record's encoding writes coordinates also for a message without a
    // position; the row's NULL latitude tells.
    e.latitud = Texto(f, 3);
    e.longitud = Texto(f, 4);
    // Both coordinates are needed; with one missing, the check sees a report without a position.
    r.conPosicion = !e.latitud.empty() && !e.longitud.empty();
    r.latitud = r.conPosicion ? e.latitud : std::string();
    r.longitud = r.conPosicion ? e.longitud : std::string();
    e.velocidad = rec.Data.PositionSpeed;
    e.conPosicion = r.conPosicion;
    e.evento = r.eventNumber;
    e.eventoTexto = r.eventDescription;
    e.ignicion = Texto(f, 7);
    // The age as the service saw it: the stored server time stands for its clock.
    const base::Fecha ahora = db::ParseDateTime(e.fechaServidor).value_or(base::Ahora());
    // Whole minutes, truncated: 360 min 59 s counts as 360 and passes the cut-off. A report dated
    // ahead of the server gives a negative age and passes too. If the server time does not read,
    // the present clock is used.
    const int64_t edad = std::chrono::duration_cast<std::chrono::minutes>(ahora - r.fechaGPS).count();

    for (const auto& [i, leido] : controles) {
      procesadores::AsignacionControl c = leido;  // the distance total is filled in per report
      const auto g = procesadores::LeerCompuertas((*lista)[i], r.fechaGPS);
      ControlExplicado x;
      // Two ids are in play: this one keys the alert lookups, while c.idControl keys the stored
      // distance total and must not be 0 for the control to be evaluated.
      x.idControl = c.idControlAsignaciones.value_or(0);
      x.tipo = c.tipoAlerta.value_or(0);
      x.idZona = c.idZona.value_or(0);
      x.criterio = c.nombreCriterio.value_or("");
      x.valor1 = c.valor1.value_or("");
      x.valor2 = c.valor2.value_or("");
      x.valor3 = c.valor3.value_or("");
      x.activo = g.activo;
      x.combinado = g.combinado;
      x.tipoConocido = procesadores::EsTipoConocido(x.tipo);
      x.edadMinutos = edad;
      x.edadOk = edad <= kCorteMinutos;
      x.ventanaOk = g.ventana;
      x.diaOk = g.dia;
      x.rangoDesde = c.rangoDesde.value_or("");
      x.rangoHasta = c.rangoHasta.value_or("");
      x.dias = c.dias.value_or("");
      // An unknown type is reported but is not a gate here, so such a control still goes to
      // MedirControl.
      x.evaluado = x.activo && !x.combinado && x.edadOk && x.ventanaOk && x.diaOk && c.idControl.value_or(0) != 0;
      if (x.evaluado) {
        // The total must be in the control before MedirControl runs. Without a position it is not
        // read.
        if (x.tipo == 4 && r.conPosicion) {
          auto total = procesadores::LeerDistancia(alerta, b.sistema, c.idControl.value_or(0), c.idMovil.value_or(0));
          if (!total) return tl::unexpected(total.error());
          c.movilDistancia = std::move(*total);
          x.totalGuardado = c.movilDistancia.value_or("");
        }
        x.veredicto = procesadores::MedirControl(alerta, b.sistema, b.reportes, c, r);
        // A cooldown of zero length turns the lookup off for all types.
        x.conEnfriamiento = ajustes.enfriamiento.count() > 0 && Aplica(ajustes.tiposEnfriamiento, x.tipo);
        if (x.conEnfriamiento) {
          // The service's window on the alerts' local-clock texts, either
          // side of the report; its own alert (at its own second) does not count.
          auto esta = db::ParseDateTime(r.fechaTexto);
          if (!esta) return base::Fail("explain: the report's time does not read: " + r.fechaTexto);
          const std::string desde = db::FormatUtc(*esta - ajustes.enfriamiento),
                            hasta = db::FormatUtc(*esta + ajustes.enfriamiento);
          // With a cooldown of 10 minutes and a report at 08:00:00, the window runs from 07:50:00
          // to 08:10:00. The last parameter is the report's own second, which the search leaves
          // out.
          auto u = alerta.QueryRow(procesadores::UltimaAlertaStatement(b.sistema),
                                   {x.idControl, c.idMovil.value_or(0), std::string_view(desde),
                                    std::string_view(hasta), std::string_view(r.fechaTexto)});
          if (u) {
            x.ultimaAlerta = Texto((*u)[0], 0);
            // Says that another alert lies in the window, whether or not this control fires; the
            // text output combines it with the verdict before calling a firing held back.
            x.enfriando = true;
          } else if (!u.error().Is(base::Error::Kind::kNoRows)) {
            return tl::unexpected(u.error());
          }
        }
      }
      // Looked up for controls that were not evaluated as well, so the output can show an alert
      // row next to "not evaluated".
      auto n = alerta.QueryRow(fmt::format("SELECT COUNT(*) FROM {}.alertas_controles WHERE AlerControl_IdControl = ? "
                                           "AND AlerControl_DispID = ? AND AlerControl_FechaGPS = ?",
                                           db::QuoteIdentifier(b.sistema)),
                               {x.idControl, std::string_view(p.ident), std::string_view(r.fechaTexto)});
      if (!n) return tl::unexpected(n.error());
      x.alerta = (*n)[0].Int(0).value_or(0) > 0;
      // Needs `x.alerta` from the line above. A distance check that produced no total has nothing
      // to correct and keeps its verdict.
      if (x.evaluado && x.tipo == 4 && x.veredicto.total) reconstruirDistancia(x, e.idReporte == ultimaPosicion);
      e.controles.push_back(std::move(x));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string TextoExplicacion(const std::string& ident, const std::vector<ReporteExplicado>& reportes) {
  std::string s;
  if (reportes.empty()) s += fmt::format("{}: no stored report matches\n", ident);
  for (const auto& r : reportes) {
    s += fmt::format("report {} of {} (stored {})\n", r.fecha, ident, r.fechaServidor);
    s += fmt::format("  speed {} km/h, position {}, event {} ({}), ignition {}", r.velocidad,
                     r.conPosicion ? r.latitud + "," + r.longitud : "none", r.evento.empty() ? "-" : r.evento,
                     r.eventoTexto, r.ignicion.empty() ? "-" : r.ignicion);
    // A raw row id of 0 means that no staging row was matched, and the line ends there.
    s += r.filaCruda ? fmt::format(", raw message: staging row {}\n", r.filaCruda) : "\n";
    if (r.controles.empty()) s += "  no control is assigned to its vehicle\n";
    for (const auto& c : r.controles) {
      s += fmt::format("  control {} type {} ({}) {:?}", c.idControl, c.tipo, NombreTipo(c.tipo), c.criterio);
      // The order of the tests matters: the unreconstructable distance case has to be caught
      // before the last branch, which would claim that the control does not fire.
      s += fmt::format(": {}\n", !c.evaluado                          ? "not evaluated"
                                 : c.tipo == 4 && !c.veredicto.medido && !c.veredicto.dispara
                                     ? "cannot be reconstructed (see the alert row)"
                                 : c.veredicto.dispara && c.enfriando ? "fires, held back by the cooldown"
                                 : c.veredicto.dispara                ? "fires"
                                                                      : "does not fire");
      s += fmt::format("    gates: active {}; combined {}; type known {}; age {} min (cut-off {}) {}; ", SiNo(c.activo),
                       SiNo(c.combinado), SiNo(c.tipoConocido), c.edadMinutos, kCorteMinutos, SiNo(c.edadOk));
      // Relies on the fixed "YYYY-MM-DD HH:MM:SS" form that LeerReportes gives the time: position
      // 11 is where the hour starts, so "2024-05-01 08:30:00" gives "08:30:00".
      s += c.rangoDesde.empty() && c.rangoHasta.empty()
               ? "window none; "
               : fmt::format("window {}-{} at {} {}; ", c.rangoDesde, c.rangoHasta, r.fecha.substr(11), SiNo(c.ventanaOk));
      s += c.dias.empty() ? "weekdays any\n" : fmt::format("weekdays {:?} {}\n", c.dias, SiNo(c.diaOk));
      if (c.evaluado) {
        s += fmt::format("    measured: {}\n", Medida(c, r));
        if (c.conEnfriamiento) {
          s += c.ultimaAlerta.empty() ? "    cooldown: no other alert within it, before or after the report\n"
                                      : fmt::format("    cooldown: an alert at {}, within it\n", c.ultimaAlerta);
        }
      }
      s += fmt::format("    alert row: {}\n", c.alerta ? "yes" : "no");
    }
  }
  return s;
}

std::string JsonExplicacion(const std::string& ident, const std::vector<ReporteExplicado>& reportes) {
  std::string s = fmt::format("{{\"ident\":{},\"reports\":[", Json(ident));
  for (size_t k = 0; k < reportes.size(); ++k) {
    const auto& r = reportes[k];
    // Each report is left open after its "controls" array begins; the loop below fills the array,
    // and the "]}" after it closes both.
    s += fmt::format(
        "{}{{\"time\":{},\"stored\":{},\"speed\":{},\"position\":{},\"latitude\":{},\"longitude\":{},\"event\":{},"
        "\"event_text\":{},\"ignition\":{},\"raw_message_row\":{},\"controls\":[",
        k ? "," : "", Json(r.fecha), JsonTexto(r.fechaServidor), r.velocidad, r.conPosicion ? "true" : "false",
        JsonTexto(r.latitud), JsonTexto(r.longitud), JsonTexto(r.evento), JsonTexto(r.eventoTexto),
        JsonTexto(r.ignicion), r.filaCruda ? std::to_string(r.filaCruda) : "null");
    for (size_t i = 0; i < r.controles.size(); ++i) {
      const auto& c = r.controles[i];
      const Veredicto& v = c.veredicto;
      // The control object also stays open, so that the verdict and cooldown can be added before
      // "alert_row" closes it.
      s += fmt::format(
          "{}{{\"control\":{},\"type\":{},\"type_name\":{},\"criterion\":{},\"values\":[{},{},{}],\"zone\":{},"
          "\"gates\":{{\"active\":{},\"combined\":{},\"type_known\":{},\"age_minutes\":{},\"age_ok\":{},"
          "\"window_from\":{},\"window_to\":{},\"window_ok\":{},\"weekdays\":{},\"weekday_ok\":{}}},\"evaluated\":{}",
          i ? "," : "", c.idControl, c.tipo, Json(NombreTipo(c.tipo)), Json(c.criterio), Json(c.valor1),
          Json(c.valor2), Json(c.valor3), c.idZona ? std::to_string(c.idZona) : "null", c.activo, c.combinado,
          c.tipoConocido, c.edadMinutos, c.edadOk, JsonTexto(c.rangoDesde), JsonTexto(c.rangoHasta), c.ventanaOk,
          JsonTexto(c.dias), c.diaOk, c.evaluado);
      // Controls stopped at a gate have no "verdict" key at all, and "cooldown" is present only
      // where one applies, so a reader must allow for both being absent.
      if (c.evaluado) {
        // A side that is not known is written as null rather than as the word "none". "words"
        // carries the same sentence as the text output, so the two cannot drift apart.
        s += fmt::format(
            ",\"verdict\":{{\"fires\":{},\"note\":{},\"measured\":{},\"limit\":{},\"limit2\":{},\"extra\":{},"
            "\"side\":{},\"previous_side\":{},\"zone_type\":{},\"points\":{},\"since\":{},\"master\":{},"
            "\"held_by_dwell\":{},\"dwell_run_since\":{},\"dwell_accepted_side\":{},\"stored_total\":{},"
            "\"words\":{}}}",
            v.dispara, JsonTexto(v.nota), JsonNumero(v.medido), JsonNumero(v.limite), JsonNumero(v.limite2),
            JsonNumero(v.extra), JsonTexto(Lado(v.lado) == "none" ? "" : Lado(v.lado)),
            JsonTexto(Lado(v.ladoAnterior) == "none" ? "" : Lado(v.ladoAnterior)),
            v.zonaTipo ? std::to_string(*v.zonaTipo) : "null", v.puntos ? std::to_string(*v.puntos) : "null",
            JsonTexto(v.desde), JsonTexto(v.maestro), v.retenido, JsonTexto(v.corrida),
            JsonTexto(v.ladoAceptado.empty() ? "" : Lado(v.ladoAceptado)),
            c.tipo == 4 ? JsonTexto(c.totalGuardado) : "null",
            Json(Medida(c, r)));
        if (c.conEnfriamiento) {
          s += fmt::format(",\"cooldown\":{{\"last_alert\":{},\"holds_back\":{}}}", JsonTexto(c.ultimaAlerta),
                           c.enfriando);
        }
      }
      s += fmt::format(",\"alert_row\":{}}}", c.alerta);
    }
    s += "]}";
  }
  return s + "]}";
}

}  // namespace ctl
