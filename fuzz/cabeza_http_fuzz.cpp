// libFuzzer target: the HTTP request-head parser. Any bytes give a verdict
// without a crash; a complete head lies inside the input, its method and
// path are views into it, and the same head alone reads the same.
#include <cstdlib>
#include <string_view>

#include "observabilidad/servidor_http.hpp"

namespace {

bool Dentro(std::string_view parte, std::string_view todo) {
  return parte.empty() || (parte.data() >= todo.data() && parte.data() + parte.size() <= todo.data() + todo.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using observabilidad::AnalizarCabeza;
  using E = observabilidad::CabezaHttp::Estado;
  const std::string_view datos(reinterpret_cast<const char*>(data), size);
  const size_t maximo = 1024;
  auto c = AnalizarCabeza(datos, maximo);
  if (c.estado == E::kIncompleta && size >= maximo) std::abort();
  if (c.estado != E::kCompleta) return 0;
  if (c.largo == 0 || c.largo > size || c.largo > maximo) std::abort();
  if (!Dentro(c.metodo, datos.substr(0, c.largo)) || !Dentro(c.ruta, datos.substr(0, c.largo))) std::abort();
  if (c.metodo.empty() || c.ruta.find('?') != std::string_view::npos) std::abort();
  auto sola = AnalizarCabeza(datos.substr(0, c.largo), maximo);
  if (sola.estado != c.estado || sola.largo != c.largo || sola.metodo != c.metodo || sola.ruta != c.ruta ||
      sola.cerrar != c.cerrar || sola.cuerpo != c.cuerpo) {
    std::abort();
  }
  return 0;
}
