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

// Serves /metrics (any method; 404 elsewhere) on all interfaces at `port` from a
// background thread and returns at once (see ServidorHttp for how it treats
// hostile clients). If listening fails the service runs on without the
// endpoint.
void StartMetricsServer(const std::string& port);

}  // namespace observabilidad
