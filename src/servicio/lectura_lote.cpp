#include "servicio/lectura_lote.hpp"

#include <malloc.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "observabilidad/metrics.hpp"

namespace servicio {

using base::LogAviso;
using base::LogError;
using modelos::StagedRecord;
using observabilidad::Cronometro;
using observabilidad::Motivo;
using observabilidad::Paso;

// The staging table as statements name it: in the source database.
std::string tablaOrigen(const db::Pool& srcDB, const std::string& srcTable) {
  return srcDB.Prefijo() + db::QuoteIdentifier(srcTable);
}

// The server refused or interrupted the statement and nothing of it took
// effect: the row stays pending for the next pass, not held back as bad.
bool sinEfecto(unsigned code) { return db::IsRefusedWithoutEffect(code) || db::IsInterrupted(code); }

// The row failed on its own content: hold it back, longer each time.
void esperar(EstadoTabla& estado, int64_t id, Motivo motivo) {
  observabilidad::ContarPendiente(motivo);
  auto [it, nuevo] =
      estado.esperas.try_emplace(id, EstadoTabla::Espera{{}, estado.primeraEspera, motivo});
  if (!nuevo) it->second.demora = std::min(it->second.demora * 2, estado.esperaMaxima);
  it->second.hasta = estado.reloj() + it->second.demora;
  it->second.motivo = motivo;
}

namespace {

// A lock rarely outlives a minute; a device whose table was freed waits at
// most this long past it.
constexpr std::chrono::milliseconds kEsperaBloqueoMaxima{60 * 1000};

void retenerFila(EstadoTabla& estado, int64_t id, const EstadoTabla::Bloqueo& b) {
  observabilidad::ContarPendiente(Motivo::kLocked);
  estado.esperas.insert_or_assign(id, EstadoTabla::Espera{b.hasta, b.demora, Motivo::kLocked});
}

int64_t segundos(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void retenerDispositivo(EstadoTabla& estado, const Dispositivo& disp, size_t desde, std::string_view tabla,
                        const base::Error& e) {
  const auto ahora = estado.reloj();
  auto [it, nuevo] = estado.bloqueados.try_emplace(disp.ident, EstadoTabla::Bloqueo{{}, ahora, estado.primeraEspera});
  EstadoTabla::Bloqueo& b = it->second;
  if (!nuevo) b.demora = std::min(b.demora * 2, std::max(estado.primeraEspera, kEsperaBloqueoMaxima));
  b.hasta = ahora + b.demora;
  for (size_t k = desde; k < disp.recList.size(); ++k) retenerFila(estado, disp.recList[k].RecordID, b);
  if (nuevo) {
    LogAviso("{} está bloqueada por otra conexión ({}): las filas de {} quedan retenidas, en orden, mientras el "
             "resto de la flota se guarda; se prueba otra vez en {} s",
             tabla, e, disp.ident, segundos(b.demora));
  } else {
    base::LogDebug("{} sigue bloqueada ({}): las filas de {} esperan {} s más", tabla, e, disp.ident,
                   segundos(b.demora));
  }
}

bool bloqueoLibre(db::Pool& dstDB, EstadoTabla& estado, const Dispositivo& disp, const std::string& tabla) {
  // In autocommit the row lock ends with the statement. A table under a
  // lock that an insert would wait on (its rows locked for update, a table
  // lock, a schema change) keeps this read waiting too, and the server's
  // limit on the statement ends it after a second. A lock this read cannot
  // see (gaps alone, on an empty table) costs one lock wait of the batch.
  auto r = dstDB.Query("SET STATEMENT max_statement_time = 1 FOR SELECT IdReporte FROM " + dstDB.Prefijo() +
                       db::QuoteIdentifier(tabla) + " ORDER BY IdReporte DESC LIMIT 1 FOR UPDATE");
  if (r || (r.error().code() != db::kErStatementTimeout && r.error().code() != db::kErLockWaitTimeout)) return true;
  retenerDispositivo(estado, disp, 0, tabla, r.error());
  return false;
}

void publicarRetenidas(const EstadoTabla& estado) {
  int64_t porMotivo[observabilidad::kMotivos] = {};
  for (const auto& [id, e] : estado.esperas) ++porMotivo[static_cast<int>(e.motivo)];
  observabilidad::FijarRetenidas(porMotivo);
}

namespace {

bool enEspera(const EstadoTabla& estado, int64_t id) {
  auto it = estado.esperas.find(id);
  return it != estado.esperas.end() && estado.reloj() < it->second.hasta;
}

// A batch's COMMIT whose answer was lost has surely ended long before this:
// its messages not seen again by then were committed and marked.
constexpr auto kOlvidoIncierto = std::chrono::minutes(10);

// Forgets held-back rows that were not tried again long after their time came:
// they are no longer pending (an operator removed or fixed them).
void olvidarEsperasViejas(EstadoTabla& estado) {
  const auto ahora = estado.reloj();
  std::erase_if(estado.esperas, [&](const auto& e) {
    return ahora > e.second.hasta + 2 * estado.esperaMaxima;
  });
  std::erase_if(estado.bloqueados, [&](const auto& b) { return ahora > b.second.hasta + 2 * estado.esperaMaxima; });
  const auto ahoraIncierto = std::chrono::steady_clock::now();
  std::erase_if(estado.inciertos, [&](const auto& e) {
    return e.second.delLote && ahoraIncierto - e.second.cuando > kOlvidoIncierto;
  });
}

void agrupar(std::vector<Dispositivo>& grouped, std::unordered_map<std::string, size_t>& index,
             StagedRecord rec) {
  auto [it, fresh] = index.try_emplace(rec.Data.Ident, grouped.size());
  if (fresh) grouped.push_back({rec.Data.Ident, {}});
  grouped[it->second].recList.push_back(std::move(rec));
}

}  // namespace

namespace {

// Left to the round's summary line.
void callar(EstadoTabla& estado, int64_t id, Motivo motivo) {
  ++estado.calladas[static_cast<size_t>(motivo)];
  if (estado.calladaMasAntigua == 0 || id < estado.calladaMasAntigua) estado.calladaMasAntigua = id;
}

// A row that does not decode says so once per run of its tries: its first
// try in this process, unless an earlier run met it already (it was staged
// before this process first read the table: the round's summary counts it).
bool decirIndecodificable(EstadoTabla& estado, int64_t id, Motivo motivo) {
  if (estado.ultimoAlArrancar && id <= *estado.ultimoAlArrancar) {
    callar(estado, id, motivo);
    return false;
  }
  return decir(estado, id, motivo);
}

}  // namespace

bool decir(EstadoTabla& estado, int64_t id, Motivo motivo) {
  if (estado.lineasVuelta < kLineasPorVuelta) {
    ++estado.lineasVuelta;
    return true;
  }
  callar(estado, id, motivo);
  return false;
}

namespace {

void resumirVuelta(const std::string& srcTable, EstadoTabla& estado) {
  int64_t total = 0;
  std::string motivos;
  for (size_t m = 0; m < estado.calladas.size(); ++m) {
    if (estado.calladas[m] == 0) continue;
    total += estado.calladas[m];
    motivos += fmt::format("{}{} {}", motivos.empty() ? "" : ", ", estado.calladas[m],
                           observabilidad::NombreMotivo(static_cast<Motivo>(m)));
  }
  if (total > 0) {
    LogAviso("{} filas más de {} quedan retenidas en esta vuelta sin línea propia (la más antigua: id {}; {})", total,
             srcTable, estado.calladaMasAntigua, motivos);
  }
  estado.lineasVuelta = 0;
  estado.calladas.fill(0);
  estado.calladaMasAntigua = 0;
}

}  // namespace

std::vector<Dispositivo> agruparFilas(const db::Rows& rows, EstadoTabla& estado) {
  std::vector<Dispositivo> grouped;
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < rows.size(); ++i) {
    db::RowView row = rows[i];
    auto id = row.Int(0);
    if (id && enEspera(estado, *id)) continue;
    auto json = row.Text(1);
    if (!id || !json) {
      // The error names the row, so the operator can find it.
      if (!id || (!estado.esperas.contains(*id) && decirIndecodificable(estado, *id, Motivo::kNullText))) {
        LogAviso("Error escaneando fila: {}", id ? json.error().Wrap(fmt::format("id {}", *id)) : id.error());
      }
      if (id) esperar(estado, *id, Motivo::kNullText);
      continue;
    }
    auto data = [&] {
      Cronometro c(Paso::kDecode);
      return modelos::DecodeFlespiData(*json);
    }();
    if (!data) {
      // Said once per run of tries (its text does not change by itself);
      // each later try of the same row is a debug line.
      if (estado.esperas.contains(*id)) {
        base::LogDebug("Error parseando JSON en registro {} otra vez: {}", *id, data.error());
      } else if (decirIndecodificable(estado, *id, Motivo::kUndecodable)) {
        LogAviso("Error parseando JSON en registro {}: {}", *id, data.error());
      }
      esperar(estado, *id, Motivo::kUndecodable);
      continue;
    }
    // A device that waits on a lock keeps its order: every row of it waits.
    if (!estado.bloqueados.empty()) {
      if (auto b = estado.bloqueados.find(data->Ident); b != estado.bloqueados.end() && estado.reloj() < b->second.hasta) {
        retenerFila(estado, *id, b->second);
        continue;
      }
    }
    agrupar(grouped, index, {*id, std::move(*data), std::move(*json)});
  }
  return grouped;
}

std::string joinIds(const std::vector<int64_t>& ids) {
  std::string s;
  for (int64_t id : ids) {
    if (!s.empty()) s += ',';
    s += std::to_string(id);
  }
  return s;
}

// Ids the select of a batch looks through at most when some rows are held
// back: the held ones are skipped by id, so a block of any size costs one
// index read of this many ids per pass, never their text or a list of them.
constexpr size_t kExploracion = 5000;

// A full batch moves the cursor past its last row; a short one has reached the
// end of the pending rows, so the next pass starts again from the first.
std::vector<Dispositivo> leerLote(const std::string& srcTable, db::Pool& srcDB, bool* found, bool* grande,
                                  bool* soloRetenidas, EstadoTabla& estado) {
  const std::string tabla = tablaOrigen(srcDB, srcTable);
  if (estado.resumirPrevias && !estado.ultimoAlArrancar) {
    if (auto m = srcDB.QueryRow("SELECT IFNULL(MAX(id), 0) FROM " + tabla); m) {
      estado.ultimoAlArrancar = (*m)[0].Int(0).value_or(0);
    }
  }
  // Only rows held back ahead of the cursor change how the batch is read: on
  // a first pass over a block of bad rows they are all behind it.
  const bool hayRetenidas = std::any_of(estado.esperas.begin(), estado.esperas.end(), [&](const auto& e) {
    return e.first > estado.desde && enEspera(estado, e.first);
  });
  // Causal: on a cluster, a row marked through another node before a failover
  // is not pending.
  base::Result<db::Rows> rows;
  bool alFinal = false;
  const size_t lote = kLote * std::max<size_t>(estado.escritores, 1);
  if (!hayRetenidas) {
    rows = srcDB.QueryCausal("SELECT id, json_data FROM " + tabla +
                                 " WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT " + std::to_string(lote),
                             {estado.desde});
    alFinal = rows && rows->size() < lote;
  } else {
    // Rows held back now are left out without reading their text (which may
    // be megabytes): the pending ids first, then the text of the first batch
    // of those that are not held.
    auto ids = srcDB.QueryCausal("SELECT id FROM " + tabla +
                                     " WHERE proceso_parseado = 0 AND id > ? ORDER BY id LIMIT " +
                                     std::to_string(kExploracion),
                                 {estado.desde});
    if (!ids) {
      rows = tl::unexpected(ids.error());
    } else {
      std::vector<int64_t> elegidos;
      int64_t ultimo = 0;
      for (size_t i = 0; i < ids->size() && elegidos.size() < lote; ++i) {
        ultimo = (*ids)[i].Int(0).value_or(0);
        if (!enEspera(estado, ultimo)) elegidos.push_back(ultimo);
      }
      alFinal = elegidos.size() < lote && ids->size() < kExploracion;
      if (elegidos.empty()) {
        rows = db::Rows();
      } else {
        rows = srcDB.QueryCausal("SELECT id, json_data FROM " + tabla + " WHERE proceso_parseado = 0 AND id IN (" +
                                 joinIds(elegidos) + ") ORDER BY id");
      }
      // The cursor moves past what was looked through, read or skipped.
      if (rows && !alFinal) estado.desde = ultimo;
    }
  }
  if (!rows) {
    LogError("Error ejecutando SELECT en {}: {}", srcTable, rows.error());
    return {};
  }
  *found = !rows->empty() || !alFinal;
  *soloRetenidas = rows->empty() && !alFinal;
  size_t bytes = 0;
  for (size_t i = 0; i < rows->size(); ++i) bytes += (*rows)[i].Raw(1).size();
  // A batch that read megabytes hands the freed memory back to the system
  // once it is done, instead of keeping it for the process's life.
  *grande = bytes > (4u << 20);
  if (alFinal) {
    estado.desde = 0;
    resumirVuelta(srcTable, estado);
    olvidarEsperasViejas(estado);
  } else if (!hayRetenidas) {
    estado.desde = (*rows)[lote - 1].Int(0).value_or(0);
  }
  return agruparFilas(*rows, estado);
}

}  // namespace servicio
