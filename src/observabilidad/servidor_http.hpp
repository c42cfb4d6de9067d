// observabilidad/servidor_http.hpp: a small HTTP/1.1 server for endpoints
// that must keep answering whoever else connects. One thread polls every
// connection, so no client can occupy it. Request heads are capped (431 past
// the cap), a malformed head gets 400 and an HTTP major version other than 1
// gets 505, each followed by a close. Bodies are never read unless the
// limits allow them (`cuerpoMaximo`): a request with one is answered, then
// its connection closed. Where they are allowed, a body of Content-Length up
// to the cap is read whole before the handler sees it; a larger one is
// answered 413 and a chunked one 411 before any of it is read, each with a
// close. Every answer is
// written to its end however slowly the client reads; a HEAD answer has the
// GET answer's headers and no body. A request not complete within the read
// limit, an answer the client takes nothing of within the write limit, or a
// connection idle past the keep-alive limit is closed. When the connection
// cap is reached, one connection makes room (see HacerLugar). The port is not
// shared with other processes (no SO_REUSEPORT).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace observabilidad {

struct RespuestaHttp {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Called from the server's thread for every well-formed request head. For
// HEAD the body is measured and left unsent.
using ManejadorHttp = std::function<RespuestaHttp(std::string_view metodo, std::string_view ruta)>;

// A whole request, views into the connection's buffer for the call.
struct PeticionHttp {
  std::string_view metodo, ruta;
  std::string_view cabeza;   // the request head as received, request line first
  std::string_view cuerpo;   // empty without one
};
using ManejadorPeticion = std::function<RespuestaHttp(const PeticionHttp&)>;

// The value of the first header `nombre` (any letter case) of a request
// head, without surrounding blanks; nullopt when there is none.
std::optional<std::string_view> ValorCabecera(std::string_view cabeza, std::string_view nombre);

struct LimitesHttp {
  size_t cabeceraMaxima = 8192;               // bytes of a request head
  size_t conexionesMaximas = 128;             // descriptors the server holds
  int colaDeEspera = 4096;                    // listen backlog: a burst of connects waits here, not in SYN retries
  std::chrono::milliseconds lectura{3000};    // to receive a whole request head
  std::chrono::milliseconds escritura{10000}; // without the client taking a byte
  std::chrono::milliseconds keepAlive{5000};  // idle time between requests
  size_t cuerpoMaximo = 0;                     // bytes of a body read for the handler; 0: bodies never read
};

// What the first request head in `datos` says. Line ends may be CRLF or a
// bare LF, and empty lines before the request line are skipped. Pure, so
// the parser can be fuzzed on its own.
struct CabezaHttp {
  enum class Estado {
    kIncompleta,     // no blank line yet, and under the cap
    kCompleta,       // well formed; `largo` bytes long
    kDemasiadoLarga, // 431: the head reaches the cap
    kMalformada,     // 400
    kVersion,        // 505: HTTP/x.y with x other than 1
  };
  Estado estado = Estado::kIncompleta;
  size_t largo = 0;          // bytes up to and with the blank line
  std::string_view metodo;   // views into `datos`
  std::string_view ruta;     // without the query
  bool cerrar = false;       // Connection: close, or HTTP/1.0 without keep-alive
  bool cuerpo = false;       // a body follows (Content-Length > 0 or Transfer-Encoding)
  bool trozos = false;       // Transfer-Encoding: its length is not told ahead
  uint64_t largoCuerpo = 0;  // Content-Length
};
CabezaHttp AnalizarCabeza(std::string_view datos, size_t maximo);

class ServidorHttp {
 public:
  // Listens on host:port (port 0: any free one) and serves from a thread of
  // its own. Fails when the port cannot be had (in use by a live listener).
  static base::Result<std::unique_ptr<ServidorHttp>> Iniciar(const std::string& host, int port,
                                                             ManejadorHttp manejador,
                                                             LimitesHttp limites = {});
  // The same with the whole request for the handler (bodies up to
  // `limites.cuerpoMaximo`).
  static base::Result<std::unique_ptr<ServidorHttp>> IniciarConCuerpo(const std::string& host, int port,
                                                                      ManejadorPeticion manejador,
                                                                      LimitesHttp limites);
  ~ServidorHttp();  // stops serving and closes every connection
  int puerto() const { return puerto_; }

 private:
  struct Estado;
  ServidorHttp() = default;
  static base::Result<std::unique_ptr<ServidorHttp>> Abrir(const std::string& host, int port, ManejadorHttp manejador,
                                                           ManejadorPeticion peticion, LimitesHttp limites);
  std::unique_ptr<Estado> estado_;
  int puerto_ = 0;
};

// "host:port" with an IPv4 host and a port from 1 to 65535; nullopt otherwise.
std::optional<std::pair<std::string, int>> LeerDireccion(std::string_view direccion);

// Raises the soft limit of open files to the hard limit, so the database
// connections never run short because of sockets held elsewhere.
void ElevarLimiteDeDescriptores();

}  // namespace observabilidad
