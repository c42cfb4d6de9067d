// The pipeline under connection faults: the connection breaks right after each
// statement of a short feed in turn, and the invariants hold once the feed is
// drained.
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "helper/log_historico.hpp"
#include "observabilidad/metrics.hpp"
#include "proxy_corte.hpp"
#include "servicio/reparto.hpp"

namespace procesadores {
namespace {

class FallasTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    directo_ = t_.NewPool();
    proxy_ = std::make_unique<testing_db::ProxyCorte>(std::stoi(t_.cfg().Port));
    db::DBConfig via = t_.cfg();
    via.Port = std::to_string(proxy_->port());
    via.timeouts.read = 5;
    pools_.srcDB = db::Pool::Open(via, {4, 4, {}});
    pools_.dstDB = db::Pool::Open(via, {4, 4, {}});
    pools_.alertaDB = db::Pool::Open(via, {4, 4, {}});
  }
  void TearDown() override {
    pools_ = {};
    proxy_.reset();
    ControlTest::TearDown();
  }
  std::unique_ptr<testing_db::ProxyCorte> proxy_;
  // `lotes`: each batch in one transaction; `escritores`: writers on the
  // table, each given one device of its own.
  void Barrer(bool lotes, size_t escritores = 1);
};

TEST_F(FallasTest, EveryStatementOfTheFeedBrokenInTurn) { Barrer(false); }

// In one transaction per batch, the connection cut after each statement (the
// COMMIT among them, its answer lost): nothing lost either, and every alarm,
// alert and notification exactly once.
TEST_F(FallasTest, EveryStatementOfABatchBrokenInTurn) { Barrer(true); }

// Four writers, each in its own transaction: the connection that carries the
// statement is cut (one writer's; a lost COMMIT of one while the others
// commit among them), and the same holds.
TEST_F(FallasTest, EveryStatementOfFourWritersBrokenInTurn) { Barrer(true, 4); }

void FallasTest::Barrer(bool lotes, size_t escritores) {
  // sw1 to sw4 go to the four writers, one each.
  std::vector<std::string> idents{"sw"};
  if (escritores > 1) idents = {"sw1", "sw2", "sw3", "sw4"};
  const int64_t n = static_cast<int64_t>(idents.size());
  OpcionesControl o;
  o.usuario = 5;
  Token(5, "tok", 1, 1, "2024-01-01 00:00:00");
  std::string borrar;
  for (const std::string& ident : idents) {
    AlarmaDeExceso(ident);
    int64_t movil = Vehiculo(ident);
    Control(movil, 3, {}, {}, "80", o);
    Control(movil, 4, {}, {}, "0.5", o);
    borrar += "DROP TABLE IF EXISTS LOG_" + ident + ";";
  }
  const int64_t ts = static_cast<int64_t>(std::time(nullptr)) - 600;
  auto alimentar = [&] {
    for (int i = 1; i <= 3; ++i) {
      for (const std::string& ident : idents) {
        Stage(fmt::format(R"({{"ident":"{}","record.seqnum":{},"report.code":"SPEED","position.speed":100,)"
                          R"("position.timestamp":{},"position.latitude":{},"position.longitude":-58.38}})",
                          ident, i, ts + 30 * i, -34.6 - 0.005 * i));
      }
    }
  };
  auto limpiar = [&] {
    ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM flespi_1; DELETE FROM alertas; DELETE FROM alertas_controles;"
                                        "DELETE FROM fcm_send; DELETE FROM dato_kilometraje; DELETE FROM ultima_posicion;" +
                                        borrar));
    estado_ = {};
    estado_.lotes = lotes;
    estado_.escritores = escritores;
  };
  auto drenar = [&] {
    for (int i = 0; i < 10 && Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0") > 0; ++i) {
      Run();
    }
  };

  // A run without faults tells how many statements the feed takes, once the
  // pools hold their connections (a connection's opening asks the server
  // whether it is a cluster node: one statement more).
  limpiar();
  alimentar();
  drenar();
  limpiar();
  alimentar();
  int s0 = proxy_->sentencias();
  drenar();
  const int sentencias = proxy_->sentencias() - s0;
  ASSERT_GT(sentencias, 20);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM alertas"), 3 * n);
  const int64_t alertas = Count("SELECT COUNT(*) FROM alertas_controles");
  const int64_t notificaciones = Count("SELECT COUNT(*) FROM fcm_send");
  ASSERT_GT(alertas, 0);

  int sinCorte = 0;
  for (int k = 1; k <= sentencias; ++k) {
    SCOPED_TRACE("connection broken after statement " + std::to_string(k));
    limpiar();
    alimentar();
    auto antes = observabilidad::GetMetrics();
    int marcasFallidas = LogCount("Error batch update: ");
    proxy_->CortarTrasSentencia(k);
    drenar();
    // Four writers may borrow a connection more or less from one run to the
    // next, so the feed's last statements may not be reached: counted below.
    if (escritores == 1) {
      EXPECT_FALSE(proxy_->armado());
    }
    if (proxy_->armado()) {
      ++sinCorte;
      proxy_->Desarmar();
    }
    // Every message stored exactly once, and every row marked.
    for (const std::string& ident : idents) {
      EXPECT_EQ(Scalar("SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT Reporte_NroMensaje)) FROM LOG_" + ident), "3/3")
          << ident;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 3 * n) << Logs();
    // No side effect doubled.
    EXPECT_LE(Count("SELECT COUNT(*) FROM alertas"), 3 * n);
    EXPECT_EQ(Count("SELECT COUNT(*) - COUNT(DISTINCT AlerControl_IdControl, AlerControl_NroMensaje) "
                    "FROM alertas_controles"), 0);
    EXPECT_LE(Count("SELECT COUNT(*) FROM fcm_send"), Count("SELECT COUNT(*) FROM alertas_controles"));
    if (lotes) {
      // A batch commits whole or not at all, and is then stored again.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 3 * n);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas_controles"), alertas);
      EXPECT_EQ(Count("SELECT COUNT(*) FROM fcm_send"), notificaciones);
    }
    // The counters agree with what was stored and what failed.
    auto despues = observabilidad::GetMetrics();
    EXPECT_EQ(despues.procesados - antes.procesados, static_cast<uint64_t>(3 * n));
    EXPECT_EQ(despues.errores - antes.errores,
              static_cast<uint64_t>(LogCount("Error batch update: ") - marcasFallidas));
  }
  if (escritores > 1) {
    EXPECT_EQ(estado_.reparto->k(), escritores);
    EXPECT_LT(sinCorte, sentencias / 10) << "most statements were cut";
  }
  if (lotes) {
    EXPECT_GT(LogCount("deshecho"), 0) << "batches were rolled back";
    // One writer's COMMIT answer lost while the others commit: read back
    // (one writer alone meets it at a fixed statement), or probed later.
    EXPECT_GT(LogCount("confirmado pese al error del COMMIT") +
                  (escritores > 1 ? LogCount("sin respuesta al COMMIT") : 0),
              0)
        << "a lost COMMIT answer was read back";
  }
}

// A control list whose result stream breaks part-way fails as a whole: no
// control is evaluated, and the error says what happened.
TEST_F(FallasTest, AControlListCutHalfWayEvaluatesNone) {
  int64_t movil = Vehiculo("corte");
  for (int i = 0; i < 400; ++i) Control(movil, 3, {}, {}, "80");
  const base::Fecha ahora = base::Fecha(std::chrono::seconds(1718200000));
  testing_db::ReportePrueba lento, rapido;
  Reporte(lento, "corte", ahora, 50);
  Reporte(rapido, "corte", ahora, 100);
  // Below the limit nothing fires: the bytes are those of the control list.
  const long antes = proxy_->bytesRespuesta();
  ASSERT_TRUE(Evaluar(lento, ahora));
  const long lista = proxy_->bytesRespuesta() - antes;
  ASSERT_GT(lista, 400 * 20);

  proxy_->CortarRespuestaTras(lista / 2);
  auto r = Evaluar(rapido, ahora);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("error ejecutando query de controles: Error 2013 (HY000): Lost connection"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(Alertas(), 0);

  ASSERT_TRUE(Evaluar(rapido, ahora));
  EXPECT_EQ(Alertas(), 400);
}

// A write the server refuses without effect (a deadlock or certification
// conflict, a cluster node not ready) is run again: the
// alarm, the report, the control alert and the notification are each stored
// once, none lost and none held back.
TEST_F(ControlTest, WritesRefusedWithoutEffectAreStoredOnce) {
  AlarmaDeExceso("sw");
  int64_t movil = Vehiculo("sw");
  OpcionesControl o;
  o.usuario = 5;
  Token(5, "tok", 1, 1, "2024-01-01 00:00:00");
  Control(movil, 3, {}, {}, "80", o);
  ASSERT_TRUE(pool().Exec(helper::CreateTableStatement("LOG_sw")));
  const int64_t ts = static_cast<int64_t>(std::time(nullptr)) - 600;
  struct Caso {
    const char* tabla;
    int codigo;
  };
  for (const Caso& c : {Caso{"alertas", db::kErLockDeadlock}, Caso{"LOG_sw", db::kErLockDeadlock},
                        Caso{"alertas_controles", db::kErNodoNoListo}, Caso{"fcm_send", db::kErLockDeadlock}}) {
    SCOPED_TRACE(fmt::format("{} refused with {}", c.tabla, c.codigo));
    ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM flespi_1; DELETE FROM alertas; DELETE FROM alertas_controles;"
                                        "DELETE FROM fcm_send; DELETE FROM LOG_sw; DELETE FROM ultima_posicion;"));
    estado_ = {};
    ASSERT_TRUE(testing_db::InyectarRechazo(t_.cfg(), c.tabla, c.codigo, 2));
    const int antes = LogCount("Sentencia rechazada sin efecto");
    Stage(fmt::format(R"({{"ident":"sw","report.code":"SPEED","position.speed":100,"timestamp":{},)"
                      R"("position.latitude":-34.6,"position.longitude":-58.38}})",
                      ts));
    Run();
    EXPECT_EQ(LogCount("Sentencia rechazada sin efecto") - antes, 2) << Logs();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_sw"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 1"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas_controles"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM fcm_send"), 1);
  }
}

}  // namespace
}  // namespace procesadores
