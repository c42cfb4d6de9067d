// modelos/reporte.hpp: one stored message and everything derived from it once,
// as every step after the log insert reads it (forwarding, controls).
#pragma once

#include <string>

#include "base/tiempo.hpp"
#include "modelos/flespi_data.hpp"

namespace modelos {

struct Reporte {
  const StagedRecord& staged;  // the decoded record, its raw text, its staging id

  double edadHoras = 0;          // age of the position in hours, negative ahead
  std::string ignicion;          // "SI" or "NO"
  double mileage = 0;            // vehicle.mileage
  base::Fecha fechaGPS;          // the report's time moved back exactly 3 hours
  ClaveFecha claveFecha = ClaveFecha::kNinguna;  // the key that dated the report
  bool conPosicion = false;      // the message carried both coordinates
  std::string eventNumber;       // "00" or empty when nothing matched
  std::string eventDescription;  // "EVENTO SIN CODIFICAR" when nothing matched

  std::string completo;    // the record's encoding, as the log table stores it
  std::string nroMensaje;  // record.seqnum in decimal
  std::string fechaTexto;  // fechaGPS as "YYYY-MM-DD HH:MM:SS", local clock
  std::string latitud;     // position.latitude as "%f"; empty without a position
  std::string longitud;    // position.longitude as "%f"; empty without a position
  int64_t idReporte = 0;   // the log row's IdReporte once stored; 0: not known

  const FlespiData& data() const { return staged.Data; }
};

}  // namespace modelos
