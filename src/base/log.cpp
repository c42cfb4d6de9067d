#include "base/log.hpp"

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
