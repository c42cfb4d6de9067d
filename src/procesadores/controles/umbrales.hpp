// procesadores/controles/umbrales.hpp: the checks that decide from the current
// report alone: maximum speed, system event, battery level, temperature range.
// Pure: no database, no log; every empty, malformed or missing input answers
// "does not fire", with the reason in the verdict's note. Thread-safe.
#pragma once

#include <string_view>

#include "procesadores/controles/veredicto.hpp"

namespace procesadores {

// Fires when `velocidad` is strictly above `valor3` (a decimal number).
Veredicto verificarVelocidadMaxima(double velocidad, std::string_view valor3);

// Fires when the top-level member "battery.level" of the JSON text `completo`,
// a JSON number truncated toward zero, is strictly below `valor3` (an integer).
Veredicto verificarPorcentajeBateria(std::string_view completo, std::string_view valor3);

// Fires when the top-level member "rus.val2" of `completo` (a JSON number, or a
// JSON string holding a decimal number) is strictly below `valor1` or strictly
// above `valor2` (decimal numbers).
Veredicto verificarSensorTemperatura(std::string_view completo, std::string_view valor1,
                                std::string_view valor2);

// Fires when `evento` and `nombreCriterio`, both non-empty, are equal byte for
// byte once the code points with the Unicode White_Space property are trimmed
// from both ends of each.
Veredicto verificarEventoSistema(std::string_view evento, std::string_view nombreCriterio);

// `s` without the Unicode white space at its ends (UTF-8).
std::string_view RecortarEspacios(std::string_view s);

}  // namespace procesadores
