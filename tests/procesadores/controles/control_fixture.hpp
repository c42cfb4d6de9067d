// tests/procesadores/controles/control_fixture.hpp: a fleet configuration in the
// test database (vehicles, devices, controls, users with tokens) and a way to
// evaluate one report against it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "procesadores/controles/driver.hpp"
#include "reporte_prueba.hpp"
#include "worker_fixture.hpp"

namespace procesadores {

using namespace std::chrono_literals;

// Options of one control; defaults give an active, plain control that applies
// at every time and day.
struct OpcionesControl {
  // A nullopt is stored as NULL, which means no time window, no weekday filter and no read-until
  // date. An empty string is a different value: with `dias` set to "" the control applies on no
  // day at all.
  std::optional<std::string> desde, hasta, dias, hastaLeido;
  int64_t estado = 1;
  std::optional<int64_t> combinado;
  std::optional<int64_t> usuario;
  // With nullopt no informes row is inserted and the control's report id is NULL; the alert then
  // carries report id 0 and an empty text.
  std::optional<std::string> informe = "Texto del control";
  std::optional<int64_t> idZona;
  std::string nombre = "criterio";
};

// The helpers write configuration rows and return the ids that tests later look for in the alerts.
// A report reaches the controls in two ways: Reporte plus Evaluar calls ProcesarControles directly
// with a chosen clock, while Stage plus Run goes through the worker.
class ControlTest : public servicio::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // With the process in UTC, a report at 12:00 UTC also reads 12:00 in its local-time text, as
    // the expected strings assume. The C library picks up the new TZ through tzset.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // The parameter is built from a view of the optional's string, so keep the optional alive until
  // the statement has run.
  db::Param Txt(const std::optional<std::string>& v) {
    return v ? db::Param(std::string_view(*v)) : db::Param(db::Null{});
  }
  db::Param Int(const std::optional<int64_t>& v) { return v ? db::Param(*v) : db::Param(db::Null{}); }

  // A vehicle with registration `dominio` carrying device `ident`; its id.
  int64_t Vehiculo(const std::string& ident, const std::string& dominio = "AB123CD") {
    auto disp = pool().Exec("INSERT INTO dispositivos (Disp_ID) VALUES (?)", {std::string_view(ident)});
    auto mov = pool().Exec("INSERT INTO moviles (Movil_Dominio, Movil_Estado) VALUES (?, 1)",
                           {std::string_view(dominio)});
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // returns an id.
    EXPECT_TRUE(disp && mov);
    auto idMovil = static_cast<int64_t>(mov->last_insert_id);
    EXPECT_TRUE(pool().Exec(
        "INSERT INTO asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, "
        "AsigDisp_Estado, AsigDisp_FechaAlta) VALUES (?, ?, 1, NOW())",
        {static_cast<int64_t>(disp->last_insert_id), idMovil}));
    return idMovil;
  }

  // A control of alert type `tipo` assigned to the vehicle; its IdControlAlerta.
  int64_t Control(int64_t idMovil, std::optional<int64_t> tipo, std::optional<std::string> val1,
                  std::optional<std::string> val2, std::optional<std::string> val3,
                  const OpcionesControl& o = {}) {
    // The criterion, the optional report text and the control go in first because the assignment
    // row at the end needs their generated ids. The returned id is the control's, the one alerts
    // store in AlerControl_IdControl, not the criterion's.
    auto crit = pool().Exec(
        "INSERT INTO criterios (Crit_Nombre, Crit_IdTipoAlerta, Crit_Val1, Crit_Val2, Crit_Val3, "
        "Crit_Val4_IdZona) VALUES (?, ?, ?, ?, ?, ?)",
        {std::string_view(o.nombre), Int(tipo), Txt(val1), Txt(val2), Txt(val3), Int(o.idZona)});
    EXPECT_TRUE(crit) << crit.error().message();
    db::Param idInforme = db::Null{};
    if (o.informe) {
      auto inf = pool().Exec("INSERT INTO informes (Informe_Texto) VALUES (?)", {std::string_view(*o.informe)});
      idInforme = static_cast<int64_t>(inf->last_insert_id);
    }
    auto ctl = pool().Exec(
        "INSERT INTO control_alertas (ControlAlerta_IdInforme, ControlAlerta_RangoDesde, "
        "ControlAlerta_RangoHasta, ControlAlerta_Estado, ControlAlerta_Dias, "
        "ControlAlerta_HastaLeido, ControlAlerta_Combinado, ControlAlerta_IdUsuario) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?)",
        {idInforme, Txt(o.desde), Txt(o.hasta), o.estado, Txt(o.dias), Txt(o.hastaLeido),
         Int(o.combinado), Int(o.usuario)});
    EXPECT_TRUE(ctl) << ctl.error().message();
    auto idControl = static_cast<int64_t>(ctl->last_insert_id);
    EXPECT_TRUE(pool().Exec(
        "INSERT INTO asignacion_controles (AsignacionControles_IdMovil, "
        "AsignacionControles_IdCriterio, AsignacionControles_IdControl) VALUES (?, ?, ?)",
        {idMovil, static_cast<int64_t>(crit->last_insert_id), idControl}));
    return idControl;
  }

  void Token(int64_t usuario, const std::string& uuid, int servicio, int activado,
             const std::string& modificado) {
    // The modification date is the caller's choice, since among a user's usable tokens the newest
    // gets the notification.
    ASSERT_TRUE(pool().Exec(
        "INSERT INTO token_firebase (usuario_id, dispositivo_uuid, servicio, activado, "
        "fecha_modificacion) VALUES (?, ?, ?, ?, ?)",
        {usuario, std::string_view(uuid), int64_t{servicio}, int64_t{activado},
         std::string_view(modificado)}));
  }

  // A report of `ident` at GPS time `fecha` (UTC reading) with `speed`.
  void Reporte(testing_db::ReportePrueba& m, const std::string& ident, base::Fecha fecha,
               double speed = 0) {
    // These fixed values reappear literally in the row expected by
    // AlertRowWithAndWithoutTheReadColumns, so change both together. The age of 3.25 hours is
    // fixed too and does not follow from `fecha`.
    m.d().Ident = ident;
    m.d().PositionSpeed = speed;
    m.d().PositionDirection = 90;
    m.d().PositionLatitude = -34.5;
    m.d().PositionLongitude = -58.25;
    m.d().Peer = "1.2.3.4:5";
    m.d().RecordSeqnum = 42;
    m.staged.RawJSON = R"({"ident":")" + ident + R"("})";
    m.r.fechaGPS = fecha;
    m.r.fechaTexto = base::FormatFechaLocal(fecha);
    m.r.eventNumber = "1";
    m.r.eventDescription = "Posicion";
    m.r.edadHoras = 3.25;
    m.r.completo = R"({"completo":1})";
    m.r.nroMensaje = "42";
    m.r.latitud = "-34.500000";
    m.r.longitud = "-58.250000";
    m.r.ignicion = "SI";
  }

  // `now` is a parameter so that a test can fix the report's age: a 12:00 report is still
  // evaluated at 18:00:59 and no longer at 18:01.
  base::Status Evaluar(const testing_db::ReportePrueba& m, base::Fecha now) {
    return ProcesarControles(*pools_.alertaDB, nombres_.confDBSistema, nombres_.confDBReportes,
                             m.r, now);
  }

  // The condition is pasted into the SQL as it stands; the default "1" is true for every row.
  int64_t Alertas(const std::string& where = "1") {
    return Count("SELECT COUNT(*) FROM alertas_controles WHERE " + where);
  }
  int64_t Notificaciones() { return Count("SELECT COUNT(*) FROM fcm_send"); }

  // The control alerts in the order written, as "<IdControl>@<NroMensaje>".
  std::vector<std::string> AlertasEnOrden() {
    auto rows = pool().Query(
        "SELECT AlerControl_IdControl, AlerControl_NroMensaje FROM alertas_controles ORDER BY IdAlerControl");
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (size_t i = 0; rows && i < rows->size(); ++i) {
      out.push_back(std::string((*rows)[i].Raw(0)) + "@" + std::string((*rows)[i].Raw(1)));
    }
    return out;
  }
};

}  // namespace procesadores
