// tools/flota_sim.hpp: a simulated fleet that writes realistic flespi messages:
// devices driving plausible tracks, stopping, switching ignition, raising
// digital-input events, with per-device record.seqnum counting up, and a share
// of buffered (late), duplicate and malformed messages on request. The first
// five devices play fixed parts that the sample fleet's controls watch: a patrol
// shuttling along a street through its zones, an escort driving beside it, a
// vehicle standing still with its ignition on, a speeder, and a refrigerated
// truck whose temperature drifts out of range.
//
// By default the messages look like real flespi traffic: dated by the message
// time `timestamp` (with a microsecond fraction) and no position.timestamp,
// most devices without record.seqnum, a share of heartbeats that carry no
// position at all, and keys the service does not read. `positionTimestamp`
// gives the older shape instead: position.timestamp and a record.seqnum on
// every message, and always a position.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tools {

struct FlotaOpciones {
  int dispositivos = 20;
  double duplicados = 0.02;  // share of messages sent again (same seqnum)
  double demorados = 0.03;   // share held back and sent later, buffered
  double malformados = 0.0;  // share of rows that do not decode
  int sinNumero = 0;         // the last this many devices send no record.seqnum
  uint64_t semilla = 1;
  int64_t inicio = 0;        // epoch seconds of the first position; 0 = now - 1 hour
  bool positionTimestamp = false;  // the older shape (see above)
  double sinPosicion = 0.15;       // share of heartbeats without a position (default shape)
};

// The ident of device i (0-based): "86" followed by 13 digits, i + 1.
std::string IdentDispositivo(int i);

class FlotaSimulada {
 public:
  explicit FlotaSimulada(FlotaOpciones o);
  // The next staging row's json_data.
  std::string Siguiente();

 private:
  struct Vehiculo {
    std::string ident;
    double lat, lon, rumbo, velocidad, km;
    bool ignicion, puerta;
    int detenido;  // messages left standing still
    int64_t seq, ts;
    size_t indice;
    double bateria, temperatura;
  };
  std::string mensaje(Vehiculo& v, bool buffered);
  std::string latido(Vehiculo& v, bool buffered);
  // Whether device v sends record.seqnum.
  bool conNumero(const Vehiculo& v) const;
  // Moves a vehicle one message along: its part, or a random drive.
  void mover(Vehiculo& v);

  FlotaOpciones o_;
  std::mt19937_64 rng_;
  std::vector<Vehiculo> flota_;
  size_t turno_ = 0;
  std::vector<std::string> enviados_;  // recent messages, for duplicates
  std::vector<std::string> retenidos_;  // held back, sent later
};

}  // namespace tools
