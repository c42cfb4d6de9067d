// procesadores/controles/driver.hpp: the control engine's entry point. For one
// stored report it loads the controls assigned to the device's vehicle that
// apply at the report's time of day and weekday, runs the check each control's
// alert type selects, writes a control alert for each that fires and queues the
// notification of its user.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/tiempo.hpp"
#include "db/pool.hpp"
#include "modelos/reporte.hpp"
#include "procesadores/controles/veredicto.hpp"

namespace procesadores {

// One applicable control as the control statement returns it; every column is
// nullable. Where a value is used, a null integer reads as 0, a null text as "".
struct AsignacionControl {
  std::optional<int64_t> idMovil, idDisp;
  std::optional<std::string> dispIDStr;
  std::optional<int64_t> idCriterio, tipoAlerta, idControlAsignaciones;
  std::optional<std::string> valor1, valor2, valor3;
  std::optional<int64_t> idZona, idInforme;
  std::optional<std::string> textoInforme, nombreCriterio;
  std::optional<int64_t> idControl;
  std::optional<std::string> movilDistancia, rangoDesde, rangoHasta;
  std::optional<int64_t> estado;
  std::optional<std::string> dias, hastaLeido;
  std::optional<int64_t> combinado, usuarioAlerta;
  std::optional<std::string> dominio;
};

// Settings that thin out repeated alerts, process-wide; both off by default.
struct AjustesAlertas {
  // FLOTAD_ALERT_COOLDOWN: a control that fired for a vehicle writes no alert
  // and no notification for that vehicle again until this long (in report
  // time) after its last alert; 0: off.
  std::chrono::seconds enfriamiento{0};
  // FLOTAD_ALERT_COOLDOWN_TYPES: the alert types the cooldown applies to;
  // empty: every type.
  std::vector<int64_t> tiposEnfriamiento;
  // FLOTAD_ZONE_DWELL: a zone entry or exit counts only once the device's
  // reports stayed on the new side this long; 0: off.
  std::chrono::seconds permanencia{0};
};
// Set once before the workers start (tests set it around a case).
void FijarAjustesAlertas(AjustesAlertas a);
const AjustesAlertas& AjustesDeAlertas();
// The settings as the environment gives them; an error names the variable.
base::Result<AjustesAlertas> AjustesAlertasDelEntorno();

// The statement of the cooldown's lookup: the time of the newest alert of the
// control for the vehicle strictly between two local-clock texts, other than
// one at a given time (NULL: none left out), through the index
// idx_alercontrol_enfriamiento (AlerControl_IdControl, AlerControl_Movil,
// AlerControl_FechaGPS).
std::string UltimaAlertaStatement(std::string_view confDBSistema);

// The control statement with its tables qualified by `confDBSistema`; five
// parameters: the device ident, the report's time of day three times, and the
// LIKE pattern of its weekday letter.
std::string ControlStatement(std::string_view confDBSistema);

// The letter of the weekday of `fecha`'s local calendar date: d l m x j v s
// (Sunday to Saturday).
std::string_view obtenerDiaSemana(base::Fecha fecha);

// True only when `hastaLeido` is exactly "YYYY-MM-DD HH:MM:SS" (a valid date and
// time, read as UTC) and `now` lies strictly before it.
bool leidoHasta(const std::optional<std::string>& hastaLeido, base::Fecha now);

// With a batch memo noting reads (db/memo.hpp), the configuration the
// controls of `ident`'s reports read through the memo: the device's control
// list, and once it is answered, the push token of each control's user and
// each proximity control's master device. Reads nothing itself.
void AnotarConfiguracionDeControles(db::Pool& alertaDB, std::string_view confDBSistema, std::string_view ident);

// The check the control's alert type selects, measured for a stored report
// (its log row already written): only reads. A report without a position
// does not fire the checks of where a vehicle is or how it moves (distance,
// zones, stop time, proximity); a type outside the table never fires. The
// service acts on the verdict; flotadctl explain prints it.
Veredicto MedirControl(db::Pool& db, std::string_view confDBSistema, std::string_view confDBReportes,
                       const AsignacionControl& c, const modelos::Reporte& r);
// Whether MedirControl has a check for alert type `tipo`.
bool EsTipoConocido(int64_t tipo);

// For explaining a device's controls: every control assigned to its vehicle
// (one parameter, the device ident), active or not, combined or not, with the
// columns of the batch's list, in the order that list returns them.
std::string ListaCompletaStatement(std::string_view confDBSistema);
// A row of that list (or of the batch's) as the service reads it.
base::Result<AsignacionControl> LeerControl(const db::RowView& row);
// The tests that decide whether a listed control is evaluated for a report
// at `fechaGPS`: active (ControlAlerta_Estado = 1), not combined, inside its
// time window and on one of its weekdays, as the service applies them.
struct Compuertas {
  bool activo = false, combinado = false, ventana = false, dia = false;
};
Compuertas LeerCompuertas(const db::RowView& row, base::Fecha fechaGPS);
// A distance control's running total for the vehicle, as stored (nullopt: no
// row, or NULL).
base::Result<std::optional<std::string>> LeerDistancia(db::Pool& alertaDB, std::string_view confDBSistema,
                                                       int64_t idControl, int64_t idMovil);

// Evaluates the controls of the report's device. `now` is read once by the
// caller and serves the age cut-off (reports more than 360 whole minutes before
// `now` are skipped with a log line), the read test and the read date. Returns
// an error only when the control statement fails; everything else is logged or
// absorbed. Every statement runs through `alertaDB`; configuration and alert
// tables are qualified with `confDBSistema`, device log tables with
// `confDBReportes`.
base::Status ProcesarControles(db::Pool& alertaDB, std::string_view confDBSistema,
                               std::string_view confDBReportes, const modelos::Reporte& r,
                               base::Fecha now);

}  // namespace procesadores
