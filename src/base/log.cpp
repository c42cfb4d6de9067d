#include "base/log.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace base {
namespace {

std::shared_ptr<spdlog::logger> MakeLogger() {
  auto logger = std::make_shared<spdlog::logger>(
      "flotad", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

spdlog::logger& Logger() {
  static const std::shared_ptr<spdlog::logger> logger = MakeLogger();
  return *logger;
}

LogSink test_sink = nullptr;
void* test_ctx = nullptr;

// Device input and error texts reach log lines: a line feed in an ident would
// forge a line of its own, an escape sequence would reach the terminal. The
// formats themselves hold no control bytes, so escaping the whole line escapes
// exactly the values.
std::string_view Limpia(std::string_view line, std::string& buf) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  size_t i = 0;
  while (i < line.size() && !control(static_cast<unsigned char>(line[i]))) ++i;
  if (i == line.size()) return line;
  static constexpr char kHex[] = "0123456789abcdef";
  buf.assign(line, 0, i);
  for (; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (control(c)) {
      buf += "\\x";
      buf += kHex[c >> 4];
      buf += kHex[c & 0xF];
    } else {
      buf += static_cast<char>(c);
    }
  }
  return buf;
}

}  // namespace

namespace {
std::atomic<int> umbral{static_cast<int>(Nivel::kDebug)};

// Each line's level by the start of its format; the first match wins, and a
// format that matches none is info.
struct Regla {
  std::string_view prefijo;
  Nivel nivel;
};
constexpr Regla kReglas[] = {
    // Normal conditions, logged for every message or cycle.
    {"Procesando tabla origen", Nivel::kDebug},
    {"ProcesarAlertas:", Nivel::kDebug},
    {"No es alarma para", Nivel::kDebug},
    {"No se encontró configuración de alarma", Nivel::kDebug},
    {"No se encontró empresa integradora", Nivel::kDebug},
    {"Reporte integración duplicado", Nivel::kDebug},
    {"No se procesan alertas para reportes antiguos", Nivel::kDebug},
    {"Integración guardada", Nivel::kDebug},
    // What an operator should look at.
    {"No se pudo cargar el archivo .env", Nivel::kInfo},
    {"No se pudo escuchar", Nivel::kWarning},
    {"La tabla ", Nivel::kWarning},
    {"FLOTAD_METRICS", Nivel::kWarning},
    {"Reintento ", Nivel::kWarning},
    {"Sentencia rechazada sin efecto", Nivel::kWarning},
    {"Error parseando JSON en registro", Nivel::kWarning},
    {"Error escaneando fila", Nivel::kWarning},
    {"Error escaneando control", Nivel::kWarning},
    {"Error convirtiendo evento", Nivel::kWarning},
    {"Reporte {} de {} guardado pese", Nivel::kWarning},
    {"Lote de ", Nivel::kWarning},
    {"{} no es un número de segundos", Nivel::kWarning},
    {"FLOTAD_DB_READ_TIMEOUT=1 no deja margen", Nivel::kWarning},
    {"Error", Nivel::kError},
    {"No se pudo", Nivel::kError},
    {"srcDB ping error", Nivel::kError},
    {"dstDB ping error", Nivel::kError},
    {"alertaDB ping error", Nivel::kError},
    {"El servicio no se detuvo", Nivel::kError},
};
}  // namespace

Nivel NivelDe(std::string_view formato) {
  if (formato == "{}") return Nivel::kError;  // a start-up refusal, passed whole
  for (const Regla& r : kReglas) {
    if (formato.starts_with(r.prefijo)) return r.nivel;
  }
  return Nivel::kInfo;
}

void FijarNivelDeLog(Nivel minimo) { umbral.store(static_cast<int>(minimo), std::memory_order_relaxed); }

bool NivelActivo(Nivel n) { return static_cast<int>(n) >= umbral.load(std::memory_order_relaxed); }

Result<Nivel> NivelDesdeEntorno() {
  const char* v = std::getenv("FLOTAD_LOG_LEVEL");
  std::string s = v != nullptr ? v : "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty() || s == "debug") return Nivel::kDebug;
  if (s == "info") return Nivel::kInfo;
  if (s == "warning" || s == "warn") return Nivel::kWarning;
  if (s == "error") return Nivel::kError;
  return Fail(fmt::format("FLOTAD_LOG_LEVEL={:?} no es un nivel válido: use error, warning, info o debug",
                          Recortar(v, kTextoEnLog)));
}

void LogLine(std::string_view line) {
  std::string buf;
  line = Limpia(line, buf);
  if (test_sink != nullptr) {
    test_sink(line, test_ctx);
    return;
  }
  Logger().info(line);
}

void AvisoLinea(std::string_view line) {
  std::string buf;
  line = Limpia(line, buf);
  fmt::print(stderr, "{}\n", line);
}


std::string Recortar(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // a character's start
  return fmt::format("{}…({} bytes)", s.substr(0, n), s.size());
}

void SetLogSinkForTesting(LogSink sink, void* ctx) {
  test_sink = sink;
  test_ctx = ctx;
}

}  // namespace base
