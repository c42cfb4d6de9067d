// flotadctl: the operator's command beside the service. Configured as the
// service is (environment and .env in the working directory).
//
//   flotadctl status [--endpoint host:port] [--sample S] [--json]
//   flotadctl devices [--silent-for 6h] [--json]
//   flotadctl stuck [--limit N] [--json]
//   flotadctl check [--json]
//   flotadctl migrate [--dry-run]   add the duplicate-probe index to LOG_ tables
//
// Progress goes to standard error, results to standard output. Exit status: 0
// all well, 1 when something could not be done, check found a problem or status
// a stalled table, 2 when a database cannot be reached.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "base/strconv.hpp"
#include "ctl/consultas.hpp"
#include "ctl/migrar.hpp"
#include "ctl/verificar.hpp"
#include "db/connection.hpp"
#include "modelos/json.hpp"
#include "observabilidad/metrics_http.hpp"
#include "servicio/supervisor.hpp"

namespace {

constexpr const char* kAyuda =
    "uso: flotadctl [--env ARCHIVO] <orden> [opciones]\n"
    "\n"
    "órdenes:\n"
    "  status                la tabla de staging: pendientes, procesadas, ritmo y veredicto\n"
    "  devices               los dispositivos y cuánto hace de su último reporte\n"
    "  stuck [--limit N]     las filas pendientes que el servicio no puede guardar, y por qué\n"
    "  check                 tablas, privilegios e índices que el servicio necesita\n"
    "  migrate [--dry-run]   añade el índice nro_mensaje a las tablas LOG_ que no lo tienen\n"
    "\n"
    "Usa las variables de entorno del servicio y .env en el directorio actual, o el\n"
    "archivo que nombre --env (p. ej. /etc/flotad/flotad.env); el entorno manda.\n"
    "Salida: 0 todo bien, 1 algo no se pudo hacer (o check halló un problema, o status\n"
    "una tabla detenida), 2 una base de datos no responde.\n";

constexpr const char* kAyudaMigrate =
    "uso: flotadctl migrate [--dry-run] [--json]\n"
    "\n"
    "Añade a cada tabla LOG_ de la base de destino (DST_DB_*) que no tenga un índice\n"
    "que empiece por Reporte_NroMensaje el índice nro_mensaje (Reporte_NroMensaje,\n"
    "Reporte_FechaGPS), en línea (InnoDB in place, sin bloquear las escrituras), una\n"
    "tabla por vez. Se puede repetir y usar con el servicio en marcha. Necesita los\n"
    "privilegios ALTER e INDEX en la base de destino.\n"
    "\n"
    "  --dry-run   solo lista lo que cambiaría\n"
    "  --json      el resumen en JSON (el avance sigue en la salida de errores)\n";

// An option's whole-number value within [minimo, maximo], read strictly.
std::optional<int64_t> Numero(std::string_view t, int64_t minimo, int64_t maximo) {
  auto v = base::ParseInt64(t);
  if (!v || *v < minimo || *v > maximo) return std::nullopt;
  return *v;
}

constexpr const char* kAyudaStatus =
    "uso: flotadctl status [--endpoint host:port] [--sample S] [--json]\n"
    "\n"
    "Muestra, de la tabla de staging (flespi_<SRC_DB_NAME_TABLE_PORT>), las filas\n"
    "pendientes, la pendiente más antigua y las procesadas; con el servicio\n"
    "respondiendo en el endpoint (FLOTAD_METRICS_ADDR, 127.0.0.1:8080 por omisión),\n"
    "sus contadores y el ritmo durante la muestra (3 s por omisión); y un\n"
    "veredicto: detenido (hay pendientes que el servicio podría guardar y el\n"
    "contador no avanzó; las que no puede guardar se cuentan aparte, como\n"
    "atascadas), atrasándose (crecieron las pendientes), el servicio no responde\n"
    "(sin contadores y nada que guardar) o al día.\n"
    "Sale con 1 si está detenido o no responde.\n";

constexpr const char* kAyudaDevices =
    "uso: flotadctl devices [--silent-for DURACION] [--json]\n"
    "\n"
    "Lista los dispositivos de la flota con una asignación activa (base de alerta),\n"
    "hayan reportado o no, y los de ultima_posicion que la flota no asigna: su móvil,\n"
    "la hora en que se guardó su último reporte, la de su último fix, cuánto hace\n"
    "(según el reloj del servidor) y sus filas atascadas; primero los que nunca\n"
    "reportaron, luego los más callados. --silent-for 6h (o 30m, 45s, 2d) lista solo\n"
    "los que callan hace más que eso.\n";

std::string Json(std::string_view s) {
  std::string out;
  modelos::AppendString(out, s);
  return out;
}

// Set when the command was asked for --json: a failure then also prints a
// JSON object {"error": "..."} on standard output, where the caller reads.
bool salidaJson = false;

// A failure: one line on standard error (cut and escaped as log lines are),
// and under --json the same text as a JSON error object on standard output.
template <class... Args>
void Fallo(fmt::format_string<Args...> f, Args&&... args) {
  const std::string linea = base::LineaCortada(f, std::forward<Args>(args)...);
  base::AvisoLinea(linea);
  if (salidaJson) fmt::print("{{\"error\":{}}}\n", Json(linea));
}

// A progress or check line, its table names and errors cut as log lines are.
void AvisoDeAvance(std::string_view linea) { base::AvisoLinea(base::Recortar(linea, base::kErrorEnLog)); }

int OpcionInvalida(std::string_view orden, std::string_view opcion, const char* ayuda) {
  Fallo("flotadctl {}: opción no válida {}", orden, opcion);
  fmt::print(stderr, "{}", ayuda);
  return 1;
}

// Null (exit status 2, the error logged and in *error) when the database does
// not answer.
std::unique_ptr<db::Pool> Conectar(const char* prefijo, const char* nombre, int* salida,
                                   std::string* error = nullptr) {
  db::DBConfig cfg = servicio::getDBConfigFromEnv(prefijo);
  auto pool = db::Pool::Open(cfg, {1, 1, {}});
  if (auto ping = pool->Ping(); !ping) {
    Fallo("flotadctl: no se puede conectar a la base {}: {}", nombre, ping.error());
    if (error != nullptr) *error = ping.error().message();
    *salida = 2;
    return nullptr;
  }
  return pool;
}

int Devices(const std::vector<std::string_view>& args) {
  bool json = false;
  std::optional<int64_t> silencio;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--silent-for" && i + 1 < args.size() &&
               (silencio = ctl::ParseDuracion(args[i + 1]))) {
      ++i;
    } else {
      return OpcionInvalida("devices", args[i], kAyudaDevices);
    }
  }
  int salida = 0;
  auto pool = Conectar("DST", "de destino", &salida);
  if (!pool) return salida;
  auto flota = Conectar("ALERTA", "de alerta", &salida);
  if (!flota) return salida;
  auto origen = Conectar("SRC", "de origen", &salida);
  if (!origen) return salida;
  const std::string destino = servicio::getDBConfigFromEnv("DST").Database;
  auto lista = ctl::Dispositivos(*pool, destino, *flota, servicio::getDBConfigFromEnv("ALERTA").Database, silencio);
  if (!lista) {
    Fallo("flotadctl: {}", lista.error());
    return db::IsConnectionFailure(lista.error()) ? 2 : 1;
  }
  // Each device's pending rows the service cannot store (over at most 10,000
  // pending rows).
  const std::string tabla = servicio::LeerConfiguracion().srcTables.front();
  ctl::TotalAtascadas total;
  auto atascadas = ctl::Atascadas(*origen, tabla, static_cast<size_t>(ctl::kExaminadasParaTotal), {*pool, destino},
                                  &total);
  if (!atascadas) {
    Fallo("flotadctl: {}: {}", tabla, atascadas.error());
    return db::IsConnectionFailure(atascadas.error()) ? 2 : 1;
  }
  std::map<std::string, int64_t> porDispositivo;
  for (const auto& a : *atascadas) ++porDispositivo[a.ident];
  for (auto& d : *lista) {
    if (auto it = porDispositivo.find(d.ident); it != porDispositivo.end()) d.atascadas = it->second;
  }
  const auto nunca = std::count_if(lista->begin(), lista->end(), [](const auto& d) { return d.ultimoReporte.empty(); });
  if (json) {
    std::string out = "{\"dispositivos\":[";
    for (size_t i = 0; i < lista->size(); ++i) {
      const auto& d = (*lista)[i];
      const bool reporto = !d.ultimoReporte.empty();
      out += fmt::format("{}{{\"ident\":{},\"movil\":{},\"asignado\":{},\"ultimo_reporte\":{},\"ultimo_fix\":{},"
                         "\"segundos\":{},\"atascadas\":{}}}",
                         i ? "," : "", Json(d.ident), d.dominio.empty() ? "null" : Json(d.dominio), d.asignado,
                         reporto ? Json(d.ultimoReporte) : "null", reporto ? Json(d.ultimoFix) : "null",
                         reporto ? std::to_string(d.segundos) : "null", d.atascadas);
    }
    fmt::print("{}],\"nunca_reportaron\":{}}}\n", out, nunca);
    return 0;
  }
  size_t ancho = std::string_view("DISPOSITIVO").size(), anchoMovil = std::string_view("MÓVIL").size();
  for (const auto& d : *lista) {
    ancho = std::max(ancho, d.ident.size());
    anchoMovil = std::max(anchoMovil, d.dominio.size());
  }
  fmt::print("{:<{}}  {:<{}}  {:<19}  {:<19}  {:<9}  {}\n", "DISPOSITIVO", ancho, "MÓVIL", anchoMovil + 1,
             "ÚLTIMO REPORTE", "ÚLTIMO FIX", "HACE", "ATASCADAS");
  for (const auto& d : *lista) {
    const bool reporto = !d.ultimoReporte.empty();
    fmt::print("{:<{}}  {:<{}}  {:<19}  {:<19}  {:<9}  {}\n", d.ident, ancho,
               d.asignado ? (d.dominio.empty() ? "-" : d.dominio) : "(sin asignar)", anchoMovil,
               reporto ? d.ultimoReporte : "nunca", reporto ? d.ultimoFix : "-",
               reporto ? ctl::FormatDuracion(d.segundos) : "-", d.atascadas);
  }
  fmt::print("{} dispositivos, {} nunca reportaron\n", lista->size(), nunca);
  return 0;
}

constexpr const char* kAyudaStuck =
    "uso: flotadctl stuck [--limit N] [--json]\n"
    "     flotadctl stuck --quarantine [--dry-run] [--json]\n"
    "\n"
    "Lista las filas pendientes de la tabla de staging que el servicio no puede\n"
    "guardar, con su id, el ident cuando se lee y el motivo (json_data NULL, un\n"
    "mensaje que no decodifica y por qué, un ident demasiado largo para un nombre de\n"
    "tabla, una tabla LOG_ que no existe y no se puede crear), juzgadas con el\n"
    "decodificador y las reglas del propio servicio. Las filas que solo esperan su\n"
    "turno no aparecen. --limit: como mucho N (100); la última línea dice cuántas\n"
    "de cuántas (contadas sobre 10.000 pendientes como mucho).\n"
    "--quarantine mueve esas filas a la tabla <staging>_cuarentena (las mismas\n"
    "columnas más cuarentena_motivo y cuarentena_fecha), una transacción por lote,\n"
    "para dejar limpia la tabla de staging; con --dry-run solo dice cuáles movería.\n"
    "El servicio nunca lo hace por su cuenta.\n";

// stuck --quarantine: moves the rows into the side table, or lists them.
int Cuarentena(const std::string& tabla, db::Pool& origen, db::Pool& destino, bool simulacro, bool json) {
  auto c = ctl::PonerEnCuarentena(origen, tabla, {destino, servicio::getDBConfigFromEnv("DST").Database},
                                  simulacro);
  if (!c) {
    Fallo("flotadctl: {}: {}", tabla, c.error());
    return db::IsConnectionFailure(c.error()) ? 2 : 1;
  }
  if (json) {
    std::string out;
    for (size_t i = 0; i < c->filas.size(); ++i) {
      const auto& f = c->filas[i];
      out += fmt::format("{}{{\"id\":{},\"ident\":{},\"motivo\":{}}}", i ? "," : "", f.id,
                         f.ident.empty() ? "null" : Json(f.ident), Json(f.motivo));
    }
    fmt::print("{{\"tabla\":{},\"cuarentena\":{},\"simulacro\":{},\"movidas\":{},\"filas\":[{}]}}\n", Json(tabla),
               Json(c->tabla), simulacro, simulacro ? 0 : c->filas.size(), out);
    return 0;
  }
  for (const auto& f : c->filas) {
    fmt::print("{:>10}  {}  {}\n", f.id, f.ident.empty() ? "-" : f.ident, f.motivo);
  }
  if (simulacro) {
    fmt::print("{} filas de {} se moverían a {}\n", c->filas.size(), tabla, c->tabla);
  } else {
    fmt::print("{} filas movidas de {} a {} en {} lotes\n", c->filas.size(), tabla, c->tabla, c->lotes);
  }
  return 0;
}

int Stuck(const std::vector<std::string_view>& args) {
  bool json = false, cuarentena = false, simulacro = false;
  std::optional<int64_t> limite = 100;  // a value that does not read ends the parse
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--quarantine") {
      cuarentena = true;
    } else if (args[i] == "--dry-run") {
      simulacro = true;
    } else if (args[i] == "--limit" && i + 1 < args.size() &&
               (limite = Numero(args[i + 1], 1, INT32_MAX))) {
      ++i;
    } else {
      return OpcionInvalida("stuck", args[i], kAyudaStuck);
    }
  }
  if (simulacro && !cuarentena) return OpcionInvalida("stuck", "--dry-run (sin --quarantine)", kAyudaStuck);
  const std::string tabla = servicio::LeerConfiguracion().srcTables.front();
  int salida = 0;
  auto pool = Conectar("SRC", "de origen", &salida);
  if (!pool) return salida;
  auto destino = Conectar("DST", "de destino", &salida);
  if (!destino) return salida;
  if (cuarentena) return Cuarentena(tabla, *pool, *destino, simulacro, json);
  ctl::TotalAtascadas total;
  auto filas = ctl::Atascadas(*pool, tabla, static_cast<size_t>(*limite),
                              {*destino, servicio::getDBConfigFromEnv("DST").Database}, &total);
  if (!filas) {
    Fallo("flotadctl: {}: {}", tabla, filas.error());
    return db::IsConnectionFailure(filas.error()) ? 2 : 1;
  }
  if (json) {
    std::string out = fmt::format("{{\"tabla\":{},\"atascadas\":[", Json(tabla));
    for (size_t i = 0; i < filas->size(); ++i) {
      const auto& f = (*filas)[i];
      out += fmt::format("{}{{\"id\":{},\"ident\":{},\"motivo\":{}}}", i ? "," : "", f.id,
                         f.ident.empty() ? "null" : Json(f.ident), Json(f.motivo));
    }
    fmt::print("{}],\"total\":{},\"total_completo\":{}}}\n", out, total.filas, total.completo);
    return 0;
  }
  size_t ancho = std::string_view("DISPOSITIVO").size();
  for (const auto& f : *filas) ancho = std::max(ancho, f.ident.size());
  fmt::print("{:>10}  {:<{}}  {}\n", "ID", "DISPOSITIVO", ancho, "MOTIVO");
  for (const auto& f : *filas) {
    fmt::print("{:>10}  {:<{}}  {}\n", f.id, f.ident.empty() ? "-" : f.ident, ancho, f.motivo);
  }
  // How many were listed of how many there are (past the examined cap: at least).
  fmt::print("{} de {}{} filas atascadas en {}\n", filas->size(), total.completo ? "" : "al menos ",
             total.filas, tabla);
  return 0;
}

int Status(const std::vector<std::string_view>& args) {
  bool json = false;
  // The service's endpoint as FLOTAD_METRICS_ADDR sets it; one listening on
  // every interface is asked on the loopback.
  const char* addr = std::getenv("FLOTAD_METRICS_ADDR");
  auto dir = observabilidad::LeerDireccion(addr && *addr ? std::string_view(addr)
                                                         : observabilidad::kDireccionMetrics);
  if (!dir) {
    Fallo("flotadctl: FLOTAD_METRICS_ADDR no es host:puerto: {}", addr);
    return 1;
  }
  std::string host = dir->first == "0.0.0.0" ? "127.0.0.1" : dir->first;
  std::optional<int64_t> puerto = dir->second, muestra = 3;  // a value that does not read ends the parse
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--endpoint" && i + 1 < args.size() &&
               args[i + 1].find(':') != std::string_view::npos &&
               (puerto = Numero(args[i + 1].substr(args[i + 1].rfind(':') + 1), 1, 65535))) {
      host = std::string(args[i + 1].substr(0, args[i + 1].rfind(':')));
      ++i;
    } else if (args[i] == "--sample" && i + 1 < args.size() &&
               (muestra = ctl::ParseDuracion(args[i + 1]))) {
      ++i;
    } else {
      return OpcionInvalida("status", args[i], kAyudaStatus);
    }
  }
  const std::string tabla = servicio::LeerConfiguracion().srcTables.front();
  int salida = 0;
  auto pool = Conectar("SRC", "de origen", &salida);
  if (!pool) return salida;
  auto antes = ctl::ContarPendientes(*pool, tabla);
  if (!antes) {
    Fallo("flotadctl: {}: {}", tabla, antes.error());
    return db::IsConnectionFailure(antes.error()) ? 2 : 1;
  }
  const int port = static_cast<int>(*puerto);
  auto t0 = std::chrono::steady_clock::now();
  auto m0 = ctl::PedirMetrics(host, port);
  std::optional<ctl::Contadores> c0 = m0 ? ctl::LeerContadores(*m0) : std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(*muestra));
  auto m1 = ctl::PedirMetrics(host, port);
  std::optional<ctl::Contadores> c1 = m1 ? ctl::LeerContadores(*m1) : std::nullopt;
  double segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Whose counters: the detailed metrics name the service's source database
  // and table; counters of another service are not used.
  ctl::Procedencia procedencia = ctl::Procedencia::kSinVerificar;
  std::optional<ctl::Identidad> otra;
  const char* detalle = std::getenv("FLOTAD_METRICS_DETAIL_ADDR");
  if (auto dd = observabilidad::LeerDireccion(detalle ? detalle : ""); dd && (c0 || c1)) {
    const std::string h = dd->first == "0.0.0.0" ? "127.0.0.1" : dd->first;
    if (auto texto = ctl::PedirMetrics(h, dd->second); texto) {
      if (auto id = ctl::LeerIdentidad(*texto); id) {
        const db::DBConfig src = servicio::getDBConfigFromEnv("SRC");
        if (id->host == src.Host && id->puerto == src.Port && id->base == src.Database && id->tabla == tabla) {
          procedencia = ctl::Procedencia::kVerificada;
        } else {
          procedencia = ctl::Procedencia::kOtroServicio;
          otra = std::move(id);
          c0.reset();
          c1.reset();
        }
      }
    }
  }
  auto despues = ctl::ContarPendientes(*pool, tabla);
  if (!despues) {
    Fallo("flotadctl: {}: {}", tabla, despues.error());
    return db::IsConnectionFailure(despues.error()) ? 2 : 1;
  }
  // Rows the service can never store are not backlog: count them whenever
  // rows are pending (a walk over at most 10,000 of them), so the verdict of
  // the text and of --json is the same.
  std::optional<int64_t> atascadas;
  if (despues->pendientes > 0 && despues->pendientes <= ctl::kExaminadasParaTotal) {
    if (auto destino = Conectar("DST", "de destino", &salida); destino) {
      auto filas = ctl::Atascadas(*pool, tabla, static_cast<size_t>(despues->pendientes),
                                  {*destino, servicio::getDBConfigFromEnv("DST").Database});
      if (filas) atascadas = static_cast<int64_t>(filas->size());
    }
  } else if (despues->pendientes == 0) {
    atascadas = 0;
  }
  const ctl::Veredicto v = ctl::Evaluar(*antes, *despues, c0, c1, atascadas.value_or(0));
  const bool conContador = c0 && c1;
  const double ritmo = conContador && segundos > 0 ? (c1->procesados - c0->procesados) / segundos : 0;
  if (json) {
    fmt::print("{{\"tabla\":{},\"pendientes\":{},\"pendiente_mas_antigua\":{},\"procesadas\":{},"
               "\"atascadas\":{},\"servicio\":{},\"contadores\":{},\"veredicto\":{}}}\n",
               Json(tabla), despues->pendientes,
               despues->masAntiguo ? std::to_string(*despues->masAntiguo) : "null", despues->procesadas,
               atascadas ? std::to_string(*atascadas) : "null",
               conContador ? fmt::format("{{\"registros_procesados\":{},\"errores\":{},\"por_segundo\":{:.1f}}}",
                                         c1->procesados, c1->errores, ritmo)
                           : "null",
               Json(ctl::TextoProcedencia(procedencia)), Json(ctl::TextoVeredicto(v)));
  } else {
    fmt::print("tabla               {}\n", tabla);
    fmt::print("pendientes          {}\n", despues->pendientes);
    fmt::print("más antigua         {}\n", despues->masAntiguo ? std::to_string(*despues->masAntiguo) : "-");
    fmt::print("procesadas          {}\n", despues->procesadas);
    if (atascadas && *atascadas > 0) fmt::print("atascadas           {} (flotadctl stuck)\n", *atascadas);
    if (conContador) {
      fmt::print("servicio            {} guardados, {} errores, {:.1f}/s en {:.0f} s\n", c1->procesados,
                 c1->errores, ritmo, segundos);
      fmt::print("contadores          {}\n", ctl::TextoProcedencia(procedencia));
    } else if (otra) {
      fmt::print("servicio            en {}:{} responde otro servicio ({}:{}/{}, tabla {})\n", host, port,
                 otra->host, otra->puerto, otra->base, otra->tabla);
    } else {
      fmt::print("servicio            sin respuesta en {}:{}\n", host, port);
    }
    fmt::print("veredicto           {}\n", ctl::TextoVeredicto(v));
  }
  if (salida != 0) return salida;
  return v == ctl::Veredicto::kDetenido || v == ctl::Veredicto::kSinServicio ? 1 : 0;
}

constexpr const char* kAyudaCheck =
    "uso: flotadctl check [--json]\n"
    "\n"
    "Comprueba, por cada conexión del servicio (origen, destino, alerta), que la base\n"
    "responde, que las tablas que usa existen y que su usuario tiene los privilegios\n"
    "que necesita sobre ellas (según SHOW GRANTS, con el rol activo), el índice de\n"
    "pendientes de la tabla de staging, el índice nro_mensaje de cada tabla LOG_ y los\n"
    "índices de la consulta de controles. Cada línea dice OK o qué ejecutar para\n"
    "arreglarlo. Solo lee. Sale con 1 si halla un problema, 2 si una base no responde.\n";

int Check(const std::vector<std::string_view>& args) {
  bool json = false;
  for (std::string_view a : args) {
    if (a == "--json") {
      json = true;
    } else {
      return OpcionInvalida("check", a, kAyudaCheck);
    }
  }
  const servicio::Configuracion cfg = servicio::LeerConfiguracion();
  int salida = 0;
  std::string e[3];
  auto src = Conectar("SRC", "de origen", &salida, &e[0]);
  auto dst = Conectar("DST", "de destino", &salida, &e[1]);
  auto alerta = Conectar("ALERTA", "de alerta", &salida, &e[2]);
  const std::vector<ctl::ConexionCheck> conexiones = {
      {"origen", src.get(), cfg.srcCfg.Database, e[0]},
      {"destino", dst.get(), cfg.dstCfg.Database, e[1]},
      {"alerta", alerta.get(), cfg.alertaCfg.Database, e[2]}};
  const ctl::ResultadoCheck r = ctl::Verificar(
      conexiones, cfg.srcTables.front(), AvisoDeAvance);
  if (json) {
    std::string out = "{\"comprobaciones\":[";
    for (size_t i = 0; i < r.lineas.size(); ++i) {
      const auto& l = r.lineas[i];
      out += fmt::format("{}{{\"conexion\":{},\"que\":{},\"ok\":{},\"arreglo\":{}}}", i ? "," : "",
                         Json(l.conexion), Json(l.que), l.ok ? "true" : "false",
                         l.ok ? "null" : Json(l.arreglo));
    }
    fmt::print("{}],\"problemas\":{}}}\n", out, r.problemas);
  } else {
    for (const auto& l : r.lineas) {
      fmt::print("{:<8} {:<7}  {}\n", l.ok ? "OK" : "PROBLEMA", l.conexion, l.que);
      if (!l.ok) fmt::print("{:<18}-> {}\n", "", l.arreglo);
    }
    fmt::print("{} comprobaciones, {} problemas\n", r.lineas.size(), r.problemas);
  }
  if (salida != 0) return salida;
  return r.problemas > 0 ? 1 : 0;
}

int Migrate(const std::vector<std::string_view>& args) {
  bool dryRun = false, json = false;
  for (std::string_view a : args) {
    if (a == "--dry-run") {
      dryRun = true;
    } else if (a == "--json") {
      json = true;
    } else {
      return OpcionInvalida("migrate", a, kAyudaMigrate);
    }
  }
  db::DBConfig cfg = servicio::getDBConfigFromEnv("DST");
  cfg.timeouts.read = 0;  // an index build on a large table takes minutes
  auto pool = db::Pool::Open(cfg, {1, 1, {}});
  if (auto ping = pool->Ping(); !ping) {
    Fallo("flotadctl: no se puede conectar a la base de destino: {}", ping.error());
    return 2;
  }
  auto r = ctl::Migrar(*pool, cfg.Database, dryRun,
                       AvisoDeAvance);
  if (!r) {
    Fallo("flotadctl: no se pudo leer la lista de tablas: {}", r.error());
    return db::IsConnectionFailure(r.error()) ? 2 : 1;
  }
  if (json) {
    std::string sin;
    for (const std::string& t : r->sinIndice) {
      if (!sin.empty()) sin += ',';
      sin += Json(t);
    }
    // One shape for both: with --dry-run nothing is added, and sin_indice
    // lists the tables an index would be added to.
    fmt::print("{{\"tablas\":{},\"con_indice\":{},\"sin_indice\":[{}],\"simulacro\":{},\"agregados\":{},"
               "\"fallidos\":{},\"arreglo\":{}}}\n",
               r->tablas, r->conIndice, sin, dryRun, dryRun ? 0 : r->agregados, r->fallidos,
               r->arreglo.empty() ? "null" : Json(r->arreglo));
  } else if (dryRun) {
    fmt::print("{} tablas LOG_: {} ya tienen el índice, a {} les falta\n", r->tablas, r->conIndice,
               r->agregados);
  } else {
    fmt::print("{} tablas LOG_: {} ya tenían el índice, {} añadidos ({} filas en {:.1f} s{}), {} fallos\n",
               r->tablas, r->conIndice, r->agregados, r->filas, r->segundos,
               r->segundos > 0 ? fmt::format(": {:.0f} filas/s", r->filas / r->segundos) : "",
               r->fallidos);
  }
  if (!json && !r->arreglo.empty()) base::Aviso("flotadctl: falta un privilegio; ejecute: {}", r->arreglo);
  return r->fallidos > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  salidaJson = std::find(args.begin(), args.end(), std::string_view("--json")) != args.end();
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    fmt::print("{}", kAyuda);
    return args.empty() ? 1 : 0;
  }
  db::Init();
  if (args[0] == "--env") {
    if (args.size() < 2) {
      Fallo("flotadctl: --env necesita un archivo");
      fmt::print(stderr, "{}", kAyuda);
      return 1;
    }
    if (auto r = base::LoadDotEnv(std::string(args[1])); !r) {
      Fallo("flotadctl: no se pudo leer {}: {}", args[1], r.error());
      return 1;
    }
    args.erase(args.begin(), args.begin() + 2);
    if (args.empty()) {
      fmt::print("{}", kAyuda);
      return 1;
    }
  } else {
    (void)base::LoadDotEnv(".env");
  }
  if (auto s = servicio::VerificarInterruptores(); !s) {
    Fallo("flotadctl: {}", s.error());
    return 1;
  }
  // With no connection settings at all every command would only fail to
  // connect to localhost: say what is missing instead.
  const bool algunaConexion = [] {
    for (const char* p : {"SRC", "DST", "ALERTA"}) {
      for (const char* v : {"_DB_HOST", "_DB_NAME", "_DB_USER"}) {
        const char* x = std::getenv((std::string(p) + v).c_str());
        if (x != nullptr && *x != '\0') return true;
      }
    }
    return false;
  }();
  if (!algunaConexion) {
    Fallo("flotadctl: no hay configuración de conexión: defina SRC_DB_HOST, SRC_DB_PORT, SRC_DB_USER, "
                "SRC_DB_PASS, SRC_DB_NAME (y lo mismo con DST y ALERTA) en el entorno o en .env, o indique el "
                "archivo con --env (flotadctl --env /etc/flotad/flotad.env status)");
    return 1;
  }
  struct Orden {
    std::string_view nombre;
    const char* ayuda;
    int (*correr)(const std::vector<std::string_view>&);
  };
  constexpr Orden kOrdenes[] = {{"status", kAyudaStatus, Status},   {"devices", kAyudaDevices, Devices},
                                {"stuck", kAyudaStuck, Stuck},       {"check", kAyudaCheck, Check},
                                {"migrate", kAyudaMigrate, Migrate}};
  const std::string_view nombre = args[0];
  args.erase(args.begin());
  for (const Orden& o : kOrdenes) {
    if (o.nombre != nombre) continue;
    for (std::string_view a : args) {
      if (a == "--help" || a == "-h") {
        fmt::print("{}", o.ayuda);
        return 0;
      }
    }
    return o.correr(args);
  }
  Fallo("flotadctl: orden desconocida {}", nombre);
  fmt::print(stderr, "{}", kAyuda);
  return 1;
}
