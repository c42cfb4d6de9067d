// tests/testdb.hpp: a database of its own for each test, on the throwaway
// MariaDB that scripts/db.sh starts (settings from FLOTAD_TEST_DB_*).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/pool.hpp"

namespace testing_db {

// The process's time zone set to `tz` for a scope, the previous one put back
// at its end.
class ZonaHoraria {
 public:
  explicit ZonaHoraria(const char* tz) {
    const char* antes = std::getenv("TZ");
    if (antes) antes_ = antes;
    habia_ = antes != nullptr;
    Fijar(tz);
  }
  ~ZonaHoraria() {
    if (habia_) {
      setenv("TZ", antes_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZonaHoraria(const ZonaHoraria&) = delete;
  ZonaHoraria& operator=(const ZonaHoraria&) = delete;
  static void Fijar(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string antes_;
  bool habia_ = false;
};

inline db::DBConfig AdminConfig() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return {env("FLOTAD_TEST_DB_HOST"), env("FLOTAD_TEST_DB_PORT"), env("FLOTAD_TEST_DB_USER"),
          env("FLOTAD_TEST_DB_PASS"), ""};
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates a fresh database (with the reference schema unless told otherwise) and
// drops it when destroyed. cfg() connects to it.
class TestDb {
 public:
  explicit TestDb(bool with_schema = true) {
    admin_ = AdminConfig();
    if (admin_.Port.empty()) {
      ADD_FAILURE() << "FLOTAD_TEST_DB_PORT is not set: run the tests through scripts/test.sh";
      return;
    }
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "x";
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    name = "t_" + name.substr(0, 40) + "_" + std::to_string(getpid()) + "_" +
           std::to_string(counter++);
    cfg_ = admin_;
    cfg_.Database = name;
    std::string script = "DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name +
                         "` DEFAULT CHARACTER SET utf8mb4;";
    auto s = db::RunScript(admin_, script);
    if (!s) {
      ADD_FAILURE() << "create database: " << s.error().message();
      return;
    }
    if (with_schema) {
      s = db::RunScript(cfg_, ReadFile(FLOTAD_SCHEMA));
      if (!s) ADD_FAILURE() << "load schema: " << s.error().message();
    }
  }
  ~TestDb() {
    if (!cfg_.Database.empty()) (void)db::RunScript(admin_, "DROP DATABASE `" + cfg_.Database + "`");
  }
  const db::DBConfig& cfg() const { return cfg_; }
  const db::DBConfig& admin() const { return admin_; }
  std::unique_ptr<db::Pool> NewPool(db::PoolLimits limits = {10, 10, {}}) const {
    return db::Pool::Open(cfg_, limits);
  }

 private:
  db::DBConfig admin_;
  db::DBConfig cfg_;
};

// Makes the next `veces` inserts into `tabla` fail with server error `codigo`
// and no effect, as a deadlock, a lock wait time-out or a cluster node not
// ready would: a trigger raises it, counting down in a table outside
// transactions (so the statement's rollback keeps the count).
inline db::Status InyectarRechazo(const db::DBConfig& cfg, const std::string& tabla, int codigo, int veces) {
  const std::string nombre = "'" + tabla + "'";
  return db::RunScript(
      cfg, "CREATE TABLE IF NOT EXISTS inyeccion (tabla VARCHAR(64) PRIMARY KEY, codigo INT, veces INT) "
           "ENGINE=MyISAM; REPLACE INTO inyeccion VALUES (" + nombre + ", " + std::to_string(codigo) + ", " +
           std::to_string(veces) + "); DROP TRIGGER IF EXISTS `rechazo_" + tabla + "`; CREATE TRIGGER `rechazo_" +
           tabla + "` BEFORE INSERT ON `" + tabla + "` FOR EACH ROW BEGIN DECLARE c INT DEFAULT 0; "
           "SELECT codigo INTO c FROM inyeccion WHERE tabla = " + nombre + " AND veces > 0; IF c > 0 THEN "
           "UPDATE inyeccion SET veces = veces - 1 WHERE tabla = " + nombre + "; SIGNAL SQLSTATE 'HY000' SET "
           "MYSQL_ERRNO = c, MESSAGE_TEXT = 'rechazo inyectado'; END IF; END");
}

}  // namespace testing_db
