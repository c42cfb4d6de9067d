/*
 * Exercises the metrics endpoint and its HTTP server over loopback, first through an HTTP library
 * client and then with raw bytes, so that malformed, slow, oversized and excess requests can be
 * produced exactly. The raw tests share small helpers that connect, read until a deadline, silence
 * or a close, and combine both into one request and its answer. The fixture starts a server on a
 * port the system picks; tests that need their own handler, limits or a restart start one
 * themselves. Counter values are compared with a snapshot, never with absolute numbers.
 */
#include "observabilidad/metrics_http.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "observabilidad/metrics.hpp"

namespace observabilidad {
namespace {

TEST(Metrics, EndpointServesTheCountersOnItsPathOnly) {
  // The snapshot must precede the increments below. With 5 processed and 2 errors beforehand, the
  // body has to read 8 and 3.
  Metrics before = GetMetrics();
  IncProcesados(3);
  IncErrores();
  // The process id spreads concurrent runs over ports 18000 to 18999: id 41234 gives 18234.
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  EXPECT_FALSE(StartMetricsServer(std::to_string(port))) << "a port alone is not an address";
  EXPECT_FALSE(StartMetricsServer("localhost:" + std::to_string(port))) << "an IPv4 address is";
  EXPECT_TRUE(StartMetricsServer("127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(StartMetricsServer("127.0.0.1:" + std::to_string(port))) << "the port is taken";
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/metrics");
  // Up to 100 retries, 20 ms apart, give the endpoint about two seconds to begin answering. The
  // first response of whatever status ends the loop.
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res = client.Get("/metrics");
  }
  ASSERT_TRUE(res) << "the endpoint never answered";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->body, "registros_procesados " + std::to_string(before.procesados + 3) +
                           "\nerrores " + std::to_string(before.errores + 1) + "\n");
  // Neither the method nor a query string changes the outcome, so the path has to be compared
  // without its "?x=1".
  auto post = client.Post("/metrics?x=1", "ignored", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  // The path match is exact: a trailing slash, the root and a longer path with the same prefix are
  // all refused.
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

// Returns a connected blocking socket that the caller must close, or -1. The failure path closes
// the descriptor itself, which the descriptor count further down depends on.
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
  // The deadline is only looked at between polls of at most 50 ms, so a call may overrun it by
  // about that much. Reading only after poll reports an event keeps recv from blocking.
  while (std::chrono::steady_clock::now() < hasta) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      // On a connection that stays open, 50 ms of quiet after the blank line counts as the end of
      // the answer; otherwise every such read would last the whole limit. With hastaCerrar set,
      // only a close, an error or the deadline ends the read.
      if (!hastaCerrar && out.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error. Both return what has arrived so far,
    // so callers judge the text.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A scrape on a fresh connection, and how long it took.
std::pair<std::string, std::chrono::milliseconds> Raspar(int port) {
  // The clock starts before the connection is made, so waiting to be accepted counts. So does the
  // 50 ms of quiet that ends the read, since this request does not ask for a close.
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
    // Port 0 lets the kernel choose a free port, and puerto() tells which one it was.
    auto s = ServidorHttp::Iniciar("127.0.0.1", 0, ResponderMetrics);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // null servidor_.
    ASSERT_TRUE(s) << s.error().message();
    servidor_ = std::move(*s);
    port_ = servidor_->puerto();
  }
  std::unique_ptr<ServidorHttp> servidor_;
  int port_ = 0;
};

TEST_F(Hostil, AnswersExactlyAsBeforeAndClosesAfterABody) {
  auto [r, t] = Raspar(port_);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means
  // "begins with". The tests below use the same idiom.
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
    // Without MSG_DONTWAIT this send would block once the buffers fill up, as nobody drains them.
    // How much gets through does not matter here.
    if (send(fd, trozo.data(), trozo.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  std::string resp = Leer(fd, 2000ms, /*hastaCerrar=*/true);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << resp.substr(0, 100);
  // The close is needed because unread body bytes would otherwise be taken for the next request on
  // the connection.
  EXPECT_NE(resp.find("Connection: close"), std::string::npos);
  close(fd);
}

// A client that streams the body it announced costs the server nothing: the
// body is never read, so the client can hand its socket no more than the
// kernel's buffers hold (read, the stream would go on at the loopback's speed).
TEST_F(Hostil, AStreamedBodyIsNeverRead) {
  int fd = Conectar(port_);
  ASSERT_GE(fd, 0);
  const std::string cabeza = "POST /metrics HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n";
  ASSERT_EQ(send(fd, cabeza.data(), cabeza.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cabeza.size()));
  const std::string trozo(1 << 16, 'x');
  // Counts the bytes the client's kernel accepted, not those the server read. The ceiling of 64
  // MiB is a sixteenth of the announced 1 GiB, and reaching it fails the test.
  size_t enviados = 0;
  constexpr size_t kTope = 64u << 20;
  const auto hasta = std::chrono::steady_clock::now() + 2s;
  while (enviados < kTope && std::chrono::steady_clock::now() < hasta) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 300) <= 0) break;  // the socket takes no more: the server does not read
    ssize_t n = send(fd, trozo.data(), trozo.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // The room poll reported may be gone by the time of the send, so these two errors just try
      // again. Others, such as a reset after the server closed, end the stream.
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    enviados += static_cast<size_t>(n);
  }
  EXPECT_LT(enviados, kTope) << "the server read the body";
  const std::string resp = Leer(fd, 2000ms);
  EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK", 0), 0u) << resp.substr(0, 100);
  close(fd);
  auto [r, t] = Raspar(port_);
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << "scrapes go on";
}

// What the server sends to `peticion` on a fresh connection, read until it
// closes or goes quiet.
std::string Enviar(int port, std::string_view peticion, bool hastaCerrar) {
  // A failed connection gives an empty string, which matches no expected status line.
  int fd = Conectar(port);
  if (fd < 0) return "";
  (void)!send(fd, peticion.data(), peticion.size(), MSG_NOSIGNAL);
  std::string r = Leer(fd, 2000ms, hastaCerrar);
  close(fd);
  return r;
}

TEST_F(Hostil, HeadsAreAnsweredAsHttpSays) {
  struct Caso {
    std::string peticion;
    const char* estado;  // the answer's first line
    // Used twice: it tells Enviar whether to read until the close, and whether the answer must
    // announce that close.
    bool cierra;
  };
  // Bare line feeds, a leading empty line and a Connection list are tolerated. A well-formed
  // version that is not supported, HTTP/2.0, gets 505, while HTTP/3 without a minor digit is
  // malformed and gets 400. The two 431 requests never send their final blank line, so the server
  // has to refuse them before the head is complete.
  const Caso casos[] = {
      {"GET /metrics HTTP/1.1\nHost: x\n\n", "HTTP/1.1 200 OK", false},
      {"\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /metrics HTTP/1.1\r\nConnection: TE, close\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", true},
      {"GET /metrics HTTP/3\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'), "HTTP/1.1 431 Request Header Fields Too Large",
       true},
      {"GET /metrics HTTP/1.1\r\n" + [] {
         std::string lineas;
         // 1200 lines of 9 bytes make 10,800 bytes, so many short headers are refused just as one
         // long header is.
         for (int i = 0; i < 1200; ++i) lineas += "X: 1234\r\n";
         return lineas;
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large",
       true},
  };
  for (const Caso& caso : casos) {
    std::string r = Enviar(port_, caso.peticion, caso.cierra);
    std::string linea = r.substr(0, r.find("\r\n"));
    EXPECT_EQ(linea, caso.estado) << caso.peticion.substr(0, 60);
    EXPECT_EQ(r.find("Connection: close\r\n") != std::string::npos, caso.cierra) << caso.peticion.substr(0, 60);
  }
}

TEST_F(Hostil, HeadSendsNoBodyAndAPipelinedRequestStaysInStep) {
  std::string get = Enviar(port_, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", false);
  // The 4 keeps the blank line itself, so the prefix ends exactly where a body would begin.
  std::string cabezaGet = get.substr(0, get.find("\r\n\r\n") + 4);
  // Both requests go out in one send, so the second is understood only if the server consumes
  // exactly the first.
  std::string r = Enviar(port_,
                         "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                         "GET /otra HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                         /*hastaCerrar=*/true);
  EXPECT_EQ(r.substr(0, cabezaGet.size()), cabezaGet) << "HEAD has the GET answer's headers";
  // A single body byte sent for HEAD would shift this remainder and break the comparison.
  EXPECT_EQ(r.substr(cabezaGet.size()),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ServidorHttp, ALongAnswerReachesASlowReaderWhole) {
  // Block sizes that are powers of two are no multiple of 26, so a swapped block shows up in the
  // comparison as well as a lost one. The handler holds this string by reference, so it must be
  // declared before the server and outlive it.
  const std::string cuerpo = [] {
    std::string s(8 << 20, ' ');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  auto s = ServidorHttp::Iniciar("127.0.0.1", 0, [&](std::string_view, std::string_view) {
    return RespuestaHttp{200, "text/plain", cuerpo};
  });
  ASSERT_TRUE(s);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int pequeno = 16384;
  // Set before connecting, so that the small receive window applies from the handshake on.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &pequeno, sizeof pequeno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>((*s)->puerto()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(300ms);  // the server's first write fills every buffer
  std::string r;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.append(buf, static_cast<size_t>(n));
    // Pauses of 5 ms over the first MiB make the server meet full buffers repeatedly; the rest is
    // read at full speed to keep the test short.
    if (r.size() < (1 << 20)) std::this_thread::sleep_for(5ms);  // slowly at first
  }
  close(fd);
  size_t fin = r.find("\r\n\r\n");
  ASSERT_NE(fin, std::string::npos);
  EXPECT_NE(r.find("Content-Length: " + std::to_string(cuerpo.size())), std::string::npos);
  EXPECT_EQ(r.size() - fin - 4, cuerpo.size());
  // Comparing to a boolean keeps 8 MiB of text out of the failure output.
  EXPECT_TRUE(r.compare(fin + 4, std::string::npos, cuerpo) == 0);
}

// F_GETFD fails on a number that is not open, so this counts the open descriptors of the whole
// process below 4096, the server's included.
int DescriptoresAbiertos() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST_F(Hostil, SlowClientsAndAFloodLeaveScrapesAnswering) {
  // Taken after SetUp, so what the server opened to listen is already part of the baseline.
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
  // The test's own ends stay open even where the server has closed its side, so they can be
  // subtracted. With 20 before and 420 now, the server holds 420 - 20 - 308 = 92.
  const int servidor = DescriptoresAbiertos() - antes - static_cast<int>(lentos.size() + ociosos.size());
  EXPECT_LE(servidor, 128) << "descriptors the server holds";
  // Four rounds of at least a second keep the dribbling requests unfinished for over four seconds,
  // while each round still expects a prompt scrape.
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
    // Only an orderly close, where recv returns 0, counts as cut off; silence or an error does
    // not.
    if (poll(&p, 1, 100) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++cortados;
    close(fd);
  }
  EXPECT_EQ(cortados, 8);
  for (int fd : ociosos) close(fd);
}

// A connection just accepted is never closed to make room before a poll has
// read its request: here the server is busy in a slow answer while a scrape
// and a burst of silent connections (more than it keeps) queue up, and all of
// them are accepted in one go.
TEST(ServidorHttp, AConnectionIsNeverClosedForRoomBeforeItsRequestIsRead) {
  LimitesHttp limites;
  limites.conexionesMaximas = 4;
  auto s = ServidorHttp::Iniciar(
      "127.0.0.1", 0,
      [](std::string_view, std::string_view ruta) {
        if (ruta == "/lento") std::this_thread::sleep_for(400ms);
        return RespuestaHttp{200, "text/plain", "ok"};
      },
      limites);
  ASSERT_TRUE(s) << s.error().message();
  const int port = (*s)->puerto();
  std::vector<int> silenciosas;
  // These three and the slow connection reach the limit of four, so accepting the scrape that
  // follows means closing one of them.
  for (int i = 0; i < 3; ++i) silenciosas.push_back(Conectar(port));
  std::this_thread::sleep_for(100ms);  // seen by a poll: these may make room
  int lento = Conectar(port);
  const std::string lenta = "GET /lento HTTP/1.1\r\nHost: x\r\n\r\n", req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!send(lento, lenta.data(), lenta.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);  // the server is inside the slow answer
  int raspador = Conectar(port);
  (void)!send(raspador, req.data(), req.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 10; ++i) silenciosas.push_back(Conectar(port));
  // The 2 s limit covers the rest of the 400 ms answer. The slow client's answer can wait in its
  // socket buffer meanwhile.
  EXPECT_EQ(Leer(raspador, 2000ms).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(Leer(lento, 2000ms).rfind("HTTP/1.1 200 OK", 0), 0u);
  for (int fd : silenciosas) close(fd);
  close(raspador);
  close(lento);
}

TEST(ServidorHttp, APortIsNotSharedAndARestartListensAgain) {
  auto a = ServidorHttp::Iniciar("127.0.0.1", 0, ResponderMetrics);
  ASSERT_TRUE(a);
  const int port = (*a)->puerto();
  EXPECT_FALSE(ServidorHttp::Iniciar("127.0.0.1", port, ResponderMetrics)) << "a second listener";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Raspar(port).first.empty());
  // Destroys the server while the result object lives on. The port has to be released before the
  // next start.
  a->reset();  // connections of the scrapes sit in TIME_WAIT
  // On Linux, SO_REUSEADDR allows this bind despite TIME_WAIT and still refuses a second active
  // listener, whereas SO_REUSEPORT on both sockets would let the two share the port.
  auto b = ServidorHttp::Iniciar("127.0.0.1", port, ResponderMetrics);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(Raspar(port).first.rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace observabilidad
