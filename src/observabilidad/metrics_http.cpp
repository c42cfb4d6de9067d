/*
 * Serves the totals of GetMetrics as plain text: StartMetricsServer checks the address and starts
 * a ServidorHttp, which calls ResponderMetrics for each well-formed request and gets a body built
 * afresh.
 */
#include "observabilidad/metrics_http.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "observabilidad/metrics.hpp"
#include "observabilidad/servidor_http.hpp"

namespace observabilidad {

std::string MetricsBody() {
  Metrics m = GetMetrics();
  return fmt::format("registros_procesados {}\nerrores {}\n", m.procesados, m.errores);
}

RespuestaHttp ResponderMetrics(std::string_view, std::string_view ruta) {
  if (ruta != "/metrics") return {404, "", ""};
  return {200, "text/plain; charset=utf-8", MetricsBody()};
}

bool StartMetricsServer(std::string_view direccion) {
  const auto dir = LeerDireccion(direccion);
  if (!dir) {
    base::LogAviso("FLOTAD_METRICS_ADDR no es host:puerto: {} - métricas desactivadas", direccion);
    return false;
  }
  // Kept for the process's life.
  static std::vector<std::unique_ptr<ServidorHttp>> servidores;
  auto servidor = ServidorHttp::Iniciar(dir->first, dir->second, ResponderMetrics);
  if (!servidor) {
    base::LogAviso("No se pudo escuchar en {} para las métricas: {}", direccion, servidor.error());
    return false;
  }
  // The static vector takes ownership, so the listener outlives this call; a further successful
  // call adds another one beside it.
  servidores.push_back(std::move(*servidor));
  return true;
}

}  // namespace observabilidad
