// tests/reporte_prueba.hpp: a stored message as the steps after the log insert
// see it, with every value settable by a test.
#pragma once

#include "modelos/reporte.hpp"

namespace testing_db {

struct ReportePrueba {
  modelos::StagedRecord staged;
  modelos::Reporte r{staged};

  // A report with a position, as most tests want; a test of one without
  // clears the flags.
  ReportePrueba() {
    staged.Data.TieneLatitud = staged.Data.TieneLongitud = true;
    r.conPosicion = true;
  }
  ReportePrueba(const ReportePrueba&) = delete;
  ReportePrueba& operator=(const ReportePrueba&) = delete;
  modelos::FlespiData& d() { return staged.Data; }
};

}  // namespace testing_db
