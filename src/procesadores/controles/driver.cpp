#include "procesadores/controles/driver.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/strconv.hpp"
#include "db/diferidas.hpp"
#include "db/memo.hpp"
#include "observabilidad/detalle.hpp"
#include "db/types.hpp"
#include "procesadores/controles/historial.hpp"
#include "procesadores/controles/notificacion.hpp"
#include "procesadores/controles/umbrales.hpp"
#include "procesadores/controles/zonas.hpp"

namespace procesadores {
namespace {

using base::LogAviso;
using base::LogDebug;
using base::LogError;

// The columns of a control row in the order LeerControl reads them; {0} is
// the distance total's place.
constexpr std::string_view kColumnasControl =
    "SELECT AsignacionControles_IdMovil, AsigDisp_IdDispositivo, Disp_ID, "
    "AsignacionControles_IdCriterio, Crit_IdTipoAlerta, AsignacionControles_IdControl, Crit_Val1, "
    "Crit_Val2, Crit_Val3, Crit_Val4_IdZona, ControlAlerta_IdInforme, Informe_Texto, Crit_Nombre, "
    "IdControlAlerta, {0}, ControlAlerta_RangoDesde, ControlAlerta_RangoHasta, "
    "ControlAlerta_Estado, ControlAlerta_Dias, ControlAlerta_HastaLeido, ControlAlerta_Combinado, "
    "ControlAlerta_IdUsuario, Movil_Dominio";

// The assignments and what they join, tables qualified with {0}.
constexpr std::string_view kTablasControl =
    "FROM {0}.asignacion_controles "
    "LEFT JOIN {0}.asignacion_dispositivo ON AsignacionControles_IdMovil = AsigDisp_IdMovil AND "
    "AsigDisp_Estado = 1 "
    "LEFT JOIN {0}.moviles ON AsignacionControles_IdMovil = IdMovil "
    "LEFT JOIN {0}.dispositivos ON AsigDisp_IdDispositivo = IdDispositivo "
    "LEFT JOIN {0}.criterios ON AsignacionControles_IdCriterio = IdCriterio "
    "LEFT JOIN {0}.control_alertas ON AsignacionControles_IdControl = IdControlAlerta "
    "LEFT JOIN {0}.informes ON ControlAlerta_IdInforme = IdInforme ";

constexpr std::string_view kDispositivoControl =
    "WHERE Disp_ID = ? AND IdControlAlerta IS NOT NULL AND (ControlAlerta_Combinado IS NULL OR "
    "ControlAlerta_Combinado = 0) ";

// The full statement's remaining tests: the time window (three times the
// report's time of day) and the weekday (a LIKE pattern of its letter).
constexpr std::string_view kVentanaYDias =
    "AND CASE WHEN (ControlAlerta_RangoDesde IS NOT NULL OR ControlAlerta_RangoDesde != '') AND "
    "CAST(ControlAlerta_RangoDesde AS TIME) < CAST(ControlAlerta_RangoHasta AS TIME) THEN ? "
    "BETWEEN CAST(ControlAlerta_RangoDesde AS TIME) AND CAST(ControlAlerta_RangoHasta AS TIME) "
    "ELSE TRUE END "
    "AND ( CASE WHEN (ControlAlerta_RangoDesde IS NOT NULL OR ControlAlerta_RangoDesde != '') AND "
    "CAST(ControlAlerta_RangoHasta AS TIME) < CAST(ControlAlerta_RangoDesde AS TIME) THEN ? "
    "BETWEEN CAST(ControlAlerta_RangoDesde AS TIME) AND CAST('23:59:59' AS TIME) ELSE TRUE END "
    "OR CASE WHEN (ControlAlerta_RangoDesde IS NOT NULL OR ControlAlerta_RangoDesde != '') AND "
    "CAST(ControlAlerta_RangoHasta AS TIME) < CAST(ControlAlerta_RangoDesde AS TIME) THEN ? "
    "BETWEEN CAST('00:00:00' AS TIME) AND CAST(ControlAlerta_RangoHasta AS TIME) ELSE TRUE END ) "
    "AND CASE WHEN ControlAlerta_Dias IS NOT NULL OR ControlAlerta_Dias != '' THEN "
    "ControlAlerta_Dias LIKE ? ELSE TRUE END ";

// The device's whole control list for the batch memo: the same columns and
// order, without the time-of-day and weekday tests, which are then applied to
// each message in code (see aplicaAhora) on what the server computes for the
// parts of those tests that do not depend on the report: whether the window
// runs forward or wraps past midnight, its bounds as the comparisons read
// them (a bound that is not a time reads as 00:00:00 there, though
// TIME_TO_SEC of the cast alone would be NULL), and which weekday letters
// ControlAlerta_Dias holds under the column's collation. The distance column
// reads NULL: the distance check writes it, so each message reads it afresh;
// moviles.IdMovil follows for that read.
constexpr std::string_view kColumnasDeLaLista =
    ", IdMovil, "
    "(ControlAlerta_RangoDesde IS NOT NULL OR ControlAlerta_RangoDesde != '') AND "
    "CAST(ControlAlerta_RangoDesde AS TIME) < CAST(ControlAlerta_RangoHasta AS TIME), "
    "(ControlAlerta_RangoDesde IS NOT NULL OR ControlAlerta_RangoDesde != '') AND "
    "CAST(ControlAlerta_RangoHasta AS TIME) < CAST(ControlAlerta_RangoDesde AS TIME), "
    "IFNULL(TIME_TO_SEC(CAST(ControlAlerta_RangoDesde AS TIME)), 0), "
    "IFNULL(TIME_TO_SEC(CAST(ControlAlerta_RangoHasta AS TIME)), 0), "
    "(ControlAlerta_Dias LIKE '%d%') + 2 * (ControlAlerta_Dias LIKE '%l%') + "
    "4 * (ControlAlerta_Dias LIKE '%m%') + 8 * (ControlAlerta_Dias LIKE '%x%') + "
    "16 * (ControlAlerta_Dias LIKE '%j%') + 32 * (ControlAlerta_Dias LIKE '%v%') + "
    "64 * (ControlAlerta_Dias LIKE '%s%') ";

// The distance totals joined as the full statement joins them, though the
// list reads no total: a (vehicle, control) pair the table holds twice (it
// may have no key) gives two rows there, and the same joins keep the server's
// plan, so the list's rows come in the full statement's order.
constexpr std::string_view kJoinKilometraje =
    "LEFT JOIN {0}.dato_kilometraje ON IdControlAlerta = DatoKmIdControl AND IdMovil = DatoKmIdMovil ";

std::string ListaStatement(std::string_view confDBSistema, std::string_view filtro) {
  const std::string base = db::QuoteIdentifier(confDBSistema);
  return fmt::format(fmt::runtime(kColumnasControl), "NULL") + std::string(kColumnasDeLaLista) +
         fmt::format(fmt::runtime(kTablasControl), base) + fmt::format(fmt::runtime(kJoinKilometraje), base) +
         std::string(filtro);
}

std::string ListaStatement(std::string_view confDBSistema) {
  return ListaStatement(confDBSistema, std::string(kDispositivoControl) + "AND ControlAlerta_Estado = 1");
}

// Columns of the list statement past the control's own.
constexpr size_t kColEstado = 17, kColCombinado = 20, kColIdMovil = 23, kColAvanza = 24, kColEnvuelve = 25, kColDesde = 26, kColHasta = 27,
                 kColDias = 28;

std::optional<int64_t> enteroDe(const db::RowView& row, size_t col) {
  if (row.IsNull(col)) return std::nullopt;
  auto v = row.Int(col);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// The control statement's window test for a report `hora` seconds into its
// local day: a forward window holds from its start to its end, a wrapping one
// from its start to 23:59:59 and from 00:00:00 to its end.
bool enVentana(const db::RowView& row, int64_t hora) {
  const int64_t desde = enteroDe(row, kColDesde).value_or(0), hasta = enteroDe(row, kColHasta).value_or(0);
  if (enteroDe(row, kColAvanza) == 1 && !(hora >= desde && hora <= hasta)) return false;
  return !(enteroDe(row, kColEnvuelve) == 1 && !((hora >= desde && hora <= 86399) || (hora >= 0 && hora <= hasta)));
}

// The weekday test for weekday `dia` (0 Sunday): applies when
// ControlAlerta_Dias is not NULL.
bool enDia(const db::RowView& row, int dia) {
  const auto dias = enteroDe(row, kColDias);
  return !dias || ((*dias >> dia) & 1) != 0;
}

bool aplicaAhora(const db::RowView& row, int64_t hora, int dia) { return enVentana(row, hora) && enDia(row, dia); }

// Whether dato_kilometraje holds at most one total per (vehicle, control)
// pair: a unique index on those two columns. Read once per process and
// database. Without one the control statement itself is read for every
// message: a pair held twice is a row per total there, and the order of its
// rows changes once a pair's first total is written, which a list read once
// per batch could not follow.
bool ClaveKilometraje(db::Pool& alertaDB, std::string_view confDBSistema) {
  static std::mutex mu;
  static std::map<std::string, bool, std::less<>> conClave;
  {
    std::lock_guard lock(mu);
    if (auto it = conClave.find(confDBSistema); it != conClave.end()) return it->second;
  }
  auto fila = alertaDB.QueryRow(
      "SELECT COUNT(*) FROM (SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
      "TABLE_NAME = 'dato_kilometraje' AND NON_UNIQUE = 0 GROUP BY INDEX_NAME HAVING COUNT(*) = 2 AND "
      "SUM(COLUMN_NAME IN ('DatoKmIdMovil', 'DatoKmIdControl')) = 2) AS u",
      {confDBSistema});
  if (!fila) return true;  // asked again next time; the memo meanwhile
  const bool clave = (*fila)[0].Int(0).value_or(0) > 0;
  std::lock_guard lock(mu);
  conClave.emplace(std::string(confDBSistema), clave);
  return clave;
}

}  // namespace

base::Result<AsignacionControl> LeerControl(const db::RowView& row) {
  AsignacionControl c;
  size_t col = 0;
  base::Status fallo;
  auto entero = [&](std::optional<int64_t>& out) {
    if (!fallo) return;
    auto v = row.NullableInt(col++);
    if (!v) fallo = tl::unexpected(v.error());
    else out = *v;
  };
  auto texto = [&](std::optional<std::string>& out) {
    if (!fallo) return;
    auto v = row.NullableText(col++);
    if (!v) fallo = tl::unexpected(v.error());
    else out = std::move(*v);
  };
  entero(c.idMovil);
  entero(c.idDisp);
  texto(c.dispIDStr);
  entero(c.idCriterio);
  entero(c.tipoAlerta);
  entero(c.idControlAsignaciones);
  texto(c.valor1);
  texto(c.valor2);
  texto(c.valor3);
  entero(c.idZona);
  entero(c.idInforme);
  texto(c.textoInforme);
  texto(c.nombreCriterio);
  entero(c.idControl);
  texto(c.movilDistancia);
  texto(c.rangoDesde);
  texto(c.rangoHasta);
  entero(c.estado);
  texto(c.dias);
  texto(c.hastaLeido);
  entero(c.combinado);
  entero(c.usuarioAlerta);
  texto(c.dominio);
  if (!fallo) return tl::unexpected(fallo.error());
  return c;
}

namespace {

AjustesAlertas ajustes;

int64_t I(const std::optional<int64_t>& v) { return v.value_or(0); }
std::string_view T(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

// Checks that measure where the vehicle is or how it moves: a report without
// a position (a heartbeat, a status message) tells them nothing, and its speed
// is not a reading either, so it neither fires them nor adds distance. The
// stop times (11, 12) are not among them: such a report says that time passed,
// and is measured on the last positioned report's state.
bool necesitaPosicion(int64_t tipo) {
  switch (tipo) {
    case 4: case 6: case 7: case 8: case 13: case 14: return true;
    default: return false;
  }
}

// Whether the cooldown holds this alert back: the control fired for the
// vehicle less than the cooldown before this report. A lookup that fails
// holds nothing back.
bool enfriando(db::Pool& alertaDB, std::string_view confDBSistema, const AsignacionControl& c,
               const modelos::Reporte& r) {
  if (ajustes.enfriamiento.count() == 0) return false;
  const auto& tipos = ajustes.tiposEnfriamiento;
  if (!tipos.empty() && std::find(tipos.begin(), tipos.end(), I(c.tipoAlerta)) == tipos.end()) return false;
  // Alert times are stored as the local-clock text of their report, so the
  // window is taken on those texts: an alert less than the cooldown before
  // or after this report (a late report, stored after a newer one fired).
  auto esta = db::ParseDateTime(r.fechaTexto);
  if (!esta) return false;
  const std::string desde = db::FormatUtc(*esta - ajustes.enfriamiento),
                    hasta = db::FormatUtc(*esta + ajustes.enfriamiento);
  auto fila = alertaDB.QueryRow(UltimaAlertaStatement(confDBSistema),
                                {I(c.idControlAsignaciones), I(c.idMovil), std::string_view(desde),
                                 std::string_view(hasta), db::Null{}});
  if (!fila) {
    if (!fila.error().Is(base::Error::Kind::kNoRows)) LogError("Error leyendo la última alerta del control: {}", fila.error());
    return false;
  }
  return true;
}

void escribirAlerta(db::Pool& alertaDB, std::string_view confDBSistema, const AsignacionControl& c,
                    const modelos::Reporte& r, bool leer, base::Fecha now) {
  const modelos::FlespiData& d = r.data();
  std::string sql = fmt::format(
      "INSERT INTO {}.alertas_controles ( AlerControl_Tipo, AlerControl_Movil, "
      "AlerControl_IdCriterio, AlerControl_IdControl, AlerControl_DispID, AlerControl_FechaGPS, "
      "AlerControl_FechaServidor, AlerControl_Velocidad, AlerControl_Rumbo, AlerControl_Latitud, "
      "AlerControl_Longitud, AlerControl_Evento, AlerControl_Entradas, AlerControl_Edad, "
      "AlerControl_ReporteCompleto, AlerControl_Puerto, AlerControl_PC, AlerControl_NroMensaje, "
      "AlerControl_IdInforme, AlerControl_TextoInforme, AlerControl_Direccion",
      db::QuoteIdentifier(confDBSistema));
  if (leer) sql += ", AlerControl_FechaLeido, AlerControl_UsuarioLeido, AlerControl_Mail";
  sql += ")";
  std::string fila = "(?, ?, ?, ?, ?, ?, NOW(), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
  if (leer) fila += ", ?, 236, 1";
  fila += ")";
  const std::string fechaLeido = leer ? base::FormatFechaLocal(now) : std::string();
  std::vector<db::Param> params = {
      I(c.tipoAlerta),     I(c.idMovil),        I(c.idCriterio),
      I(c.idControlAsignaciones),                std::string_view(d.Ident),
      std::string_view(r.fechaTexto),            d.PositionSpeed,
      d.PositionDirection, db::OrNull(r.conPosicion, r.latitud),
      db::OrNull(r.conPosicion, r.longitud),
      std::string_view(r.eventNumber),          std::string_view(r.eventDescription),
      r.edadHoras,         db::EnText(r.completo), std::string_view(d.Peer),
      std::string_view(),  std::string_view(r.nroMensaje), I(c.idInforme),
      T(c.textoInforme),   std::string_view(),
  };
  if (leer) params.emplace_back(std::string_view(fechaLeido));
  auto desenlace = [tipo = I(c.tipoAlerta)](const base::Status& s) {
    if (!s) {
      LogError("Error insertando alerta de control: {}", s.error());
    } else {
      observabilidad::ContarAlertaDeControl(tipo);
    }
  };
  // The cooldown reads the alerts back, so with it on each is written at
  // once; otherwise nothing of a batch reads them, and they are held to the
  // end of its transaction, one multi-row insert for the batch.
  if (ajustes.enfriamiento.count() != 0) {
    auto s = alertaDB.Exec(sql + " VALUES " + fila, std::span<const db::Param>(params));
    desenlace(s ? base::Status() : base::Status(tl::unexpected(s.error())));
    return;
  }
  db::Diferidas::Insertar(alertaDB, sql, fila, params, std::move(desenlace));
}

}  // namespace

Veredicto MedirControl(db::Pool& db, std::string_view confDB, std::string_view confDBReportes,
                       const AsignacionControl& c, const modelos::Reporte& r) {
  const modelos::FlespiData& d = r.data();
  const int64_t tipo = I(c.tipoAlerta);
  if (!r.conPosicion && necesitaPosicion(tipo)) return Veredicto::Con(false, "the report has no position");
  const int64_t hastaId = r.idReporte != 0 ? r.idReporte : kTodasLasFilas;
  switch (tipo) {
    case 3: return verificarVelocidadMaxima(d.PositionSpeed, T(c.valor3));
    case 4:
      return verificarKilometrosRecorridos(db, confDBReportes, d.Ident, T(c.valor3), T(c.movilDistancia),
                                           r.latitud, r.longitud, hastaId);
    case 6:
    case 7:
      return verificarZona(db, confDB, confDBReportes, d.Ident, r.latitud, r.longitud, I(c.idZona), tipo,
                           r.fechaGPS, ajustes.permanencia, hastaId);
    case 8: return verificarZonaPermanencia(db, confDB, r.latitud, r.longitud, I(c.idZona));
    case 10: return verificarEventoSistema(r.eventNumber, T(c.nombreCriterio));
    case 11:
      if (!r.conPosicion) {
        return verificarTiempoDetenidoSinPosicion(db, confDBReportes, d.Ident, r.fechaGPS, T(c.valor1), true,
                                                  hastaId);
      }
      return verificarTiempoDetenidoIgnicion(db, confDBReportes, d.Ident, r.fechaGPS, T(c.valor1), r.ignicion,
                                             d.PositionSpeed, hastaId);
    case 12:
      if (!r.conPosicion) {
        return verificarTiempoDetenidoSinPosicion(db, confDBReportes, d.Ident, r.fechaGPS, T(c.valor1), false,
                                                  hastaId);
      }
      return verificarTiempoDetenido(db, confDBReportes, d.Ident, r.fechaGPS, T(c.valor1), d.PositionSpeed,
                                     hastaId);
    case 13:
    case 14:
      return verificarProximidad(db, confDB, confDBReportes, r.latitud, r.longitud, T(c.valor1), T(c.valor3),
                                 tipo, r.fechaGPS, r.eventNumber, d.Ident, hastaId);
    // Battery and temperature read the raw message: the record's encoding keeps
    // only its 33 fields, never these members.
    case 26: return verificarPorcentajeBateria(r.staged.RawJSON, T(c.valor3));
    case 27: return verificarSensorTemperatura(r.staged.RawJSON, T(c.valor1), T(c.valor2));
    default: return Veredicto::Con(false, "the service evaluates no check for this type");
  }
}

bool EsTipoConocido(int64_t tipo) {
  switch (tipo) {
    case 3: case 4: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 14: case 26: case 27:
      return true;
    default: return false;
  }
}

std::string ListaCompletaStatement(std::string_view confDBSistema) {
  return ListaStatement(confDBSistema, "WHERE Disp_ID = ? AND IdControlAlerta IS NOT NULL");
}

Compuertas LeerCompuertas(const db::RowView& row, base::Fecha fechaGPS) {
  const std::tm local = base::Local(fechaGPS);
  return {enteroDe(row, kColEstado) == 1, !row.IsNull(kColCombinado) && enteroDe(row, kColCombinado) != 0,
          enVentana(row, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec), enDia(row, local.tm_wday)};
}

// Read for each message, since the distance check writes it.
base::Result<std::optional<std::string>> LeerDistancia(db::Pool& alertaDB, std::string_view confDBSistema,
                                                       int64_t idControl, int64_t idMovil) {
  auto fila = alertaDB.QueryRow(fmt::format("SELECT DatoKmDistancia FROM {}.dato_kilometraje WHERE DatoKmIdControl = "
                                            "? AND DatoKmIdMovil = ?",
                                            db::QuoteIdentifier(confDBSistema)),
                                {idControl, idMovil});
  if (fila) return (*fila)[0].NullableText(0).value_or(std::nullopt);
  if (fila.error().Is(base::Error::Kind::kNoRows)) return std::optional<std::string>();
  return tl::unexpected(fila.error());
}

void FijarAjustesAlertas(AjustesAlertas a) { ajustes = std::move(a); }
const AjustesAlertas& AjustesDeAlertas() { return ajustes; }

base::Result<AjustesAlertas> AjustesAlertasDelEntorno() {
  AjustesAlertas a;
  auto duracion = [](const char* nombre, std::chrono::seconds* out) -> base::Status {
    const char* v = std::getenv(nombre);
    if (v == nullptr || *v == '\0') return {};
    auto s = base::ParseDuracion(v);
    if (!s) {
      return base::Fail(fmt::format("{}={:?} no es una duración válida: use 0 (desactivado), 45s, 10m, 2h o 1d",
                                    nombre, base::Recortar(v, base::kTextoEnLog)));
    }
    // Past a year a setting is a typo, not a choice; refused before any
    // arithmetic on it could overflow.
    constexpr int64_t kAnio = 365 * 86400;
    if (*s > kAnio) {
      return base::Fail(fmt::format("{}={:?} es mayor que un año (365d): use 0 (desactivado), 45s, 10m, 2h o 1d",
                                    nombre, base::Recortar(v, base::kTextoEnLog)));
    }
    *out = std::chrono::seconds(*s);
    return {};
  };
  if (auto s = duracion("FLOTAD_ALERT_COOLDOWN", &a.enfriamiento); !s) return tl::unexpected(s.error());
  if (auto s = duracion("FLOTAD_ZONE_DWELL", &a.permanencia); !s) return tl::unexpected(s.error());
  if (const char* v = std::getenv("FLOTAD_ALERT_COOLDOWN_TYPES"); v != nullptr && *v != '\0') {
    std::string_view resto(v);
    while (true) {
      const size_t coma = resto.find(',');
      auto tipo = base::ParseInt64(resto.substr(0, coma));
      if (!tipo || *tipo <= 0) {
        return base::Fail(fmt::format("FLOTAD_ALERT_COOLDOWN_TYPES={:?} no es una lista de tipos de alerta "
                                      "(números separados por comas, p. ej. 8,11,12)",
                                      base::Recortar(v, base::kTextoEnLog)));
      }
      a.tiposEnfriamiento.push_back(*tipo);
      if (coma == std::string_view::npos) break;
      resto.remove_prefix(coma + 1);
    }
  }
  return a;
}

std::string UltimaAlertaStatement(std::string_view confDBSistema) {
  return fmt::format("SELECT AlerControl_FechaGPS FROM {}.alertas_controles WHERE AlerControl_IdControl = ? AND "
                     "AlerControl_Movil = ? AND AlerControl_FechaGPS > ? AND AlerControl_FechaGPS < ? AND NOT "
                     "(AlerControl_FechaGPS <=> ?) ORDER BY AlerControl_FechaGPS DESC LIMIT 1",
                     db::QuoteIdentifier(confDBSistema));
}

std::string ControlStatement(std::string_view confDBSistema) {
  const std::string base = db::QuoteIdentifier(confDBSistema);
  return fmt::format(fmt::runtime(kColumnasControl), "DatoKmDistancia") + " " +
         fmt::format(fmt::runtime(kTablasControl), base) + fmt::format(fmt::runtime(kJoinKilometraje), base) +
         std::string(kDispositivoControl) + std::string(kVentanaYDias) + "AND ControlAlerta_Estado = 1";
}

std::string_view obtenerDiaSemana(base::Fecha fecha) {
  static constexpr std::string_view kLetras[] = {"d", "l", "m", "x", "j", "v", "s"};
  return kLetras[base::Local(fecha).tm_wday];
}

bool leidoHasta(const std::optional<std::string>& hastaLeido, base::Fecha now) {
  if (!hastaLeido) return false;
  std::string_view s = *hastaLeido;
  static constexpr std::string_view kForma = "0000-00-00 00:00:00";
  if (s.size() != kForma.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kForma[i] == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != kForma[i]) return false;
  }
  auto dos = [&](size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  if (dos(11) > 23 || dos(14) > 59 || dos(17) > 59) return false;
  auto hasta = db::ParseDateTime(s);  // checks the date; the zero date reads as 1970
  return hasta && now < *hasta;
}

void AnotarConfiguracionDeControles(db::Pool& alertaDB, std::string_view confDBSistema, std::string_view ident) {
  auto rows = db::LeerConfiguracion(alertaDB, ListaStatement(confDBSistema), {ident});
  if (!rows) return;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto c = LeerControl((*rows)[i]);
    if (!c) continue;
    // The same statements and parameters as the steps that read them.
    if (c->usuarioAlerta) (void)db::LeerConfiguracionFila(alertaDB, TokenStatement(confDBSistema), {*c->usuarioAlerta});
    const int64_t tipo = I(c->tipoAlerta);
    if ((tipo == 6 || tipo == 7 || tipo == 8) && c->idZona) AnotarZona(alertaDB, confDBSistema, *c->idZona);
    if ((tipo == 13 || tipo == 14) && !T(c->valor1).empty()) {
      (void)db::LeerConfiguracionFila(alertaDB, DispositivoMaestroStatement(confDBSistema), {T(c->valor1)});
    }
  }
}

base::Status ProcesarControles(db::Pool& alertaDB, std::string_view confDBSistema,
                               std::string_view confDBReportes, const modelos::Reporte& r,
                               base::Fecha now) {
  const auto difMinutos = std::chrono::duration_cast<std::chrono::minutes>(now - r.fechaGPS);
  // Skips are counted, and told once per run of them (a catch-up after an
  // outage skips every message more than about 3 hours late).
  thread_local int64_t omitidos = 0;
  if (difMinutos.count() > 360) {
    LogDebug("No se procesan alertas para reportes antiguos");
    observabilidad::ContarEvaluacionOmitida("late");
    if (omitidos++ == 0) {
      base::LogInfo("No se evalúan los controles de los reportes con más de unas 3 h de atraso (hora GPS {} de {}, "
                    "límite 360 min): tampoco los de los siguientes hasta uno a tiempo",
                    r.fechaTexto, r.data().Ident);
    }
    return {};
  }
  if (omitidos > 0) {
    base::LogInfo("Se vuelven a evaluar los controles desde el reporte de {} de {}: {} reportes atrasados sin evaluar",
                  r.data().Ident, r.fechaTexto, omitidos);
    omitidos = 0;
  }
  std::tm local = base::Local(r.fechaGPS);
  const std::string horaReporte =
      fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  const std::string dias = fmt::format("%{}%", obtenerDiaSemana(r.fechaGPS));

  // With a batch memo, the device's list is read once per batch and the
  // window and weekday tests run here; without, the statement applies them.
  const bool clave = ClaveKilometraje(alertaDB, confDBSistema);
  const bool memo = db::Memo::EnCurso() && clave;
  auto rows = memo ? db::LeerConfiguracion(alertaDB, ListaStatement(confDBSistema),
                                           {std::string_view(r.data().Ident)})
                   : alertaDB.Query(ControlStatement(confDBSistema),
                                    {std::string_view(r.data().Ident), std::string_view(horaReporte),
                                     std::string_view(horaReporte), std::string_view(horaReporte),
                                     std::string_view(dias)});
  if (!rows) return tl::unexpected(rows.error().Wrap("error ejecutando query de controles"));
  const int64_t hora = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  std::vector<size_t> aplican;
  for (size_t i = 0; i < rows->size(); ++i) {
    if (!memo || aplicaAhora((*rows)[i], hora, local.tm_wday)) aplican.push_back(i);
  }
  // As in the full statement, every distance is read before any check runs.
  std::vector<std::optional<std::string>> distancias(rows->size());
  if (memo) {
    for (size_t i : aplican) {
      db::RowView row = (*rows)[i];
      auto tipo = row.NullableInt(4), idControl = row.NullableInt(13);
      auto idMovil = row.NullableInt(kColIdMovil);
      if (!r.conPosicion || !tipo || !idControl || !idMovil || *tipo != 4 || !*idControl || !*idMovil) {
        continue;
      }
      auto total = LeerDistancia(alertaDB, confDBSistema, **idControl, **idMovil);
      if (!total) return tl::unexpected(total.error().Wrap("error ejecutando query de controles"));
      distancias[i] = std::move(*total);
    }
  }

  for (size_t i : aplican) {
    auto control = LeerControl((*rows)[i]);
    if (!control) {
      LogAviso("Error escaneando control: {}", control.error());
      continue;
    }
    if (memo) control->movilDistancia = std::move(distancias[i]);
    const AsignacionControl& c = *control;
    if (I(c.idControl) == 0) continue;
    // The check only measures; what its verdict implies is written here.
    const Veredicto v = MedirControl(alertaDB, confDBSistema, confDBReportes, c, r);
    for (const auto& [que, error] : v.errores) LogError("{}: {}", que, error);
    if (I(c.tipoAlerta) == 4) {
      GuardarKilometros(alertaDB, confDBSistema, I(c.idMovil), I(c.idControl), v, clave);
    }
    if (v.retenido) observabilidad::ContarAlertaSuprimida("dwell", I(c.tipoAlerta));
    if (!v.dispara) continue;
    if (enfriando(alertaDB, confDBSistema, c, r)) {
      observabilidad::ContarAlertaSuprimida("cooldown", I(c.tipoAlerta));
      continue;
    }
    const bool leer = leidoHasta(c.hastaLeido, now);
    escribirAlerta(alertaDB, confDBSistema, c, r, leer, now);
    if (leer || !c.usuarioAlerta) continue;
    enviarNotificacionAlerta(alertaDB, confDBSistema, *c.usuarioAlerta, T(c.textoInforme),
                             T(c.dominio), r.fechaTexto);
  }
  return {};
}

}  // namespace procesadores
