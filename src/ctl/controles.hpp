// ctl/controles.hpp: the fleet's control settings as the service's checks
// read them. Finds the settings that make a control fire on every report or
// never: criterion values that do not read as the check reads them, zones
// that cannot hold a position, types the service does not evaluate, controls
// that can never be evaluated. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/pool.hpp"

namespace ctl {

struct HallazgoControl {
  int64_t idControl = 0;  // IdControlAlerta
  int64_t tipo = 0;       // Crit_IdTipoAlerta (0 when NULL)
  std::string que;        // what is wrong and what it does, in words
};

// Every active, plain control assigned to a vehicle in `base` (the alert
// database), in control id order.
base::Result<std::vector<HallazgoControl>> RevisarControles(db::Pool& alerta, const std::string& base);

}  // namespace ctl
