/*
 * Checks flotadctl at two levels: the functions behind it are called in process, and the built
 * binary is run as a child whose text, JSON and exit status are compared. The plain tests need no
 * database fixture. The fixture's tests stage rows, read them through `pool()` and run the binary
 * through `Correr`, which hands it the connection settings in the environment. `Usuario` makes an
 * account with few grants and returns the words that point one connection at it, to be passed on
 * to `Correr`. Steps inside a test build on the rows, tables and accounts the earlier ones left,
 * so their order matters.
 */
#include "ctl/consultas.hpp"
#include "ctl/privilegios.hpp"
#include "helper/log_historico.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <filesystem>

#include "worker_fixture.hpp"

namespace ctl {
namespace {

TEST(Flotadctl, DurationsAndCounters) {
  struct Case { const char* in; std::optional<int64_t> s; };
  // A number without a unit counts as seconds. The long value in days is refused for overflow:
  // 200000000000000 * 86400 is about 1.73e19, above the signed 64-bit limit of about 9.22e18
  // though still below the unsigned one, so the check has to be against the signed range. The
  // largest signed value itself, in seconds, still reads.
  const Case kCases[] = {{"6h", 21600}, {"30m", 1800}, {"45s", 45}, {"2d", 172800}, {"90", 90},
                         {"", std::nullopt}, {"h", std::nullopt}, {"-5m", std::nullopt}, {"5x", std::nullopt},
                         {"200000000000000d", std::nullopt}, {"9223372036854775807s", INT64_MAX}};
  for (const Case& c : kCases) EXPECT_EQ(ParseDuracion(c.in), c.s) << c.in;
  // 3725 is 3600 + 2 * 60 + 5, and the minutes and seconds are padded to two digits. 90061 is one
  // day, one hour, one minute and one second: once there are days, the seconds are left out.
  EXPECT_EQ(FormatDuracion(45), "45s");
  EXPECT_EQ(FormatDuracion(3725), "1h02m05s");
  EXPECT_EQ(FormatDuracion(90061), "1d01h01m");
  // Both counters have to be present. A text with only registros_procesados gives no value rather
  // than an error count of zero, so a partial answer is not taken for a healthy one.
  auto c = LeerContadores("registros_procesados 12\nerrores 3\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->procesados, 12u);
  EXPECT_EQ(c->errores, 3u);
  EXPECT_FALSE(LeerContadores("registros_procesados 12\n"));
  // The ident of a message that does not decode, as far as it reads.
  for (const auto& [crudo, ident] : std::initializer_list<std::pair<const char*, const char*>>{
           {"{\"ident\":\"8600000000000", "8600000000000"}, {"{\"ident\" : \"a\\\"b\", \"x\":", "a\"b"},
           {"{\"ident\":12}", ""}, {"{\"peer\":\"x\"", ""}}) {
    // The text may stop inside the ident and what was read so far still counts, with escapes
    // undone. An ident that is a number, or that is absent, gives an empty string.
    EXPECT_EQ(IdentLegible(crudo), ident) << crudo;
  }
  // Label values arrive escaped and are returned plain: the text holds a\"b\\c and the base reads
  // as a"b\c. The TYPE line before the metric and the metric after it are passed over, and a text
  // without flotad_info gives no identity.
  auto id = LeerIdentidad("# TYPE flotad_info gauge\nflotad_info{source_host=\"10.0.0.5\",source_port=\"3306\","
                          "source_db=\"a\\\"b\\\\c\",table=\"flespi_2\"} 1\nflotad_x 2\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->host, "10.0.0.5");
  EXPECT_EQ(id->puerto, "3306");
  EXPECT_EQ(id->base, "a\"b\\c");
  EXPECT_EQ(id->tabla, "flespi_2");
  EXPECT_FALSE(LeerIdentidad("flotad_messages_stored_total 3\n"));

  // From p0 to p1 the pending rows go from 10 to 12 while the processed ones stay at 100, so in
  // the first cases only the counter, 7 or 9, shows whether anything is being stored. No batch
  // size is passed here, and growth by 2 is already falling behind; the later test passes 100 and
  // tolerates more.
  Pendientes p0{10, 5, 100}, p1{12, 5, 100}, vacio{0, {}, 100};
  Contadores a{7, 0}, b{9, 0};
  EXPECT_EQ(Evaluar(p0, p1, a, a), Veredicto::kDetenido) << "pending and the counter did not move";
  EXPECT_EQ(Evaluar(p0, p1, a, b), Veredicto::kAtrasado);
  EXPECT_EQ(Evaluar(p1, p0, a, b), Veredicto::kAlDia);
  EXPECT_EQ(Evaluar(vacio, vacio, a, a), Veredicto::kAlDia) << "nothing pending is never stalled";
  EXPECT_EQ(Evaluar(p0, p0, std::nullopt, std::nullopt), Veredicto::kDetenido) << "no endpoint: processed rows decide";
  EXPECT_EQ(Evaluar(vacio, vacio, std::nullopt, std::nullopt), Veredicto::kSinServicio)
      << "no endpoint and nothing to store: nothing shows the service is there";
  // The fifth argument is the number of held-back rows. With 12 of them, the 12 pending rows of p1
  // leave nothing that could be stored, so neither the growth nor a still counter counts against
  // the service. Without counters the same rows give kSinServicio, since nothing then shows a
  // running service.
  EXPECT_EQ(Evaluar(p0, p1, a, b, 12), Veredicto::kAlDia) << "held-back rows growing are not backlog";
  EXPECT_EQ(Evaluar(p0, p1, a, a, 12), Veredicto::kAlDia) << "nor do they stall it";
  EXPECT_EQ(Evaluar(p0, p1, std::nullopt, std::nullopt, 12), Veredicto::kSinServicio);
  // Counters no name came with could be any process's: only the table moves.
  Pendientes p2{12, 5, 101};
  // With false as the last argument the counters carry no weight. From 7 to 9 with the processed
  // rows still at 100 is stalled. From 100 to 101 processed rows is progress even with the counter
  // fixed at 7, and the growth from 10 to 12 pending then makes it falling behind.
  EXPECT_EQ(Evaluar(p0, p1, a, b, 0, false), Veredicto::kDetenido) << "another's counters advancing";
  EXPECT_EQ(Evaluar(p0, p2, a, a, 0, false), Veredicto::kAtrasado) << "the table moves, the backlog grows";
  EXPECT_EQ(Evaluar(vacio, vacio, a, a, 0, false), Veredicto::kAlDia) << "an answer and nothing pending";
  auto d = LeerContadoresDetallados("flotad_messages_stored_total 5\nflotad_mark_failures_total 1\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->procesados, 5u);
}

// Tests here act on the database from two sides: directly through `pool()`, and through the child
// process that `Correr` starts. The child shares nothing with the test but the environment, its
// arguments and the database, so whatever a test wants it to see must be in one of those before
// the call.
class FlotadctlTest : public servicio::WorkerTest {
 protected:
  // Runs flotadctl with the test database as every connection (`entorno`:
  // VAR=value words that override); its standard output, and its exit status
  // in *status (`errores`: its standard error instead).
  std::string Correr(const std::string& args, int* status, const std::string& entorno = "",
                     bool errores = false) {
    // The child inherits these variables. They are written again on each call, replacing what an
    // earlier test left, and they stay set in the test process afterwards. A change meant for one
    // run therefore belongs in `entorno`, which reaches only that command.
    for (const char* p : {"SRC", "DST", "ALERTA"}) {
      const db::DBConfig& c = t_.cfg();
      setenv((std::string(p) + "_DB_HOST").c_str(), c.Host.c_str(), 1);
      setenv((std::string(p) + "_DB_PORT").c_str(), c.Port.c_str(), 1);
      setenv((std::string(p) + "_DB_USER").c_str(), c.User.c_str(), 1);
      setenv((std::string(p) + "_DB_PASS").c_str(), c.Password.c_str(), 1);
      setenv((std::string(p) + "_DB_NAME").c_str(), c.Database.c_str(), 1);
    }
    std::string out;
    // The order of the redirections matters: 2>&1 first ties standard error to the pipe, and only
    // then is standard output sent away. The other way round both would end in /dev/null and the
    // caller would read nothing.
    const char* salida = errores ? " 2>&1 >/dev/null" : " 2>/dev/null";
    // A shell parses this line, so `args` may hold quotes and command substitutions, and a special
    // character in it must be quoted by the caller. `entorno` stands before the program, so it can
    // be VAR=value words or a whole command prefix such as env -u NAME.
    FILE* f = popen((entorno + " " + std::string(FLOTADCTL) + " " + args + salida).c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // pclose waits for the child and returns a wait status, not an exit code. When the shell did
    // not end by a normal exit, the caller gets -1, which matches none of the statuses expected in
    // these tests.
    int st = pclose(f);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  // A user of the test database with only `grants` (each "PRIVS ON object"),
  // dropped with the fixture; the environment words that make `prefijo`'s
  // connection use it.
  std::string Usuario(const std::string& prefijo, const std::vector<std::string>& grants) {
    // The process id keeps test processes on one server apart and the counter keeps accounts
    // within one test apart. The counter starts at 0 again for the next test, so u_<pid>_1 comes
    // back: it must be gone by then, or CREATE USER fails.
    usuario_ = "u_" + std::to_string(getpid()) + "_" + std::to_string(++usuarios_);
    EXPECT_TRUE(pool().Exec("CREATE USER '" + usuario_ + "'@'%' IDENTIFIED BY 'clave-de-prueba'"));
    for (const std::string& g : grants) {
      // Every {} in a grant becomes the test database: "SELECT ON `{}`.*" covers its tables. A
      // grant without {}, such as the one on `gps`, passes unchanged, because fmt ignores
      // arguments that are not used. The text is only known at run time, hence fmt::runtime.
      auto r = pool().Exec("GRANT " + fmt::format(fmt::runtime(g), t_.cfg().Database) + " TO '" + usuario_ + "'@'%'");
      EXPECT_TRUE(r) << g << ": " << r.error().message();
    }
    return prefijo + "_DB_USER=" + usuario_ + " " + prefijo + "_DB_PASS=clave-de-prueba";
  }
  // The account goes before the base class tears down, while `pool()` can still be used. The
  // result is ignored because a test may have dropped the account itself already.
  void TearDown() override {
    if (!usuario_.empty()) (void)pool().Exec("DROP USER '" + usuario_ + "'@'%'");
    servicio::WorkerTest::TearDown();
  }
  // Holds only the last account made. A test that makes a second one has to drop the first itself,
  // before calling `Usuario` again, or it stays on the server.
  std::string usuario_;
  int usuarios_ = 0;
};

TEST_F(FlotadctlTest, DevicesListsTheFleetNeverHeardOfAndTheQuietestFirst) {
  // The fleet assigns 'nuevo' (never reported) and 'callado'; 'activo' and
  // 'espacio ' report without an assignment, and 'espacio ' has a row the
  // service cannot store (its table name ends in a space).
  ASSERT_TRUE(db::RunScript(t_.cfg(),
                            "INSERT INTO dispositivos (IdDispositivo, Disp_ID) VALUES (1, 'nuevo'), (2, 'callado');"
                            "INSERT INTO moviles (IdMovil, Movil_Dominio, Movil_Estado) VALUES (1, 'AA001AA', 1), "
                            "(2, 'BB002BB', 1);"
                            "INSERT INTO asignacion_dispositivo (AsigDisp_IdDispositivo, AsigDisp_IdMovil, "
                            "AsigDisp_Estado) VALUES (1, 1, 1), (2, 2, 1);"));
  // The ages are relative to NOW() so that they stand on both sides of the six-hour limit used
  // below: 'callado' at 7 hours is beyond it, 'espacio ' at 2 hours and 'activo' at 1 minute are
  // within it. The GPS times are fixed, so they can be compared exactly.
  ASSERT_TRUE(pool().Exec("INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_FechaServidor, Reporte_FechaGPS) VALUES "
                          "('activo', NOW() - INTERVAL 1 MINUTE, '2024-05-01 10:00:00'), "
                          "('callado', NOW() - INTERVAL 7 HOUR, '2024-05-01 03:00:00'), "
                          "('espacio ', NOW() - INTERVAL 2 HOUR, '2024-05-01 08:00:00')"));
  Stage(R"({"ident":"espacio ","record.seqnum":1})", 9);
  auto todos = Dispositivos(pool(), t_.cfg().Database, pool(), t_.cfg().Database, std::nullopt);
  ASSERT_TRUE(todos) << todos.error().message();
  // The expected order is 'nuevo' (no report at all), then 'callado' at 7 hours, 'espacio ' at 2
  // hours and 'activo' at 1 minute. Index 3 is thus 'activo', which reports but has no assignment.
  ASSERT_EQ(todos->size(), 4u);
  EXPECT_EQ((*todos)[0].ident, "nuevo");
  EXPECT_TRUE((*todos)[0].ultimoReporte.empty());
  EXPECT_EQ((*todos)[0].dominio, "AA001AA");
  EXPECT_EQ((*todos)[1].ident, "callado");
  // The clock runs on between the insert and the query, so the age may be a few seconds more than
  // 25200.
  EXPECT_NEAR((*todos)[1].segundos, 7 * 3600, 5);
  EXPECT_EQ((*todos)[1].ultimoFix, "2024-05-01 03:00:00");
  EXPECT_FALSE((*todos)[3].asignado) << (*todos)[3].ident;
  int status = -1;
  std::string texto = Correr("devices --silent-for 6h", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(texto.find("nuevo"), std::string::npos) << texto;
  EXPECT_NE(texto.find("callado"), std::string::npos) << texto;
  EXPECT_EQ(texto.find("activo"), std::string::npos) << texto;
  // A device that never reported counts as silent whatever the limit is, so the two listed are
  // 'nuevo' and 'callado', and the summary names the first kind separately.
  EXPECT_NE(texto.find("2 devices, 1 never reported"), std::string::npos) << texto;
  std::string json = Correr("devices --json", &status);
  EXPECT_EQ(status, 0);
  // rfind with position 0 can match only at the very start of the text, so comparing with 0 tests
  // a prefix. Here it fixes both that 'nuevo' comes first and that its missing times are null, not
  // empty strings or zero.
  EXPECT_EQ(json.rfind("{\"devices\":[{\"ident\":\"nuevo\",\"vehicle\":\"AA001AA\",\"assigned\":true,"
                       "\"last_report\":null,\"last_fix\":null,\"age_seconds\":null,\"stuck\":0}", 0),
            0u) << json;
  EXPECT_NE(json.find("{\"ident\":\"espacio \",\"vehicle\":null,\"assigned\":false,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"stuck\":1}"), std::string::npos) << json;
  EXPECT_NE(json.find("],\"never_reported\":1}"), std::string::npos) << json;
  // The settings from a file named by --env (the database name only there).
  const std::string archivo = testing::TempDir() + "flotadctl_" + std::to_string(getpid()) + ".env";
  FILE* f = fopen(archivo.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fmt::print(f, "DST_DB_NAME='{}'\n", t_.cfg().Database);
  fclose(f);
  // `Correr` exports DST_DB_NAME again on each call, so it has to be removed inside the command
  // line. With it gone from the child's environment, the two devices can only be found if the name
  // was read from the file.
  texto = Correr("--env " + archivo + " devices --silent-for 6h", &status, "env -u DST_DB_NAME");
  std::remove(archivo.c_str());
  EXPECT_EQ(status, 0);
  EXPECT_NE(texto.find("2 devices"), std::string::npos) << texto;
  Correr("devices --silent-for mucho", &status);
  EXPECT_EQ(status, 1);
  Correr("devices --help", &status);
  EXPECT_EQ(status, 0);
}

// Anything may answer on the endpoint's address: here a few lines that
// answer every scrape with a counter 100 higher, while nothing stores and the
// backlog grows. Those counters are not the service's: not "keeping up" or
// "falling behind" with exit 0, but stalled.
TEST_F(FlotadctlTest, CountersOfAnyListenerNeverMakeAGrowingBacklogLookWell) {
  // The port is left at zero, so bind takes any free one, and getsockname writes the chosen port
  // back into `dir`, from where the --endpoint argument takes it. The socket listens before the
  // thread starts, so the child's connection cannot be refused for coming too early.
  const int oyente = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(oyente, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  ASSERT_EQ(listen(oyente, 8), 0);
  socklen_t largo = sizeof dir;
  getsockname(oyente, reinterpret_cast<sockaddr*>(&dir), &largo);
  // Answers one connection at a time, with 100, 200, 300 and so on, and ends when accept fails.
  // The ASSERTs come before this point: one that returned while a thread is still joinable would
  // end the whole test process in the thread's destructor.
  std::thread falso([oyente] {
    for (int n = 100;; n += 100) {
      const int c = accept(oyente, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      (void)read(c, buf, sizeof buf);
      const std::string r = "HTTP/1.1 200 OK\r\n\r\nregistros_procesados " + std::to_string(n) + "\nerrores 0\n";
      (void)write(c, r.data(), r.size());
      close(c);
    }
  });
  Stage(R"({"ident":"x","record.seqnum":1})", 1);
  // The delay is meant to put the second row between the two readings of the two-second sample, so
  // pending goes from 1 to 2 while the listener's counter rises. Processed rows stay at zero, and
  // that is what the verdict has to follow.
  std::thread feeder([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Stage(R"({"ident":"x","record.seqnum":2})", 2);  // the backlog grows during the sample
  });
  int status = -1;
  const std::string texto =
      Correr("status --endpoint 127.0.0.1:" + std::to_string(ntohs(dir.sin_port)) + " --sample 2", &status,
             "env -u FLOTAD_METRICS_DETAIL_ADDR");
  feeder.join();
  // shutdown wakes the accept the thread is blocked in, which close alone does not reliably do.
  // The thread then sees the failure and returns, so the join ends; without it the test would hang
  // here.
  shutdown(oyente, SHUT_RDWR);
  close(oyente);
  falso.join();
  EXPECT_EQ(status, 1) << texto;
  EXPECT_NE(texto.find("counters            unverified"), std::string::npos) << texto;
  EXPECT_NE(texto.find("verdict             stalled"), std::string::npos) << texto;
}

// The verdict on a trend: a backlog that moves within one batch (100 rows
// here) between the samples keeps up; one that grows past it falls behind,
// and status exits with 3 for it (1 on counters that may be another's).
TEST(Flotadctl, FallingBehindIsGrowthBeyondOneBatch) {
  struct Caso {
    int64_t antes, despues;
    Veredicto v;
  };
  const Contadores c0{1000, 0}, c1{1300, 0};
  // The counters advance by 300 in every case, so only the change in pending rows decides. The
  // limit itself still keeps up: 0 to 100 is growth by exactly one batch, 0 to 101 is one row too
  // many. 60 to 140 is growth by 80 and passes as well.
  for (const Caso c : {Caso{60, 140, Veredicto::kAlDia}, Caso{140, 60, Veredicto::kAlDia},
                       Caso{8598, 15244, Veredicto::kAtrasado}, Caso{0, 101, Veredicto::kAtrasado},
                       Caso{0, 100, Veredicto::kAlDia}}) {
    Pendientes a, d;
    a.pendientes = c.antes;
    d.pendientes = c.despues;
    EXPECT_EQ(Evaluar(a, d, c0, c1, 0, true, 100), c.v) << c.antes << " -> " << c.despues;
  }
  // The second argument says whether the counters are known to be the service's. Falling behind
  // has its own status 3 only then; on unverified counters it becomes 1, the same as stalled or no
  // service.
  EXPECT_EQ(SalidaDeStatus(Veredicto::kAtrasado, true), 3);
  EXPECT_EQ(SalidaDeStatus(Veredicto::kAtrasado, false), 1);
  EXPECT_EQ(SalidaDeStatus(Veredicto::kDetenido, true), 1);
  EXPECT_EQ(SalidaDeStatus(Veredicto::kSinServicio, true), 1);
  EXPECT_EQ(SalidaDeStatus(Veredicto::kAlDia, true), 0);
}

TEST_F(FlotadctlTest, StatusShowsTheBacklogAndAStalledTable) {
  Stage(R"({"ident":"x","record.seqnum":1})", 41);
  Stage(R"({"ident":"x","record.seqnum":2})", 42);
  // Leaves one row of each kind: 41 processed and 42 pending. The counts, the oldest pending id
  // and the last processed id below follow from these two rows.
  ASSERT_TRUE(pool().Exec("UPDATE flespi_1 SET proceso_parseado = 1 WHERE id = 41"));
  auto p = ContarPendientes(pool(), "flespi_1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pendientes, 1);
  EXPECT_EQ(p->masAntiguo, 42);
  EXPECT_EQ(p->procesadas, 1);
  EXPECT_FALSE(p->estimadas);
  EXPECT_EQ(p->ultimaProcesada, 41);
  // A large table's processed rows are the server's estimate, not a count
  // over all of them (here any table is large).
  ASSERT_TRUE(pool().Exec("ANALYZE TABLE flespi_1"));
  auto grande = ContarPendientes(pool(), "flespi_1", 0);
  ASSERT_TRUE(grande);
  EXPECT_TRUE(grande->estimadas);
  EXPECT_EQ(grande->pendientes, 1);
  EXPECT_EQ(grande->ultimaProcesada, 41);
  // Only the sign can be checked, since the server's estimate need not equal the one processed
  // row. The pending count and the last processed id stay exact even for a table treated as large.
  EXPECT_GE(grande->procesadas, 0);
  int status = -1;
  // No service on this endpoint: the backlog does not move, so it is stalled.
  std::string texto = Correr("status --endpoint 127.0.0.1:1 --sample 0", &status);
  EXPECT_EQ(status, 1) << texto;
  EXPECT_NE(texto.find("pending             1"), std::string::npos) << texto;
  EXPECT_NE(texto.find("oldest pending id   42"), std::string::npos);
  EXPECT_NE(texto.find("verdict             stalled"), std::string::npos);
  std::string json = Correr("status --endpoint 127.0.0.1:1 --sample 0 --json", &status);
  // The whole output is compared, field order and final newline included, so a script that reads
  // it notices no change that this test misses. A service that did not answer is null, and the
  // counters are then "unverified".
  EXPECT_EQ(json, "{\"table\":\"flespi_1\",\"pending\":1,\"oldest_pending_id\":42,\"processed\":1,"
                  "\"processed_exact\":true,\"stuck\":0,\"service\":null,\"counters\":\"unverified\",\"verdict\":\"stalled\","
                  "\"turn\":null}\n");
  // Only rows the service can never store are pending: not stalled.
  ASSERT_TRUE(pool().Exec("UPDATE flespi_1 SET json_data = NULL WHERE id = 42"));
  // Without an answering service that is no verdict of keeping up.
  texto = Correr("status --endpoint 127.0.0.1:1 --sample 0", &status);
  EXPECT_EQ(status, 1) << texto;
  EXPECT_NE(texto.find("stuck               1 (flotadctl stuck)\nservice             no answer on 127.0.0.1:1\n"
                       "verdict             service not answering\n"), std::string::npos) << texto;
  json = Correr("status --endpoint 127.0.0.1:1 --sample 0 --json", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(json.find("\"stuck\":1,\"service\":null,\"counters\":\"unverified\",\"verdict\":"
                      "\"service not answering\""),
            std::string::npos) << json;
  ASSERT_TRUE(pool().Exec("UPDATE flespi_1 SET proceso_parseado = 1"));
  texto = Correr("status --endpoint 127.0.0.1:1 --sample 0", &status);
  EXPECT_EQ(status, 1) << "nothing pending, and no service answering";
  EXPECT_NE(texto.find("verdict             service not answering"), std::string::npos) << texto;
}

// A value that does not read is refused before anything runs, never taken as
// its leading digits or as zero (a zero-second sample would judge the table).
TEST_F(FlotadctlTest, OptionValuesThatDoNotReadAreRefused) {
  Stage(R"({"ident":"x","record.seqnum":1})", 41);
  // Covers a word, a negative number, a port that is not a number, one above 65535, a number with
  // trailing text, and a limit of zero.
  for (const char* args : {"status --sample abc", "status --sample -1", "status --endpoint 127.0.0.1:x",
                           "status --endpoint 127.0.0.1:70000", "stuck --limit 10x", "stuck --limit 0"}) {
    int status = -1;
    // The status alone would prove little: with row 41 pending, a sample misread as zero would end
    // as stalled, also with 1. The empty standard output is what shows that the command stopped
    // before it looked at the table.
    EXPECT_EQ(Correr(args, &status), "") << args;
    EXPECT_EQ(status, 1) << args;
  }
  int status = -1;
  Correr("status --endpoint 127.0.0.1:1 --sample 0s", &status);
  EXPECT_EQ(status, 1) << "a duration with its unit is a sample; the pending row makes it stalled";
  // Row 41 is pending but can be stored, so it is not in the list. An empty result is still a full
  // JSON object with status 0.
  EXPECT_EQ(Correr("stuck --limit 5 --json", &status),
            "{\"table\":\"flespi_1\",\"stuck\":[],\"total\":0,\"total_exact\":true}\n");
  EXPECT_EQ(status, 0);
}

TEST_F(FlotadctlTest, LongValuesAreCutAndEscapedInItsMessages) {
  int status = -1;
  // The shell turns the printf into a real escape byte, so the argument is that byte plus 5000 x,
  // 5001 bytes in all. Printed raw, such a byte could act on the terminal that shows the message.
  std::string err = Correr("status \"$(printf '\\033')" + std::string(5000, 'x') + "\"", &status, "", true);
  EXPECT_EQ(status, 1);
  // Only the first line is compared. The message keeps 200 bytes of the value: the escape byte
  // counts as one, though it is written as the four characters \x1b, and 199 x follow. The number
  // in brackets is the length before the cut.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "flotadctl status: invalid option \\x1b" + std::string(199, 'x') + "…(5001 bytes)\n");
  err = Correr("status", &status, "SRC_DB_TLS=" + std::string(3000, 'S'), true);
  EXPECT_EQ(status, 1);
  EXPECT_LT(err.size(), 400u) << err.substr(0, 400);
  EXPECT_NE(err.find("…(3000 bytes)"), std::string::npos) << err.substr(0, 400);
}

TEST_F(FlotadctlTest, StuckListsOnlyRowsTheServiceCannotStore) {
  ASSERT_TRUE(pool().Exec("INSERT INTO flespi_1 (id, json_data) VALUES (1, NULL)"));
  Stage(R"({"ident":"a","position.latitude":"-34"})", 2);
  // The log table's name is LOG_ plus the ident, here 4 + 61 = 65 characters, one more than the 64
  // the server allows for a table name. The message itself decodes; it is the table that can never
  // exist.
  Stage(R"({"ident":")" + std::string(61, 'x') + R"("})", 3);
  Stage(R"({"ident":"bien","record.seqnum":1})", 4);  // merely waiting its turn
  const DestinoLog destino{pool(), t_.cfg().Database};
  auto filas = Atascadas(pool(), "flespi_1", 100, destino);
  ASSERT_TRUE(filas) << filas.error().message();
  ASSERT_EQ(filas->size(), 3u);
  EXPECT_EQ((*filas)[0].motivo, "json_data is NULL");
  EXPECT_EQ((*filas)[1].motivo,
            "does not decode: json: cannot unmarshal string into field position.latitude of type float64");
  EXPECT_EQ((*filas)[1].ident, "a") << "read from the message that does not decode";
  EXPECT_EQ((*filas)[2].ident, std::string(61, 'x'));
  EXPECT_NE((*filas)[2].motivo.find("ident too long"), std::string::npos);
  EXPECT_EQ(Atascadas(pool(), "flespi_1", 2, destino)->size(), 2u) << "the limit";
  int status = -1;
  std::string texto = Correr("stuck", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(texto.find("3 of 3 stuck rows in flespi_1"), std::string::npos) << texto;
  // The limit shortens the list, not the count: the total stays 3, so a reader can tell that more
  // rows are stuck than are shown.
  texto = Correr("stuck --limit 2", &status);
  EXPECT_NE(texto.find("\n2 of 3 stuck rows in flespi_1"), std::string::npos) << texto;
  EXPECT_EQ(texto.find("bien"), std::string::npos);
  std::string json = Correr("stuck --limit 1 --json", &status);
  EXPECT_EQ(json, "{\"table\":\"flespi_1\",\"stuck\":[{\"id\":1,\"ident\":null,\"reason\":\"json_data is "
                  "NULL\"}],\"total\":3,\"total_exact\":true}\n");
  // A megabyte ident: its column stays 32 characters wide.
  Stage(R"({"ident":")" + std::string(1 << 20, 'y'), 9);
  // The staged message stops inside its ident, so it does not decode, yet the ident is still
  // legible. The bound on the whole output shows that the megabyte is not printed by way of the
  // reason either.
  texto = Correr("stuck", &status);
  EXPECT_LT(texto.size(), 2000u) << texto.substr(0, 2000);
  // 31 characters and the ellipsis fill the 32 of the column, and the length given, 1 << 20 =
  // 1048576, is that of the whole ident.
  EXPECT_NE(texto.find(std::string(31, 'y') + "…(1048576 bytes)"), std::string::npos) << texto.substr(0, 2000);
  EXPECT_LT(Correr("stuck --json", &status).size(), 3000u);
  ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1 WHERE id = 9"));

  // A log table that is missing and cannot be created: a name the server
  // refuses, or a destination user without CREATE. An existing table needs none.
  ASSERT_TRUE(pool().Exec("DELETE FROM flespi_1"));
  // Made with the service's own statement, so the row for 'existe' needs no CREATE and must not be
  // listed, not even for the account without that privilege.
  ASSERT_TRUE(pool().Exec(helper::CreateTableStatement("LOG_existe")));
  Stage(R"({"ident":"espacio ","record.seqnum":1})", 5);
  Stage(R"({"ident":"nuevo","record.seqnum":1})", 6);
  Stage(R"({"ident":"existe","record.seqnum":1})", 7);
  filas = Atascadas(pool(), "flespi_1", 100, destino);
  ASSERT_TRUE(filas) << filas.error().message();
  ASSERT_EQ(filas->size(), 1u) << "the admin user may create LOG_nuevo";
  EXPECT_EQ((*filas)[0].motivo, "the table LOG_espacio  does not exist and cannot be created: the name ends in a space");
  // Only the destination connection changes to the limited account; the staging table is still
  // read with the full one. The list then grows from row 5 alone to rows 5 and 6, while row 7 has
  // its table and stays out.
  const std::string sinCreate = Usuario("DST", {"SELECT, INSERT ON `{}`.*"});
  json = Correr("stuck --json", &status, sinCreate);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(json, "{\"table\":\"flespi_1\",\"stuck\":["
                  "{\"id\":5,\"ident\":\"espacio \",\"reason\":\"the table LOG_espacio  does not exist and "
                  "cannot be created: the name ends in a space\"},"
                  "{\"id\":6,\"ident\":\"nuevo\",\"reason\":\"the table LOG_nuevo does not exist and cannot "
                  "be created: the destination user lacks CREATE on " + t_.cfg().Database +
                  "\"}],\"total\":2,\"total_exact\":true}\n");
}

// A 4-byte character in an ident (its log table cannot exist) is a stuck
// row's reason, not an error of the tools that list and move such rows.
TEST_F(FlotadctlTest, AFourByteCharacterInAnIdentIsAReasonNotAnError) {
  Stage(R"({"ident":"cara\u00f1\ud83d\ude00","record.seqnum":1})", 3);
  Stage("{\"ident\":\"cara\xf0\x9f\x98\x80\",\"record.seqnum\":2}", 4);
  ASSERT_TRUE(pool().Exec("INSERT INTO ultima_posicion (Reporte_IdDisp, Reporte_FechaServidor, Reporte_FechaGPS) "
                          "VALUES ('cara\xf0\x9f\x98\x80', NOW(), '2024-05-01 10:00:00')"));
  struct Caso {
    const char* orden;
    const char* espera;
  };
  const Caso kCasos[] = {{"stuck", "2 of 2 stuck rows in flespi_1"},
                         {"stuck --quarantine --dry-run", "2 rows of flespi_1 would move"},
                         {"devices", "cara"}};
  for (const Caso& c : kCasos) {
    SCOPED_TRACE(c.orden);
    int status = -1;
    const std::string texto = Correr(c.orden, &status);
    EXPECT_EQ(status, 0) << texto;
    EXPECT_NE(texto.find(c.espera), std::string::npos) << texto;
  }
  int status = -1;
  EXPECT_NE(Correr("stuck", &status).find("4-byte character"), std::string::npos);
}

TEST_F(FlotadctlTest, QuarantineMovesOnlyTheRowsTheServiceCannotStore) {
  ASSERT_TRUE(pool().Exec("INSERT INTO flespi_1 (id, json_data) VALUES (1, NULL)"));
  Stage(R"({"ident":"a","position.latitude":"-34"})", 2);
  Stage(R"({"ident":"bien","record.seqnum":1})", 3);  // merely waiting its turn
  Stage(R"({"ident":")" + std::string(61, 'x') + R"("})", 4);
  int status = -1;
  // Refused with status 1 and nothing on standard output, before any row is listed or moved.
  EXPECT_EQ(Correr("stuck --dry-run", &status), "");
  EXPECT_EQ(status, 1) << "--dry-run goes with --quarantine";
  std::string texto = Correr("stuck --quarantine --dry-run", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(texto.find("3 rows of flespi_1 would move to flespi_1_cuarentena"), std::string::npos) << texto;
  // Checked in two parts: the four staging rows are still there, and the side table has not even
  // been created.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), 4) << "a dry run changes nothing";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = 'flespi_1_cuarentena'"),
            0);
  std::string json = Correr("stuck --quarantine --json", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(json.rfind("{\"table\":\"flespi_1\",\"quarantine_table\":\"flespi_1_cuarentena\",\"dry_run\":false,"
                       "\"moved\":3,\"rows\":[{\"id\":1,\"ident\":null,\"reason\":\"json_data is NULL\"},", 0),
            0u) << json;
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(id) FROM flespi_1"), "3");
  // Each group is id, whether json_data is NULL, whether a reason was stored and whether a date
  // was. Row 1 gives 1:1:1:1 because its content was NULL and stays NULL; rows 2 and 4 keep their
  // text. Row 3 was only waiting and is the one left in the staging table.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(CONCAT(id, ':', IFNULL(json_data, 'NULL') = 'NULL', ':', "
                   "cuarentena_motivo IS NOT NULL, ':', cuarentena_fecha IS NOT NULL) ORDER BY id) "
                   "FROM flespi_1_cuarentena"),
            "1:1:1:1,2:0:1:1,4:0:1:1");
  EXPECT_EQ(Scalar("SELECT cuarentena_motivo FROM flespi_1_cuarentena WHERE id = 2").rfind("does not decode: ", 0), 0u);
  texto = Correr("stuck --quarantine", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(texto.find("0 rows moved from flespi_1 to flespi_1_cuarentena"), std::string::npos) << texto;
  EXPECT_NE(Correr("stuck", &status).find("0 of 0 stuck rows"), std::string::npos);
  // A row fixed in the side table goes back, pending, and leaves no copy.
  ASSERT_TRUE(pool().Exec("UPDATE flespi_1_cuarentena SET json_data = '{\"ident\":\"a\"}' WHERE id = 2"));
  // The row comes back with its corrected text and proceso_parseado at 0, so the service will pick
  // it up again. It leaves the side table in the same command, which is why asking for it a second
  // time fails.
  texto = Correr("stuck --restore 2", &status);
  EXPECT_EQ(status, 0) << texto;
  EXPECT_NE(texto.find("row 2 moved back from flespi_1_cuarentena to flespi_1, pending"), std::string::npos) << texto;
  EXPECT_EQ(Scalar("SELECT CONCAT(json_data, ':', proceso_parseado) FROM flespi_1 WHERE id = 2"), "{\"ident\":\"a\"}:0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1_cuarentena WHERE id = 2"), 0);
  Correr("stuck --restore 2", &status);
  EXPECT_EQ(status, 1) << "no such row any more";
}

// The side table is made in one statement (a user without ALTER can make it,
// no interruption leaves it half-made); one left half-made by an older
// version is named by a dry run, by the move itself and by check.
TEST_F(FlotadctlTest, AHalfMadeQuarantineTableIsNamedNotUsed) {
  Stage(R"({"ident":"a","position.latitude":"-34"})", 2);
  int status = -1;
  const std::string sinAlter = Usuario("SRC", {"SELECT, INSERT, UPDATE, DELETE, CREATE ON `{}`.*"});
  std::string texto = Correr("stuck --quarantine", &status, sinAlter);
  EXPECT_EQ(status, 0) << texto;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1_cuarentena WHERE cuarentena_motivo LIKE 'does not decode: %'"), 1);
  EXPECT_EQ(Correr("check", &status).find("half-made"), std::string::npos) << "a fit table";

  ASSERT_TRUE(pool().Exec("DROP TABLE flespi_1_cuarentena"));
  // LIKE copies the staging table's three columns but adds neither of the quarantine ones. That is
  // the state the messages below describe as 3 columns, 0 of them present.
  ASSERT_TRUE(pool().Exec("CREATE TABLE flespi_1_cuarentena LIKE flespi_1"));  // the ALTER never ran
  // A new stuck row is needed: row 2 already left the staging table in the first move and went
  // with the dropped side table.
  Stage(R"({"ident":"b","position.latitude":"-34"})", 3);
  for (const char* args : {"stuck --quarantine --dry-run", "stuck --quarantine"}) {
    SCOPED_TRACE(args);
    texto = Correr(args, &status, "", /*errores=*/true);
    EXPECT_EQ(status, 1);
    EXPECT_NE(texto.find("flespi_1_cuarentena cannot take the rows: it is half-made"), std::string::npos) << texto;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE id = 3"), 1) << "nothing moved";
  texto = Correr("check", &status);
  EXPECT_NE(texto.find("flespi_1_cuarentena`: the quarantine table"), std::string::npos) << texto;
  EXPECT_NE(texto.find("it is half-made or out of date (3 columns, 0 of them"), std::string::npos) << texto;
  EXPECT_EQ(status, 1);
}

TEST_F(FlotadctlTest, MigrateTwiceChangesNothingTheSecondTime) {
  // LOG_a is created by hand without the index, LOG_b with the service's own statement, which
  // includes it. This gives the one and one that the dry run reports.
  ASSERT_TRUE(pool().Exec("CREATE TABLE LOG_a (idreporte INT PRIMARY KEY, Reporte_NroMensaje VARCHAR(20), "
                          "Reporte_FechaGPS DATETIME)"));
  ASSERT_TRUE(pool().Exec(helper::CreateTableStatement("LOG_b")));
  int status = -1;
  EXPECT_EQ(Correr("migrate --dry-run", &status), "2 LOG_ tables: 1 have the index, 1 lack it\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Correr("migrate --dry-run --json", &status),
            "{\"tables\":2,\"with_index\":1,\"without_index\":[\"LOG_a\"],\"dry_run\":true,\"added\":0,"
            "\"failed\":0,\"fix\":null}\n");
  // Without ALTER the server refuses; the command says which GRANT to run.
  const std::string soloLectura = Usuario("DST", {"SELECT ON `{}`.*"});
  // The refused runs have to come before the successful one: once LOG_a has its index there is
  // nothing left to alter, and a missing privilege would not show.
  EXPECT_NE(Correr("migrate", &status, soloLectura, /*errores=*/true)
                .find("flotadctl: a privilege is missing; run: GRANT ALTER, INDEX ON `" + t_.cfg().Database +
                      "`.* TO '" + usuario_ + "'@'%'"),
            std::string::npos);
  EXPECT_EQ(status, 1);
  EXPECT_NE(Correr("migrate --json", &status, soloLectura).find("\"failed\":1,\"fix\":\"GRANT ALTER, INDEX ON"),
            std::string::npos);
  std::string texto = Correr("migrate", &status);
  EXPECT_EQ(status, 0);
  // The comparison stops at the opening bracket and goes on after the closing one, so the text
  // between them may vary from run to run.
  EXPECT_EQ(texto.rfind("2 LOG_ tables: 1 had the index, 1 added (", 0), 0u) << texto;
  EXPECT_NE(texto.find("), 0 failed\n"), std::string::npos) << texto;
  // The second run finds both tables indexed and adds none, so repeating the command is harmless
  // and still ends with status 0.
  EXPECT_EQ(Correr("migrate --json", &status),
            "{\"tables\":2,\"with_index\":2,\"without_index\":[],\"dry_run\":false,\"added\":0,"
            "\"failed\":0,\"fix\":null}\n");
  EXPECT_EQ(status, 0);
}

TEST(Privilegios, GrantsAsShowGrantsWritesThem) {
  // The lines of the user and of its role `r1` are read together, so the DELETE granted to the
  // role counts for the user too. Lines that grant nothing on a table, such as the default role
  // and the procedure's EXECUTE, must not add a privilege or stop the reading.
  const Privilegios p = Privilegios::Desde({
      "GRANT `r1` TO `lim`@`%`",
      "GRANT USAGE ON *.* TO `lim`@`%` IDENTIFIED BY PASSWORD '*B69027D44F6E5EDC07F1AEAD1477967B16F28227'",
      "GRANT SELECT ON `flota`.* TO `lim`@`%`",
      "GRANT CREATE ON `log\\_%`.* TO `lim`@`%`",
      "GRANT INSERT, UPDATE ON `flota`.`t` TO `lim`@`%`",
      "GRANT SELECT (`a`), INSERT ON `otra`.`u` TO `lim`@`%`",
      "GRANT DELETE ON `otra`.`u` TO `r1`",
      "GRANT ALL PRIVILEGES ON `todo`.* TO `lim`@`%`",
      "GRANT EXECUTE ON PROCEDURE `flota`.`p` TO `lim`@`%`",
      "SET DEFAULT ROLE `r1` FOR `lim`@`%`",
  });
  struct Case { const char* priv; const char* base; const char* tabla; bool tiene; };
  // An empty table name asks about the whole database, which a grant on one table does not give:
  // INSERT on `flota`.`t` is no INSERT on `flota`. Names are compared with their case, so 'Flota'
  // is another database.
  const Case kCases[] = {
      {"SELECT", "flota", "t", true},   {"SELECT", "flota", "", true},
      {"INSERT", "flota", "t", true},   {"INSERT", "flota", "otra_t", false},
      {"INSERT", "flota", "", false},   {"DELETE", "flota", "t", false},
      {"CREATE", "log_a", "", true},    {"CREATE", "logxa", "", false},  // `\_` is a literal _
      {"SELECT", "otra", "u", false},   {"INSERT", "otra", "u", true},   // a column grant is not the table's
      {"DELETE", "otra", "u", true},    {"DROP", "todo", "x", true},
      {"USAGE", "flota", "t", true},    {"EXECUTE", "flota", "p", false},
      {"SELECT", "Flota", "t", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(p.Tiene(c.priv, c.base, c.tabla), c.tiene) << c.priv << " " << c.base << "." << c.tabla;
  }
  // % stands for any run of characters, the empty one included, and _ for exactly one. In axxbyc
  // the % takes xx and the _ takes y; axxbc has nothing left for the _ between b and c. A
  // backslash makes the next sign an ordinary character.
  EXPECT_TRUE(CoincidePatron("a%b_c", "axxbyc"));
  EXPECT_FALSE(CoincidePatron("a%b_c", "axxbc"));
  EXPECT_TRUE(CoincidePatron("%", ""));
  EXPECT_FALSE(CoincidePatron("a\\%", "ab"));
  EXPECT_TRUE(CoincidePatron("a\\%", "a%"));
}

TEST_F(FlotadctlTest, CheckNamesEachProblemAndItsFix) {
  int status = -1;
  std::string texto = Correr("check", &status);
  EXPECT_EQ(status, 0) << texto;
  EXPECT_NE(texto.find(", 0 problems"), std::string::npos) << texto;
  EXPECT_NE(texto.find("OK      source       `" + t_.cfg().Database + "`.`flespi_1`: SELECT, UPDATE, DELETE"),
            std::string::npos) << texto;
  EXPECT_NE(texto.find("OK      alert        `gps`.`asignacion_integracion`: SELECT"), std::string::npos);
  EXPECT_NE(texto.find("OK      source       `" + t_.cfg().Database + "`.`flespi_1_cuarentena`: CREATE, SELECT, INSERT"),
            std::string::npos) << texto;
  // A source user that can serve but not quarantine: a note, no problem.
  texto = Correr("check", &status, Usuario("SRC", {"SELECT, UPDATE, DELETE ON `{}`.*"}));
  EXPECT_EQ(status, 0) << texto;
  EXPECT_NE(texto.find("NOTE    source       `" + t_.cfg().Database + "`.`flespi_1_cuarentena`: CREATE, SELECT, "
                       "INSERT\n                     -> missing CREATE, INSERT (only flotadctl stuck --quarantine "
                       "needs them): GRANT CREATE, INSERT ON `" + t_.cfg().Database + "`.* TO '" + usuario_ + "'@'%'"),
            std::string::npos) << texto;
  EXPECT_NE(texto.find(", 0 problems"), std::string::npos) << texto;
  // Without FLOTAD_STANDBY the turn's tables only guard against a second
  // instance: a note too.
  EXPECT_NE(texto.find("NOTE    source       `" + t_.cfg().Database + "`.`flotad_turnos`: CREATE, SELECT, INSERT, "
                       "UPDATE, DELETE\n                     -> missing CREATE, INSERT (without them nothing keeps "
                       "a second instance from draining the table too): GRANT CREATE, INSERT ON `" +
                       t_.cfg().Database + "`.* TO '" + usuario_ + "'@'%'"),
            std::string::npos) << texto;
  // The same grants under FLOTAD_STANDBY: the turns' tables cannot be made.
  (void)pool().Exec("DROP USER '" + usuario_ + "'@'%'");
  // The first account was dropped just before, since the fixture remembers only one.
  // FLOTAD_STANDBY is simply one more word in front of the command, and it turns the note about
  // the same missing grants into a problem and the exit status into 1.
  texto = Correr("check", &status, "FLOTAD_STANDBY=yes " + Usuario("SRC", {"SELECT, UPDATE, DELETE ON `{}`.*"}));
  EXPECT_EQ(status, 1) << texto;
  EXPECT_NE(texto.find("PROBLEM source       `" + t_.cfg().Database + "`.`flotad_turnos`: CREATE, SELECT, INSERT, "
                       "UPDATE, DELETE (FLOTAD_STANDBY)\n                     -> missing CREATE, INSERT: GRANT "
                       "CREATE, INSERT ON `" + t_.cfg().Database + "`.* TO '" + usuario_ + "'@'%'"),
            std::string::npos) << texto;
  EXPECT_NE(texto.find(", 2 problems"), std::string::npos) << texto;
  (void)pool().Exec("DROP USER '" + usuario_ + "'@'%'");

  // A staging table without its index, a log table without the probe index, a
  // control index dropped, and an alert user that cannot write control alerts.
  ASSERT_TRUE(pool().Exec("ALTER TABLE flespi_1 DROP INDEX idx_proceso_parseado"));
  ASSERT_TRUE(pool().Exec("ALTER TABLE asignacion_controles DROP INDEX idx_asigctl_movil"));
  ASSERT_TRUE(pool().Exec("CREATE TABLE LOG_viejo (idreporte INT PRIMARY KEY, Reporte_NroMensaje VARCHAR(20))"));
  ASSERT_TRUE(pool().Exec(helper::CreateTableStatement("LOG_nuevo")));
  // INSERT on `alertas_controles` is the only grant held back here. The other connections keep the
  // full account, so the four problems are the two dropped indexes, the log table without its
  // index and this one missing privilege.
  const std::string alerta = Usuario("ALERTA", {"SELECT ON `{}`.*", "INSERT ON `{}`.`alertas`",
                                                "INSERT ON `{}`.`fcm_send`", "INSERT, UPDATE ON `{}`.`dato_kilometraje`",
                                                "SELECT ON `gps`.*"});
  texto = Correr("check", &status, alerta);
  EXPECT_EQ(status, 1) << texto;
  const std::string db = "`" + t_.cfg().Database + "`";
  // A loop over a braced list needs one element type, so entries made only of literals are wrapped
  // in std::string to match the concatenated ones.
  for (const std::string& esperado : {
           "PROBLEM source       " + db + ".`flespi_1`: an index starting with proceso_parseado\n"
           "                     -> every pending-rows query scans the whole table: ALTER TABLE " + db +
               ".`flespi_1` ADD INDEX idx_proceso_parseado (proceso_parseado)\n",
           std::string("PROBLEM destination  LOG_ tables: 1 of 2 without the nro_mensaje index (LOG_viejo)\n"
           "                     -> the duplicate probe scans those tables: flotadctl migrate\n"),
           "PROBLEM alert        " + db + ".`alertas_controles`: INSERT\n"
           "                     -> missing INSERT: GRANT INSERT ON " + db + ".`alertas_controles` TO '" +
               usuario_ + "'@'%'\n",
           "PROBLEM alert        " + db + ".`asignacion_controles`: an index starting with "
           "AsignacionControles_IdMovil\n",
           "OK      alert        " + db + ".`dato_kilometraje`: SELECT, INSERT, UPDATE\n",
           std::string(", 4 problems\n")}) {
    EXPECT_NE(texto.find(esperado), std::string::npos) << "missing:\n" << esperado << "\nin:\n" << texto;
  }
  std::string json = Correr("check --json", &status, alerta);
  EXPECT_EQ(status, 1);
  EXPECT_NE(json.find("{\"connection\":\"alert\",\"what\":\"" + db + ".`alertas_controles`: INSERT\",\"ok\":false,"
                      "\"fix\":\"missing INSERT: GRANT INSERT ON " + db + ".`alertas_controles` TO '" + usuario_ + "'@'%'\"}"),
            std::string::npos) << json;
  EXPECT_NE(json.find("],\"problems\":4}\n"), std::string::npos) << json;

  // The cooldown's index is checked when a cooldown is set.
  ASSERT_TRUE(pool().Exec("ALTER TABLE alertas_controles DROP INDEX idx_alercontrol_enfriamiento"));
  // The index is already gone in this run, yet the output must not name its column: without a
  // cooldown nothing looks alerts up that way. The next run differs only in the setting.
  EXPECT_EQ(Correr("check", &status).find("AlerControl_IdControl"), std::string::npos) << "no cooldown, no line";
  texto = Correr("check", &status, "FLOTAD_ALERT_COOLDOWN=10m");
  EXPECT_NE(texto.find(".`alertas_controles`: an index starting with AlerControl_IdControl (FLOTAD_ALERT_COOLDOWN)\n"
                       "                     -> the cooldown's lookup scans the table: ALTER TABLE " + db +
                       ".`alertas_controles` ADD INDEX idx_alercontrol_enfriamiento (AlerControl_IdControl, "
                       "AlerControl_Movil, AlerControl_FechaGPS)\n"),
            std::string::npos) << texto;

  // The problems left by the steps above would give status 1; a connection that cannot be used
  // outranks them with 2.
  texto = Correr("check", &status, "ALERTA_DB_PORT=1");
  EXPECT_EQ(status, 2) << "an unreachable connection";
  EXPECT_NE(texto.find("no answer: "), std::string::npos) << texto;
  // A wrong password also ends with 2, but the server did answer, so the text must say refused and
  // give its error, and must not send the reader looking for a network fault.
  texto = Correr("check", &status, "ALERTA_DB_PASS=not-the-password");
  EXPECT_EQ(status, 2);
  EXPECT_NE(texto.find("refused: access denied: Error 1045"), std::string::npos) << texto;
  EXPECT_EQ(texto.find("no answer"), std::string::npos) << texto;
}

// The server's settings against what the configured instance needs: a
// warning, never a problem. 32 writers need a 4 GB redo log, more than the
// test server's; one writer needs none beyond the default.
TEST_F(FlotadctlTest, CheckWarnsOfServerSettingsBelowWhatTheWritersNeed) {
  int status = -1;
  std::string texto = Correr("check", &status);
  EXPECT_EQ(status, 0) << texto;
  EXPECT_NE(texto.find("OK      destination  innodb_log_file_size = "), std::string::npos) << texto;
  EXPECT_NE(texto.find("OK      destination  table_open_cache = "), std::string::npos) << texto;
  // Only the number of writers changes, and a warning leaves both the exit status and the problem
  // count at 0. The command suggested gives the size in bytes: 4096 * 1048576 = 4294967296.
  texto = Correr("check", &status, "FLOTAD_WORKERS=32");
  EXPECT_EQ(status, 0) << texto;
  EXPECT_NE(texto.find("WARN    destination  innodb_log_file_size = "), std::string::npos) << texto;
  EXPECT_NE(texto.find("-> below the 4096 MB this instance needs (32 writers store up to about 64000 msgs/s"),
            std::string::npos)
      << texto;
  EXPECT_NE(texto.find("SET GLOBAL innodb_log_file_size = 4294967296"), std::string::npos) << texto;
  EXPECT_NE(texto.find(", 0 problems, "), std::string::npos) << texto;
  texto = Correr("check --json", &status, "FLOTAD_WORKERS=32");
  EXPECT_NE(texto.find("\"warning\":true"), std::string::npos) << texto;
}

// Settings that are missing, or a settings "file" that is a directory, are
// named instead of ending as a failed connection to localhost.
TEST(Flotadctl, MissingSettingsAndADirectoryAsSettingsFileAreNamed) {
  // Stands in for `Correr`, which would export the very settings that must be missing here. It
  // runs from /, so the program's path has to be absolute, and it merges both outputs because the
  // hints may come on either.
  auto correr = [](const std::string& linea, int* status) {
    FILE* f = popen(("cd / && " + linea + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    *status = WEXITSTATUS(pclose(f));
    return out;
  };
  int status = -1;
  // env -i starts the program with an empty environment, which also removes the connection
  // settings that an earlier test exported into this process.
  std::string out = correr(std::string("env -i ") + FLOTADCTL + " status", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("SRC_DB_HOST"), std::string::npos) << out;
  EXPECT_NE(out.find("--env"), std::string::npos) << out;
  out = correr(std::string("env -i ") + FLOTADCTL + " --env /tmp status", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("/tmp: Is a directory"), std::string::npos) << out;
  // The version and an unknown command need no settings.
  struct Caso {
    const char* args;
    int status;
    const char* dice;
  };
  // A settings file that does not exist must not hide the real answer: the command word, the help
  // and the version are dealt with even when --env names a missing file, and no missing setting is
  // mentioned.
  for (const Caso& c : {Caso{"--version", 0, "flotadctl "}, Caso{"bogus", 1, "unknown command bogus"},
                        Caso{"--env /nonexistent bogus", 1, "unknown command bogus"},
                        Caso{"--env /nonexistent --help", 0, "usage: flotadctl"},
                        Caso{"--env /nonexistent --version", 0, "flotadctl "}}) {
    SCOPED_TRACE(c.args);
    out = correr(std::string("env -i ") + FLOTADCTL + " " + c.args, &status);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.dice), std::string::npos) << out;
    EXPECT_EQ(out.find("SRC_DB_HOST"), std::string::npos) << out;
  }
  // A settings file this user cannot read (the package's is its owner's
  // alone): the hint names the user to run as. Root reads anything, so as
  // root the command runs as nobody, from a copy in a folder nobody may
  // enter (the checkout's may be closed to other users).
  const std::string aparte = "/tmp/flotadctl-" + std::to_string(getpid());
  std::filesystem::create_directories(aparte);
  std::filesystem::permissions(aparte, std::filesystem::perms(0755));
  const std::string copia = aparte + "/flotadctl";
  std::filesystem::copy_file(FLOTADCTL, copia, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copia, std::filesystem::perms(0755));
  const std::string ajustes = aparte + "/ajustes.env";
  { std::ofstream(ajustes) << "SRC_DB_HOST=127.0.0.1\n"; }
  // The mode depends on who runs the test. As root the file is 0600 and the command runs as
  // nobody, who is not its owner. As any other user the same account owns the file and runs the
  // command, so only mode 0 keeps it from reading.
  ASSERT_EQ(chmod(ajustes.c_str(), geteuid() == 0 ? 0600 : 0), 0);
  out = correr(std::string(geteuid() == 0 ? "runuser -u nobody -- " : "") + "env -i " + copia + " --env " +
                   ajustes + " status",
               &status);
  std::filesystem::remove_all(aparte);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_NE(out.find("sudo -u flotad flotadctl --env " + ajustes), std::string::npos) << out;
}

TEST(Flotadctl, AnUnreachableDatabaseExitsWithTwo) {
  // Sets the destination's host and port in this process, where they stay after the test. That
  // does not disturb the fixture's tests, because `Correr` overwrites both before each run.
  setenv("DST_DB_HOST", "127.0.0.1", 1);
  setenv("DST_DB_PORT", "1", 1);
  FILE* f = popen((std::string(FLOTADCTL) + " devices 2>/dev/null").c_str(), "r");
  char buf[256];
  // The output is read to its end and discarded, so the child is not stopped by a full or closed
  // pipe before it can give its own exit status.
  while (fread(buf, 1, sizeof buf, f) > 0) {
  }
  int st = pclose(f);
  EXPECT_EQ(WEXITSTATUS(st), 2);
  // Under --json the failure is also a JSON object on standard output.
  f = popen((std::string(FLOTADCTL) + " devices --json 2>/dev/null").c_str(), "r");
  std::string out;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  st = pclose(f);
  EXPECT_EQ(WEXITSTATUS(st), 2);
  // The error object starts the output, so a script that parses standard output gets valid JSON on
  // failure too. The text after the prefix is not compared, since it depends on the system's own
  // error.
  EXPECT_EQ(out.rfind("{\"error\":\"flotadctl: cannot connect to the destination database: ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace ctl
