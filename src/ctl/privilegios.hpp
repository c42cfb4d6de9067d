// ctl/privilegios.hpp: what a connection's user may do, read from its own
// SHOW GRANTS (its grants and its current role's), so flotadctl can say which
// privilege is missing before the service trips over it. The text of the
// grants is never shown: it holds the password hash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"

namespace ctl {

struct Concesion {
  std::vector<std::string> privilegios;  // "SELECT", "ALL PRIVILEGES"; column grants left out
  std::string base;                      // a name pattern (`_`, `%`, `\` escapes); "*": any
  std::string tabla;                     // "*": every table of `base`
};

class Privilegios {
 public:
  // Parses the lines of SHOW GRANTS; lines that grant no privilege on an
  // object (roles, default role) are skipped.
  static Privilegios Desde(const std::vector<std::string>& lineas);

  // Whether `privilegio` is granted on `base`.`tabla`; an empty `tabla` asks
  // for it on every table of `base` (as tables the service creates need).
  bool Tiene(std::string_view privilegio, std::string_view base, std::string_view tabla) const;

  const std::vector<Concesion>& concesiones() const { return concesiones_; }

 private:
  std::vector<Concesion> concesiones_;
};

// SHOW GRANTS of the connection's user.
base::Result<Privilegios> LeerPrivilegios(db::Pool& db);

// The SQL LIKE match grant patterns use: `%` any run, `_` one character, `\`
// makes the next character literal.
bool CoincidePatron(std::string_view patron, std::string_view nombre);

}  // namespace ctl
