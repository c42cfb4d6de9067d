// db/diferidas.hpp: inserts that nothing of a batch reads back (device
// alarms, integration copies, notifications, control alerts while no
// cooldown reads them), held while a batch runs in one transaction and sent
// before its mark as one multi-row statement per run of rows of one
// statement text, each table's rows in the order they were asked for (so
// their ids are as when sent one by one). With no batch in scope each insert
// is sent at once, as a statement of its own.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "db/pool.hpp"

namespace db {

class Diferidas {
 public:
  // Makes `d` the calling thread's holder until the scope ends (nullptr: none).
  class Alcance {
   public:
    explicit Alcance(Diferidas* d);
    ~Alcance();
    Alcance(const Alcance&) = delete;
    Alcance& operator=(const Alcance&) = delete;

   private:
    Diferidas* anterior_;
  };

  // What becomes of a row once it was sent: `s` is its statement's outcome.
  using Desenlace = std::function<void(const Status& s)>;

  // Inserts one row: `cabeza` is "INSERT INTO t (columns)", `fila` its row
  // "(?, ?, NOW(), ...)" with `params` for its marks. Sent at once with no
  // holder in scope (`desenlace` runs before it returns); held otherwise,
  // the parameters copied.
  static void Insertar(Pool& pool, std::string_view cabeza, std::string_view fila,
                       std::initializer_list<Param> params, Desenlace desenlace);
  static void Insertar(Pool& pool, std::string_view cabeza, std::string_view fila, std::span<const Param> params,
                       Desenlace desenlace);

  // True the first time `clave` is claimed within the holder in scope (and
  // always with none): a check whose rows are held answers from here for
  // what the server cannot see yet.
  static bool Reclamar(std::string clave);

  // Sends the held rows, table by table in the order first used, each
  // multi-row statement holding up to about 2 MB of texts (a batch of large
  // rows never passes the server's packet limit). A multi-row statement the
  // server refused on a row's content undid only itself: its rows are then
  // sent one by one, so only the refused row is lost. Each row's `desenlace`
  // runs with its outcome.
  void Enviar();
  bool vacia() const { return tablas_.empty(); }

 private:
  struct Tabla {
    Pool* pool;
    std::string cabeza, fila;
    size_t porFila;
    std::vector<ValorPropio> valores;
    std::vector<Desenlace> desenlaces;
  };
  std::vector<Tabla> tablas_;
  std::unordered_set<std::string> reclamadas_;
};

}  // namespace db
