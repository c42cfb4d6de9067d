// The receiver of flespi's HTTP stream, on a real socket and the test's
// database: what it stages, what it refuses and why, and a batch the stream
// sends again stored once.
#include "servicio/receptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace servicio {
namespace {

// "status body" of one request to 127.0.0.1:puerto, sent whole.
std::pair<int, std::string> Pedir(int puerto, const std::string& peticion) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(puerto));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, "no connection"};
  }
  for (size_t hecho = 0; hecho < peticion.size();) {
    const ssize_t n = write(fd, peticion.data() + hecho, peticion.size() - hecho);
    if (n <= 0) break;
    hecho += static_cast<size_t>(n);
  }
  std::string r;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) r.append(buf, static_cast<size_t>(n));
  close(fd);
  if (r.size() < 12) return {0, r};
  const size_t cuerpo = r.find("\r\n\r\n");
  return {std::stoi(r.substr(9, 3)), cuerpo == std::string::npos ? "" : r.substr(cuerpo + 4)};
}

const std::string kToken(40, 'k');

std::string Post(const std::string& cuerpo, const std::string& autorizacion = "Bearer " + kToken,
                 const std::string& ruta = "/flespi", const std::string& metodo = "POST") {
  std::string p = metodo + " " + ruta + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n";
  if (!autorizacion.empty()) p += "Authorization: " + autorizacion + "\r\n";
  return p + "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n\r\n" + cuerpo;
}

class ReceptorTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    AjustesReceptor a;
    a.activo = true;
    a.host = "127.0.0.1";
    a.token = kToken;
    a.maximo = 4096;
    auto r = Receptor::Iniciar(a, t_.cfg(), "flespi_1");
    ASSERT_TRUE(r) << r.error().message();
    receptor_ = std::move(*r);
  }
  void TearDown() override {
    receptor_.reset();
    WorkerTest::TearDown();
  }
  int64_t Filas() { return Count("SELECT COUNT(*) FROM flespi_1"); }
  std::unique_ptr<Receptor> receptor_;
};

// Elements split as they are in the array, never re-encoded: nested arrays
// and objects, brackets, commas and escaped quotes inside strings, blanks.
TEST(PartirArreglo, TheElementsAsTheyAreInTheArray) {
  struct Caso {
    std::string cuerpo;
    std::vector<std::string> elementos;
  };
  const Caso casos[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {R"([{"a":1}])", {R"({"a":1})"}},
      {R"( [ {"a" : [1, {"b":"],[{"}]} ,  {"c":"x\"],"}, 7, "s", null ] )",
       {R"({"a" : [1, {"b":"],[{"}]})", R"({"c":"x\"],"})", "7", R"("s")", "null"}},
      {"[{\"ident\":\"\xC3\xB1\",\"t\":1.50}]", {"{\"ident\":\"\xC3\xB1\",\"t\":1.50}"}},
  };
  for (const Caso& c : casos) {
    auto r = PartirArreglo(c.cuerpo);
    ASSERT_TRUE(r) << c.cuerpo << ": " << r.error().message();
    EXPECT_EQ(std::vector<std::string>(r->begin(), r->end()), c.elementos) << c.cuerpo;
  }
  for (const char* malo : {"", "{\"a\":1}", "[1,", "[1]]", "1", "[\"\xFF\"]"}) {
    EXPECT_FALSE(PartirArreglo(malo)) << malo;
  }
}

TEST_F(ReceptorTest, StagesEachElementAsReceivedInOneTransaction) {
  const std::string uno = R"({"ident":"rx1","timestamp":1766100000.25,"position.latitude":-34.6,"position.longitude":-58.4})";
  const std::string dos = R"({ "ident" : "rx1", "record.seqnum":7, "timestamp":1766100030})";
  auto [status, cuerpo] = Pedir(receptor_->puerto(), Post("[" + uno + ",\n  " + dos + ", 12, \"texto\"]"));
  EXPECT_EQ(status, 200) << cuerpo;
  EXPECT_EQ(cuerpo, "4 messages staged\n");
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(json_data ORDER BY id SEPARATOR '|') FROM flespi_1 WHERE proceso_parseado = 0"),
            uno + "|" + dos + "|12|\"texto\"");
  // An empty array: nothing to stage, and all well.
  std::tie(status, cuerpo) = Pedir(receptor_->puerto(), Post("[]"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Filas(), 4);
  // Elements that are no messages stay pending for the worker to hold back.
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_rx1"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 2);
}

TEST_F(ReceptorTest, RefusedRequestsWriteNothingAndSayWhy) {
  struct Caso {
    std::string peticion;
    int status;
    std::string dice;
  };
  const std::string cuerpo = R"([{"ident":"rx2","timestamp":1766100000}])";
  const Caso casos[] = {
      {Post(cuerpo, ""), 401, "unauthorized"},
      {Post(cuerpo, "Bearer " + std::string(40, 'x')), 401, "unauthorized"},
      {Post(cuerpo, "Bearer " + kToken.substr(1)), 401, "unauthorized"},
      {Post(cuerpo, "Basic " + kToken), 401, "unauthorized"},
      {Post(R"({"ident":"rx2"})"), 400, "not a JSON array"},
      {Post("[{\"ident\":"), 400, "not JSON"},
      {Post(cuerpo, "Bearer " + kToken, "/otra"), 404, "/flespi"},
      {Post("", "Bearer " + kToken, "/flespi", "GET"), 405, "only POST"},
      // Past FLOTAD_RECEIVER_MAX_BYTES: refused on its length, unread.
      {"POST /flespi HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\nContent-Length: 5000\r\n\r\n[", 413, "4096"},
      {"POST /flespi HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n",
       411, ""},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.peticion.substr(0, 60));
    auto [status, texto] = Pedir(receptor_->puerto(), c.peticion);
    EXPECT_EQ(status, c.status) << texto;
    EXPECT_NE(texto.find(c.dice), std::string::npos) << texto;
  }
  EXPECT_EQ(Filas(), 0);
  // The token is never logged.
  EXPECT_EQ(Logs().find(kToken), std::string::npos);
}

// A database that does not answer: 503, so the stream sends the batch again.
TEST_F(ReceptorTest, AFailedCommitIsA503) {
  db::DBConfig sinBase = t_.cfg();
  sinBase.Port = "1";
  AjustesReceptor a;
  a.activo = true;
  a.host = "127.0.0.1";
  a.token = kToken;
  auto r = Receptor::Iniciar(a, sinBase, "flespi_1");
  ASSERT_TRUE(r);
  auto [status, texto] = Pedir((*r)->puerto(), Post(R"([{"ident":"rx3","timestamp":1766100000}])"));
  EXPECT_EQ(status, 503) << texto;
  EXPECT_NE(texto.find("send it again"), std::string::npos) << texto;
  // A table the server refuses to write: the same, and nothing half-written.
  auto otra = Receptor::Iniciar(a, t_.cfg(), "flespi_no_existe");
  ASSERT_TRUE(otra);
  std::tie(status, texto) = Pedir((*otra)->puerto(), Post(R"([{"ident":"rx3"},{"ident":"rx3"}])"));
  EXPECT_EQ(status, 503) << texto;
  EXPECT_EQ(Filas(), 0);
}

// The reply lost after the commit: the stream sends the same batch again,
// and it is staged again; the worker stores each message once, with and
// without a message number.
TEST_F(ReceptorTest, ABatchSentAgainIsStoredOnce) {
  const std::string lote = R"([{"ident":"rx4","record.seqnum":41,"timestamp":1766100000,"position.latitude":-34.6,)"
                           R"("position.longitude":-58.4},{"ident":"rx4","timestamp":1766100030.5,"battery.voltage":12.6},)"
                           R"({"ident":"rx4","timestamp":1766100060.75,"position.latitude":-34.61,"position.longitude":-58.4}])";
  EXPECT_EQ(Pedir(receptor_->puerto(), Post(lote)).first, 200);
  Run();
  EXPECT_EQ(Pedir(receptor_->puerto(), Post(lote)).first, 200);
  Run();
  EXPECT_EQ(Pedir(receptor_->puerto(), Post(lote)).first, 200);
  EXPECT_EQ(Pedir(receptor_->puerto(), Post(lote)).first, 200);
  Run();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM LOG_rx4"), 3);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT Reporte_FechaGPS, Reporte_Completo) FROM LOG_rx4"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1"), 3) << "the copies' staging rows deleted";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flespi_1 WHERE proceso_parseado = 0"), 0);
}

}  // namespace
}  // namespace servicio
