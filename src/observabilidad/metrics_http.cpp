#include "observabilidad/metrics_http.hpp"

#include <charconv>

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
  // Lives for the process: never destroyed, so no request races a destructor.
  auto servidor = ServidorHttp::Iniciar("0.0.0.0", port_number, ResponderMetrics);
  if (servidor) (void)servidor->release();
}

}  // namespace observabilidad
