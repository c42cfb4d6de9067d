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

}  // namespace

void LogLine(std::string_view line) {
  if (test_sink != nullptr) {
    test_sink(line, test_ctx);
    return;
  }
  Logger().info(line);
}

void SetLogSinkForTesting(LogSink sink, void* ctx) {
  test_sink = sink;
  test_ctx = ctx;
}

}  // namespace base
