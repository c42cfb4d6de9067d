// flotad: turns staged flespi messages into fleet reports, alarms and control
// alerts. Configured by the environment (and .env); runs until the process is
// ended. Its only arguments are --help and --version.
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dotenv.hpp"
#include "base/parada.hpp"
#include "base/strconv.hpp"
#include "base/log.hpp"
#include "db/connection.hpp"
#include "observabilidad/detalle.hpp"
#include "observabilidad/metrics_http.hpp"
#include "observabilidad/servidor_http.hpp"
#include "procesadores/controles/driver.hpp"
#include "servicio/receptor.hpp"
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

constexpr const char* kUso =
    "usage: flotad [--help | --version]\n"
    "\n"
    "Turns the flespi messages staged in flespi_<SRC_DB_NAME_TABLE_PORT> into\n"
    "device log rows, last positions, alarms and control alerts, and runs until it\n"
    "is stopped (SIGTERM or SIGINT). It takes its settings from the environment and\n"
    "from .env in the working directory: see the operations guide\n"
    "(docs/operations.md; /usr/share/doc/flotad/operations.md.gz when installed).\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version and the commit it was built from\n";

// What a command line asks for: the help or the version (exit 0), or an
// argument that is neither (exit 2, nothing started).
int Argumentos(int argc, char** argv) {
  const std::string_view a = argv[1];
  if (argc == 2 && (a == "--help" || a == "-h")) {
    fmt::print("{}", kUso);
    return 0;
  }
  if (argc == 2 && a == "--version") {
    fmt::print("flotad {}\n", FLOTAD_VERSION);
    return 0;
  }
  base::Aviso("flotad: unknown argument {} (see flotad --help)", a);
  return 2;
}

// "user@host:port/database": where a connection goes, without its password.
std::string Destino(const db::DBConfig& c) {
  return fmt::format("{}@{}:{}/{}", c.User, c.Host, c.Port, c.Database);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return Argumentos(argc, argv);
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
    base::LogError("{}", s.error());
    return 1;
  }
  auto nivel = base::NivelDesdeEntorno();
  if (!nivel) {
    base::LogError("{}", nivel.error());
    return 1;
  }
  base::FijarNivelDeLog(*nivel);
  auto ajustes = procesadores::AjustesAlertasDelEntorno();
  if (!ajustes) {
    base::LogError("{}", ajustes.error());
    return 1;
  }
  procesadores::FijarAjustesAlertas(std::move(*ajustes));
  base::InstalarParada(limiteDeParada());
  observabilidad::ElevarLimiteDeDescriptores();
  // The start-up line names only the addresses actually listened on.
  const char* metrics = std::getenv("FLOTAD_METRICS_ADDR");
  const std::string_view direccion = metrics && *metrics ? std::string_view(metrics) : observabilidad::kDireccionMetrics;
  const std::string escucha = observabilidad::StartMetricsServer(direccion) ? std::string(direccion) : "ninguna";
  const char* detalle = std::getenv("FLOTAD_METRICS_DETAIL_ADDR");
  std::string escuchaDetalle = "desactivadas";
  if (detalle && *detalle) escuchaDetalle = observabilidad::StartDetailedMetricsServer(detalle) ? detalle : "ninguna";
  if (!dotenv) {
    base::LogInfo("No se pudo cargar el archivo .env (usando variables de entorno del sistema si existen)");
  }
  const servicio::Configuracion cfg = servicio::LeerConfiguracion();
  // flespi's HTTP stream received here, when set: rows staged for the worker.
  auto receptor = servicio::AjustesReceptorDelEntorno();
  if (!receptor) {
    base::LogError("{}", receptor.error());
    return 1;
  }
  std::unique_ptr<servicio::Receptor> escuchaReceptor;
  std::string textoReceptor;
  if (receptor->activo) {
    auto r = servicio::Receptor::Iniciar(*receptor, cfg.srcCfg, cfg.srcTables.front());
    if (!r) {
      base::LogError("No se pudo abrir el receptor en {}:{}: {}", receptor->host, receptor->puerto, r.error());
      return 1;
    }
    escuchaReceptor = std::move(*r);
    observabilidad::ActivarReceptor();
    textoReceptor = fmt::format("; receptor {}:{}/flespi", receptor->host, escuchaReceptor->puerto());
  }
  const std::string turnos =
      cfg.turno.activo ? fmt::format("; por turnos (plazo {} s)", cfg.turno.plazo.count()) : std::string();
  const servicio::ModoGuardado modo = servicio::ModoDeGuardado(cfg);
  const std::string escritores =
      cfg.escritores > 1 ? fmt::format(", {} conexiones a la vez", cfg.escritores) : std::string();
  // The alert settings that change which alerts are written, when set.
  std::string alertas;
  const procesadores::AjustesAlertas& a = procesadores::AjustesDeAlertas();
  if (a.enfriamiento.count() > 0) {
    alertas += fmt::format("; enfriamiento de alertas {} s{}", a.enfriamiento.count(),
                           a.tiposEnfriamiento.empty() ? std::string()
                                                       : fmt::format(" (tipos {})", fmt::join(a.tiposEnfriamiento, ",")));
  }
  if (a.permanencia.count() > 0) alertas += fmt::format("; permanencia en zonas {} s", a.permanencia.count());
  base::LogSiempre("flotad {}: tabla {}; origen {}, destino {}, alerta {}; guardado {}{}; métricas {}, detalladas {}{}{}{}",
                   FLOTAD_VERSION, cfg.srcTables.front(), Destino(cfg.srcCfg), Destino(cfg.dstCfg),
                   Destino(cfg.alertaCfg), modo.Texto(), escritores, escucha, escuchaDetalle, textoReceptor, turnos,
                   alertas);
  observabilidad::FijarGuardado(modo.enLote(), modo.Etiqueta());
  observabilidad::FijarIdentidad(cfg.srcCfg.Host, cfg.srcCfg.Port, cfg.srcCfg.Database, cfg.srcTables.front(),
                                 FLOTAD_VERSION);
  servicio::EjecutarSupervisor(cfg);
}
