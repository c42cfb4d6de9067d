// observabilidad/metrics_http.hpp: the plain-text counters endpoint.
#pragma once

#include <string>

namespace observabilidad {

// The body served at /metrics: "registros_procesados N\nerrores N\n".
std::string MetricsBody();

// Serves /metrics (any method; 404 elsewhere) on all interfaces at `port` from a
// background thread and returns at once. If listening fails the thread ends
// silently and the service runs on without the endpoint.
void StartMetricsServer(const std::string& port);

}  // namespace observabilidad
