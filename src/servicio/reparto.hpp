// servicio/reparto.hpp: several writers on one staging table (FLOTAD_WORKERS).
// A batch of K × 100 rows is split by device: each device goes to one writer
// by a stable hash of its ident as the server compares idents, so a device's
// messages are always stored by one connection, in their order, and each
// writer stores its share as one batch is stored (its own transaction,
// probe, marks and controls). Writers never share a device, a log table or
// an ultima_posicion row; what they share (the catalogue, alarms, alerts,
// distance totals of different pairs) takes no lock another writer waits on
// (see helper and controles for the statements' forms).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "servicio/worker.hpp"

namespace servicio {

// The writer of the device `ident` among `k`: the same for every ident the
// server takes as this one (letters of either case), on every start and
// every host.
size_t EscritorDe(std::string_view ident, size_t k);

// K writers: the calling thread and K - 1 threads of their own, started once
// and kept. Each keeps what it learns for the life of the process (the log
// tables it made, the batches it had rolled back) in its own EstadoTabla.
class Reparto {
 public:
  explicit Reparto(size_t k);
  // Ends the threads (none runs a task then).
  ~Reparto();
  Reparto(const Reparto&) = delete;
  Reparto& operator=(const Reparto&) = delete;
  size_t k() const { return partes_.size(); }
  EstadoTabla& parte(size_t w) { return *partes_[w]; }
  // Runs f(w) for every writer at once, writer 0 on the calling thread, and
  // returns once every one ended.
  void Correr(const std::function<void(size_t)>& f);

 private:
  void hilo(size_t w);
  std::vector<std::unique_ptr<EstadoTabla>> partes_;
  std::vector<std::thread> hilos_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void(size_t)>* tarea_ = nullptr;
  uint64_t ronda_ = 0;
  size_t pendientes_ = 0;
  bool fin_ = false;
};

}  // namespace servicio
