// flotadctl: the operator's command beside the service. Configured as the
// service is (environment and .env in the working directory).
//
//   flotadctl migrate [--dry-run]   add the duplicate-probe index to LOG_ tables
//
// Progress goes to standard error, results to standard output. Exit status: 0
// all well, 1 when something could not be done, 2 when a database cannot be
// reached.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/dotenv.hpp"
#include "ctl/migrar.hpp"
#include "db/connection.hpp"
#include "servicio/supervisor.hpp"

namespace {

constexpr const char* kAyuda =
    "uso: flotadctl <orden> [opciones]\n"
    "\n"
    "órdenes:\n"
    "  migrate [--dry-run]   añade el índice nro_mensaje a las tablas LOG_ que no lo tienen\n"
    "\n"
    "Usa las variables de entorno del servicio (y .env en el directorio actual).\n"
    "Salida: 0 todo bien, 1 algo no se pudo hacer, 2 una base de datos no responde.\n";

constexpr const char* kAyudaMigrate =
    "uso: flotadctl migrate [--dry-run]\n"
    "\n"
    "Añade a cada tabla LOG_ de la base de destino (DST_DB_*) que no tenga un índice\n"
    "que empiece por Reporte_NroMensaje el índice nro_mensaje (Reporte_NroMensaje,\n"
    "Reporte_FechaGPS), en línea (InnoDB in place, sin bloquear las escrituras), una\n"
    "tabla por vez. Se puede repetir y usar con el servicio en marcha. Necesita los\n"
    "privilegios ALTER e INDEX en la base de destino.\n"
    "\n"
    "  --dry-run   solo lista lo que cambiaría\n";

int Migrate(const std::vector<std::string_view>& args) {
  bool dryRun = false;
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kAyudaMigrate);
      return 0;
    }
    if (a == "--dry-run") {
      dryRun = true;
    } else {
      fmt::print(stderr, "flotadctl migrate: opción desconocida {}\n{}", a, kAyudaMigrate);
      return 1;
    }
  }
  db::DBConfig cfg = servicio::getDBConfigFromEnv("DST");
  cfg.timeouts.read = 0;  // an index build on a large table takes minutes
  auto pool = db::Pool::Open(cfg, {1, 1, {}});
  if (auto ping = pool->Ping(); !ping) {
    fmt::print(stderr, "flotadctl: no se puede conectar a la base de destino: {}\n", ping.error());
    return 2;
  }
  auto r = ctl::Migrar(*pool, cfg.Database, dryRun,
                       [](std::string_view linea) { fmt::print(stderr, "{}\n", linea); });
  if (!r) {
    fmt::print(stderr, "flotadctl: no se pudo leer la lista de tablas: {}\n", r.error());
    return db::IsConnectionFailure(r.error()) ? 2 : 1;
  }
  if (dryRun) {
    fmt::print("{} tablas LOG_: {} ya tienen el índice, a {} les falta\n", r->tablas, r->conIndice,
               r->agregados);
  } else {
    fmt::print("{} tablas LOG_: {} ya tenían el índice, {} añadidos ({} filas en {:.1f} s{}), {} fallos\n",
               r->tablas, r->conIndice, r->agregados, r->filas, r->segundos,
               r->segundos > 0 ? fmt::format(": {:.0f} filas/s", r->filas / r->segundos) : "",
               r->fallidos);
  }
  return r->fallidos > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    fmt::print("{}", kAyuda);
    return args.empty() ? 1 : 0;
  }
  db::Init();
  (void)base::LoadDotEnv(".env");
  std::string_view orden = args[0];
  args.erase(args.begin());
  if (orden == "migrate") return Migrate(args);
  fmt::print(stderr, "flotadctl: orden desconocida {}\n{}", orden, kAyuda);
  return 1;
}
