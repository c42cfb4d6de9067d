/*
 * Takes message batches sent over HTTP and writes them to the staging table, one row per array
 * element with its JSON text as it came. A request is checked for path, method and token before
 * its body is split, and the pieces go into one transaction, so a batch is stored whole or not at
 * all. The sender gets 200 only after a confirmed commit (or for an empty array); a storing
 * failure answers 503, which asks for the batch again. The settings come from the environment, and
 * the started object holds the settings, table name, pool and server that the request handler
 * works with.
 */
#include "servicio/receptor.hpp"

#include <simdjson.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strconv.hpp"
#include "db/transaccion.hpp"
#include "observabilidad/detalle.hpp"

namespace servicio {
namespace {

// An unset variable and an empty one give the same result, so callers test only for empty.
std::string variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v != nullptr ? std::string(v) : std::string();
}

bool Blanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view SinBlancos(std::string_view s) {
  while (!s.empty() && Blanco(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blanco(s.back())) s.remove_suffix(1);
  return s;
}

// Equal, in a time that does not depend on where they differ (the token's
// length is no secret worth hiding: it is fixed by the settings).
bool IgualesEnTiempoConstante(std::string_view a, std::string_view b) {
  // An empty expected token matches nothing, not even an empty one sent.
  if (a.size() != b.size() || b.empty()) return false;
  // Gathers the differing bits of every byte pair without leaving early; it stays 0 only if all
  // pairs are equal.
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Each answer of the receiver is built here, which keeps the count by status complete.
observabilidad::RespuestaHttp Respuesta(int status, std::string texto) {
  observabilidad::ContarPeticionRecibida(status);
  return {status, "text/plain; charset=utf-8", std::move(texto) + "\n"};
}

// Rows of one statement hold texts of about this much.
constexpr size_t kBytesPorSentencia = 2u << 20;

}  // namespace

// Without an address the defaults go back untouched and the other variables are not read; with
// one, a bad token or limit is an error rather than a fallback.
base::Result<AjustesReceptor> AjustesReceptorDelEntorno() {
  AjustesReceptor a;
  const std::string dir = variable("FLOTAD_RECEIVER_ADDR");
  if (dir.empty()) return a;
  auto d = observabilidad::LeerDireccion(dir);
  if (!d) {
    return base::Fail(fmt::format("FLOTAD_RECEIVER_ADDR={:?} no es una dirección válida (host:puerto, IPv4)",
                                  base::Recortar(dir, base::kTextoEnLog)));
  }
  a.activo = true;
  a.host = d->first;
  a.puerto = d->second;
  a.token = variable("FLOTAD_RECEIVER_TOKEN");
  if (a.token.size() < kTokenMinimo) {
    return base::Fail(fmt::format("FLOTAD_RECEIVER_TOKEN falta o tiene menos de {} caracteres: el receptor "
                                  "(FLOTAD_RECEIVER_ADDR) no acepta peticiones sin él",
                                  kTokenMinimo));
  }
  if (const std::string m = variable("FLOTAD_RECEIVER_MAX_BYTES"); !m.empty()) {
    auto n = base::ParseInt64(m);
    if (!n || *n < 1024 || *n > (1ll << 30)) {
      return base::Fail(fmt::format("FLOTAD_RECEIVER_MAX_BYTES={:?} no es un número de bytes válido (1024 a 1073741824)",
                                    base::Recortar(m, base::kTextoEnLog)));
    }
    a.maximo = static_cast<size_t>(*n);
  }
  return a;
}

// The views returned point into `cuerpo`, which must outlive them. For [{"a":[1,2]},{"b":"x,]"}]
// the result is two elements: the comma in [1,2] is at depth 3, and the one in "x,]" is inside a
// text.
base::Result<std::vector<std::string_view>> PartirArreglo(std::string_view cuerpo) {
  // Validated whole first, so the split below meets only well-formed JSON.
  thread_local simdjson::dom::parser parser;
  // simdjson reads past the end of its input, so it gets a padded copy, used only to validate.
  simdjson::padded_string copia(cuerpo);
  auto doc = parser.parse(copia);
  if (doc.error()) return base::Fail(fmt::format("the body is not JSON: {}", simdjson::error_message(doc.error())));
  if (!doc.value_unsafe().is_array()) return base::Fail("the body is not a JSON array");
  std::vector<std::string_view> out;
  std::string_view t = SinBlancos(cuerpo);
  // t is "[ ... ]": the elements are what lies between the commas of depth 1.
  int profundidad = 0;
  bool enTexto = false, escape = false;
  // Skips the opening bracket at index 0.
  size_t inicio = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (enTexto) {
      // The character after a backslash is passed over, so an escaped quote does not end the text.
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        enTexto = false;
      }
      continue;
    }
    if (c == '"') {
      enTexto = true;
    } else if (c == '[' || c == '{') {
      ++profundidad;
    } else if (c == ']' || c == '}') {
      if (--profundidad == 0) {
        // The last element has no comma after it and is closed by the outer bracket. It is empty
        // only for an array without elements, which yields no rows.
        if (std::string_view e = SinBlancos(t.substr(inicio, i - inicio)); !e.empty()) out.push_back(e);
      }
    } else if (c == ',' && profundidad == 1) {
      out.push_back(SinBlancos(t.substr(inicio, i - inicio)));
      inicio = i + 1;
    }
  }
  return out;
}

base::Status Escenificar(db::Pool& srcDB, const std::string& tabla, const std::vector<std::string_view>& filas) {
  if (filas.empty()) return {};
  auto tx = db::Transaccion::Begin(srcDB);
  if (!tx) return tl::unexpected(tx.error());
  const std::string cabeza = "INSERT INTO " + srcDB.Prefijo() + db::QuoteIdentifier(tabla) + " (json_data) VALUES ";
  for (size_t desde = 0; desde < filas.size();) {
    std::string sql = cabeza;
    std::vector<db::Param> params;
    size_t bytes = 0;
    // The size is checked before a row is added, and the first is always taken, so a row larger
    // than the limit still goes in. With three rows of 1.5 MiB, the first statement takes two (1.5
    // is below 2, 3 is not) and the second takes the last.
    for (; desde < filas.size() && (params.empty() || bytes < kBytesPorSentencia); ++desde) {
      sql += params.empty() ? "(?)" : ",(?)";
      params.emplace_back(filas[desde]);
      bytes += filas[desde].size();
    }
    if (auto r = srcDB.ExecEnLinea(sql, params); !r) return tl::unexpected(r.error());
    // A statement may succeed while the transaction is already broken; stopping here keeps further
    // rows from being sent in vain.
    if ((*tx)->Rota()) return tl::unexpected(*(*tx)->Rota());
  }
  switch ((*tx)->Commit()) {
    case db::Transaccion::Resultado::kConfirmada: return {};
    case db::Transaccion::Resultado::kIncierta:
      // Committed or not, the stream sends the batch again: a copy staged
      // twice is a duplicate the worker deletes.
      return base::Fail("the COMMIT's answer was lost");
    case db::Transaccion::Resultado::kDeshecha: break;
  }
  // Reached only after a rollback; the error that broke the transaction is preferred to the
  // general text.
  return base::Fail((*tx)->Rota() ? (*tx)->Rota()->message() : "the transaction was rolled back");
}

observabilidad::RespuestaHttp AtenderReceptor(const observabilidad::PeticionHttp& p, const AjustesReceptor& a,
                                              db::Pool& srcDB, const std::string& tabla) {
  if (p.ruta != "/flespi") return Respuesta(404, "not found: the stream's path is /flespi");
  if (p.metodo != "POST") return Respuesta(405, "only POST");
  // Authenticated before anything of the body is looked at.
  const auto autorizacion = observabilidad::ValorCabecera(p.cabeza, "Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The length test comes first: a header with nothing after the prefix is refused before its
  // token is cut out.
  if (!autorizacion || autorizacion->size() <= kBearer.size() || autorizacion->substr(0, kBearer.size()) != kBearer ||
      !IgualesEnTiempoConstante(SinBlancos(autorizacion->substr(kBearer.size())), a.token)) {
    return Respuesta(401, "unauthorized: Authorization: Bearer <FLOTAD_RECEIVER_TOKEN> is required");
  }
  auto filas = PartirArreglo(p.cuerpo);
  // A malformed body gets 400, since sending it again would not help, unlike the 503 below.
  if (!filas) return Respuesta(400, filas.error().message());
  if (auto s = Escenificar(srcDB, tabla, *filas); !s) {
    base::LogAviso("Receptor: lote de {} mensajes no guardado en {}: {} - se responde 503 y el stream lo envía otra vez",
                   filas->size(), tabla, s.error());
    return Respuesta(503, "not stored, send it again: " + s.error().message());
  }
  // Counted after the commit, so a batch that is refused and sent again is not counted twice.
  observabilidad::ContarRecibidos(filas->size(), p.cuerpo.size());
  return Respuesta(200, fmt::format("{} messages staged", filas->size()));
}

base::Result<std::unique_ptr<Receptor>> Receptor::Iniciar(const AjustesReceptor& a, const db::DBConfig& cfg,
                                                          std::string tabla) {
  std::unique_ptr<Receptor> r(new Receptor());
  r->ajustes_ = a;
  r->tabla_ = std::move(tabla);
  r->pool_ = db::Pool::Open(cfg, {4, 2, std::chrono::minutes(30)});
  observabilidad::LimitesHttp limites;
  limites.cuerpoMaximo = a.maximo;
  // A body of megabytes over a slow link: a minute to arrive whole.
  limites.lectura = std::chrono::seconds(60);
  limites.conexionesMaximas = 64;
  // The handler keeps this plain pointer: the object stays at the same address when its unique_ptr
  // is returned. Settings, table and pool are set before the server starts, because a request may
  // arrive before `servidor_` is assigned.
  Receptor* yo = r.get();
  auto s = observabilidad::ServidorHttp::IniciarConCuerpo(
      a.host, a.puerto,
      [yo](const observabilidad::PeticionHttp& p) { return AtenderReceptor(p, yo->ajustes_, *yo->pool_, yo->tabla_); },
      limites);
  if (!s) return tl::unexpected(s.error());
  r->servidor_ = std::move(*s);
  return r;
}

}  // namespace servicio
