#include "observabilidad/metrics_http.hpp"

#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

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

void StartMetricsServer(const std::string& port) {
  int port_number = -1;
  std::from_chars(port.data(), port.data() + port.size(), port_number);
  // Kept for the process's life; a port that cannot be had leaves the service
  // running without the endpoint.
  static std::vector<std::unique_ptr<ServidorHttp>> servidores;
  auto servidor = ServidorHttp::Iniciar("0.0.0.0", port_number, ResponderMetrics);
  if (servidor) servidores.push_back(std::move(*servidor));
}

}  // namespace observabilidad
