// The batch memo's read ahead: the reads noted for a batch, sent joined, give
// every key the answer its single read gives, as the server compares keys.
#include "db/memo.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdb.hpp"

namespace {

using testing_db::TestDb;

// A result as text, row by row, NULL told apart.
std::vector<std::string> Texto(const db::Result<db::Rows>& rows) {
  if (!rows) return {"error: " + rows.error().message()};
  std::vector<std::string> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    std::string fila;
    for (size_t c = 0; c < rows->columns(); ++c) fila += ((*rows)[i].IsNull(c) ? "NULL" : std::string((*rows)[i].Raw(c))) + "|";
    out.push_back(fila);
  }
  return out;
}

TEST(LecturaAnticipada, EachKeyGetsItsSingleReadsAnswerAsTheServerMatchesIt) {
  TestDb t(false);
  auto pool = t.NewPool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE cfg (k VARCHAR(20) COLLATE utf8mb4_general_ci, n INT, orden INT, x DOUBLE)"));
  ASSERT_TRUE(pool->Exec("INSERT INTO cfg VALUES ('ABC', 1, 3, 0.1), ('abc ', 2, 1, NULL), ('Abc', 3, 2, 1e-7), "
                         "('é', 4, 1, -2.5), ('e', 5, 2, 3), ('otro', 6, 1, 4)"));
  // Case, trailing spaces and accents under the column's collation; a key
  // with no row; one key asked twice.
  const std::vector<std::string> claves = {"abc", "ABC  ", "e", "É", "nada", "otro", "abc"};
  // A read joined by its keys (no ORDER BY, no LIMIT), one whose ORDER BY
  // must hold inside the joined statement, one with ORDER BY and LIMIT, and
  // one of two keys.
  const std::vector<std::string> lecturas = {
      "SELECT n, x FROM " + pool->Prefijo() + "cfg WHERE k = ?",
      "SELECT n FROM " + pool->Prefijo() + "cfg WHERE k = ? ORDER BY orden",
      "SELECT n FROM " + pool->Prefijo() + "cfg WHERE k = ? ORDER BY orden DESC LIMIT 1",
      "SELECT n FROM " + pool->Prefijo() + "cfg WHERE k = ? AND orden >= ?",
  };
  auto leer = [&](db::Pool& p, const std::string& sql, const std::string& k) {
    return sql.find("orden >= ?") != std::string::npos
               ? db::LeerConfiguracion(p, sql, {std::string_view(k), int64_t{2}})
               : db::LeerConfiguracion(p, sql, {std::string_view(k)});
  };
  db::Memo memo;
  db::Memo::Alcance alcance(&memo);
  memo.Anotar(true);
  for (const std::string& sql : lecturas) {
    for (const std::string& k : claves) EXPECT_FALSE(leer(*pool, sql, k)) << "noted, not sent";
  }
  memo.Anotar(false);
  EXPECT_EQ(memo.lecturas(), 0u);
  EXPECT_EQ(memo.Anticipar(), lecturas.size()) << "one statement per read";
  const size_t enviadas = memo.lecturas();
  for (const std::string& sql : lecturas) {
    for (const std::string& k : claves) {
      SCOPED_TRACE(sql + " with " + k);
      auto sola = [&] {
        db::Memo::Alcance ninguna(nullptr);
        return leer(*pool, sql, k);
      }();
      EXPECT_EQ(Texto(leer(*pool, sql, k)), Texto(sola));
    }
  }
  EXPECT_EQ(memo.lecturas(), enviadas) << "every answer came from the memo";
}

}  // namespace
