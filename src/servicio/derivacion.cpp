/*
 * Turns one staged message into a report in two stages. The first computes what the message and
 * the clock alone can give, with a single reading of the message's time behind the age, the GPS
 * time and the date key. The second asks the databases for the event number and then for its
 * description, which is looked up by that number. Lookups that find nothing usable get default
 * texts, while other database errors stop the second stage and go back to the caller.
 */
#include "servicio/derivacion.hpp"

#include <algorithm>
#include <ctime>

#include "helper/eventos.hpp"

namespace servicio {

double calcularEdadHoras(int64_t segundos, int64_t ahora) {
  // Both operands become doubles before the subtraction, so extreme timestamps cannot overflow
  // int64. A report 5400 seconds old gives 1.5.
  if (segundos <= 0) return 0;
  return (static_cast<double>(ahora) - static_cast<double>(segundos)) / 3600;
}

std::string calcularIgnicion(const modelos::FlespiData& d) {
  const auto& s = d.EngineIgnitionStatus;
  // A missing status, the number 1 or the string "true" all give "NO".
  return s && s->kind == modelos::JsonValue::Kind::kBool && s->boolean ? "SI" : "NO";
}

db::Time calcularFechaGPS(int64_t segundos) {
  // Clamped far beyond any real date (about 31,700 years either way) so that a
  // garbage timestamp cannot overflow the time type; the database then refuses
  // the date as it would any other out-of-range one.
  constexpr int64_t kLimit = 1'000'000'000'000;
  // Clamping comes first so that subtracting the three hours cannot overflow: 1700000000 becomes
  // 1699989200.
  int64_t secs = std::clamp(segundos, -kLimit, kLimit) - 3 * 3600;
  return db::Time(std::chrono::seconds(secs));
}

db::Time calcularFechaGPS(const modelos::FlespiData& d) {
  return calcularFechaGPS(modelos::TiempoDelMensaje(d).segundos);
}

namespace {

// No row, or a value that does not read, is an answer; anything else is not.
bool esRespuesta(const base::Error& e) {
  return e.Is(base::Error::Kind::kNoRows) || e.Is(base::Error::Kind::kConversion);
}

}  // namespace

base::Result<std::string> obtenerEventNumber(db::Pool& srcDB, const modelos::StagedRecord& rec) {
  const std::string& reportCode = rec.Data.ReportCode;
  auto numero = helper::GetEventNumber(srcDB, reportCode);
  if (!numero && !esRespuesta(numero.error())) return tl::unexpected(numero.error().Wrap("GetEventNumber"));
  std::string eventNumber = numero.value_or("00");
  if (eventNumber != "00" && !eventNumber.empty()) return eventNumber;
  auto members = modelos::DecodeJsonMap(rec.RawJSON);
  // Raw text that does not decode keeps the first lookup's result, which may be an empty string
  // rather than "00".
  if (!members) return eventNumber;
  for (const auto& [key, value] : *members) {
    // The size test skips a bare "din." with nothing after the prefix.
    if (key.size() <= 4 || key.compare(0, 4, "din.") != 0 ||
        value.kind != modelos::JsonValue::Kind::kBool) {
      continue;
    }
    auto alt = helper::GetEventNumberFromTraduccionValor(srcDB, reportCode, key, value);
    if (!alt && !esRespuesta(alt.error())) {
      return tl::unexpected(alt.error().Wrap("GetEventNumberFromTraduccionValor"));
    }
    // No row, an unreadable value or an empty number moves on to the next member.
    if (alt && !alt->empty()) return *alt;
  }
  return eventNumber;
}

modelos::Reporte derivarValores(const modelos::StagedRecord& rec, std::string completo) {
  const modelos::FlespiData& d = rec.Data;
  modelos::Reporte r{rec};
  const modelos::TiempoMensaje tiempo = modelos::TiempoDelMensaje(d);
  // The age uses the unshifted time; only fechaGPS carries the three-hour offset.
  r.edadHoras = calcularEdadHoras(
      tiempo.segundos, std::chrono::floor<std::chrono::seconds>(base::Ahora()).time_since_epoch().count());
  r.ignicion = calcularIgnicion(d);
  r.mileage = d.VehicleMileage;
  r.fechaGPS = calcularFechaGPS(tiempo.segundos);
  r.claveFecha = tiempo.clave;
  r.conPosicion = d.TienePosicion();
  r.completo = std::move(completo);
  r.nroMensaje = std::to_string(d.RecordSeqnum);
  r.fechaTexto = FormatFechaLocal(r.fechaGPS);
  // Without a position both texts are left as constructed, so zeros are not passed off as
  // coordinates.
  if (r.conPosicion) {
    r.latitud = FormatSeisDecimales(d.PositionLatitude);
    r.longitud = FormatSeisDecimales(d.PositionLongitude);
  }
  return r;
}

base::Status consultarEventos(db::Pool& srcDB, db::Pool& alertaDB, modelos::Reporte& r) {
  auto numero = obtenerEventNumber(srcDB, r.staged);
  if (!numero) return tl::unexpected(numero.error());
  // Stored before the description lookup, so r keeps the new number even when that lookup fails.
  r.eventNumber = std::move(*numero);
  auto texto = helper::GetEventDescription(alertaDB, r.data().Ident, r.eventNumber);
  if (!texto && !esRespuesta(texto.error())) {
    return tl::unexpected(texto.error().Wrap("GetEventDescription"));
  }
  r.eventDescription = texto.value_or("EVENTO SIN CODIFICAR");
  return {};
}

// Pads with zeros and ignores the locale: -34.6037 gives "-34.603700".
std::string FormatSeisDecimales(double v) { return fmt::format("{:f}", v); }

}  // namespace servicio
