// flotad: turns staged flespi messages into fleet reports, alarms and control
// alerts. Configured by the environment (and .env); takes no arguments; runs
// until the process is ended.
#include <malloc.h>

#include <chrono>
#include <cstdlib>

#include "base/dotenv.hpp"
#include "base/parada.hpp"
#include "base/strconv.hpp"
#include "base/log.hpp"
#include "db/connection.hpp"
#include "observabilidad/detalle.hpp"
#include "observabilidad/metrics_http.hpp"
#include "observabilidad/servidor_http.hpp"
#include "servicio/supervisor.hpp"

namespace {

// FLOTAD_STOP_TIMEOUT: seconds a stop may take before the process is ended
// with status 1 (default 10).
std::chrono::milliseconds limiteDeParada() {
  const char* v = std::getenv("FLOTAD_STOP_TIMEOUT");
  auto n = v != nullptr ? base::ParseInt64(v) : base::Fail("");
  if (n && *n > 0 && *n <= 3600) return std::chrono::seconds(*n);
  return std::chrono::seconds(10);
}

}  // namespace

int main() {
  // Blocks of 1 MB or more (a megabyte message, its row and its copies) are
  // mapped on their own and unmapped when freed. Without a fixed threshold the
  // allocator raises it after the first such block and later ones stay in a
  // thread's heap, keeping the process tens of megabytes larger for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  db::Init();
  // .env is read before any thread starts: setenv is not thread-safe, and its
  // settings (TZ included) then apply to the whole process.
  const bool dotenv = base::LoadDotEnv(".env").has_value();
  if (auto s = servicio::VerificarInterruptores(); !s) {
    base::Log("{}", s.error());
    return 1;
  }
  base::InstalarParada(limiteDeParada());
  observabilidad::ElevarLimiteDeDescriptores();
  const char* metrics = std::getenv("FLOTAD_METRICS_ADDR");
  observabilidad::StartMetricsServer(metrics && *metrics ? std::string_view(metrics)
                                                         : observabilidad::kDireccionMetrics);
  if (const char* detalle = std::getenv("FLOTAD_METRICS_DETAIL_ADDR"); detalle && *detalle) {
    observabilidad::StartDetailedMetricsServer(detalle);
  }
  if (!dotenv) {
    base::Log("No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)");
  }
  servicio::EjecutarSupervisor(servicio::LeerConfiguracion());
}
