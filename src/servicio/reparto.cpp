/*
 * Splits devices among writers by hash and runs a task on them in rounds: Correr publishes it
 * under mu_ and raises ronda_, each thread runs it once, and the last to finish wakes Correr.
 */
#include "servicio/reparto.hpp"

#include <cstdint>

#include "db/types.hpp"

namespace servicio {

size_t EscritorDe(std::string_view ident, size_t k) {
  if (k <= 1) return 0;
  // FNV-1a over the ident as the server compares it: fixed by its
  // definition, unlike std::hash.
  uint64_t h = 14695981039346656037ull;
  for (char c : db::Plegado(ident)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return static_cast<size_t>(h % k);
}

Reparto::Reparto(size_t k) {
  for (size_t w = 0; w < k; ++w) partes_.push_back(std::make_unique<EstadoTabla>());
  for (size_t w = 1; w < k; ++w) hilos_.emplace_back([this, w] { hilo(w); });
}

Reparto::~Reparto() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a thread about to sleep cannot miss the wake-up.
    fin_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : hilos_) t.join();
}

void Reparto::hilo(size_t w) {
  uint64_t vista = 0;
  for (;;) {
    const std::function<void(size_t)>* tarea = nullptr;
    {
      std::unique_lock lock(mu_);
      // A round announced before this wait still differs from vista, so it is not missed.
      cv_.wait(lock, [&] { return fin_ || ronda_ != vista; });
      if (fin_) return;
      vista = ronda_;
      tarea = tarea_;
    }
    (*tarea)(w);
    std::lock_guard lock(mu_);
    if (--pendientes_ == 0) cv_.notify_all();
  }
}

void Reparto::Correr(const std::function<void(size_t)>& f) {
  {
    std::lock_guard lock(mu_);
    tarea_ = &f;
    // Counts the threads without the caller: 3 for k = 4; 0 for k = 1, where the wait below ends
    // at once.
    pendientes_ = hilos_.size();
    ++ronda_;
  }
  cv_.notify_all();
  f(0);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pendientes_ == 0; });
  tarea_ = nullptr;
}

}  // namespace servicio
