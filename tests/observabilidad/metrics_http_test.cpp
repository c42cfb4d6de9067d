#include "observabilidad/metrics_http.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "observabilidad/metrics.hpp"

namespace observabilidad {
namespace {

TEST(Metrics, EndpointServesTheCountersOnItsPathOnly) {
  Metrics before = GetMetrics();
  IncProcesados(3);
  IncErrores();
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  StartMetricsServer(std::to_string(port));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = client.Get("/metrics");
  }
  ASSERT_TRUE(res) << "the endpoint never answered";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->body, "registros_procesados " + std::to_string(before.procesados + 3) +
                           "\nerrores " + std::to_string(before.errores + 1) + "\n");
  auto post = client.Post("/metrics?x=1", "ignored", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  for (const char* path : {"/metrics/", "/", "/metricsx"}) {
    auto other = client.Get(path);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404) << path;
  }
}

}  // namespace
}  // namespace observabilidad
