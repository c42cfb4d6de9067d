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
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace observabilidad {
namespace {

using Reloj = std::chrono::steady_clock;

struct Conexion {
  int fd;
  std::string buf;                // bytes of request heads not yet answered
  std::string salida;             // the answer being written
  size_t enviados = 0;            // bytes of `salida` the client has taken
  bool cerrarTrasEnviar = false;  // close once `salida` is out
  bool cerrando = false;          // answered, write side shut: what still comes is discarded
  Reloj::time_point inicio;       // the pending head began arriving, or closing began
  Reloj::time_point ultima;       // last activity
  // A poll has looked at it since it was accepted: its first request had its
  // chance to be read. Until then it is never closed to make room.
  bool vista = false;
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Recortar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool EsDigito(char c) { return c >= '0' && c <= '9'; }

const char* Motivo(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

}  // namespace

CabezaHttp AnalizarCabeza(std::string_view datos, size_t maximo) {
  using E = CabezaHttp::Estado;
  CabezaHttp c;
  // The lines of the head, up to the first empty one after the request line.
  std::vector<std::string_view> lineas;
  size_t pos = 0, fin = std::string_view::npos;
  for (size_t nl; pos < maximo && (nl = datos.find('\n', pos)) != std::string_view::npos;) {
    std::string_view linea = datos.substr(pos, nl - pos);
    if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
    pos = nl + 1;
    if (!linea.empty()) {
      lineas.push_back(linea);
    } else if (!lineas.empty()) {
      fin = pos;
      break;
    }
  }
  if (fin == std::string_view::npos || fin > maximo) {
    c.estado = datos.size() >= maximo ? E::kDemasiadoLarga : E::kIncompleta;
    return c;
  }
  c.largo = fin;
  c.estado = E::kMalformada;

  // method SP target SP HTTP/d.d, single spaces.
  std::string_view linea = lineas.front();
  size_t sp1 = linea.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : linea.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || linea.find(' ', sp2 + 1) != std::string_view::npos) return c;
  std::string_view metodo = linea.substr(0, sp1);
  std::string_view objetivo = linea.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = linea.substr(sp2 + 1);
  bool objetivoValido = !objetivo.empty() && std::all_of(objetivo.begin(), objetivo.end(), [](char ch) {
    return static_cast<unsigned char>(ch) > 0x20 && ch != 0x7f;
  });
  if (!EsToken(metodo) || !objetivoValido || version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      !EsDigito(version[5]) || version[6] != '.' || !EsDigito(version[7])) {
    return c;
  }
  if (version[5] != '1') {
    c.estado = E::kVersion;
    return c;
  }

  bool close = false, keepAlive = false;
  for (size_t i = 1; i < lineas.size(); ++i) {
    std::string_view h = lineas[i];
    size_t dos = h.find(':');
    // A folded line, or a name that is not a token (a space before the colon).
    if (dos == std::string_view::npos || !EsToken(h.substr(0, dos))) return c;
    std::string_view nombre = h.substr(0, dos), valor = Recortar(h.substr(dos + 1));
    if (EqualFold(nombre, "Content-Length")) {
      if (valor.empty() || !std::all_of(valor.begin(), valor.end(), EsDigito)) return c;
      c.cuerpo = c.cuerpo || valor.find_first_not_of('0') != std::string_view::npos;
      // Past 18 digits it is more than any cap: kept at the largest value.
      uint64_t n = 0;
      for (char d : valor) n = n > 99999999999999999ull ? n : n * 10 + static_cast<uint64_t>(d - '0');
      c.largoCuerpo = n;
    } else if (EqualFold(nombre, "Transfer-Encoding")) {
      c.cuerpo = true;
      c.trozos = true;
    } else if (EqualFold(nombre, "Connection")) {
      for (std::string_view resto = valor; !resto.empty();) {
        size_t coma = resto.find(',');
        std::string_view opcion = Recortar(resto.substr(0, coma));
        resto = coma == std::string_view::npos ? "" : resto.substr(coma + 1);
        close = close || EqualFold(opcion, "close");
        keepAlive = keepAlive || EqualFold(opcion, "keep-alive");
      }
    }
  }
  c.estado = E::kCompleta;
  c.metodo = metodo;
  c.ruta = objetivo.substr(0, objetivo.find('?'));
  c.cerrar = close || (version[7] == '0' && !keepAlive);
  return c;
}

struct ServidorHttp::Estado {
  int escucha = -1;
  int despertar[2] = {-1, -1};
  std::atomic<bool> parar{false};
  ManejadorHttp manejador;
  ManejadorPeticion manejadorPeticion;  // set instead of `manejador` where bodies are read
  LimitesHttp limites;
  std::vector<Conexion> conexiones;
  std::thread hilo;

  void Cerrar(size_t i) {
    close(conexiones[i].fd);
    conexiones.erase(conexiones.begin() + static_cast<long>(i));
  }

  // Makes room for one more, among the connections a poll has looked at: a
  // connection already closing goes first, then an idle one, then one
  // reading a head or writing an answer; among equals, the one whose last
  // activity is the oldest. False when every one is just accepted: the next
  // waits in the listen queue until they have been read.
  bool HacerLugar() {
    auto rango = [](const Conexion& c) { return c.cerrando ? 0 : c.buf.empty() && c.salida.empty() ? 1 : 2; };
    std::optional<size_t> elegido;
    for (size_t i = 0; i < conexiones.size(); ++i) {
      const Conexion& c = conexiones[i];
      if (!c.vista) continue;
      if (!elegido) {
        elegido = i;
        continue;
      }
      const Conexion& e = conexiones[*elegido];
      if (rango(c) < rango(e) || (rango(c) == rango(e) && c.ultima < e.ultima)) elegido = i;
    }
    if (!elegido) return false;
    Cerrar(*elegido);
    return true;
  }

  void Aceptar(Reloj::time_point ahora) {
    for (;;) {
      if (conexiones.size() >= limites.conexionesMaximas && !HacerLugar()) return;
      int fd = accept4(escucha, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      conexiones.push_back({fd, {}, {}, 0, false, false, ahora, ahora, false});
    }
  }

  // Writes what the client will take now; false when the connection must
  // close. Once the answer is out, a connection meant to close shuts its
  // write side and waits for the client to close (or its time limit) before
  // closing, so the close does not turn into a reset that loses the answer
  // before the client read it.
  bool Enviar(Conexion& c, Reloj::time_point ahora) {
    while (c.enviados < c.salida.size()) {
      ssize_t n = send(c.fd, c.salida.data() + c.enviados, c.salida.size() - c.enviados,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.enviados += static_cast<size_t>(n);
      c.ultima = ahora;
    }
    c.salida.clear();
    if (c.salida.capacity() > 65536) c.salida.shrink_to_fit();
    c.enviados = 0;
    if (c.cerrarTrasEnviar) {
      shutdown(c.fd, SHUT_WR);
      c.cerrando = true;
      c.buf.clear();
      c.inicio = ahora;
    }
    return true;
  }

  // Answers the heads in the buffer one at a time: the next waits until the
  // answer before it is out. False when the connection must close.
  bool Atender(Conexion& c, Reloj::time_point ahora) {
    using E = CabezaHttp::Estado;
    while (!c.cerrando && c.salida.empty()) {
      CabezaHttp p = AnalizarCabeza(c.buf, limites.cabeceraMaxima);
      if (p.estado == E::kIncompleta) return true;
      RespuestaHttp r;
      bool cerrar = true, conCuerpo = true;
      switch (p.estado) {
        case E::kDemasiadoLarga: r.status = 431; break;
        case E::kMalformada: r.status = 400; break;
        case E::kVersion: r.status = 505; break;
        default:
          if (manejadorPeticion) {
            // The body's length is known ahead, and within the cap, or
            // nothing of it is read.
            if (p.cuerpo && p.trozos) {
              r.status = 411;
              break;
            }
            if (p.cuerpo && p.largoCuerpo > limites.cuerpoMaximo) {
              r.status = 413;
              r.body = fmt::format("the body passes {} bytes\n", limites.cuerpoMaximo);
              break;
            }
            const size_t largo = p.largo + static_cast<size_t>(p.cuerpo ? p.largoCuerpo : 0);
            if (c.buf.size() < largo) return true;  // the rest of the body is on its way
            std::string_view todo(c.buf);
            r = manejadorPeticion({p.metodo, p.ruta, todo.substr(0, p.largo), todo.substr(p.largo, largo - p.largo)});
            p.largo = largo;
            cerrar = p.cerrar;
          } else {
            r = manejador(p.metodo, p.ruta);
            // A body is never read: the answer goes out and the connection closes.
            cerrar = p.cerrar || p.cuerpo;
          }
          conCuerpo = p.metodo != "HEAD";
      }
      c.salida = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", r.status, Motivo(r.status),
                             r.body.size());
      if (!r.contentType.empty()) c.salida += fmt::format("Content-Type: {}\r\n", r.contentType);
      c.salida += cerrar ? "Connection: close\r\n" : "Keep-Alive: timeout=5\r\n";
      c.salida += "\r\n";
      if (conCuerpo) c.salida += r.body;
      c.cerrarTrasEnviar = cerrar;
      c.buf.erase(0, p.largo);
      if (c.buf.capacity() > 65536 && c.buf.size() < 4096) c.buf.shrink_to_fit();
      c.inicio = ahora;
      c.ultima = ahora;
      if (!Enviar(c, ahora)) return false;
    }
    return true;
  }

  // Whether a connection has outlived the limit of what it is doing.
  bool Vencida(const Conexion& c, Reloj::time_point ahora) const {
    if (c.cerrando) return ahora - c.inicio > limites.lectura;
    if (!c.salida.empty()) return ahora - c.ultima > limites.escritura;
    if (!c.buf.empty()) return ahora - c.inicio > limites.lectura;
    return ahora - c.ultima > limites.keepAlive;
  }

  void Servir() {
    std::vector<pollfd> fds;
    char buf[65536];
    while (!parar.load()) {
      fds.clear();
      fds.push_back({despertar[0], POLLIN, 0});
      fds.push_back({escucha, POLLIN, 0});
      // A connection writing an answer reads nothing more until it is out. A
      // closing one reads nothing at all: what it still sends (a body, say)
      // fills the socket's buffers until the client must wait, costing no
      // work here; it closes when the client does, or at its time limit.
      for (const Conexion& c : conexiones) {
        const short eventos = c.cerrando ? POLLRDHUP : c.salida.empty() ? POLLIN : POLLOUT;
        fds.push_back({c.fd, eventos, 0});
      }
      int listos = poll(fds.data(), fds.size(), 200);
      if (parar.load()) break;
      auto ahora = Reloj::now();
      for (Conexion& c : conexiones) c.vista = true;
      // Connections first (their indexes match fds from 2 on), newest last.
      if (listos > 0) {
        for (size_t k = fds.size(); k-- > 2;) {
          if (fds[k].revents == 0) continue;
          size_t i = k - 2;
          Conexion& c = conexiones[i];
          if (!c.salida.empty()) {
            if (!Enviar(c, ahora) || !Atender(c, ahora)) Cerrar(i);
            continue;
          }
          if (c.cerrando) {  // the client closed (or the connection failed)
            Cerrar(i);
            continue;
          }
          ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            Cerrar(i);
            continue;
          }
          c.ultima = ahora;
          if (c.cerrando) continue;
          if (c.buf.empty()) c.inicio = ahora;
          c.buf.append(buf, static_cast<size_t>(n));
          if (!Atender(c, ahora)) Cerrar(i);
        }
        if (fds[1].revents != 0) Aceptar(ahora);
      }
      for (size_t i = conexiones.size(); i-- > 0;) {
        if (Vencida(conexiones[i], ahora)) Cerrar(i);
      }
    }
    for (const Conexion& c : conexiones) close(c.fd);
    conexiones.clear();
  }
};

base::Result<std::unique_ptr<ServidorHttp>> ServidorHttp::Iniciar(const std::string& host, int port,
                                                                 ManejadorHttp manejador,
                                                                 LimitesHttp limites) {
  limites.cuerpoMaximo = 0;
  return Abrir(host, port, std::move(manejador), nullptr, limites);
}

base::Result<std::unique_ptr<ServidorHttp>> ServidorHttp::IniciarConCuerpo(const std::string& host, int port,
                                                                          ManejadorPeticion manejador,
                                                                          LimitesHttp limites) {
  return Abrir(host, port, nullptr, std::move(manejador), limites);
}

base::Result<std::unique_ptr<ServidorHttp>> ServidorHttp::Abrir(const std::string& host, int port,
                                                               ManejadorHttp manejador,
                                                               ManejadorPeticion peticion, LimitesHttp limites) {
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
  e.manejadorPeticion = std::move(peticion);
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

std::optional<std::string_view> ValorCabecera(std::string_view cabeza, std::string_view nombre) {
  size_t pos = cabeza.find('\n');  // past the request line
  while (pos != std::string_view::npos && pos + 1 < cabeza.size()) {
    const size_t inicio = pos + 1;
    pos = cabeza.find('\n', inicio);
    std::string_view linea = cabeza.substr(inicio, pos == std::string_view::npos ? pos : pos - inicio);
    if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
    const size_t dos = linea.find(':');
    if (dos != std::string_view::npos && EqualFold(linea.substr(0, dos), nombre)) return Recortar(linea.substr(dos + 1));
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, int>> LeerDireccion(std::string_view direccion) {
  const size_t dp = direccion.rfind(':');
  if (dp == std::string_view::npos || dp == 0) return std::nullopt;
  int puerto = -1;
  auto r = std::from_chars(direccion.data() + dp + 1, direccion.data() + direccion.size(), puerto);
  if (r.ec != std::errc() || r.ptr != direccion.data() + direccion.size() || puerto < 1 || puerto > 65535) {
    return std::nullopt;
  }
  std::string host(direccion.substr(0, dp));
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  return std::pair{std::move(host), puerto};
}

void ElevarLimiteDeDescriptores() {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace observabilidad
