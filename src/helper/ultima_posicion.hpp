// helper/ultima_posicion.hpp: the device's row in ultima_posicion, its most
// recently handled report. A message always replaces the row, whatever its GPS
// time.
#pragma once

#include <optional>
#include <string_view>

#include "db/pool.hpp"

namespace helper {

// A position in decimal degrees.
struct Coordenadas {
  double latitud = 0, longitud = 0;
};

// Probes for the device's row, then updates all 17 columns or inserts a row.
// Without a position (`posicion` empty) the row keeps the coordinates, speed
// and heading it has (a new row takes the columns' defaults for them): a
// message without a position carries none of the three. Every other column
// is written.
// A failed probe counts as "no row". Returns the write's error; logs nothing.
// `entradas` and `nroMensaje` are bound as whatever they hold.
base::Status PutUltimaPosicion(db::Pool& db, std::string_view idDisp, double velocidad,
                               double rumbo, std::optional<Coordenadas> posicion,
                               std::string_view evento, std::string_view eventoTexto,
                               db::Param entradas, double edadHoras, std::string_view completo,
                               std::string_view puerto, std::string_view pc, db::Param nroMensaje,
                               std::string_view ignicion, std::string_view direccion,
                               double mileage, db::Time fechaGPS);

}  // namespace helper
