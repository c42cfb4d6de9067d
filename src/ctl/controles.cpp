/*
 * One query loads the active, uncombined control assignments with their criterion, zone and device
 * count, and each row is then tested with the number parsers of the service's own checks. A
 * setting that would silence a control, or make it fire regardless, becomes a finding in words.
 * The row is read through the column constants below, by the main loop and by the zone helper
 * alike. A second query then appends assignments whose control row is missing. A failed query at
 * any point returns its error and drops the findings gathered so far.
 */
#include "ctl/controles.hpp"

#include <fmt/format.h>

#include "db/types.hpp"
#include "procesadores/controles/conversion.hpp"
#include "procesadores/controles/historial.hpp"

namespace ctl {
namespace {

using procesadores::ParseDecimal;
using procesadores::ParseEntero;

// Positions in the SELECT list of the first query in RevisarControles. Nothing else ties the two
// together, so a column added or moved there must be moved here as well.
constexpr size_t kIdControl = 0, kIdMovil = 1, kTipo = 2, kVal1 = 3, kVal2 = 4, kVal3 = 5, kZona = 6,
                 kNombre = 7, kDispositivos = 8, kZonaExiste = 9, kZonaTipo = 10, kZonaDiametro = 11,
                 kPuntos = 12;

// Quotes a cell for a message: NULL stays bare, while text gets quotes and escapes from the {:?}
// format, so an empty value or a stray blank is visible and cannot be mistaken for NULL.
std::string Citado(const db::RowView& f, size_t col) {
  if (f.IsNull(col)) return "NULL";
  return fmt::format("{:?}", std::string(f.Raw(col)));
}

// What the zone check makes of the control's zone; empty when it reads.
std::string RevisarZona(const db::RowView& f, int64_t tipo) {
  // NULL is tested first because value_or(0) would otherwise report it as a missing zone 0.
  if (f.IsNull(kZona)) return "no zone (Crit_Val4_IdZona NULL): the zone cannot be read, never fires";
  const int64_t zona = f.Int(kZona).value_or(0);
  // A missing zone has to be caught before the type test: the LEFT JOIN leaves its Zona_tipo NULL,
  // which would read as a zone with a bad type.
  if (f.Int(kZonaExiste).value_or(0) == 0) return fmt::format("zone {} does not exist: never fires", zona);
  // The check reads Zona_tipo and Zona_diametro as whole numbers for every zone.
  auto zt = f.Int(kZonaTipo);
  auto diametro = f.Int(kZonaDiametro);
  if (!zt) return fmt::format("zone {}: Zona_tipo {} is not a whole number: the zone cannot be read, never fires",
                              zona, Citado(f, kZonaTipo));
  // This applies to polygons and routes too, though the switch uses the diameter for circles
  // alone: a polygon of 5 points with a NULL diameter is reported here.
  if (!diametro) {
    return fmt::format("zone {}: Zona_diametro {} is not a whole number: the zone cannot be read, never fires",
                       zona, Citado(f, kZonaDiametro));
  }
  const int64_t puntos = f.Int(kPuntos).value_or(0);
  // Shared by polygons and circles. Routes word their own effect, since an exit control on an
  // empty route fires on every report rather than once.
  const char* efecto = tipo == 7 ? "exit (7) fires on the first report only" : "never fires";
  switch (*zt) {
    case 1:
      if (puntos < 3) {
        return fmt::format("polygon zone {} has {} points (an area needs 3): nothing is ever inside, {}", zona,
                           puntos, efecto);
      }
      return "";
    case 2:
      if (*diametro <= 0) {
        return fmt::format("circle zone {} has diameter {}: nothing is ever inside, {}", zona, *diametro, efecto);
      }
      return "";
    case 3:
      if (puntos < 2) {
        return fmt::format("route zone {} has {} points (a route needs 2): nothing is ever inside, {}", zona,
                           puntos, tipo == 7 ? "exit (7) fires on every report" : "never fires");
      }
      return "";
    default: return fmt::format("zone {}: Zona_tipo {} is none of 1, 2, 3: never fires", zona, *zt);
  }
}

}  // namespace

// The result is two sorted runs, not one: first the findings on controls that exist, then those on
// assignments without a control row, each run by control and then vehicle. One assignment can give
// several findings, and an empty list means that nothing was found.
base::Result<std::vector<HallazgoControl>> RevisarControles(db::Pool& alerta, const std::string& base) {
  const std::string b = db::QuoteIdentifier(base);
  // The LEFT JOINs keep an assignment whose criterion or zone is missing, with NULLs in those
  // columns, so that it is reported rather than lost. The inner join on control_alertas does drop
  // assignments without a control; the second query picks those up.
  auto filas = alerta.Query(fmt::format(
      "SELECT ac.AsignacionControles_IdControl, ac.AsignacionControles_IdMovil, c.Crit_IdTipoAlerta, c.Crit_Val1, "
      "c.Crit_Val2, c.Crit_Val3, c.Crit_Val4_IdZona, c.Crit_Nombre, "
      "(SELECT COUNT(*) FROM {0}.asignacion_dispositivo a JOIN {0}.dispositivos d ON d.IdDispositivo = "
      "a.AsigDisp_IdDispositivo WHERE a.AsigDisp_IdMovil = ac.AsignacionControles_IdMovil AND "
      "a.AsigDisp_Estado = 1 AND d.Disp_ID IS NOT NULL), z.IdZona IS NOT NULL, z.Zona_tipo, z.Zona_diametro, "
      "(SELECT COUNT(*) FROM {0}.zona_puntos p WHERE p.IdZona = c.Crit_Val4_IdZona) "
      "FROM {0}.asignacion_controles ac JOIN {0}.control_alertas ca ON ca.IdControlAlerta = "
      "ac.AsignacionControles_IdControl LEFT JOIN {0}.criterios c ON c.IdCriterio = "
      "ac.AsignacionControles_IdCriterio LEFT JOIN {0}.zonas z ON z.IdZona = c.Crit_Val4_IdZona "
      "WHERE ca.ControlAlerta_Estado = 1 AND (ca.ControlAlerta_Combinado IS NULL OR ca.ControlAlerta_Combinado = 0) "
      "ORDER BY ac.AsignacionControles_IdControl, ac.AsignacionControles_IdMovil",
      b));
  if (!filas) return tl::unexpected(filas.error());
  std::vector<HallazgoControl> out;
  for (size_t i = 0; i < filas->size(); ++i) {
    const db::RowView f = (*filas)[i];
    HallazgoControl h;
    h.idControl = f.Int(kIdControl).value_or(0);
    // A type that is NULL or does not read becomes 0, which matches no case and ends in the
    // default branch.
    h.tipo = f.IsNull(kTipo) ? 0 : f.Int(kTipo).value_or(0);
    // Captures `h` by reference, so the control id and type must be set before the first call.
    auto anotar = [&](std::string que) {
      out.push_back({h.idControl, h.tipo, std::move(que)});
    };
    // NULL and empty text both become an empty string for the tests below; the messages go back to
    // the row through Citado to tell them apart.
    const std::string v1 = f.IsNull(kVal1) ? "" : std::string(f.Raw(kVal1));
    const std::string v2 = f.IsNull(kVal2) ? "" : std::string(f.Raw(kVal2));
    const std::string v3 = f.IsNull(kVal3) ? "" : std::string(f.Raw(kVal3));
    // Without a device the criterion has no effect, so this is the assignment's single finding and
    // its values are not examined.
    if (f.Int(kDispositivos).value_or(0) == 0) {
      anotar(fmt::format("vehicle {} has no active device: never evaluated", f.Int(kIdMovil).value_or(0)));
      continue;
    }
    switch (h.tipo) {
      case 3:
        if (v3.empty()) anotar("no speed limit (Crit_Val3 empty): never fires");
        else if (!ParseDecimal(v3)) anotar(fmt::format("speed limit Crit_Val3 {} is not a number: never fires", Citado(f, kVal3)));
        break;
      case 4:
        // The same unreadable text has opposite effects by type: it silences a speed control, but
        // gives a distance control a limit of 0 that any distance travelled exceeds.
        if (!ParseDecimal(v3)) {
          anotar(fmt::format("distance limit Crit_Val3 {} is not a number: reads as 0, fires on every report "
                             "once the vehicle moved",
                             Citado(f, kVal3)));
        }
        break;
      case 6: case 7: case 8:
        if (std::string z = RevisarZona(f, h.tipo); !z.empty()) anotar(std::move(z));
        break;
      case 10:
        if (f.IsNull(kNombre) || f.Raw(kNombre).empty()) anotar("no event name (Crit_Nombre empty): never fires");
        break;
      case 11: case 12:
        // The stop-time types keep their limit in Crit_Val1, not in Crit_Val3 as speed, distance
        // and battery do.
        if (!ParseEntero(v1)) {
          anotar(fmt::format("minutes Crit_Val1 {} is not a whole number: never fires", Citado(f, kVal1)));
        }
        break;
      case 13: case 14: {
        if (v1.empty() || v3.empty()) {
          anotar(fmt::format("master vehicle Crit_Val1 {} or diameter Crit_Val3 {} empty: never fires",
                             Citado(f, kVal1), Citado(f, kVal3)));
          // Leaves before the device lookup, since an empty value already silences the control.
          break;
        }
        // There is no break after this finding: a diameter of "abc" on a master without a device
        // gives two findings. With a radius of 0 no distance counts as near, hence the opposite
        // effects on 13 and 14.
        if (!ParseEntero(v3)) {
          anotar(fmt::format("diameter Crit_Val3 {} is not a whole number: reads as 0, {}", Citado(f, kVal3),
                             h.tipo == 14 ? "away (14) fires on every report" : "near (13) never fires"));
        }
        // The master's device as the proximity check reads it.
        auto maestro = alerta.Query(procesadores::DispositivoMaestroStatement(base), {std::string_view(v1)});
        if (!maestro) return tl::unexpected(maestro.error());
        // No row, a NULL and an empty ident all count as having no device.
        if (maestro->empty() || (*maestro)[0].IsNull(0) || (*maestro)[0].Raw(0).empty()) {
          anotar(fmt::format("master vehicle {} has no active device: never fires", Citado(f, kVal1)));
        }
        break;
      }
      case 26:
        if (!ParseEntero(v3)) {
          anotar(fmt::format("battery level Crit_Val3 {} is not a whole number: never fires", Citado(f, kVal3)));
        }
        break;
      case 27:
        if (!ParseDecimal(v1) || !ParseDecimal(v2)) {
          anotar(fmt::format("temperature range Crit_Val1 {} to Crit_Val2 {} is not two numbers: never fires",
                             Citado(f, kVal1), Citado(f, kVal2)));
        }
        break;
      default:
        // A type that is present but not a number is shown as type 0 here; the NULL wording is
        // kept for a real NULL.
        anotar(f.IsNull(kTipo) ? std::string("no alert type (criterion missing or Crit_IdTipoAlerta NULL): never fires")
                               : fmt::format("alert type {} is not one the service evaluates: never fires", h.tipo));
    }
  }
  // Assignments whose control has no control_alertas row: the service's
  // control list leaves them out, so they are never evaluated.
  auto huerfanas = alerta.Query(fmt::format(
      "SELECT ac.AsignacionControles_IdControl, ac.AsignacionControles_IdMovil, c.Crit_IdTipoAlerta FROM "
      "{0}.asignacion_controles ac LEFT JOIN {0}.control_alertas ca ON ca.IdControlAlerta = "
      "ac.AsignacionControles_IdControl LEFT JOIN {0}.criterios c ON c.IdCriterio = ac.AsignacionControles_IdCriterio "
      "WHERE ca.IdControlAlerta IS NULL ORDER BY ac.AsignacionControles_IdControl, ac.AsignacionControles_IdMovil",
      b));
  if (!huerfanas) return tl::unexpected(huerfanas.error());
  for (size_t i = 0; i < huerfanas->size(); ++i) {
    const db::RowView f = (*huerfanas)[i];
    // A NULL id becomes 0 in the finding's number, while the text spells out NULL.
    const int64_t control = f.IsNull(0) ? 0 : f.Int(0).value_or(0);
    out.push_back({control, f.IsNull(2) ? 0 : f.Int(2).value_or(0),
                   fmt::format("vehicle {}: control {} has no control_alertas row: never evaluated",
                               f.IsNull(1) ? std::string("NULL") : std::string(f.Raw(1)),
                               f.IsNull(0) ? std::string("NULL") : std::string(f.Raw(0)))});
  }
  return out;
}

}  // namespace ctl
