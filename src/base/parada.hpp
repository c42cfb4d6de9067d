// base/parada.hpp: the process-wide stop request. SIGTERM and SIGINT ask the
// service to stop; every loop that waits or takes new work asks here.
#pragma once

#include <chrono>

namespace base {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later, and starts the one thread that receives them: the first one
// asks for a stop and arms a deadline of `limite`, past which the process logs
// and exits with status 1. REQUIRES: called once, before any other thread.
void InstalarParada(std::chrono::milliseconds limite);

// Asks for a stop (what the signal does; tests call it directly).
void PedirDetencion();
bool DetencionPedida();

// Sleeps for `d`, or less when a stop is asked meanwhile; true when it was.
bool EsperarODetener(std::chrono::milliseconds d);

// Flushes standard error and ends the process at once with `status`, without
// running destructors (threads may still be blocked in the database client).
[[noreturn]] void Salir(int status);

}  // namespace base
