// flotadctl check --controls: control settings the checks cannot use, each
// named with what it does, and none for settings that read.
#include <cstdio>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "ctl/controles.hpp"

namespace procesadores {
namespace {

class ControlesCheckTest : public ControlTest {
 protected:
  // Returns the generated zone id. The point count is independent of tipo, so a case can build an
  // area or route with too few points. Points lie on a parabola, (0,0), (1,1), (2,4), so three of
  // them enclose a real area instead of falling on one line. A diametro of nullopt is how a case
  // asks for a NULL column.
  int64_t ZonaCon(const char* tipo, std::optional<std::string> diametro, int puntos) {
    auto z = pool().Exec("INSERT INTO zonas (Zona_tipo, Zona_diametro, Zona_Latitud, Zona_Longitud) VALUES (?, ?, 0, 0)",
                         {std::string_view(tipo), Txt(diametro)});
    // ASSERT_TRUE would not compile here, since it returns void and this helper returns the id.
    EXPECT_TRUE(z);
    const auto id = static_cast<int64_t>(z->last_insert_id);
    for (int i = 0; i < puntos; ++i) {
      EXPECT_TRUE(pool().Exec("INSERT INTO zona_puntos (IdZona, Zona_Latitud, Zona_Longitud, Zona_Orden) VALUES "
                              "(?, ?, ?, ?)",
                              {id, double(i), double(i * i), int64_t{i}}));
    }
    return id;
  }
};

// Each case creates its own control, the check then runs once over the whole database, and
// findings are matched back to cases by control id.
TEST_F(ControlesCheckTest, SettingsThatFireOnEveryReportOrNeverAreNamed) {
  const int64_t v = Vehiculo("rev");
  const int64_t maestro = Vehiculo("maestro", "MM000MM");
  // Inserted directly with no device linked to it. It serves twice below: as the master of a type
  // 13 control and as the vehicle a type 3 control is assigned to.
  auto sinDisp = pool().Exec("INSERT INTO moviles (Movil_Dominio, Movil_Estado) VALUES ('SD000SD', 1)");
  ASSERT_TRUE(sinDisp);
  const auto vehiculoSinDispositivo = static_cast<int64_t>(sinDisp->last_insert_id);
  auto conZona = [&](int64_t zona) {
    OpcionesControl o;
    o.idZona = zona;
    return o;
  };
  struct Caso {
    int64_t control;
    // Compared as a substring, so a case may leave out the text around it, as "has 2 points" does.
    std::string hallazgo;  // empty: none
  };
  const std::string m = std::to_string(maestro), sd = std::to_string(vehiculoSinDispositivo);
  // Braced initializers run left to right, so the controls are inserted in list order. Keep the
  // "80 km/h" case at index 1: the command's output is checked against it below.
  std::vector<Caso> casos = {
      {Control(v, 3, {}, {}, "80"), ""},
      {Control(v, 3, {}, {}, "80 km/h"), "speed limit Crit_Val3 \"80 km/h\" is not a number: never fires"},
      {Control(v, 4, {}, {}, "abc"),
       "distance limit Crit_Val3 \"abc\" is not a number: reads as 0, fires on every report once the vehicle moved"},
      {Control(v, 12, "diez", {}, {}), "minutes Crit_Val1 \"diez\" is not a whole number: never fires"},
      {Control(v, 11, "15", {}, {}), ""},
      {Control(v, 14, m, {}, "1.5"),
       "diameter Crit_Val3 \"1.5\" is not a whole number: reads as 0, away (14) fires on every report"},
      {Control(v, 13, m, {}, "500"), ""},
      {Control(v, 13, sd, {}, "500"), "master vehicle \"" + sd + "\" has no active device: never fires"},
      {Control(v, 6, {}, {}, {}, conZona(ZonaCon("1", "0", 2))), "has 2 points (an area needs 3): nothing is ever inside, never fires"},
      {Control(v, 6, {}, {}, {}, conZona(ZonaCon("1", "0", 3))), ""},
      {Control(v, 8, {}, {}, {}, conZona(ZonaCon("2", std::nullopt, 0))),
       "Zona_diametro NULL is not a whole number: the zone cannot be read, never fires"},
      {Control(v, 7, {}, {}, {}, conZona(ZonaCon("3", "100", 1))),
       "has 1 points (a route needs 2): nothing is ever inside, exit (7) fires on every report"},
      {Control(v, 26, {}, {}, "x"), "battery level Crit_Val3 \"x\" is not a whole number: never fires"},
      {Control(v, 27, "a", "5", {}), "temperature range Crit_Val1 \"a\" to Crit_Val2 \"5\" is not two numbers: never fires"},
      {Control(v, 99, {}, {}, {}), "alert type 99 is not one the service evaluates: never fires"},
      {Control(vehiculoSinDispositivo, 3, {}, {}, "80"), "vehicle " + sd + " has no active device: never evaluated"},
  };
  // An assignment of a control that has no control_alertas row.
  ASSERT_TRUE(pool().Exec("INSERT INTO asignacion_controles (AsignacionControles_IdMovil, "
                          "AsignacionControles_IdCriterio, AsignacionControles_IdControl) VALUES (?, NULL, 987654)",
                          {v}));
  // Appended at the end so the indexes of the earlier cases do not shift.
  casos.push_back({987654, "vehicle " + std::to_string(v) + ": control 987654 has no control_alertas row: never evaluated"});
  auto h = ctl::RevisarControles(pool(), t_.cfg().Database);
  ASSERT_TRUE(h) << h.error().message();
  for (const Caso& c : casos) {
    SCOPED_TRACE("control " + std::to_string(c.control));
    std::string hallado;
    for (const auto& x : *h) {
      // Joins all findings of one control, so a case expecting none fails on any finding at all.
      if (x.idControl == c.control) hallado += x.que;
    }
    if (c.hallazgo.empty()) {
      EXPECT_EQ(hallado, "");
    } else {
      EXPECT_NE(hallado.find(c.hallazgo), std::string::npos) << hallado;
    }
  }

  // The command: one line per finding, exit status 1.
  const db::DBConfig cfg = t_.cfg();
  // The variables prefix the command, so they apply to that process alone and point it at this
  // test's database. 2>&1 is needed because popen reads only standard output.
  std::string linea = fmt::format("ALERTA_DB_HOST={} ALERTA_DB_PORT={} ALERTA_DB_USER={} ALERTA_DB_PASS={} "
                                  "ALERTA_DB_NAME={} {} check --controls 2>&1",
                                  cfg.Host, cfg.Port, cfg.User, cfg.Password, cfg.Database, FLOTADCTL);
  FILE* f = popen(linea.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The loop above reads to end of file first, so the command can finish writing before pclose
  // waits for it. pclose returns a wait status, from which WEXITSTATUS takes the exit code.
  EXPECT_EQ(WEXITSTATUS(pclose(f)), 1) << out;
  // The id is left-aligned in six columns: id 2 is followed by five padding spaces and then the
  // separating one.
  EXPECT_NE(out.find(fmt::format("PROBLEM control {:<6} type 3   speed limit", casos[1].control)), std::string::npos)
      << out;
  // The total comes from the direct call, so the command must report exactly as many findings as
  // RevisarControles returned.
  EXPECT_NE(out.find(fmt::format("\n{} findings in the control settings\n", h->size())), std::string::npos) << out;
}

}  // namespace
}  // namespace procesadores
