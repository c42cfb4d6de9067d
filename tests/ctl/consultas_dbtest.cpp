#include "ctl/consultas.hpp"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace ctl {
namespace {

TEST(Flotadctl, DurationsAndCounters) {
  struct Case { const char* in; std::optional<int64_t> s; };
  const Case kCases[] = {{"6h", 21600}, {"30m", 1800}, {"45s", 45}, {"2d", 172800}, {"90", 90},
                         {"", std::nullopt}, {"h", std::nullopt}, {"-5m", std::nullopt}, {"5x", std::nullopt}};
  for (const Case& c : kCases) EXPECT_EQ(ParseDuracion(c.in), c.s) << c.in;
  EXPECT_EQ(FormatDuracion(45), "45s");
  EXPECT_EQ(FormatDuracion(3725), "1h02m05s");
  EXPECT_EQ(FormatDuracion(90061), "1d01h01m");
  auto c = LeerContadores("registros_procesados 12\nerrores 3\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->procesados, 12u);
  EXPECT_EQ(c->errores, 3u);
  EXPECT_FALSE(LeerContadores("registros_procesados 12\n"));

  Pendientes p0{10, 5, 100}, p1{12, 5, 100}, vacio{0, {}, 100};
  Contadores a{7, 0}, b{9, 0};
  EXPECT_EQ(Evaluar(p0, p1, a, a), Veredicto::kDetenido) << "pending and the counter did not move";
  EXPECT_EQ(Evaluar(p0, p1, a, b), Veredicto::kAtrasado);
  EXPECT_EQ(Evaluar(p1, p0, a, b), Veredicto::kAlDia);
  EXPECT_EQ(Evaluar(vacio, vacio, a, a), Veredicto::kAlDia) << "nothing pending is never stalled";
  EXPECT_EQ(Evaluar(p0, p0, std::nullopt, std::nullopt), Veredicto::kDetenido) << "no endpoint: processed rows decide";
}

class FlotadctlTest : public servicio::WorkerTest {
 protected:
  // Runs flotadctl with the test database as every connection; its standard
  // output, and its exit status in *status.
  std::string Correr(const std::string& args, int* status) {
    for (const char* p : {"SRC", "DST", "ALERTA"}) {
      const db::DBConfig& c = t_.cfg();
      setenv((std::string(p) + "_DB_HOST").c_str(), c.Host.c_str(), 1);
      setenv((std::string(p) + "_DB_PORT").c_str(), c.Port.c_str(), 1);
      setenv((std::string(p) + "_DB_USER").c_str(), c.User.c_str(), 1);
      setenv((std::string(p) + "_DB_PASS").c_str(), c.Password.c_str(), 1);
      setenv((std::string(p) + "_DB_NAME").c_str(), c.Database.c_str(), 1);
    }
    std::string out;
    FILE* f = popen((std::string(FLOTADCTL) + " " + args + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }
};

TEST_F(FlotadctlTest, DevicesListsTheQuietestFirst) {
  ASSERT_TRUE(pool().Exec("INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_FechaServidor) VALUES "
                          "('activo', NOW() - INTERVAL 1 MINUTE), ('callado', NOW() - INTERVAL 7 HOUR)"));
  auto todos = Dispositivos(pool(), t_.cfg().Database, std::nullopt);
  ASSERT_TRUE(todos) << todos.error().message();
  ASSERT_EQ(todos->size(), 2u);
  EXPECT_EQ((*todos)[0].ident, "callado");
  EXPECT_NEAR((*todos)[0].segundos, 7 * 3600, 5);
  int status = -1;
  std::string texto = Correr("devices --silent-for 6h", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(texto.find("callado"), std::string::npos) << texto;
  EXPECT_EQ(texto.find("activo"), std::string::npos) << texto;
  EXPECT_NE(texto.find("1 dispositivos"), std::string::npos);
  std::string json = Correr("devices --json", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(json.rfind("{\"dispositivos\":[{\"ident\":\"callado\",\"ultimo_reporte\":\"", 0), 0u) << json;
  EXPECT_NE(json.find("{\"ident\":\"activo\""), std::string::npos);
  Correr("devices --silent-for mucho", &status);
  EXPECT_EQ(status, 1);
  Correr("devices --help", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(FlotadctlTest, StatusShowsTheBacklogAndAStalledTable) {
  Stage(R"({"ident":"x","record.seqnum":1})", 41);
  Stage(R"({"ident":"x","record.seqnum":2})", 42);
  ASSERT_TRUE(pool().Exec("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id = 41"));
  auto p = ContarPendientes(pool(), "flespi_1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pendientes, 1);
  EXPECT_EQ(p->masAntiguo, 42);
  EXPECT_EQ(p->procesadas, 1);
  int status = -1;
  // No service on this endpoint: the backlog does not move, so it is stalled.
  std::string texto = Correr("status --endpoint 127.0.0.1:1 --sample 0", &status);
  EXPECT_EQ(status, 1) << texto;
  EXPECT_NE(texto.find("pendientes          1"), std::string::npos) << texto;
  EXPECT_NE(texto.find("más antigua         42"), std::string::npos);
  EXPECT_NE(texto.find("veredicto           detenido"), std::string::npos);
  std::string json = Correr("status --endpoint 127.0.0.1:1 --sample 0 --json", &status);
  EXPECT_EQ(json, "{\"tabla\":\"flespi_1\",\"pendientes\":1,\"pendiente_mas_antigua\":42,\"procesadas\":1,"
                  "\"servicio\":null,\"veredicto\":\"detenido\"}\n");
  ASSERT_TRUE(pool().Exec("UPDATE flespi_1 SET proceso_parseado = 1"));
  Correr("status --endpoint 127.0.0.1:1 --sample 0", &status);
  EXPECT_EQ(status, 0) << "nothing pending";
}

TEST_F(FlotadctlTest, StuckListsOnlyRowsTheServiceCannotStore) {
  ASSERT_TRUE(pool().Exec("INSERT INTO flespi_1 (id, json_data) VALUES (1, NULL)"));
  Stage(R"({"ident":"a","position.latitude":"-34"})", 2);
  Stage(R"({"ident":")" + std::string(61, 'x') + R"("})", 3);
  Stage(R"({"ident":"bien","record.seqnum":1})", 4);  // merely waiting its turn
  auto filas = Atascadas(pool(), "flespi_1", 100);
  ASSERT_TRUE(filas) << filas.error().message();
  ASSERT_EQ(filas->size(), 3u);
  EXPECT_EQ((*filas)[0].motivo, "json_data es NULL");
  EXPECT_EQ((*filas)[1].motivo,
            "no decodifica: json: cannot unmarshal string into field position.latitude of type float64");
  EXPECT_EQ((*filas)[2].ident, std::string(61, 'x'));
  EXPECT_NE((*filas)[2].motivo.find("ident demasiado largo"), std::string::npos);
  EXPECT_EQ(Atascadas(pool(), "flespi_1", 2)->size(), 2u) << "the limit";
  int status = -1;
  std::string texto = Correr("stuck", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(texto.find("3 filas atascadas en flespi_1"), std::string::npos) << texto;
  EXPECT_EQ(texto.find("bien"), std::string::npos);
  std::string json = Correr("stuck --limit 1 --json", &status);
  EXPECT_EQ(json, "{\"tabla\":\"flespi_1\",\"atascadas\":[{\"id\":1,\"ident\":null,\"motivo\":\"json_data es NULL\"}]}\n");
}

TEST(Flotadctl, AnUnreachableDatabaseExitsWithTwo) {
  setenv("DST_DB_HOST", "127.0.0.1", 1);
  setenv("DST_DB_PORT", "1", 1);
  FILE* f = popen((std::string(FLOTADCTL) + " devices 2>/dev/null").c_str(), "r");
  char buf[256];
  while (fread(buf, 1, sizeof buf, f) > 0) {
  }
  int st = pclose(f);
  EXPECT_EQ(WEXITSTATUS(st), 2);
}

}  // namespace
}  // namespace ctl
