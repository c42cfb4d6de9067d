/*
 * Takes a finished line and its level to standard error. A line reaches LogLine already cut and
 * formatted by the header's templates, has its control bytes escaped, and then goes to a test sink
 * or to a logger built on first use, whose pattern depends on whether standard error is the
 * journal. The threshold is one atomic that the templates consult through NivelActivo before they
 * format, so LogLine applies none itself. AvisoLinea shares the escaping but bypasses the logger,
 * the sink and the threshold.
 */
#include "base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace base {
namespace {

// The levels travel to the sink as spdlog's; kSiempre as its critical.
spdlog::level::level_enum NivelSpdlog(Nivel n) {
  switch (n) {
    case Nivel::kDebug: return spdlog::level::debug;
    case Nivel::kInfo: return spdlog::level::info;
    case Nivel::kWarning: return spdlog::level::warn;
    case Nivel::kError: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

// "%*": the line's syslog priority, for the journal.
class Prioridad final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view p = "<6>";
    switch (msg.level) {
      case spdlog::level::debug: p = "<7>"; break;
      case spdlog::level::warn: p = "<4>"; break;
      case spdlog::level::err: p = "<3>"; break;
      // Critical carries kSiempre here, so it maps to 5 (notice), which is less urgent than a
      // warning's 4.
      case spdlog::level::critical: p = "<5>"; break;
      default: break;
    }
    dest.append(p.data(), p.data() + p.size());
  }
  // spdlog clones a formatter together with its custom flags, so the flag has to be able to
  // reproduce itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<Prioridad>(); }
};

std::shared_ptr<spdlog::logger> MakeLogger() {
  auto logger = std::make_shared<spdlog::logger>(
      "flotad", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // The threshold is applied before a line is formatted; here every line passes.
  logger->set_level(spdlog::level::trace);
  // Flushing at the lowest level means no line waits in a buffer when the process ends abruptly.
  logger->flush_on(spdlog::level::trace);
  if (HaciaElDiario()) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    // The flag is registered before the pattern is set, because set_pattern compiles the text with
    // the flags known at that moment.
    f->add_flag<Prioridad>('*').set_pattern("%*%Y/%m/%d %H:%M:%S %v");
    logger->set_formatter(std::move(f));
  } else {
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  }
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
  // Without control bytes the caller's own view comes back, uncopied; otherwise the result points
  // into `buf`, which has to outlive it.
  if (i == line.size()) return line;
  static constexpr char kHex[] = "0123456789abcdef";
  buf.assign(line, 0, i);
  for (; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (control(c)) {
      // A line feed (0x0A) has high half 0 and low half a, so it becomes \x0a. Bytes from 0x80 up
      // are copied as they are, which keeps UTF-8 text intact.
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
}  // namespace

void FijarNivelDeLog(Nivel minimo) { umbral.store(static_cast<int>(minimo), std::memory_order_relaxed); }

bool NivelActivo(Nivel n) {
  // Levels compare by their order in the enum: with the threshold at kWarning (2), kInfo (1) is
  // dropped and kError (3) passes.
  return n == Nivel::kSiempre || static_cast<int>(n) >= umbral.load(std::memory_order_relaxed);
}

bool HaciaElDiario() {
  static const bool diario = [] {
    const char* v = std::getenv("JOURNAL_STREAM");
    if (v == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    // A child process can inherit the variable after its standard error was redirected, so the
    // numbers are compared with the file really open there.
    return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
  }();
  return diario;
}

Result<Nivel> NivelDesdeEntorno() {
  const char* v = std::getenv("FLOTAD_LOG_LEVEL");
  std::string s = v != nullptr ? v : "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty() || s == "debug") return Nivel::kDebug;
  if (s == "info") return Nivel::kInfo;
  if (s == "warning" || s == "warn") return Nivel::kWarning;
  if (s == "error") return Nivel::kError;
  // `v` cannot be null here: an unset variable gave an empty `s` and returned above.
  return Fail(fmt::format("FLOTAD_LOG_LEVEL={:?} no es un nivel válido: use error, warning, info o debug",
                          Recortar(v, kTextoEnLog)));
}

void LogLine(Nivel nivel, std::string_view line) {
  std::string buf;
  line = Limpia(line, buf);
  if (test_sink != nullptr) {
    // The sink receives the escaped line alone, without date, priority or level.
    test_sink(line, test_ctx);
    return;
  }
  Logger().log(NivelSpdlog(nivel), line);
}

void AvisoLinea(std::string_view line) {
  std::string buf;
  line = Limpia(line, buf);
  fmt::print(stderr, "{}\n", line);
}


std::string Recortar(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // For the 4 bytes of "abñ" and max 3, s[3] is the second byte of ñ, so n steps back to 2 and the
  // result is "ab…(4 bytes)". The suffix comes on top of `max`.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // a character's start
  return fmt::format("{}…({} bytes)", s.substr(0, n), s.size());
}

void SetLogSinkForTesting(LogSink sink, void* ctx) {
  test_sink = sink;
  test_ctx = ctx;
}

}  // namespace base
