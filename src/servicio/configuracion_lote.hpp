// servicio/configuracion_lote.hpp: the configuration read ahead. Before a
// batch's messages are stored, the configuration their steps will read (the
// event catalogue and its digital-input translation, each device's event text
// and alarm flag, integrating company and control list, and the push tokens
// and master devices those lists name) is read for all of the batch's devices
// at once: one statement per kind and round, each the single reads joined
// (db/memo.hpp), so every answer is the one the single read would get. The
// answers are kept in the batch's memo; a step meets them there. A read that
// could not be made ahead is made alone when met, as without the memo. What
// the pipeline itself writes (log rows, last positions, distances) is never
// read ahead.
#pragma once

#include <vector>

#include "servicio/lectura_lote.hpp"
#include "servicio/worker.hpp"

namespace servicio {

// REQUIRES: the batch's memo in scope on this thread. Returns the statements sent.
size_t anticiparConfiguracion(const PoolSlots& pools, const NombresDB& nombres,
                              const std::vector<Dispositivo>& grouped);

}  // namespace servicio
