// ctl/explicar.hpp: why a control fired, or did not, for a device's stored
// reports. For each report, every control assigned to the device's vehicle,
// in the order the service evaluates them, with the tests that decide whether
// it is evaluated, the check's own measurements and verdict (the service's
// code, run read-only), and whether an alert row exists for that report and
// control. Never writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/pool.hpp"
#include "procesadores/controles/veredicto.hpp"

namespace ctl {

struct ControlExplicado {
  int64_t idControl = 0, tipo = 0, idZona = 0;
  std::string criterio, valor1, valor2, valor3;  // the criterion's name and values as stored
  // Whether each test lets the control be evaluated, and what it compared.
  bool activo = false, combinado = false, tipoConocido = false, edadOk = false, ventanaOk = false, diaOk = false;
  std::string rangoDesde, rangoHasta, dias;  // as stored; empty for NULL
  int64_t edadMinutos = 0;                   // report age when it was stored
  bool evaluado = false;                     // every test passed
  // Distance: the running total as stored now. It already holds the legs of
  // the reports evaluated since (this one included), and the check measures
  // from the device's second newest position, so an evaluated report's
  // distance verdict is not reproduced: its alert row tells.
  std::string totalGuardado;
  procesadores::Veredicto veredicto;         // set when evaluated
  // The cooldown (FLOTAD_ALERT_COOLDOWN), when set and applying to the type:
  // the control's last alert for the vehicle before this report.
  bool conEnfriamiento = false, enfriando = false;
  std::string ultimaAlerta;
  bool alerta = false;  // an alert row exists for this report and control
};

struct ReporteExplicado {
  int64_t idReporte = 0;
  std::string fecha, fechaServidor;  // Reporte_FechaGPS, Reporte_FechaServidor as stored
  double velocidad = 0;
  bool conPosicion = false;
  std::string latitud, longitud, evento, eventoTexto, ignicion;
  // Where battery and temperature checks read the raw message from: the
  // staging row's id, or 0 when it is no longer there.
  int64_t filaCruda = 0;
  std::vector<ControlExplicado> controles;
};

struct PedidoExplicar {
  std::string ident;
  int ultimos = 1;                 // the last N stored reports
  std::optional<std::string> en;   // or the report(s) at this time, as stored
};

struct Bases {
  std::string sistema;   // ALERTA_DB_NAME: controls, zones, alerts
  std::string reportes;  // DST_DB_NAME: the LOG_ tables
  std::string staging;   // the staging table, for the raw messages
};

// Reads and measures; every statement through `alerta` (as the service runs
// its checks), the raw messages through `origen`. The alert settings
// (cooldown, dwell) are those set with procesadores::FijarAjustesAlertas.
base::Result<std::vector<ReporteExplicado>> Explicar(db::Pool& alerta, db::Pool& origen, const Bases& bases,
                                                     const PedidoExplicar& pedido);

// The explanation in words, one block per report.
std::string TextoExplicacion(const std::string& ident, const std::vector<ReporteExplicado>& reportes);
// The same as one JSON object.
std::string JsonExplicacion(const std::string& ident, const std::vector<ReporteExplicado>& reportes);

}  // namespace ctl
