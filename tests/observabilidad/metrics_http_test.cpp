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

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "observabilidad/servidor_http.hpp"

namespace observabilidad {
namespace {

using namespace std::chrono_literals;

int Conectar(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends within `limite`, until it closes.
std::string Leer(int fd, std::chrono::milliseconds limite, bool hastaCerrar = false) {
  std::string out;
  auto hasta = std::chrono::steady_clock::now() + limite;
  char buf[4096];
  while (std::chrono::steady_clock::now() < hasta) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      if (!hastaCerrar && out.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A scrape on a fresh connection, and how long it took.
std::pair<std::string, std::chrono::milliseconds> Raspar(int port) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = Conectar(port);
  if (fd < 0) return {"", 0ms};
  std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string r = Leer(fd, 2000ms);
  close(fd);
  return {r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

class Hostil : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServidorHttp::Iniciar("127.0.0.1", 0, ResponderMetrics);
    ASSERT_TRUE(s) << s.error().message();
    servidor_ = std::move(*s);
    port_ = servidor_->puerto();
  }
  std::unique_ptr<ServidorHttp> servidor_;
  int port_ = 0;
};

TEST_F(Hostil, AnswersExactlyAsBeforeAndClosesAfterABody) {
  auto [r, t] = Raspar(port_);
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\nContent-Length: ", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\n\r\nregistros_procesados "), std::string::npos);
  int fd = Conectar(port_);
  std::string req = "GET /otra HTTP/1.1\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(Leer(fd, 1000ms).rfind("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", 0), 0u);
  close(fd);

  // A 1 GiB body announced, 8 MiB sent: the answer comes, the body is never
  // held, the connection closes.
  fd = Conectar(port_);
  std::string cabeza = "POST /metrics HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n";
  ASSERT_EQ(send(fd, cabeza.data(), cabeza.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cabeza.size()));
  std::string trozo(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    if (send(fd, trozo.data(), trozo.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  std::string resp = Leer(fd, 2000ms, /*hastaCerrar=*/true);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << resp.substr(0, 100);
  EXPECT_NE(resp.find("Connection: close"), std::string::npos);
  close(fd);
}

int DescriptoresAbiertos() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST_F(Hostil, SlowClientsAndAFloodLeaveScrapesAnswering) {
  const int antes = DescriptoresAbiertos();
  // Eight clients dribbling a request byte by byte.
  std::vector<int> lentos;
  for (int i = 0; i < 8; ++i) {
    lentos.push_back(Conectar(port_));
    (void)!send(lentos.back(), "G", 1, MSG_NOSIGNAL);
  }
  // Three hundred idle connections: more than the server keeps.
  std::vector<int> ociosos;
  for (int i = 0; i < 300; ++i) {
    int fd = Conectar(port_);
    if (fd >= 0) ociosos.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  const int servidor = DescriptoresAbiertos() - antes - static_cast<int>(lentos.size() + ociosos.size());
  EXPECT_LE(servidor, 128) << "descriptors the server holds";
  for (int ronda = 0; ronda < 4; ++ronda) {
    for (int fd : lentos) (void)!send(fd, "E", 1, MSG_NOSIGNAL);
    auto [r, t] = Raspar(port_);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << "round " << ronda;
    EXPECT_LT(t, 1000ms) << "round " << ronda;
    std::this_thread::sleep_for(1s);
  }
  // Past the read limit the dribbling clients were cut off.
  int cortados = 0;
  for (int fd : lentos) {
    char c;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++cortados;
    close(fd);
  }
  EXPECT_EQ(cortados, 8);
  for (int fd : ociosos) close(fd);
}

TEST(ServidorHttp, APortIsNotSharedAndARestartListensAgain) {
  auto a = ServidorHttp::Iniciar("127.0.0.1", 0, ResponderMetrics);
  ASSERT_TRUE(a);
  const int port = (*a)->puerto();
  EXPECT_FALSE(ServidorHttp::Iniciar("127.0.0.1", port, ResponderMetrics)) << "a second listener";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Raspar(port).first.empty());
  a->reset();  // connections of the scrapes sit in TIME_WAIT
  auto b = ServidorHttp::Iniciar("127.0.0.1", port, ResponderMetrics);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(Raspar(port).first.rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace observabilidad
