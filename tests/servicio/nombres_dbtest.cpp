// Configured names with characters that need quoting, and device input that
// would forge log lines.
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "db/types.hpp"

namespace procesadores {
namespace {

// Fixture that moves the pipeline to a second database whose name needs quoting. The base SetUp
// runs first because its admin settings are used to create that database, and the pools and names
// it left are then replaced.
class NombresTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The process id keeps test processes running side by side from dropping each other's
    // database.
    raro_ = "t-x`y_" + std::to_string(getpid());
    const std::string q = db::QuoteIdentifier(raro_);
    ASSERT_TRUE(db::RunScript(t_.admin(), "DROP DATABASE IF EXISTS " + q + "; CREATE DATABASE " + q +
                                             " DEFAULT CHARACTER SET utf8mb4"));
    db::DBConfig cfg = t_.admin();
    cfg.Database = raro_;
    ASSERT_TRUE(db::RunScript(cfg, testing_db::ReadFile(FLOTAD_SCHEMA)));
    // Inside backticks a doubled backtick stands for one, so the table is named flespi_`1, the raw
    // form the test passes to Stage and Run.
    ASSERT_TRUE(db::RunScript(cfg, "CREATE TABLE `flespi_``1` LIKE flespi_1"));
    directo_ = db::Pool::Open(cfg, {4, 4, {}});
    pools_.srcDB = db::Pool::Open(cfg, {4, 4, {}});
    pools_.dstDB = pools_.srcDB;
    pools_.alertaDB = pools_.srcDB;
    nombres_ = {raro_, raro_};
  }
  void TearDown() override {
    // The pools are let go before the database they connect to is dropped.
    pools_ = {};
    directo_.reset();
    (void)db::RunScript(t_.admin(), "DROP DATABASE " + db::QuoteIdentifier(raro_));
    ControlTest::TearDown();
  }
  std::string raro_;
};

TEST_F(NombresTest, NamesWithADashAndABacktickWorkEverywhere) {
  AlarmaDeExceso("raro");
  int64_t movil = Vehiculo("raro");
  OpcionesControl o;
  o.usuario = 3;
  Token(3, "tok", 1, 1, "2024-01-01 00:00:00");
  Control(movil, 3, {}, {}, "80", o);          // the control statement, alert and notification
  Control(movil, 12, "0", {}, {}, o);          // a log table read through the reports database
  OpcionesControl z;
  z.idZona = 1;
  ASSERT_TRUE(pool().Exec("INSERT INTO zonas (IdZona, Zona_tipo, Zona_diametro, Zona_Latitud, Zona_Longitud) "
                          "VALUES (1, '2', '100000', -34.6, -58.4)"));
  Control(movil, 6, {}, {}, {}, z);
  Control(movil, 4, {}, {}, "0", o);
  const int64_t ts = static_cast<int64_t>(std::time(nullptr)) - 600;
  // Latitudes run -34.60, -34.61, -34.62 and speeds 100, 100, 0, so only the first two reports
  // exceed the limit of 80.
  for (int i = 0; i < 3; ++i) {
    Stage(fmt::format(R"({{"ident":"raro","record.seqnum":{},"report.code":"SPEED","position.speed":{},)"
                      R"("position.timestamp":{},"position.latitude":-34.6{},"position.longitude":-58.4}})",
                      i + 1, i == 2 ? 0 : 100, ts + 60 * i, i),
          0, "flespi_`1");
  }
  Run("flespi_`1");
  EXPECT_EQ(LogCount("Error"), 0) << Logs();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `flespi_``1` WHERE proceso_parseado = 1"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_raro"), 3);
  // One alarm per SPEED report, the last one at speed 0 included.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas"), 3);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT AlerControl_Tipo) FROM alertas_controles"), 3) << "speed, zone, distance";
  EXPECT_GT(Count("SELECT COUNT(*) FROM fcm_send"), 0);
}

TEST_F(ControlTest, DeviceInputCannotForgeLogLines) {
  // In this raw string the escapes reach the JSON decoder intact, and only decoding turns them
  // into control bytes.
  Stage(R"({"ident":"a\nFAKE LOG LINE\u001b[31m","record.seqnum":1,"position.latitude":"x"})");
  Run();
  ASSERT_EQ(LogCount("Error parseando JSON en registro"), 1) << Logs();
  for (const std::string& l : logs_) {
    // Unsigned, since a signed char would make UTF-8 bytes from 0x80 up negative and so below
    // 0x20.
    for (unsigned char c : l) EXPECT_FALSE(c < 0x20 || c == 0x7F) << "raw control byte in: " << l;
  }
  base::LogLine(base::Nivel::kInfo, "ident=a\nFAKE LOG LINE\x1b[31m\x7f fin");
  EXPECT_EQ(logs_.back(), "ident=a\\x0aFAKE LOG LINE\\x1b[31m\\x7f fin");
}

}  // namespace
}  // namespace procesadores
