// tools/stream_http.hpp: flotad-feeder's --http mode, the simulated fleet's
// messages sent as flespi's HTTP stream sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/flota_sim.hpp"

namespace tools {

// One POST to http://host:port/flespi with the Bearer token; the status (0
// when no answer came: the connection failed or was cut).
int PostearLote(const std::string& host, int puerto, std::string_view token, std::string_view cuerpo);

// Sends `count` messages (0: until killed) at `rate` per second (0: as fast
// as the answers come), in POSTs of up to `porLote` messages each: the
// messages that accumulated since the last answer, the same again until the
// answer is a 2xx (never cut messages: --malformed does not apply). The
// token is FLOTAD_RECEIVER_TOKEN. Prints progress and,
// last, "N mensajes confirmados". Returns the process's exit status.
int EnviarComoStream(const std::string& direccion, size_t porLote, int64_t count, double rate, FlotaOpciones o);

}  // namespace tools
