// The metrics listener under connection floods, as a scraper sees it:
//   idle:    10,000 connections opened at once (non-blocking) and held open;
//   silent:  connections that never send, 100 a second, each held 10 s;
//   unread:  connections that send a request and never read the answer,
//            100 a second, each held 10 s.
// Meanwhile a scraper asks for /metrics on a fresh connection at a steady
// pace. Prints the scrapes' latency (p50, p99, max), how many failed (reset,
// closed or timed out without an answer) and the CPU the serving process
// used, as a share of one core. The floods run in a child process, so the
// CPU figure is the server's (and the scraper's, which is small).
//
// Usage: bench_http_flood [idle connections] [seconds of each trickle]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "observabilidad/metrics_http.hpp"
#include "observabilidad/servidor_http.hpp"

namespace {

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Conectar(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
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

// One scrape on a fresh connection: its time, or a negative time when no
// whole 200 answer came within 3 s.
double Raspar(int port) {
  const auto t0 = Reloj::now();
  int fd = Conectar(port);
  if (fd < 0) return -1;
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  const auto hasta = t0 + 3s;
  bool cerrado = false;
  while (Reloj::now() < hasta) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      cerrado = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!cerrado || out.rfind("HTTP/1.1 200 OK", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
}

double CpuSegundos() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Scrapes every `paso` while the child runs; prints the figures.
void Medir(const char* nombre, int port, pid_t hijo, std::chrono::milliseconds paso) {
  std::vector<double> tiempos;
  int fallos = 0;
  const double cpu0 = CpuSegundos();
  const auto t0 = Reloj::now();
  for (;;) {
    int estado = 0;
    if (waitpid(hijo, &estado, WNOHANG) == hijo) break;
    const double t = Raspar(port);
    if (t < 0) {
      ++fallos;
    } else {
      tiempos.push_back(t);
    }
    std::this_thread::sleep_for(paso);
  }
  const double segundos = std::chrono::duration<double>(Reloj::now() - t0).count();
  const double cpu = CpuSegundos() - cpu0;
  std::sort(tiempos.begin(), tiempos.end());
  auto pct = [&](double q) {
    return tiempos.empty() ? 0.0 : tiempos[std::min(tiempos.size() - 1, static_cast<size_t>(q * tiempos.size()))];
  };
  const auto lentos = std::count_if(tiempos.begin(), tiempos.end(), [](double t) { return t > 100; });
  std::printf("%-8s %5.1f s  scrapes %5zu  failed %3d  over 100 ms %3ld  p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms  "
              "cpu %5.1f %% of a core\n",
              nombre, segundos, tiempos.size() + fallos, fallos, static_cast<long>(lentos), pct(0.5), pct(0.99),
              tiempos.empty() ? 0.0 : tiempos.back(), 100 * cpu / segundos);
}

}  // namespace

int main(int argc, char** argv) {
  const int ociosas = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int segundosGoteo = argc > 2 ? std::atoi(argv[2]) : 30;
  observabilidad::ElevarLimiteDeDescriptores();
  auto s = observabilidad::ServidorHttp::Iniciar("127.0.0.1", 0, observabilidad::ResponderMetrics);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  const int port = (*s)->puerto();
  std::printf("metrics listener under connection floods (127.0.0.1:%d)\n", port);

  // Idle: every connection started at once (non-blocking), held 5 s.
  if (pid_t hijo = fork(); hijo == 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<int> fds;
    for (int i = 0; i < ociosas; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(5s);
    _exit(0);
  } else {
    Medir("idle", port, hijo, 5ms);
  }

  // Trickles: 100 a second, each held 10 s; silent ones, then ones that send
  // a request and never read the answer.
  for (bool piden : {false, true}) {
    if (pid_t hijo = fork(); hijo == 0) {
      std::deque<std::pair<Reloj::time_point, int>> abiertas;
      const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
      const auto fin = Reloj::now() + std::chrono::seconds(segundosGoteo);
      for (auto t = Reloj::now(); t < fin; t += 10ms) {
        std::this_thread::sleep_until(t);
        int fd = Conectar(port);
        if (fd >= 0) {
          if (piden) (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
          abiertas.emplace_back(Reloj::now(), fd);
        }
        while (!abiertas.empty() && Reloj::now() - abiertas.front().first > 10s) {
          close(abiertas.front().second);
          abiertas.pop_front();
        }
      }
      _exit(0);
    } else {
      Medir(piden ? "unread" : "silent", port, hijo, 120ms);
    }
  }
  return 0;
}
