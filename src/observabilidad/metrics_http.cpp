#include "observabilidad/metrics_http.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "observabilidad/metrics.hpp"

namespace observabilidad {

std::string MetricsBody() {
  Metrics m = GetMetrics();
  return fmt::format("registros_procesados {}\nerrores {}\n", m.procesados, m.errores);
}

void StartMetricsServer(const std::string& port) {
  // Lives for the process: never destroyed, so no request races a destructor.
  auto* server = new httplib::Server();
  auto handler = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsBody(), "text/plain; charset=utf-8");
  };
  server->Get("/metrics", handler);
  server->Post("/metrics", handler);
  server->Put("/metrics", handler);
  server->Patch("/metrics", handler);
  server->Delete("/metrics", handler);
  server->Options("/metrics", handler);
  int port_number = -1;
  std::from_chars(port.data(), port.data() + port.size(), port_number);
  std::thread([server, port_number] { server->listen("0.0.0.0", port_number); }).detach();
}

}  // namespace observabilidad
