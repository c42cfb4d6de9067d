// flotad: turns staged flespi messages into fleet reports, alarms and control
// alerts. Configured by the environment (and .env); takes no arguments; runs
// until the process is ended.
#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "db/connection.hpp"
#include "observabilidad/metrics_http.hpp"
#include "servicio/supervisor.hpp"

int main() {
  db::Init();
  observabilidad::StartMetricsServer("8080");
  if (!base::LoadDotEnv(".env")) {
    base::Log("No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)");
  }
  servicio::EjecutarSupervisor(servicio::LeerConfiguracion());
}
