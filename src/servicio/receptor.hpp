// servicio/receptor.hpp: receiving flespi's HTTP stream (FLOTAD_RECEIVER_ADDR).
// The stream POSTs a JSON array of messages and sends the same array again
// until it gets a 2xx. Each element becomes one staging row, its text exactly
// as received, in the array's order, all in one transaction: the answer is
// 200 only once that transaction committed, and any failure is a 503 with
// nothing written, so the stream repeats the batch. A batch repeated after
// its commit (the answer was lost) is staged again, and the worker's
// duplicate probe deletes the copies as it deletes any feeder's. Requests
// need `Authorization: Bearer <FLOTAD_RECEIVER_TOKEN>`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/pool.hpp"
#include "observabilidad/servidor_http.hpp"

namespace servicio {

struct AjustesReceptor {
  bool activo = false;
  std::string host;
  int puerto = 0;
  std::string token;                    // FLOTAD_RECEIVER_TOKEN, at least kTokenMinimo characters
  size_t maximo = 16u << 20;            // FLOTAD_RECEIVER_MAX_BYTES: a body's bytes at most
};
constexpr size_t kTokenMinimo = 32;
// The settings; an error names the variable (never the token's value).
base::Result<AjustesReceptor> AjustesReceptorDelEntorno();

// The texts of the elements of the JSON array `cuerpo`, as they are in it
// (views into it), in order; an error saying why when `cuerpo` is not one
// well-formed JSON array.
base::Result<std::vector<std::string_view>> PartirArreglo(std::string_view cuerpo);

// Stages `filas` in `tabla` of the pool's database, pending, in one
// transaction of multi-row inserts of about 2 MB each.
base::Status Escenificar(db::Pool& srcDB, const std::string& tabla, const std::vector<std::string_view>& filas);

// The answer to one request (the pool and table it stages into).
observabilidad::RespuestaHttp AtenderReceptor(const observabilidad::PeticionHttp& p, const AjustesReceptor& a,
                                              db::Pool& srcDB, const std::string& tabla);

class Receptor {
 public:
  // Listens on the settings' address with a pool of its own on `cfg`.
  static base::Result<std::unique_ptr<Receptor>> Iniciar(const AjustesReceptor& a, const db::DBConfig& cfg,
                                                         std::string tabla);
  int puerto() const { return servidor_->puerto(); }

 private:
  Receptor() = default;
  AjustesReceptor ajustes_;
  std::string tabla_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<observabilidad::ServidorHttp> servidor_;
};

}  // namespace servicio
