// Batches where fleets run the service: three databases under one account,
// real-shaped traffic, and a device whose clock counts in milliseconds.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "helper/log_historico.hpp"
#include "tools/flota_sim.hpp"
#include "worker_fixture.hpp"

namespace servicio {
namespace {

class LotesTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    TresBases();
  }

  // Drains the same real-shaped traffic of 30 devices, the message times of
  // the devices `enMs` in milliseconds, from empty output tables, each batch in
  // one transaction; the statements every pool ran per stored message.
  double SentenciasPorMensaje(const std::vector<int>& enMs) {
    std::string script = "TRUNCATE TABLE " + src_ + "flespi_1; TRUNCATE TABLE " + dst_ + "ultima_posicion;";
    for (int i = 0; i < 30; ++i) script += "DROP TABLE IF EXISTS " + dst_ + "`LOG_" + tools::IdentDispositivo(i) + "`;";
    EXPECT_TRUE(db::RunScript(t_.cfg(), script));
    tools::FlotaSimulada flota({.dispositivos = 30, .semilla = 5});
    for (int i = 0; i < 600; ++i) {
      std::string json = flota.Siguiente();
      const bool enMilisegundos = std::any_of(enMs.begin(), enMs.end(), [&](int d) {
        return json.find("\"ident\":\"" + tools::IdentDispositivo(d) + "\"") != std::string::npos;
      });
      if (enMilisegundos) {
        const size_t p = json.find("\"timestamp\":") + 12;
        const size_t fin = json.find_first_not_of("0123456789", p);
        json.insert(fin, "000");
      }
      Stage(json);
    }
    db::ContadoresSentencias c;
    for (auto* p : {&pools_.srcDB, &pools_.dstDB, &pools_.alertaDB}) (*p)->Contar(&c);
    estado_ = EstadoTabla{};
    estado_.lotes = true;
    for (int pasada = 0; pasada < 20; ++pasada) Run();
    for (auto* p : {&pools_.srcDB, &pools_.dstDB, &pools_.alertaDB}) (*p)->Contar(nullptr);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 0"), 0);
    const int64_t guardados = Count("SELECT COUNT(*) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 1");
    EXPECT_GT(guardados, 500);
    return static_cast<double>(c.sentencias.load()) / static_cast<double>(guardados);
  }
};

// Devices that send their times in milliseconds (year 33658) are stored as
// message by message stores them (the zero date, as the server reads such a
// bound time), and costs the rest of the batch nothing: no batch rolled
// back. Their own last position is refused (its age is out of range), so it
// is tried message by message as a message at a time tries it: a statement
// more per message of theirs (2 of 30 devices here).
TEST_F(LotesTest, ADeviceDatedInMillisecondsLeavesTheOthersBatched) {
  const double enSegundos = SentenciasPorMensaje({});
  EXPECT_EQ(LogCount("deshecho"), 0) << Logs();
  // One device with record.seqnum, one without (probed by its time).
  const double conUnoEnMs = SentenciasPorMensaje({7, 8});
  EXPECT_EQ(LogCount("deshecho") + LogCount("mensaje por mensaje"), 0) << Logs();
  EXPECT_LE(conUnoEnMs, 2 * enSegundos) << "seconds: " << enSegundos;
  for (int d : {7, 8}) {
    const std::string log = dst_ + "`LOG_" + tools::IdentDispositivo(d) + "`";
    EXPECT_GT(Count("SELECT COUNT(*) FROM " + log + " WHERE Reporte_FechaGPS = '0000-00-00 00:00:00'"), 5);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + log + " WHERE Reporte_FechaGPS <> '0000-00-00 00:00:00'"), 0);
  }
}

// A start on log tables that exist already finds them in one look-up per
// batch instead of a CREATE each; only the missing ones are made.
TEST_F(LotesTest, ExistingLogTablesAreFoundWithoutACreateEach) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(helper::CreateTableIfNotExists(*pools_.dstDB, "LOG_" + tools::IdentDispositivo(i)));
  tools::FlotaSimulada flota({.dispositivos = 30, .semilla = 9});
  for (int i = 0; i < 90; ++i) Stage(flota.Siguiente());
  auto admin = db::Pool::Open(t_.admin(), {1, 1, {}});
  // The server's general log is every test's: one test at a time looks at
  // it (the lock is the admin connection's session's, gone with its pool).
  ASSERT_TRUE(admin->Exec("DO GET_LOCK('flotad_general_log', 300)"));
  const std::string since = Scalar("SELECT NOW(6)");
  ASSERT_TRUE(admin->Exec("SET GLOBAL log_output = 'TABLE'"));
  ASSERT_TRUE(admin->Exec("SET GLOBAL general_log = 1"));
  estado_.lotes = true;
  Run();
  ASSERT_TRUE(admin->Exec("SET GLOBAL general_log = 0"));
  auto creados = admin->Query(
      "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE event_time >= ? AND argument LIKE "
      "CONCAT('CREATE TABLE IF NOT EXISTS `', ?, '`.`LOG\\_%') ORDER BY 1",
      {std::string_view(since), std::string_view(destino_->cfg().Database)});
  ASSERT_TRUE(creados) << creados.error().message();
  std::vector<std::string> tablas;
  for (size_t i = 0; i < creados->size(); ++i) {
    const std::string_view sql = (*creados)[i].Raw(0);
    const size_t desde = sql.find("`LOG_") + 1;
    tablas.emplace_back(sql.substr(desde, sql.find('`', desde) - desde));
  }
  std::vector<std::string> faltaban;
  for (int i = 20; i < 30; ++i) faltaban.push_back("LOG_" + tools::IdentDispositivo(i));
  EXPECT_EQ(tablas, faltaban);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 0"), 0);
}

// A row whose log insert the server keeps refusing wrote its last position
// at its first try, before its device's newer messages; tried again, it never
// takes the vehicle back to a place that is in no log table. Once stored, it
// is the most recently handled report, as any.
TEST_F(LotesTest, ARowStillRefusedNeverTakesTheVehicleBack) {
  for (bool lotes : {false, true}) {
    SCOPED_TRACE(lotes ? "one transaction per batch" : "a statement at a time");
    const std::string ident = lotes ? "atras_lote" : "atras_msg";
    const std::string log = dst_ + "`LOG_" + ident + "`";
    ASSERT_TRUE(helper::CreateTableIfNotExists(*pools_.dstDB, "LOG_" + ident));
    ASSERT_TRUE(db::RunScript(t_.cfg(), "CREATE TRIGGER " + dst_ + "rechaza_" + ident + " BEFORE INSERT ON " + log +
                                            " FOR EACH ROW IF NEW.Reporte_NroMensaje = '2' THEN SIGNAL SQLSTATE "
                                            "'45000' SET MESSAGE_TEXT = 'rechazado'; END IF;"));
    for (int n = 1; n <= 3; ++n) {
      Stage(R"({"ident":")" + ident + R"(","record.seqnum":)" + std::to_string(n) + R"(,"timestamp":)" +
            std::to_string(1766100000 + 30 * n) + R"(,"position.latitude":-34.)" + std::to_string(n) +
            R"(,"position.longitude":-58.38})");
    }
    estado_ = EstadoTabla{};
    estado_.lotes = lotes;
    estado_.primeraEspera = std::chrono::milliseconds(0);  // tried again at the next pass
    const std::string ultima = "SELECT Reporte_NroMensaje FROM " + dst_ + "ultima_posicion WHERE Reporte_IdDisp = '" + ident + "'";
    Run();
    EXPECT_EQ(Scalar(ultima), "3");
    for (int pasada = 0; pasada < 3; ++pasada) Run();
    EXPECT_EQ(Scalar(ultima), "3") << "after the refused row was tried again";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + log), 2);
    ASSERT_TRUE(db::RunScript(t_.cfg(), "DROP TRIGGER " + dst_ + "rechaza_" + ident));
    Run();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + log), 3);
    EXPECT_EQ(Scalar(ultima), "2") << "stored at last: the most recently handled report";
  }
}

// Idents longer than ultima_posicion's Reporte_IdDisp (30 characters) but
// short enough for a log table: cut to the column two devices would share a
// row (or, under a strict SQL mode, every write is refused). Their last
// position is not written, said once per device; their reports are stored.
TEST_F(LotesTest, IdentsLongerThanTheLastPositionColumnNeverShareARow) {
  const std::string comun(30, 'a');
  for (bool lotes : {false, true}) {
    SCOPED_TRACE(lotes ? "one transaction per batch" : "a statement at a time");
    const std::string idents[] = {comun + (lotes ? "lote000001" : "mensaje001"), comun + (lotes ? "lote000002" : "mensaje002")};
    for (const std::string& ident : idents) {
      for (int n = 1; n <= 3; ++n) {
        Stage(R"({"ident":")" + ident + R"(","record.seqnum":)" + std::to_string(n) + R"(,"timestamp":)" +
              std::to_string(1766100000 + 30 * n) + R"(,"position.latitude":-34.5,"position.longitude":-58.38})");
      }
    }
    estado_ = EstadoTabla{};
    estado_.lotes = lotes;
    const int avisos = LogCount("su última posición no se escribe");
    Run();
    for (const std::string& ident : idents) {
      EXPECT_EQ(Count("SELECT COUNT(*) FROM " + dst_ + "`LOG_" + ident + "`"), 3) << ident;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + dst_ + "ultima_posicion WHERE Reporte_IdDisp LIKE '" + comun + "%'"), 0);
    EXPECT_EQ(LogCount("Error insertando/actualizando ultima_posicion"), 0) << Logs();
    EXPECT_EQ(LogCount("su última posición no se escribe"), avisos + 2) << "once per device";
  }
}

// A batch of large messages that are all alarms: the held alarm rows add up
// past the server's packet limit (16 MB), and are sent in statements of a
// few megabytes, so the batch commits whole instead of losing its connection.
TEST_F(LotesTest, HeldRowsPastThePacketLimitAreSentInPieces) {
  AlarmaDeExceso("grande");
  CopiarCatalogo();
  ASSERT_TRUE(pool().Exec("ALTER TABLE alertas MODIFY Alerta_ReporteCompleto MEDIUMTEXT"));
  const std::string relleno(300 << 10, 'x');
  for (int n = 1; n <= 60; ++n) {
    Stage(R"({"ident":"grande","record.seqnum":)" + std::to_string(n) + R"(,"report.code":"SPEED","timestamp":)" +
          std::to_string(1766100000 + 30 * n) + R"(,"vehicle.state":")" + relleno + R"("})");
  }
  estado_.lotes = true;
  Run();
  EXPECT_EQ(LogCount("deshecho") + LogCount("COMMIT") + LogCount("mensaje por mensaje"), 0) << Logs().substr(0, 2000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 1"), 60);
  // Cut to what the column keeps, not refused.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alertas WHERE LENGTH(Alerta_ReporteCompleto) = 65535"), 60);
}

// Rows whose insert the server refuses write one line per try, the first 100
// of a round over the table, and the rest of the round one summary line with
// their count; in one transaction per batch as message by message.
TEST_F(LotesTest, RefusedInsertsWriteOneLineEachUpToTheRoundsBound) {
  for (bool lotes : {false, true}) {
    SCOPED_TRACE(lotes ? "one transaction per batch" : "a statement at a time");
    const std::string ident = lotes ? "rechazo_lote" : "rechazo_msg";
    const std::string log = dst_ + "`LOG_" + ident + "`";
    ASSERT_TRUE(helper::CreateTableIfNotExists(*pools_.dstDB, "LOG_" + ident));
    ASSERT_TRUE(db::RunScript(t_.cfg(), "CREATE TRIGGER " + dst_ + "rechaza_" + ident + " BEFORE INSERT ON " + log +
                                            " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rechazado';"));
    ASSERT_TRUE(pool().Exec("DELETE FROM " + src_ + "flespi_1"));
    for (int n = 1; n <= 250; ++n) {
      Stage(R"({"ident":")" + ident + R"(","record.seqnum":)" + std::to_string(n) + R"(,"timestamp":)" +
            std::to_string(1766100000 + 30 * n) + "}");
    }
    estado_ = EstadoTabla{};
    estado_.lotes = lotes;
    {
      std::lock_guard lock(mu_);
      logs_.clear();
    }
    // 100 lines, then 100 rows left to the round's summary, written as the
    // round's last batch is read; that batch starts the next round.
    for (int pasada = 0; pasada < 3; ++pasada) Run();
    EXPECT_EQ(LogCount("Error insertando en LOG_" + ident + ": "), 150) << Logs();
    EXPECT_EQ(LogCount("100 filas más de flespi_1 quedan retenidas en esta vuelta sin línea propia (la más antigua: "
                       "id "),
              1)
        << Logs();
    EXPECT_EQ(LogCount("; 100 insert_refused)"), 1) << Logs();
    EXPECT_EQ(estado_.esperas.size(), 250u);
  }
}

// Texts the server would store altered: over what a TEXT column keeps, the
// message is stored cut to it everywhere (its last position too, which a
// strict SQL mode would refuse whole), counted and said; staged twice without
// a number it is stored twice, as the probe of the second finds no text equal
// to its own, and so is one with a 4-byte character (utf8 log tables), in one
// transaction per batch as message by message.
TEST_F(LotesTest, TextsTheServerAltersAreCutToTheColumnAndStoredAgain) {
  const std::string largo(70000, 'x');
  for (bool lotes : {false, true}) {
    SCOPED_TRACE(lotes ? "one transaction per batch" : "a statement at a time");
    const std::string ident = lotes ? "texto_lote" : "texto_msg";
    ASSERT_TRUE(pool().Exec("DELETE FROM " + src_ + "flespi_1"));
    const std::string base = R"({"ident":")" + ident + R"(","timestamp":1766100000,"position.latitude":-34.5,)"
                             R"("position.longitude":-58.38,"vehicle.state":")";
    for (int copia = 0; copia < 2; ++copia) Stage(base + "\xF0\x9F\x9A\x97" + R"("})");
    for (int copia = 0; copia < 2; ++copia) Stage(base + largo + R"("})");
    auto recortados = [] {
      const std::string texto = observabilidad::TextoPrometheus();
      const size_t p = texto.find("\nflotad_texts_cut_total ");
      return p == std::string::npos ? -1 : std::stoll(texto.substr(p + 24));
    };
    const int64_t antes = recortados();
    estado_ = EstadoTabla{};
    estado_.lotes = lotes;
    {
      std::lock_guard lock(mu_);
      logs_.clear();
    }
    Run();
    const std::string log = dst_ + "`LOG_" + ident + "`";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 0"), 0) << Logs();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + log), 4) << Logs();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + log + " WHERE LENGTH(Reporte_Completo) = 65535"), 2);
    EXPECT_EQ(Scalar("SELECT LENGTH(Reporte_Completo) FROM " + dst_ + "ultima_posicion WHERE Reporte_IdDisp = '" +
                     ident + "'"),
              "65535")
        << Logs();
    EXPECT_EQ(LogCount("bytes y una columna TEXT guarda 65535: se guarda recortado a ese largo en LOG_" + ident), 2)
        << Logs();
    EXPECT_EQ(recortados() - antes, 2);
  }
}

// The last-position write of a device's last message refused (a value its
// column refuses, here a trigger): the row is the one of the device's
// previous message, as a message at a time leaves it, for a device new to
// the table and for one with a row from an earlier batch.
TEST_F(LotesTest, ARefusedLastWriteLeavesTheDevicesPreviousMessage) {
  const std::string ultima = dst_ + "ultima_posicion";
  for (const char* momento : {"INSERT", "UPDATE"}) {
    ASSERT_TRUE(db::RunScript(t_.cfg(), std::string("CREATE TRIGGER ") + dst_ + "rechaza_ultima_" + momento +
                                            " BEFORE " + momento + " ON " + ultima +
                                            " FOR EACH ROW IF NEW.Reporte_NroMensaje = '13' THEN SIGNAL SQLSTATE "
                                            "'45000' SET MESSAGE_TEXT = 'rechazado'; END IF;"));
  }
  auto mensaje = [](const std::string& ident, int n) {
    return R"({"ident":")" + ident + R"(","record.seqnum":)" + std::to_string(n) + R"(,"timestamp":)" +
           std::to_string(1766100000 + 30 * n) + R"(,"position.latitude":-34.)" + std::to_string(n) +
           R"(,"position.longitude":-58.38})";
  };
  for (bool lotes : {false, true}) {
    for (bool conFila : {false, true}) {
      SCOPED_TRACE(std::string(lotes ? "one transaction per batch" : "a statement at a time") +
                   (conFila ? ", a row from an earlier batch" : ", a new device"));
      const std::string ident = std::string("refusa_") + (lotes ? "l" : "m") + (conFila ? "f" : "n");
      estado_ = EstadoTabla{};
      estado_.lotes = lotes;
      if (conFila) {
        Stage(mensaje(ident, 1));
        Run();
      }
      for (int n = 11; n <= 13; ++n) Stage(mensaje(ident, n));
      Run();
      EXPECT_EQ(Scalar("SELECT Reporte_NroMensaje FROM " + ultima + " WHERE Reporte_IdDisp = '" + ident + "'"), "12")
          << Logs();
      EXPECT_EQ(Count("SELECT COUNT(*) FROM " + dst_ + "`LOG_" + ident + "`"), conFila ? 4 : 3);
    }
  }
}

// Two devices whose idents differ only in letter case, in one batch, under
// the reference schema's case-insensitive collation: the server sees one
// vehicle row in ultima_posicion and one integration copy per message
// number, and the batch decides as it does (and as a message at a time
// stores them): one copy, and the row of the device written last, whole.
TEST_F(LotesTest, IdentsThatDifferOnlyInCaseAreOneRowAndOneCopy) {
  for (bool lotes : {false, true}) {
    SCOPED_TRACE(lotes ? "one transaction per batch" : "a statement at a time");
    const std::string base = "caso" + std::to_string(getpid()) + (lotes ? "l" : "m");
    std::string mayus = base;
    for (char& c : mayus) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The uppercase device is on a vehicle with an integrating company; the
    // lookup of the lowercase one finds it too.
    auto disp = pool().Exec("INSERT INTO gps.dispositivos (Disp_ID) VALUES (?)", {std::string_view(mayus)});
    auto mov = pool().Exec("INSERT INTO gps.moviles (Movil_Dominio, Movil_Estado) VALUES ('AB123CD', 1)");
    ASSERT_TRUE(disp && mov);
    const auto idMovil = static_cast<int64_t>(mov->last_insert_id);
    ASSERT_TRUE(pool().Exec("INSERT INTO gps.asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, "
                            "AsigDisp_Estado) VALUES (?, ?, 1)",
                            {static_cast<int64_t>(disp->last_insert_id), idMovil}));
    ASSERT_TRUE(pool().Exec("INSERT INTO gps.asignacion_integracion (AsigIntIdMovil, AsigIntIdEmpresa) VALUES (?, 9)",
                            {idMovil}));
    // The uppercase one only a heartbeat, the lowercase one a position, both
    // message number 7.
    Stage(R"({"ident":")" + mayus + R"(","record.seqnum":7,"timestamp":1766100030,"battery.voltage":12.1})");
    Stage(R"({"ident":")" + base + R"(","record.seqnum":7,"timestamp":1766100000,"position.latitude":-34.25,)"
          R"("position.longitude":-58.5,"position.speed":40})");
    estado_ = EstadoTabla{};
    estado_.lotes = lotes;
    Run();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + src_ + "flespi_1 WHERE proceso_parseado = 0"), 0) << Logs();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM gps_reportes.reportes_integracion WHERE Reporte_IdDisp = '" + base + "'"), 1);
    EXPECT_EQ(Scalar("SELECT CONCAT_WS(' ', Reporte_IdDisp, Reporte_FechaGPS, Reporte_Latitud, Reporte_Velocidad) FROM " +
                     dst_ + "ultima_posicion WHERE Reporte_IdDisp = '" + base + "'"),
              mayus + " 2025-12-18 20:20:00 -34.25 40.00")  // the key as first written, the rest the position's
        << Logs();
  }
}

}  // namespace
}  // namespace servicio
