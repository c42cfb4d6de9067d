// observabilidad/servidor_http.hpp: a small HTTP/1.1 server for read-only
// endpoints that must keep answering whoever else connects. One thread polls
// every connection, so no client can occupy it; request heads are capped,
// bodies are never read (such a request is answered, then its connection
// closed); a request not complete within the read limit, or a connection
// idle past the keep-alive limit, is closed; when the connection cap is
// reached the oldest idle connection makes room. The port is not shared
// with other processes (no SO_REUSEPORT).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace observabilidad {

struct RespuestaHttp {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Called from the server's thread for every complete request head.
using ManejadorHttp = std::function<RespuestaHttp(std::string_view metodo, std::string_view ruta)>;

struct LimitesHttp {
  size_t cabeceraMaxima = 8192;               // bytes of a request head
  size_t conexionesMaximas = 128;             // descriptors the server holds
  int colaDeEspera = 64;                      // listen backlog
  std::chrono::milliseconds lectura{3000};    // to receive a whole request head
  std::chrono::milliseconds keepAlive{5000};  // idle time between requests
};

class ServidorHttp {
 public:
  // Listens on host:port (port 0: any free one) and serves from a thread of
  // its own. Fails when the port cannot be had (in use by a live listener).
  static base::Result<std::unique_ptr<ServidorHttp>> Iniciar(const std::string& host, int port,
                                                             ManejadorHttp manejador,
                                                             LimitesHttp limites = {});
  ~ServidorHttp();  // stops serving and closes every connection
  int puerto() const { return puerto_; }

 private:
  struct Estado;
  ServidorHttp() = default;
  std::unique_ptr<Estado> estado_;
  int puerto_ = 0;
};

// Raises the soft limit of open files to the hard limit, so the database
// connections never run short because of sockets held elsewhere.
void ElevarLimiteDeDescriptores();

}  // namespace observabilidad
