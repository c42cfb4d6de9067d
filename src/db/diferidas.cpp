#include "db/diferidas.hpp"

#include <algorithm>

namespace db {
namespace {

thread_local Diferidas* actual = nullptr;

// A multi-row statement holds the texts of rows up to about this much.
constexpr size_t kBytesPorSentencia = 2u << 20;

}  // namespace

Diferidas::Alcance::Alcance(Diferidas* d) : anterior_(actual) { actual = d; }
Diferidas::Alcance::~Alcance() { actual = anterior_; }

void Diferidas::Insertar(Pool& pool, std::string_view cabeza, std::string_view fila,
                         std::initializer_list<Param> params, Desenlace desenlace) {
  Insertar(pool, cabeza, fila, std::span<const Param>(params.begin(), params.size()), std::move(desenlace));
}

void Diferidas::Insertar(Pool& pool, std::string_view cabeza, std::string_view fila, std::span<const Param> params,
                         Desenlace desenlace) {
  Diferidas* d = actual;
  if (d == nullptr) {
    auto r = pool.Exec(std::string(cabeza) + " VALUES " + std::string(fila), params);
    desenlace(r ? Status() : Status(tl::unexpected(r.error())));
    return;
  }
  // The rows of one table keep the order they were asked for: a row whose
  // text differs from the table's last (other columns) starts a statement of
  // its own after the ones held.
  const std::string_view tabla = cabeza.substr(0, cabeza.find('('));
  auto ultima = std::find_if(d->tablas_.rbegin(), d->tablas_.rend(), [&](const Tabla& t) {
    return t.pool == &pool && std::string_view(t.cabeza).substr(0, t.cabeza.find('(')) == tabla;
  });
  auto it = ultima == d->tablas_.rend() ? d->tablas_.end() : std::prev(ultima.base());
  if (it != d->tablas_.end() && (it->cabeza != cabeza || it->fila != fila)) it = d->tablas_.end();
  if (it == d->tablas_.end()) {
    it = d->tablas_.insert(d->tablas_.end(), Tabla{&pool, std::string(cabeza), std::string(fila), params.size(), {}, {}});
  }
  for (const Param& p : params) it->valores.push_back(Poseer(p));
  it->desenlaces.push_back(std::move(desenlace));
}

bool Diferidas::Reclamar(std::string clave) {
  // With a holder, second is false for a key already in the set, until Enviar clears it.
  return actual == nullptr || actual->reclamadas_.insert(std::move(clave)).second;
}

void Diferidas::Enviar() {
  for (Tabla& t : tablas_) {
    std::vector<Param> params;
    params.reserve(t.valores.size());
    for (const ValorPropio& v : t.valores) params.push_back(Ver(v));
    const size_t n = t.desenlaces.size();
    const std::string una = t.cabeza + " VALUES " + t.fila;
    auto fila = [&](size_t i) { return std::span<const Param>(params).subspan(i * t.porFila, t.porFila); };
    // The rows in statements of up to kBytesPorSentencia of texts, as the log
    // inserts are, so no statement passes the server's packet limit however
    // large the batch's rows.
    for (size_t desde = 0; desde < n;) {
      size_t hasta = desde, bytes = 0;
      for (; hasta < n && (hasta == desde || bytes < kBytesPorSentencia); ++hasta) {
        for (const Param& p : fila(hasta)) {
          if (const auto* texto = std::get_if<std::string_view>(&p)) bytes += texto->size();
        }
      }
      Status todas;
      if (hasta - desde == 1) {
        if (auto r = t.pool->Exec(una, fila(desde)); !r) todas = tl::unexpected(r.error());
      } else {
        std::string sql = t.cabeza + " VALUES ";
        for (size_t i = desde; i < hasta; ++i) {
          if (i > desde) sql += ", ";
          sql += t.fila;
        }
        auto r = t.pool->ExecEnLinea(
            sql, std::span<const Param>(params).subspan(desde * t.porFila, (hasta - desde) * t.porFila));
        if (!r) todas = tl::unexpected(r.error());
      }
      if (todas || hasta - desde == 1) {
        for (size_t i = desde; i < hasta; ++i) t.desenlaces[i](todas);
      } else {
        for (size_t i = desde; i < hasta; ++i) {
          auto r = t.pool->Exec(una, fila(i));
          t.desenlaces[i](r ? Status() : Status(tl::unexpected(r.error())));
        }
      }
      desde = hasta;
    }
  }
  tablas_.clear();
  reclamadas_.clear();
}

}  // namespace db
