/*
 * Turns SIGTERM and SIGINT into a flag that other threads poll or sleep on. InstalarParada leaves
 * a detached thread collecting the blocked signals with sigwait, so the reaction is ordinary code
 * that may lock and log, which a signal handler may not. The first signal goes through
 * PedirDetencion, which wakes those in EsperarODetener; a second one, or the deadline, ends the
 * process through Salir.
 */
#include "base/parada.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.hpp"

namespace base {
namespace {

std::atomic<bool> pedida{false};
std::mutex mu;
std::condition_variable cambio;

}  // namespace

void PedirDetencion() {
  {
    // The flag changes under the mutex so that the change cannot fall between a sleeper's check
    // and its wait, which would lose the wake-up.
    std::lock_guard lock(mu);
    pedida.store(true);
  }
  cambio.notify_all();
}

bool DetencionPedida() { return pedida.load(); }

bool EsperarODetener(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return cambio.wait_for(lock, d, [] { return pedida.load(); });
}

void Salir(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

void InstalarParada(std::chrono::milliseconds limite) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, limite] {
    int sig = 0;
    sigwait(&set, &sig);
    LogSiempre("Señal {} recibida: se termina el mensaje en curso y se detiene el servicio",
               sig == SIGTERM ? "SIGTERM" : "SIGINT");
    PedirDetencion();
    // A second signal, or the deadline, ends the process whatever it is doing.
    struct timespec espera{static_cast<time_t>(limite.count() / 1000),
                           static_cast<long>(limite.count() % 1000) * 1000000L};
    int r;
    do {
      r = sigtimedwait(&set, nullptr, &espera);
    } while (r < 0 && errno == EINTR);
    // A positive result is the number of the second signal; -1 means the deadline passed.
    if (r > 0) {
      LogSiempre("Segunda señal: salida inmediata");
    } else {
      LogError("El servicio no se detuvo en {} ms: salida forzada", limite.count());
    }
    Salir(1);
  }).detach();
}

}  // namespace base
