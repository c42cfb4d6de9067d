// On a Galera cluster: a read through one node right after a commit through
// another sees it only with the causality check. Needs the nodes of
// scripts/cluster.sh (FLOTAD_CLUSTER_NODE_PORTS); scripts/cluster-test.sh runs
// it, and the plain test run skips it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "testdb.hpp"

namespace {

using namespace std::chrono_literals;

int64_t Cuenta(const db::Result<db::Rows>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? (*r)[0].Int(0).value_or(-1) : -1;
}

TEST(Galera, ACausalReadSeesACommitMadeThroughAnotherNode) {
  const char* puertos = std::getenv("FLOTAD_CLUSTER_NODE_PORTS");
  if (puertos == nullptr) GTEST_SKIP() << "no cluster: scripts/cluster-test.sh runs this test";
  std::istringstream in(puertos);
  std::string p1, p2;
  in >> p1 >> p2;
  db::DBConfig c1 = testing_db::AdminConfig(), c2 = c1;
  c1.Port = p1;
  c2.Port = p2;
  auto nodo1 = db::Pool::Open(c1);
  auto nodo2Admin = db::Pool::Open(c2);
  ASSERT_TRUE(nodo1->Exec("CREATE DATABASE IF NOT EXISTS causal"));
  ASSERT_TRUE(nodo1->Exec("CREATE OR REPLACE TABLE causal.t (id INT PRIMARY KEY)"));
  c2.Database = "causal";
  auto nodo2 = db::Pool::Open(c2);
  {
    auto lease = nodo2->Acquire();
    ASSERT_TRUE(lease);
    EXPECT_TRUE((*lease)->galera());
  }
  ASSERT_EQ(Cuenta(nodo2->QueryRowCausal("SELECT COUNT(*) FROM t")), 0);

  // Node 2 stops applying the cluster's writes while a global read lock is held.
  auto bloqueo = nodo2Admin->Acquire();
  ASSERT_TRUE(bloqueo);
  ASSERT_TRUE((*bloqueo)->Exec("FLUSH TABLES WITH READ LOCK", {}));
  ASSERT_TRUE(nodo1->Exec("INSERT INTO causal.t VALUES (1)"));
  EXPECT_EQ(Cuenta(nodo2->QueryRow("SELECT COUNT(*) FROM t")), 0) << "a plain read does not see the commit yet";

  std::atomic<bool> listo{false};
  int64_t causal = -1;
  std::thread lector([&] {
    causal = Cuenta(nodo2->QueryRowCausal("SELECT COUNT(*) FROM t"));
    listo = true;
  });
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(listo) << "the causal read waits for the node to apply the commit";
  ASSERT_TRUE((*bloqueo)->Exec("UNLOCK TABLES", {}));
  lector.join();
  EXPECT_EQ(causal, 1);
  EXPECT_TRUE(nodo1->Exec("DROP DATABASE causal"));
}

}  // namespace
