#include "observabilidad/servidor_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace observabilidad {
namespace {

using Reloj = std::chrono::steady_clock;

struct Conexion {
  int fd;
  std::string buf;            // bytes of a request head not yet answered
  Reloj::time_point inicio;   // when the pending head began arriving
  Reloj::time_point ultima;   // last activity
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Recortar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

const char* Motivo(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 400: return "Bad Request";
    default: return "Error";
  }
}

}  // namespace

struct ServidorHttp::Estado {
  int escucha = -1;
  int despertar[2] = {-1, -1};
  std::atomic<bool> parar{false};
  ManejadorHttp manejador;
  LimitesHttp limites;
  std::vector<Conexion> conexiones;
  std::thread hilo;

  void Cerrar(size_t i) {
    close(conexiones[i].fd);
    conexiones.erase(conexiones.begin() + static_cast<long>(i));
  }

  // Makes room for one more: the connection idle the longest goes first; with
  // none idle, the one whose head has been arriving the longest.
  void HacerLugar() {
    size_t elegido = 0;
    bool idle = false;
    for (size_t i = 0; i < conexiones.size(); ++i) {
      bool esIdle = conexiones[i].buf.empty();
      if ((esIdle && !idle) || (esIdle == idle && conexiones[i].ultima < conexiones[elegido].ultima)) {
        elegido = i;
        idle = esIdle;
      }
    }
    Cerrar(elegido);
  }

  void Aceptar(Reloj::time_point ahora) {
    for (;;) {
      int fd = accept4(escucha, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (conexiones.size() >= limites.conexionesMaximas) HacerLugar();
      conexiones.push_back({fd, {}, ahora, ahora});
    }
  }

  // Answers every complete head in the buffer; false when the connection
  // must close.
  bool Atender(Conexion& c) {
    for (;;) {
      size_t fin = c.buf.find("\r\n\r\n");
      if (fin == std::string::npos) return c.buf.size() < limites.cabeceraMaxima;
      std::string_view cabeza(c.buf.data(), fin);
      size_t eol = cabeza.find("\r\n");
      std::string_view linea = cabeza.substr(0, eol);
      size_t sp1 = linea.find(' '), sp2 = linea.rfind(' ');
      bool cerrar = false, cuerpo = false;
      RespuestaHttp r;
      if (sp1 == std::string_view::npos || sp2 <= sp1) {
        r.status = 400;
        cerrar = true;
      } else {
        std::string_view metodo = linea.substr(0, sp1);
        std::string_view ruta = linea.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string_view version = linea.substr(sp2 + 1);
        ruta = ruta.substr(0, ruta.find('?'));
        cerrar = version == "HTTP/1.0";
        std::string_view resto = eol == std::string_view::npos ? "" : cabeza.substr(eol + 2);
        while (!resto.empty()) {
          size_t e = resto.find("\r\n");
          std::string_view h = resto.substr(0, e);
          resto = e == std::string_view::npos ? "" : resto.substr(e + 2);
          size_t dos = h.find(':');
          if (dos == std::string_view::npos) continue;
          std::string_view nombre = Recortar(h.substr(0, dos)), valor = Recortar(h.substr(dos + 1));
          if (EqualFold(nombre, "Content-Length")) {
            cuerpo = cuerpo || (valor != "0" && !valor.empty());
          } else if (EqualFold(nombre, "Transfer-Encoding")) {
            cuerpo = true;
          } else if (EqualFold(nombre, "Connection")) {
            if (EqualFold(valor, "close")) cerrar = true;
            if (EqualFold(valor, "keep-alive")) cerrar = false;
          }
        }
        r = manejador(metodo, ruta);
      }
      // A body is never read: the answer goes out and the connection closes.
      cerrar = cerrar || cuerpo;
      std::string salida = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", r.status,
                                       Motivo(r.status), r.body.size());
      if (!r.contentType.empty()) salida += fmt::format("Content-Type: {}\r\n", r.contentType);
      salida += cerrar ? "Connection: close\r\n" : "Keep-Alive: timeout=5\r\n";
      salida += "\r\n";
      salida += r.body;
      ssize_t n = send(c.fd, salida.data(), salida.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n != static_cast<ssize_t>(salida.size()) || cerrar) return false;
      c.buf.erase(0, fin + 4);
      c.inicio = Reloj::now();
    }
  }

  void Servir() {
    std::vector<pollfd> fds;
    char buf[4096];
    while (!parar.load()) {
      fds.clear();
      fds.push_back({despertar[0], POLLIN, 0});
      fds.push_back({escucha, POLLIN, 0});
      for (const Conexion& c : conexiones) fds.push_back({c.fd, POLLIN, 0});
      int listos = poll(fds.data(), fds.size(), 200);
      if (parar.load()) break;
      auto ahora = Reloj::now();
      // Connections first (their indexes match fds from 2 on), newest last.
      if (listos > 0) {
        for (size_t k = fds.size(); k-- > 2;) {
          if (fds[k].revents == 0) continue;
          size_t i = k - 2;
          Conexion& c = conexiones[i];
          ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            Cerrar(i);
            continue;
          }
          if (c.buf.empty()) c.inicio = ahora;
          c.ultima = ahora;
          c.buf.append(buf, static_cast<size_t>(n));
          if (!Atender(c)) Cerrar(i);
        }
        if (fds[1].revents != 0) Aceptar(ahora);
      }
      // Slow heads and idle keep-alives give their descriptor back.
      for (size_t i = conexiones.size(); i-- > 0;) {
        const Conexion& c = conexiones[i];
        bool lento = !c.buf.empty() && ahora - c.inicio > limites.lectura;
        bool ocioso = c.buf.empty() && ahora - c.ultima > limites.keepAlive;
        if (lento || ocioso) Cerrar(i);
      }
    }
    for (const Conexion& c : conexiones) close(c.fd);
    conexiones.clear();
  }
};

base::Result<std::unique_ptr<ServidorHttp>> ServidorHttp::Iniciar(const std::string& host, int port,
                                                                 ManejadorHttp manejador,
                                                                 LimitesHttp limites) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  // Address reuse lets a restart bind while old connections sit in TIME_WAIT;
  // port sharing stays off, so a live listener keeps the port to itself.
  int si = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    close(fd);
    return base::Fail(fmt::format("dirección no válida: {}", host));
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, limites.colaDeEspera) != 0) {
    std::string e = std::strerror(errno);
    close(fd);
    return base::Fail(fmt::format("escuchando en {}:{}: {}", host, port, e));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::unique_ptr<ServidorHttp> s(new ServidorHttp());
  s->puerto_ = ntohs(a.sin_port);
  s->estado_ = std::make_unique<Estado>();
  Estado& e = *s->estado_;
  e.escucha = fd;
  e.manejador = std::move(manejador);
  e.limites = limites;
  if (pipe2(e.despertar, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  e.hilo = std::thread([&e] { e.Servir(); });
  return s;
}

ServidorHttp::~ServidorHttp() {
  if (!estado_) return;
  estado_->parar = true;
  (void)!write(estado_->despertar[1], "x", 1);
  estado_->hilo.join();
  close(estado_->escucha);
  close(estado_->despertar[0]);
  close(estado_->despertar[1]);
}

void ElevarLimiteDeDescriptores() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace observabilidad
