// observabilidad/metrics_http.hpp: the plain-text counters endpoint.
#pragma once

#include <string>
#include <string_view>

#include "observabilidad/servidor_http.hpp"

namespace observabilidad {

// The body served at /metrics: "registros_procesados N\nerrores N\n".
std::string MetricsBody();

// The answer of the endpoint: the counters at /metrics (any method), 404
// elsewhere.
RespuestaHttp ResponderMetrics(std::string_view metodo, std::string_view ruta);

// The endpoint's address when FLOTAD_METRICS_ADDR is unset or empty.
inline constexpr std::string_view kDireccionMetrics = "0.0.0.0:8080";

// Serves /metrics (any method; 404 elsewhere) at `direccion` ("ip:port") from
// a background thread and returns at once (see ServidorHttp for how it treats
// hostile clients). An address that does not read, or one that cannot be had,
// is logged once and the service runs on without the endpoint (false).
bool StartMetricsServer(std::string_view direccion);

}  // namespace observabilidad
