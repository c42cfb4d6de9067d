// procesadores/controles/veredicto.hpp: what a control's check measured for one
// report, and whether the control fires. The checks only read; the service acts
// on the verdict (writes the alert, keeps the distance total, counts a crossing
// the dwell held back) and flotadctl explain prints it, so both show the one
// decision the check made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace procesadores {

struct Veredicto {
  bool dispara = false;
  // Why the check decided without measuring (a value that does not read, a
  // report that is not standing); a static English text, empty when it measured.
  std::string_view nota;
  // The value the check compares and what it compares it with: speed and its
  // limit (km/h); battery level and its limit (%); temperature and its low and
  // high limits (limite, limite2); minutes standing and the limit; the running
  // distance total and its limit (km); a circle's or master's distance and the
  // radius (m); a route's nearest segment and the corridor's half width (km).
  std::optional<double> medido, limite, limite2;
  // Distance: this report's leg (km). Proximity: the master position's age
  // (whole minutes).
  std::optional<double> extra;
  // Zones: the side of the current position and of the previous positioned
  // report (kDentro / kFuera; empty when there is none), the zone's type and
  // its point count (polygons and routes).
  std::string_view lado, ladoAnterior;
  std::optional<int64_t> zonaTipo, puntos;
  // The stored time the measurement reaches back to: the previous positioned
  // report (zones), the first report of the stop, the master's position.
  std::string desde;
  std::string maestro;  // proximity: the master vehicle's device
  // Distance: the running total the service stores (before the reset that
  // follows a firing).
  std::optional<double> total;
  bool retenido = false;  // a crossing the zone dwell held back
  // Zones with a dwell: the first report of the run on the current side that
  // the dwell measured (stored time; empty when none was measured), and the
  // side the dwell last accepted before that run (empty when none was read).
  std::string corrida;
  std::string_view ladoAceptado;
  // Reads that failed, each with the log line's opening words; the service logs
  // them, and the verdict is what the check answers without that read.
  std::vector<std::pair<std::string_view, base::Error>> errores;

  // A verdict that fires when `si`, with nothing measured.
  static Veredicto Con(bool si, std::string_view nota = {}) {
    Veredicto v;
    v.dispara = si;
    v.nota = nota;
    return v;
  }
};

}  // namespace procesadores
