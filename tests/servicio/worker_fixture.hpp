// tests/servicio/worker_fixture.hpp: a staging table, the three pools on one
// test database, captured log lines, and a way to run one worker cycle.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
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

  // The layout fleets deploy: the service's source, destination and alert
  // databases are three, on one server under one account. The test's own
  // database becomes the alert one; the source and destination are new and
  // hold only their own tables (the source's catalogue is copied there from
  // the test's database by CopiarCatalogo), so a statement that names the
  // wrong database fails. src_ and dst_ are their prefixes for the test's
  // statements ("" in the one-database layout).
  void TresBases() {
    origen_.emplace();
    destino_.emplace();
    std::string dir = FLOTAD_SCHEMA;
    dir = dir.substr(0, dir.rfind('/'));
    ASSERT_TRUE(db::RunScript(origen_->cfg(), testing_db::ReadFile(dir + "/tres_bases/origen.sql")));
    ASSERT_TRUE(db::RunScript(destino_->cfg(), testing_db::ReadFile(dir + "/tres_bases/destino.sql")));
    ASSERT_TRUE(db::RunScript(t_.cfg(), "DROP TABLE flespi_1, ultima_posicion"));
    if (!directo_) directo_ = t_.NewPool();
    pools_.srcDB = origen_->NewPool();
    pools_.dstDB = destino_->NewPool();
    nombres_ = {t_.cfg().Database, destino_->cfg().Database};
    src_ = pools_.srcDB->Prefijo();
    dst_ = pools_.dstDB->Prefijo();
  }
  // The source's catalogue as the test's database holds it (the sample
  // fleet's script writes it there).
  void CopiarCatalogo() {
    if (!origen_) return;
    ASSERT_TRUE(db::RunScript(t_.cfg(), "DELETE FROM " + src_ + "modelos_reportes; INSERT INTO " + src_ +
                                            "modelos_reportes SELECT * FROM modelos_reportes; DELETE FROM " + src_ +
                                            "traduccion_subtrama; INSERT INTO " + src_ +
                                            "traduccion_subtrama SELECT * FROM traduccion_subtrama;"));
  }

  // Stages one message; id 0 lets the table choose.
  void Stage(const std::string& json, int64_t id = 0, const std::string& table = "flespi_1") {
    const std::string t = src_ + db::QuoteIdentifier(table);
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
  // `dispositivos`: the fleet grown to that many devices and vehicles, as
  // the benchmarks grow it.
  void CargarFlotaDeEjemplo(const std::string& antes = "", int dispositivos = 10) {
    std::string dir = FLOTAD_SCHEMA;
    dir = dir.substr(0, dir.rfind('/'));
    std::string flota = testing_db::ReadFile(dir + "/sample_fleet.sql");
    for (const auto& [de, a] : {std::pair<std::string, std::string>{"seq_1_to_10", "seq_1_to_" + std::to_string(dispositivos)},
                                {"BETWEEN 1 AND 10", "BETWEEN 1 AND " + std::to_string(dispositivos)}}) {
      for (size_t p = flota.find(de); p != std::string::npos; p = flota.find(de, p + a.size())) flota.replace(p, de.size(), a);
    }
    auto s = db::RunScript(t_.cfg(), "DO GET_LOCK('flotad_flota_de_ejemplo', 300);" + antes + flota +
                                         "\nDO RELEASE_LOCK('flotad_flota_de_ejemplo');");
    ASSERT_TRUE(s) << s.error().message();
    CopiarCatalogo();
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
  std::optional<testing_db::TestDb> origen_, destino_;  // TresBases
  std::string src_, dst_;
  PoolSlots pools_;
  std::unique_ptr<db::Pool> directo_;
  NombresDB nombres_;
  EstadoTabla estado_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

}  // namespace servicio
