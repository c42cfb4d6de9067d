/*
 * Runs the pool, its connections and its transactions against a live server and judges them from
 * outside: by the connection id the server reports, the pool's counters and the rows left in a
 * table. Each test makes its own TestDb, and the limits given to a pool are the most connections
 * open, the most kept idle and their lifetime. A plain statement borrows a connection while it
 * runs, a lease keeps one until it is destroyed, and a transaction ties the pools of its settings
 * to one connection. Where statements run one at a time, the id just read belongs to the
 * connection the next statement will get.
 */
#include "db/pool.hpp"

#include "db/connection.hpp"
#include "db/transaccion.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "servicio/supervisor.hpp"
#include "testdb.hpp"

namespace {

using namespace std::chrono_literals;
using testing_db::TestDb;

// The server's id tells one connection from another, so equal ids mean reuse and different ids a
// replacement. Reading it is itself a statement, so it can open a connection or discard an expired
// one. A failed read is reported and gives -1.
int64_t ConnectionId(db::Pool& pool) {
  auto rows = pool.QueryRow("SELECT CONNECTION_ID()");
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? (*rows)[0].Int(0).value_or(-1) : -1;
}

// The kill goes through a pool of its own with the admin settings, so it neither borrows from the
// pool under test nor changes its counters.
void Kill(const TestDb& t, int64_t id) {
  auto admin = db::Pool::Open(t.admin());
  ASSERT_TRUE(admin->Exec("KILL CONNECTION " + std::to_string(id)));
}

TEST(Pool, CallerWaitsWhileMaxOpenConnectionsAreLent) {
  TestDb t;
  auto pool = t.NewPool({1, 1, {}});
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease);
  std::atomic<bool> done{false};
  // The only connection is lent to the lease, so this statement has to block inside the pool until
  // the lease is given back.
  std::thread other([&] {
    EXPECT_TRUE(pool->Exec("DO 1"));
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "a second connection was opened beyond max_open";
  { auto released = std::move(*lease); }
  // The lease was moved into a variable that died with its block, which returned the connection.
  // Joining before that would hang, since the thread could not finish.
  other.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(pool->Stats().opened, 1u);
  // The counter shows that the thread really blocked in the pool; the flag alone would also be
  // false if the thread had merely not started.
  EXPECT_GE(pool->Stats().waits, 1u);
}

TEST(Pool, SurplusIdleConnectionsAreClosed) {
  TestDb t;
  auto pool = t.NewPool({10, 1, {}});
  {
    // Three leases held together force three connections. They all end with this block, and with
    // room for one idle connection the other two are closed: 3 open becomes 1.
    auto a = pool->Acquire(), b = pool->Acquire(), c = pool->Acquire();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool->Stats().open, 3);
  }
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
}

// The client library keeps a receive buffer as large as the largest value a
// connection read, so such a connection is closed when returned.
TEST(Pool, AConnectionThatReadAValueOverAMegabyteIsNotKept) {
  TestDb t;
  auto pool = t.NewPool({4, 4, {}});
  // Small values first, as text and as a prepared statement, to show that neither way of sending
  // costs the connection by itself.
  ASSERT_TRUE(pool->QueryRow("SELECT REPEAT('x', 1000)"));
  ASSERT_TRUE(pool->QueryRow("SELECT ?", {std::string_view("y")}));
  EXPECT_EQ(pool->Stats().idle, 1);
  // Both ways of sending are tried because each receives its result differently. The value is 2 <<
  // 20 = 2097152 bytes, twice the limit.
  for (bool preparada : {false, true}) {
    auto rows = preparada ? pool->QueryRow("SELECT REPEAT('x', ?)", {int64_t{2 << 20}})
                          : pool->QueryRow("SELECT REPEAT('x', 2097152)");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ((*rows)[0].Raw(0).size(), 2u << 20);
    EXPECT_EQ(pool->Stats().idle, 0) << (preparada ? "prepared" : "text");
    EXPECT_EQ(pool->Stats().open, 0);
    // A small read opens a fresh connection that is kept, so the next round again starts with one
    // idle connection to lose.
    ASSERT_TRUE(pool->QueryRow("SELECT 1"));
    EXPECT_EQ(pool->Stats().idle, 1);
  }
}

TEST(Pool, ExpiredConnectionIsReplaced) {
  TestDb t;
  auto pool = t.NewPool({5, 5, 100ms});
  int64_t first = ConnectionId(*pool);
  EXPECT_EQ(first, ConnectionId(*pool)) << "an idle connection within its lifetime is reused";
  // 150 ms outlasts the 100 ms lifetime, so the third id comes from a new connection: two opened
  // for three reads.
  std::this_thread::sleep_for(150ms);
  EXPECT_NE(first, ConnectionId(*pool));
  EXPECT_EQ(pool->Stats().opened, 2u);
}

TEST(Pool, KilledIdleConnectionIsDiscardedAndTheStatementRunsOnce) {
  TestDb t;
  auto pool = t.NewPool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE k (v INT)"));
  // Warm the statement cache, so the next insert would go straight to execute.
  ASSERT_TRUE(pool->Exec("INSERT INTO k (v) VALUES (?)", {int64_t{0}}));
  int64_t id = ConnectionId(*pool);
  Kill(t, id);
  // Gives the server time to close its end, so the pool can find the connection dead before it
  // sends anything. That is what makes running the insert on another connection free of
  // duplicates.
  std::this_thread::sleep_for(50ms);
  auto r = pool->Exec("INSERT INTO k (v) VALUES (?)", {int64_t{1}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(id, ConnectionId(*pool));
  // The warm-up row holds 0, so counting only v = 1 gives 1 when the insert ran exactly once, 0
  // when it was lost and 2 when it was sent twice.
  auto n = pool->QueryRow("SELECT COUNT(*) FROM k WHERE v = 1");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0].Int(0).value(), 1);
}

TEST(Pool, StatementWhoseConnectionDiesAfterSendingIsNotRetried) {
  TestDb t;
  auto pool = t.NewPool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE k (v INT)"));
  int64_t id = ConnectionId(*pool);  // the connection the insert will use
  // The kill comes 300 ms into a statement that sleeps for a second, so the server already has it
  // and the client cannot know whether it took effect.
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    Kill(t, id);
  });
  // Sleeps on the server; the kill lands while it runs. A retry on a fresh
  // connection would insert the row after all.
  auto r = pool->Exec("INSERT INTO k (v) SELECT ? FROM DUAL WHERE SLEEP(1) = 0", {int64_t{7}});
  killer.join();
  EXPECT_FALSE(r);
  // Longer than the statement's own sleep, so a copy still running on the server would have stored
  // its row before the count.
  std::this_thread::sleep_for(1200ms);
  auto n = pool->QueryRow("SELECT COUNT(*) FROM k");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0].Int(0).value(), 0);
  EXPECT_TRUE(pool->Ping());
}

// A connection killed while a statement runs answers 1927 on the server's
// side: a lost connection like any other, and the pool does not reuse it.
// 1053 (shutdown) is classed with it; other server errors are not.
// The server's errors for a killed connection (1927) and a shutdown (1053)
// end the connection: they count as connection failures and the pool never
// lends that connection again. Other server errors leave it in use. The
// server raises each code itself (SIGNAL), on a live connection.
TEST(Pool, KilledConnectionAndServerShutdownAreConnectionFailures) {
  TestDb t;
  // With a single connection the id can change only if the pool dropped the old one.
  auto pool = t.NewPool({1, 1, {}});
  struct Case { unsigned code; bool perdida; };
  for (Case k : {Case{1927, true}, Case{1053, true}, Case{1146, false}, Case{1213, false}}) {
    SCOPED_TRACE(k.code);
    const int64_t id = ConnectionId(*pool);
    auto r = pool->Exec(fmt::format("SIGNAL SQLSTATE '70100' SET MYSQL_ERRNO = {}", k.code));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), k.code) << r.error().message();
    EXPECT_EQ(db::IsConnectionFailure(r.error()), k.perdida);
    // Compares two truths: the id must change for 1927 and 1053 and must stay the same for 1146
    // and 1213, a missing table and a deadlock, after which the session is still usable.
    EXPECT_EQ(ConnectionId(*pool) != id, k.perdida) << "a lost connection is dropped, no other";
  }
}

TEST(Pool, AStatementPastTheReadTimeOutFailsAsALostConnection) {
  TestDb t;
  db::DBConfig cfg = t.cfg();
  // One second against a statement of four.
  cfg.timeouts.read = 1;
  auto pool = db::Pool::Open(cfg, {2, 2, {}});
  auto start = std::chrono::steady_clock::now();
  auto r = pool->Query("SELECT SLEEP(4)");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // Codes from 2000 to 2999 are the client library's own, so the failure was found on this side
  // and is not an answer from the server.
  EXPECT_GE(r.error().code(), 2000u) << r.error().message();
  EXPECT_LT(r.error().code(), 3000u);
  EXPECT_LT(took, 3500ms) << "the read time-out, not the statement, ended the wait";
  EXPECT_TRUE(pool->Query("SELECT 1")) << "the pool goes on with a fresh connection";
}

TEST(Pool, TlsVerifiesTheServerCertificate) {
  TestDb t;
  const char* ca = std::getenv("FLOTAD_TEST_DB_CA");
  const char* otra = std::getenv("FLOTAD_TEST_DB_OTHER_CA");
  ASSERT_TRUE(ca && otra) << "scripts/db.sh gives the server a certificate";
  // The field ok says whether a connection is expected at all; only then is there a cipher to look
  // at.
  struct Case { const char* name; const char* ca; bool verify; bool ok; };
  const Case kCases[] = {
      {"the server's authority", ca, true, true},
      {"another authority", otra, true, false},
      {"another authority, verification off", otra, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db::DBConfig cfg = t.cfg();
    cfg.tls = {true, c.verify, c.ca, "", ""};
    // Opening the pool does not report a refused certificate; the failure appears in the first
    // statement, which needs a connection.
    auto pool = db::Pool::Open(cfg, {1, 1, {}});
    auto cipher = pool->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    ASSERT_EQ(cipher.has_value(), c.ok) << (cipher ? "" : cipher.error().message());
    if (c.ok) {
      // The server leaves this status value empty on an unencrypted session, which is also how the
      // plain connection below is recognised.
      EXPECT_FALSE((*cipher)[0].Raw(1).empty()) << "the connection is encrypted";
    }
  }
  // Without TLS nothing changes: plain TCP.
  auto plain = t.NewPool()->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)[0].Raw(1).empty());
}

// The switches read in any letter case: each of these turns TLS on, so a
// wrong authority fails the connection instead of leaving it in the clear.
// A word that is neither yes nor no stops the start.
TEST(Pool, TlsSwitchesReadInAnyCaseAndRefuseOtherWords) {
  TestDb t;
  const char* otra = std::getenv("FLOTAD_TEST_DB_OTHER_CA");
  ASSERT_TRUE(otra);
  const db::DBConfig base = t.cfg();
  for (const char* v : {"ON", "TRUE", "Yes", "enabled", "1"}) {
    SCOPED_TRACE(v);
    // The settings are read from variables that begin with the name given to getDBConfigFromEnv,
    // here SRC.
    setenv("SRC_DB_HOST", base.Host.c_str(), 1);
    setenv("SRC_DB_PORT", base.Port.c_str(), 1);
    setenv("SRC_DB_USER", base.User.c_str(), 1);
    setenv("SRC_DB_PASS", base.Password.c_str(), 1);
    setenv("SRC_DB_NAME", base.Database.c_str(), 1);
    setenv("SRC_DB_TLS", v, 1);
    setenv("SRC_DB_TLS_CA", otra, 1);
    EXPECT_TRUE(servicio::VerificarInterruptores());
    db::DBConfig cfg = servicio::getDBConfigFromEnv("SRC");
    EXPECT_TRUE(cfg.tls.enabled);
    auto pool = db::Pool::Open(cfg, {1, 1, {}});
    // The failed ping is the evidence that TLS is on with verification: over plain TCP the wrong
    // authority would go unnoticed.
    EXPECT_FALSE(pool->Ping()) << "connected although the authority is wrong";
    setenv("SRC_DB_TLS_VERIFY", "OFF", 1);
    auto sinVerificar = db::Pool::Open(servicio::getDBConfigFromEnv("SRC"), {1, 1, {}});
    auto cipher = sinVerificar->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    ASSERT_TRUE(cipher) << cipher.error().message();
    EXPECT_FALSE((*cipher)[0].Raw(1).empty()) << "verification off still encrypts";
    // Removed so that the next word is again tried with verification at its default, which is on.
    unsetenv("SRC_DB_TLS_VERIFY");
  }
  // One variable at a time, removed before the next, so the message can only be about the one just
  // set.
  for (const char* var : {"SRC_DB_TLS", "SRC_DB_TLS_VERIFY"}) {
    setenv(var, "sometimes", 1);
    auto s = servicio::VerificarInterruptores();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(std::string(var) + "=\"sometimes\""), std::string::npos)
        << s.error().message();
    unsetenv(var);
  }
  // The environment belongs to the whole process, so whatever stays set would reach the tests that
  // run later.
  for (const char* var : {"SRC_DB_HOST", "SRC_DB_PORT", "SRC_DB_USER", "SRC_DB_PASS", "SRC_DB_NAME",
                          "SRC_DB_TLS", "SRC_DB_TLS_CA"}) {
    unsetenv(var);
  }
}

TEST(Pool, NoRowsIsDistinctFromFailure) {
  TestDb t;
  auto pool = t.NewPool();
  // 1 = 2 holds for no row, so the statement succeeds with an empty result, and QueryRow turns
  // that into an error of its own kind.
  auto none = pool->QueryRow("SELECT 1 FROM dual WHERE ? = 2", {int64_t{1}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::Error::Kind::kNoRows));
  auto bad = pool->QueryRow("SELECT x FROM no_such_table WHERE ? = 1", {int64_t{1}});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(base::Error::Kind::kNoRows));
  EXPECT_EQ(bad.error().code(), 1146u);
  EXPECT_TRUE(pool->Ping()) << "a server error leaves the connection usable";
}

TEST(Pool, TypedReadsConvertOrFail) {
  TestDb t;
  auto pool = t.NewPool();
  // Columns 0 to 6 in order: NULL, a word, an integer, digits after a space, a double, a decimal
  // and a negative integer.
  auto rows = pool->QueryRow(
      "SELECT NULL, 'abc', 42, ' 7', CAST(? AS DOUBLE), CAST(? AS DECIMAL(10,2)), -5", {0.1, 2.5});
  ASSERT_TRUE(rows) << rows.error().message();
  db::RowView r = (*rows)[0];
  using K = base::Error::Kind;
  // NULL does not become 0 or an empty text: the plain reads fail, and only the nullable ones can
  // express it.
  EXPECT_TRUE(r.Int(0).error().Is(K::kConversion));
  EXPECT_TRUE(r.Text(0).error().Is(K::kConversion));
  EXPECT_FALSE(r.NullableInt(0).value().has_value());
  EXPECT_FALSE(r.NullableText(0).value().has_value());
  EXPECT_TRUE(r.Int(1).error().Is(K::kConversion));
  // The whole text must be a number; the leading space is enough to refuse ' 7'.
  EXPECT_TRUE(r.Int(3).error().Is(K::kConversion));
  EXPECT_EQ(r.Int(2).value(), 42);
  EXPECT_EQ(r.Text(2).value(), "42");
  EXPECT_EQ(r.NullableInt(2).value(), 42);
  // Exact equality is meant: the double must come back with the same bits, not rounded on the way
  // through text.
  EXPECT_EQ(r.Double(4).value(), 0.1);
  EXPECT_EQ(r.Text(5).value(), "2.50");
  // A decimal is refused as an integer and not cut down to 2, while its text keeps both decimals.
  EXPECT_TRUE(r.Int(5).error().Is(K::kConversion));
  EXPECT_EQ(r.Int(6).value(), -5);
}

TEST(Pool, UpdateReportsRowsMatchedNotChanged) {
  TestDb t;
  auto pool = t.NewPool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE u (id INT PRIMARY KEY, v INT)"));
  ASSERT_TRUE(pool->Exec("INSERT INTO u VALUES (1, 5)"));
  // The row already holds 5, so nothing changes. The server's default count would be 0 here; the
  // matched row must count as 1, with parameters and, further down, as plain text.
  for (auto params : {std::initializer_list<db::Param>{int64_t{5}, int64_t{1}}}) {
    auto r = pool->Exec("UPDATE u SET v = ? WHERE id = ?", params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rows_affected, 1u) << "an UPDATE that changes nothing still matches its row";
  }
  auto text = pool->Exec("UPDATE u SET v = 5 WHERE id = 1");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rows_affected, 1u);
}

TEST(Pool, TimesRoundTripAsTheirUtcReading) {
  TestDb t;
  auto pool = t.NewPool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE tm (d DATETIME)"));
  using namespace std::chrono;
  db::Time when = sys_days(2024y / March / 9) + 21h + 4min + 5s;
  ASSERT_TRUE(pool->Exec("INSERT INTO tm VALUES (?)", {when}));
  // The text shows what is really stored. A time zone shift made on writing and undone on reading
  // would cancel out in the timestamp and go unnoticed without it.
  auto rows = pool->QueryRow("SELECT d, d FROM tm WHERE d = ?", {when});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)[0].Text(0).value(), "2024-03-09 21:04:05");
  EXPECT_EQ((*rows)[0].Timestamp(1).value(), when);
}

TEST(Pool, LongTextsAndUtf8ArriveWhole) {
  TestDb t;
  auto pool = t.NewPool();
  std::string big(100000, 'x');
  big += "ñandú ✓";
  auto rows = pool->QueryRow("SELECT ?, CHAR_LENGTH(?)", {std::string_view(big), std::string_view(big)});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)[0].Text(0).value(), big);
  // 100000 letters and 7 characters more, though those 7 take 11 bytes in UTF-8. A connection
  // using a one-byte character set would answer 100011.
  EXPECT_EQ((*rows)[0].Int(1).value(), 100007);
}

TEST(Connection, PreparesOncePerConnectionAndBoundsItsCache) {
  TestDb t;
  auto conn = db::Connection::Open(t.cfg(), /*stmt_cache_size=*/2);
  ASSERT_TRUE(conn) << conn.error().message();
  // Reads the session's own count of prepared statements. It has no parameters and does not raise
  // the count itself.
  auto prepares = [&] {
    db::Rows rows;
    EXPECT_TRUE((*conn)->Query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'", {}, &rows));
    return rows[0].Int(1).value_or(-1);
  };
  db::Param p[] = {int64_t{1}};
  for (int i = 0; i < 10; ++i) {
    db::Rows rows;
    ASSERT_TRUE((*conn)->Query("SELECT ? + 1", p, &rows));
    EXPECT_EQ(rows[0].Int(0).value(), 2);
  }
  EXPECT_EQ(prepares(), 1);
  db::Rows rows;
  // With room for two, this statement fills the cache and the next one pushes out the first.
  // Running the first again then makes four preparations: 1 + 1 + 1 + 1.
  ASSERT_TRUE((*conn)->Query("SELECT ? + 2", p, &rows));
  ASSERT_TRUE((*conn)->Query("SELECT ? + 3", p, &rows));
  EXPECT_EQ((*conn)->cached_statements(), 2u);
  ASSERT_TRUE((*conn)->Query("SELECT ? + 1", p, &rows));  // evicted: prepared again
  EXPECT_EQ(prepares(), 4);
}

// A statement the server refused without effect runs again, a bounded number
// of times, and takes effect once; after a node that was not ready, on a fresh
// connection. Any other refusal is final at once, and so is a lock wait
// time-out: sent again it would wait as long again.
TEST(Pool, StatementsRefusedWithoutEffectRunAgain) {
  TestDb t(false);
  auto pool = t.NewPool({2, 2, {}});
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT PRIMARY KEY)"));
  // Each case arms a table to refuse its inserts with codigo the first veces times, then tells
  // whether the row ends up stored and how many connections the pool had to open.
  struct Caso {
    int codigo, veces;
    bool guardado;
    int conexionesNuevas;
    int quedan;  // refusals not met: attempts are bounded
  };
  int id = 0;
  // For two deadlocks the third attempt stores the row and no refusal is left. A lock wait
  // time-out armed three times is met once, leaving 2. A node not ready costs one connection per
  // refusal, so 2. In the last case the first attempt and kRepeticiones repeats meet all refusals
  // but one.
  for (const Caso& c : {Caso{db::kErLockDeadlock, 2, true, 0, 0}, Caso{db::kErLockWaitTimeout, 3, false, 0, 2},
                        Caso{db::kErNodoNoListo, 2, true, 2, 0}, Caso{1644, 2, false, 0, 1},
                        Caso{db::kErLockDeadlock, db::Pool::kRepeticiones + 2, false, 0, 1}}) {
    SCOPED_TRACE(fmt::format("error {} {} times", c.codigo, c.veces));
    ASSERT_TRUE(testing_db::InyectarRechazo(t.cfg(), "t", c.codigo, c.veces));
    // Taken after arming the table and just before the insert, so the difference counts only the
    // connections the insert needed.
    const uint64_t abiertas = pool->Stats().opened;
    // A new id for each case, so a row stored by an earlier one can neither collide with it nor be
    // counted for it.
    auto r = pool->Exec("INSERT INTO t VALUES (?)", {++id});
    EXPECT_EQ(r.has_value(), c.guardado);
    if (!r) {
      EXPECT_EQ(r.error().code(), static_cast<unsigned>(c.codigo));
    }
    auto filas = pool->QueryRow("SELECT COUNT(*) FROM t WHERE id = ?", {id});
    ASSERT_TRUE(filas);
    EXPECT_EQ((*filas)[0].Int(0).value_or(-1), c.guardado ? 1 : 0);
    EXPECT_EQ(pool->Stats().opened - abiertas, static_cast<uint64_t>(c.conexionesNuevas));
    auto quedan = pool->QueryRow("SELECT veces FROM inyeccion");
    ASSERT_TRUE(quedan);
    EXPECT_EQ((*quedan)[0].Int(0).value_or(-1), c.quedan);
  }
}

// A transaction serves every pool of its settings on one connection: rolled
// back, their writes are gone and a pool of other settings kept its own; a
// refusal on the statement's own merits undoes only that statement, one that
// ends the transaction fails it, and every later statement, without sending.
TEST(Transaccion, JoinsPoolsOfTheSameSettingsAndTellsWhatEndsIt) {
  TestDb t(false);
  auto a = t.NewPool({2, 2, {}}), b = t.NewPool({2, 2, {}});
  db::DBConfig otra = t.cfg();
  otra.timeouts.write = 59;  // another setting: another connection
  auto c = db::Pool::Open(otra, {2, 2, {}});
  ASSERT_TRUE(a->Exec("CREATE TABLE t (id INT PRIMARY KEY)"));
  // Counts through pool a, so while a transaction of these settings is open it would see that
  // transaction's own rows. It is called only once they have ended.
  auto filas = [&] { return (*a->QueryRow("SELECT COUNT(*) FROM t"))[0].Int(0).value_or(-1); };
  {
    auto tx = db::Transaccion::Begin(*a);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(a->Exec("INSERT INTO t VALUES (?)", {int64_t{1}}));
    EXPECT_TRUE(b->Exec("INSERT INTO t VALUES (?)", {int64_t{2}}));
    EXPECT_EQ(ConnectionId(*a), ConnectionId(*b));
    EXPECT_NE(ConnectionId(*a), ConnectionId(*c));
    // This pool is outside the transaction, so row 3 is committed at once and survives the
    // rollback.
    EXPECT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {int64_t{3}}));
    auto repetida = b->Exec("INSERT INTO t VALUES (?)", {int64_t{1}});
    ASSERT_FALSE(repetida);
    EXPECT_EQ(repetida.error().code(), 1062u);
    EXPECT_FALSE((*tx)->Rota()) << "a duplicate key undoes only its statement";
    // Rows 1 and 2 are the transaction's own, and 3 was committed by the other pool before this
    // first read of the table.
    EXPECT_EQ((*b->QueryRow("SELECT COUNT(*) FROM t"))[0].Int(0).value_or(-1), 3) << "it sees its own writes";
  }
  EXPECT_EQ(filas(), 1) << "rolled back when not committed; the other pool's row stays";

  ASSERT_TRUE(testing_db::InyectarRechazo(t.cfg(), "t", db::kErLockDeadlock, 1));
  // Begun on b this time and used through a: either pool can start the transaction they share.
  auto tx = db::Transaccion::Begin(*b);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(a->Exec("DELETE FROM t WHERE id = 3"));
  // Only one refusal is armed, so a repeat would have succeeded. It must not happen here: a
  // deadlock rolls back the whole transaction, and repeating just this insert would silently lose
  // the delete before it.
  auto rechazo = a->Exec("INSERT INTO t VALUES (?)", {int64_t{4}});
  ASSERT_FALSE(rechazo);
  ASSERT_TRUE((*tx)->Rota());
  EXPECT_EQ((*tx)->Rota()->code(), static_cast<unsigned>(db::kErLockDeadlock)) << "not run again inside it";
  auto despues = b->Exec("INSERT INTO t VALUES (?)", {int64_t{5}});
  ASSERT_FALSE(despues);
  // The error that broke the transaction is returned again, also through the other pool.
  EXPECT_EQ(despues.error().code(), static_cast<unsigned>(db::kErLockDeadlock));
  // Committing a broken transaction reports that it was undone, so the caller learns that none of
  // its writes remain.
  EXPECT_EQ((*tx)->Commit(), db::Transaccion::Resultado::kDeshecha);
  EXPECT_EQ(filas(), 1) << "the delete rolled back with it";
  EXPECT_EQ((*a->QueryRow("SELECT veces FROM inyeccion"))[0].Int(0).value_or(-1), 0);
  EXPECT_EQ((*a->QueryRow("SELECT COUNT(*) FROM t WHERE id = 5"))[0].Int(0).value_or(-1), 0)
      << "nothing sent after it broke";

  auto ok = db::Transaccion::Begin(*a);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(b->Exec("INSERT INTO t VALUES (?)", {int64_t{6}}));
  EXPECT_EQ((*ok)->Commit(), db::Transaccion::Resultado::kConfirmada);
  // Row 3, kept through both rollbacks, and row 6.
  EXPECT_EQ(filas(), 2);
}

}  // namespace
