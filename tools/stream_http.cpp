/*
 * Turns the simulated fleet's messages into JSON arrays and posts them over plain IPv4 sockets,
 * one request at a time. The sending loop generates the messages due so far into a queue, posts
 * the front of it, and removes those messages only on a 2xx. A delivery whose answer is lost is
 * therefore repeated, and the receiver can see the same message twice. Each POST opens and closes
 * its own connection, so no socket state passes from one attempt to the next.
 */
#include "tools/stream_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "observabilidad/servidor_http.hpp"

namespace tools {

int PostearLote(const std::string& host, int puerto, std::string_view token, std::string_view cuerpo) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval limite{30, 0};  // an answer is due after the receiver's commit
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  // inet_pton reads only a dotted IPv4 address, so a host name such as "localhost" ends here with
  // 0, as a refused connection does.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  const std::string cabeza = fmt::format(
      "POST /flespi HTTP/1.1\r\nHost: {}:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n",
      host, puerto, token, cuerpo.size());
  // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection closed by
  // the peer into an error return, where SIGPIPE would end the process.
  auto escribir = [&](std::string_view t) {
    while (!t.empty()) {
      const ssize_t n = send(fd, t.data(), t.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      t.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  int status = 0;
  if (escribir(cabeza) && escribir(cuerpo)) {
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // In "HTTP/1.1 200" the code starts at offset 9 and ends at byte 12, hence the minimum length.
    if (n >= 12 && std::string_view(buf, 5) == "HTTP/") status = std::atoi(std::string(buf + 9, 3).c_str());
  }
  close(fd);
  return status;
}

int EnviarComoStream(const std::string& direccion, size_t porLote, int64_t count, double rate, FlotaOpciones o) {
  auto dir = observabilidad::LeerDireccion(direccion);
  const char* token = std::getenv("FLOTAD_RECEIVER_TOKEN");
  // With a batch size of 0 every array would be empty and the confirmed count would never advance.
  if (!dir || token == nullptr || porLote == 0) {
    fmt::print(stderr, "flotad-feeder: --http needs HOST:PORT, --batch above 0 and FLOTAD_RECEIVER_TOKEN\n");
    return 2;
  }
  // The stream's arrays are always well-formed JSON: one cut message would
  // make a whole batch a 400, sent again forever.
  o.malformados = 0;
  // Built after malformados is cleared, since the constructor takes the options by value.
  FlotaSimulada flota(o);
  using Clock = std::chrono::steady_clock;
  const auto inicio = Clock::now();
  auto ultimoAviso = inicio;
  std::deque<std::string> pendientes;  // generated, not acknowledged yet, in order
  int64_t generados = 0, confirmados = 0, repetidos = 0;
  while (count == 0 || confirmados < count) {
    // The messages due by now: all of them at once without a rate.
    const int64_t debidos =
        rate > 0 ? static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - inicio).count() * rate) + 1
                 : generados + static_cast<int64_t>(porLote);
    // With count 250, batches of 100 and no rate, successful passes generate 100, 100 and 50.
    while (generados < debidos && (count == 0 || generados < count)) {
      pendientes.push_back(flota.Siguiente());
      ++generados;
    }
    if (pendientes.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // New messages join at the back, so a retry starts with the same ones; a batch that was not
    // full may also take in some that came due since.
    const size_t n = std::min(porLote, pendientes.size());
    std::string cuerpo = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) cuerpo += ',';
      cuerpo += pendientes[i];
    }
    cuerpo += ']';
    const int status = PostearLote(dir->first, dir->second, token, cuerpo);
    if (status >= 200 && status < 300) {
      pendientes.erase(pendientes.begin(), pendientes.begin() + static_cast<long>(n));
      confirmados += static_cast<int64_t>(n);
    } else {
      ++repetidos;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // then the same batch again
    }
    if (const auto ahora = Clock::now(); ahora - ultimoAviso >= std::chrono::seconds(5)) {
      fmt::print(stderr, "flotad-feeder: {} mensajes confirmados, {} envíos repetidos\n", confirmados, repetidos);
      ultimoAviso = ahora;
    }
  }
  fmt::print(stderr, "flotad-feeder: {} mensajes confirmados en {:.1f} s ({} envíos repetidos)\n", confirmados,
             std::chrono::duration<double>(Clock::now() - inicio).count(), repetidos);
  return 0;
}

}  // namespace tools
