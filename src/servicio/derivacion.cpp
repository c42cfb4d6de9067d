#include "servicio/derivacion.hpp"

#include <algorithm>
#include <ctime>

#include "helper/eventos.hpp"

namespace servicio {

double calcularEdadHoras(int64_t positionTimestamp, int64_t ahora) {
  if (positionTimestamp <= 0) return 0;
  return (static_cast<double>(ahora) - static_cast<double>(positionTimestamp)) / 3600;
}

std::string calcularIgnicion(const modelos::FlespiData& d) {
  const auto& s = d.EngineIgnitionStatus;
  return s && s->kind == modelos::JsonValue::Kind::kBool && s->boolean ? "SI" : "NO";
}

db::Time calcularFechaGPS(int64_t positionTimestamp) {
  // Clamped far beyond any real date (about 31,700 years either way) so that a
  // garbage timestamp cannot overflow the time type; the database then refuses
  // the date as it would any other out-of-range one.
  constexpr int64_t kLimit = 1'000'000'000'000;
  int64_t secs = std::clamp(positionTimestamp, -kLimit, kLimit) - 3 * 3600;
  return db::Time(std::chrono::seconds(secs));
}

std::string obtenerEventNumber(db::Pool& srcDB, const modelos::StagedRecord& rec) {
  const std::string& reportCode = rec.Data.ReportCode;
  std::string eventNumber = helper::GetEventNumber(srcDB, reportCode).value_or("00");
  if (eventNumber != "00" && !eventNumber.empty()) return eventNumber;
  auto members = modelos::DecodeJsonMap(rec.RawJSON);
  if (!members) return eventNumber;
  for (const auto& [key, value] : *members) {
    if (key.size() <= 4 || key.compare(0, 4, "din.") != 0 ||
        value.kind != modelos::JsonValue::Kind::kBool) {
      continue;
    }
    auto alt = helper::GetEventNumberFromTraduccionValor(srcDB, reportCode, key, value);
    if (alt && !alt->empty()) return *alt;
  }
  return eventNumber;
}

modelos::Reporte derivarReporte(db::Pool& srcDB, db::Pool& alertaDB,
                                const modelos::StagedRecord& rec, std::string completo) {
  const modelos::FlespiData& d = rec.Data;
  modelos::Reporte r{rec};
  r.edadHoras = calcularEdadHoras(d.PositionTimestamp, std::time(nullptr));
  r.ignicion = calcularIgnicion(d);
  r.mileage = d.VehicleMileage;
  r.fechaGPS = calcularFechaGPS(d.PositionTimestamp);
  r.eventNumber = obtenerEventNumber(srcDB, rec);
  r.eventDescription =
      helper::GetEventDescription(alertaDB, d.Ident, r.eventNumber).value_or("EVENTO SIN CODIFICAR");
  r.completo = std::move(completo);
  r.nroMensaje = std::to_string(d.RecordSeqnum);
  r.fechaTexto = FormatFechaLocal(r.fechaGPS);
  r.latitud = FormatSeisDecimales(d.PositionLatitude);
  r.longitud = FormatSeisDecimales(d.PositionLongitude);
  return r;
}

std::string FormatSeisDecimales(double v) { return fmt::format("{:f}", v); }

}  // namespace servicio
