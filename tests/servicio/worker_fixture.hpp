// tests/servicio/worker_fixture.hpp: a staging table, the three pools on one
// test database, captured log lines, and a way to run one worker cycle.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "helper/log_historico.hpp"
#include "servicio/worker.hpp"
#include "testdb.hpp"

namespace servicio {

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FijarAsentamiento(std::chrono::milliseconds(0));  // probe an unknown outcome at once
    pools_.srcDB = t_.NewPool();
    pools_.dstDB = t_.NewPool();
    pools_.alertaDB = t_.NewPool();
    nombres_ = {t_.cfg().Database, t_.cfg().Database};
    base::SetLogSinkForTesting(
        [](std::string_view line, void* self) {
          auto* me = static_cast<WorkerTest*>(self);
          std::lock_guard lock(me->mu_);
          me->logs_.emplace_back(line);
        },
        this);
  }
  void TearDown() override {
    base::SetLogSinkForTesting(nullptr, nullptr);
    FijarAsentamiento(std::chrono::milliseconds(5000));
  }

  // The test's own statements: straight to the server, also when the
  // service's pools go through something else.
  db::Pool& pool() { return directo_ ? *directo_ : *pools_.srcDB; }

  // Stages one message; id 0 lets the table choose.
  void Stage(const std::string& json, int64_t id = 0, const std::string& table = "flespi_1") {
    const std::string t = db::QuoteIdentifier(table);
    auto r = id == 0 ? pool().Exec("INSERT INTO " + t + " (json_data) VALUES (?)", {std::string_view(json)})
                     : pool().Exec("INSERT INTO " + t + " (id, json_data) VALUES (?, ?)",
                                   {id, std::string_view(json)});
    ASSERT_TRUE(r) << r.error().message();
  }

  // report.code SPEED reads as event 4, an alarm ("Exceso") for `ident`.
  void AlarmaDeExceso(const std::string& ident) {
    ASSERT_TRUE(pool().Exec("INSERT INTO modelos_reportes (modrep_reporte, modrep_numeroevento, "
                            "MODREP_FECHAMODIFICA) VALUES ('SPEED', '4', '2024-01-01')"));
    ASSERT_TRUE(pool().Exec("INSERT INTO dispositivos_configuracion (dispconf_dispid, DispConf_NroEvento, "
                            "DispConf_Texto, dispconf_alarma) VALUES (?, 4, 'Exceso', '1')",
                            {std::string_view(ident)}));
  }

  // The sample fleet of the local run (db/sample_fleet.sql): vehicles,
  // devices, controls of every type, zones, users; `antes` runs first in the
  // same session. The script also rewrites fixed rows of the shared fleet
  // database `gps`, so tests running at once load it in turn, under a named
  // lock the session holds.
  void CargarFlotaDeEjemplo(const std::string& antes = "") {
    std::string dir = FLOTAD_SCHEMA;
    dir = dir.substr(0, dir.rfind('/'));
    auto s = db::RunScript(t_.cfg(), "DO GET_LOCK('flotad_flota_de_ejemplo', 300);" + antes +
                                         testing_db::ReadFile(dir + "/sample_fleet.sql") +
                                         "\nDO RELEASE_LOCK('flotad_flota_de_ejemplo');");
    ASSERT_TRUE(s) << s.error().message();
  }

  Ciclo Run(const std::string& table = "flespi_1") {
    Ciclo ciclo;
    procesarTablaOrigen(table, pools_, ciclo, nombres_, estado_);
    return ciclo;
  }

  // The first column of the first row as text ("NULL" for NULL, "<none>" for no row).
  std::string Scalar(const std::string& sql) {
    auto rows = pool().Query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows || rows->empty()) return "<none>";
    return (*rows)[0].IsNull(0) ? "NULL" : std::string((*rows)[0].Raw(0));
  }
  int64_t Count(const std::string& sql) { return std::stoll(Scalar(sql)); }

  int LogCount(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : logs_) all += l + "\n";
    return all;
  }

  testing_db::TestDb t_;
  PoolSlots pools_;
  std::unique_ptr<db::Pool> directo_;
  NombresDB nombres_;
  EstadoTabla estado_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

}  // namespace servicio
