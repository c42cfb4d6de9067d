/*
 * Generates the JSON rows of a simulated fleet, one per call to Siguiente, which takes the devices
 * in turn. Each row either repeats, releases or corrupts something, or comes from mensaje, which
 * advances the vehicle's clock, lets mover update its motion and then writes the fields; mensaje
 * may hand over to latido for a row without a position. Random choices all draw from the one
 * generator rng_, so the same options give the same rows if inicio is set, and adding or
 * reordering a draw changes everything after it. The fleet needs at least one device before
 * Siguiente is called.
 */
#include "tools/flota_sim.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "modelos/json.hpp"

namespace tools {

// For example, i = 41 gives "860000000000042", always 15 characters for ordinary fleet sizes.
std::string IdentDispositivo(int i) { return fmt::format("86{:013}", i + 1); }

// The patrol's street: along the meridian -58.38 between these latitudes, past
// the sample fleet's polygon, circle and route.
constexpr double kCalleLon = -58.38, kCalleSur = -34.625, kCalleNorte = -34.575;
constexpr double kPasoPatrulla = 0.0015;  // degrees of latitude per message (~165 m)

// The values are positions in flota_ and are compared with Vehiculo::indice, so their order
// decides which device plays which part. Devices from index 5 on fall to the default case in
// mover.
enum Papel : size_t { kPatrulla, kEscolta, kDetenido, kVeloz, kFrigorifico };

// Braced initialisers are evaluated left to right, so the draws for each vehicle happen in a fixed
// order. All vehicles start at the same time, and about 70% with the ignition on.
FlotaSimulada::FlotaSimulada(FlotaOpciones o) : o_(o), rng_(o.semilla) {
  int64_t inicio = o_.inicio != 0 ? o_.inicio : static_cast<int64_t>(std::time(nullptr)) - 3600;
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < o_.dispositivos; ++i) {
    // Around a city centre, spread over some 20 km.
    flota_.push_back({IdentDispositivo(i), -34.60 + (u(rng_) - 0.5) * 0.2,
                      -58.38 + (u(rng_) - 0.5) * 0.2, u(rng_) * 360, 0, 10000 + u(rng_) * 90000,
                      u(rng_) < 0.7, false, 0, 1 + static_cast<int64_t>(u(rng_) * 1000), inicio,
                      static_cast<size_t>(i), 30 + u(rng_) * 70, 2 + u(rng_) * 4});
  }
  // The parts are set up only if the fleet is large enough to hold them, since a small one may
  // stop before any of these indices.
  if (flota_.size() > kPatrulla) {
    Vehiculo& p = flota_[kPatrulla];
    p.lat = kCalleSur;
    p.lon = kCalleLon;
    p.rumbo = 0;  // north first
    p.ignicion = true;
  }
  if (flota_.size() > kDetenido) {
    flota_[kDetenido].ignicion = true;
    flota_[kDetenido].bateria = 18;
  }
  if (flota_.size() > kFrigorifico) flota_[kFrigorifico].temperatura = -23;
}

void FlotaSimulada::mover(Vehiculo& v) {
  std::uniform_real_distribution<double> u(0, 1);
  switch (v.indice) {
    case kPatrulla: {
      double paso = v.rumbo == 0 ? kPasoPatrulla : -kPasoPatrulla;
      // The turn happens within the same message, so the patrol steps back instead of passing the
      // end. From the south end it takes 33 steps to about -34.5755; the next would cross -34.575,
      // so it heads south.
      if (v.lat + paso > kCalleNorte || v.lat + paso < kCalleSur) {
        v.rumbo = v.rumbo == 0 ? 180 : 0;
        paso = -paso;
      }
      v.lat += paso;
      v.velocidad = 30;
      // 111.19 is kilometres per degree of latitude, so each step adds about 0.167 km in either
      // direction.
      v.km += kPasoPatrulla * 111.19;
      return;
    }
    case kEscolta: {
      // A little south-east of the patrol, at its time.
      const Vehiculo& p = flota_[kPatrulla];
      v.lat = p.lat - 0.0008;
      v.lon = p.lon + 0.0005;
      // This replaces the time mensaje has just advanced, tying the escort's clock to the patrol's
      // last message. Siguiente visits the patrol first, so its state is already set.
      v.ts = p.ts + 2;
      v.velocidad = p.velocidad;
      v.rumbo = p.rumbo;
      v.ignicion = true;
      return;
    }
    case kDetenido:
      // A short move, the engine off for a moment, then a long stop with the
      // engine running.
      if (v.detenido == 0) {
        v.detenido = 30;
        v.velocidad = 12;
        v.lat += 0.0003;
        v.ignicion = true;
      } else {
        // The cycle takes 31 positions: one move sets the counter to 30, the next message sees 30
        // and reports the engine off, and the remaining 29 report it on.
        v.ignicion = v.detenido != 30;
        --v.detenido;
        v.velocidad = 0;
      }
      v.bateria = std::clamp(v.bateria + (u(rng_) - 0.5), 15.0, 22.0);
      return;
    case kVeloz:
      v.ignicion = true;
      v.velocidad = 95 + u(rng_) * 15;
      break;
    case kFrigorifico:
      // The cold chamber warms up until a defrost cycle brings it back down.
      v.temperatura += 1.5 + (u(rng_) - 0.5) * 0.4;
      if (v.temperatura > 10) v.temperatura = -22;
      break;
    default:
      if (u(rng_) < 0.03) {
        v.ignicion = !v.ignicion;
        // Switching off parks the vehicle for 10 to 39 messages; switching on clears the counter,
        // so it can leave at once.
        v.detenido = v.ignicion ? 0 : 10 + static_cast<int>(u(rng_) * 30);
      } else if (v.ignicion && v.detenido == 0 && u(rng_) < 0.05) {
        v.detenido = 2 + static_cast<int>(u(rng_) * 10);  // traffic light, delivery stop
      }
      if (v.detenido > 0) {
        --v.detenido;
        v.velocidad = 0;
        return;
      }
      if (!v.ignicion) {
        v.velocidad = 0;
        return;
      }
      // The change lies between -9 and +11 km/h, so speed tends to creep upwards until the clamp
      // holds it.
      v.velocidad = std::clamp(v.velocidad + (u(rng_) - 0.45) * 20, 5.0, 110.0);
  }
  // Adding 360 before fmod keeps the heading from going negative: 5 - 20 + 360 gives 345.
  v.rumbo = std::fmod(v.rumbo + (u(rng_) - 0.5) * 40 + 360, 360);
  // Distance assumes 20 seconds per message, near the average of the 10 to 29 that mensaje adds.
  // At 90 km/h this is 0.5 km.
  double km = v.velocidad * 20 / 3600;
  v.km += km;
  v.lat += km / 111.0 * std::cos(v.rumbo * M_PI / 180);
  // A degree of longitude shrinks with the cosine of the latitude, to about 91 km here, so the
  // distance is divided by that.
  v.lon += km / (111.0 * std::cos(v.lat * M_PI / 180)) * std::sin(v.rumbo * M_PI / 180);
}

bool FlotaSimulada::conNumero(const Vehiculo& v) const {
  // The exclusion comes first, so it also holds in the older shape. With 20 devices and sinNumero
  // 5, indices 15 to 19 send none.
  if (v.indice + o_.sinNumero >= flota_.size()) return false;
  // Most real devices send no sequence number: one in four does here.
  return o_.positionTimestamp || v.indice % 4 == 3;
}

// A heartbeat or status message as real devices send between positions:
// the message time, battery and signal, no position, no inputs.
std::string FlotaSimulada::latido(Vehiculo& v, bool buffered) {
  std::uniform_real_distribution<double> u(0, 1);
  v.ts += 10 + static_cast<int64_t>(u(rng_) * 20);
  // The fraction goes only into the written time; v.ts stays in whole seconds.
  const double t = static_cast<double>(v.ts) + std::round(u(rng_) * 1e6) / 1e6;
  std::string j = "{";
  auto add = [&](const char* k, const std::string& x) { j += fmt::format("\"{}\":{},", k, x); };
  auto num = [&](const char* k, double x) {
    std::string n;
    modelos::AppendNumber(n, x);
    add(k, n);
  };
  v.bateria = std::clamp(v.bateria - u(rng_) * 0.05, 0.0, 100.0);
  num("battery.level", std::round(v.bateria * 10) / 10);
  num("battery.voltage", std::round((3.6 + v.bateria / 200) * 1000) / 1000);
  add("channel.id", "1199");
  add("device.id", std::to_string(5500000 + v.indice));
  add("gsm.signal.level", std::to_string(40 + static_cast<int>(u(rng_) * 60)));
  std::string ident;
  modelos::AppendString(ident, v.ident);
  add("ident", ident);
  add("message.buffered.status", buffered ? "true" : "false");
  add("message.type", v.seq % 3 == 0 ? "\"Q0\"" : "\"H0\"");
  add("peer", fmt::format("\"181.44.{}.{}:{}\"", v.seq % 200, v.seq % 250, 50000 + v.seq % 9000));
  add("protocol.id", "14");
  if (conNumero(v)) add("record.seqnum", std::to_string(v.seq));
  // The counter advances even when the number is not written, and mensaje shares it.
  ++v.seq;
  num("server.timestamp", t + 0.4 + std::round(u(rng_) * 1e6) / 1e6);
  num("timestamp", t);
  // Each field leaves a trailing comma, and the last one becomes the closing brace.
  j.back() = '}';
  return j;
}

std::string FlotaSimulada::mensaje(Vehiculo& v, bool buffered) {
  std::uniform_real_distribution<double> u(0, 1);
  if (!o_.positionTimestamp && u(rng_) < o_.sinPosicion) return latido(v, buffered);
  v.ts += 10 + static_cast<int64_t>(u(rng_) * 20);
  // Kept before mover runs, because only a change of ignition yields an IGN code.
  const bool ignicionAntes = v.ignicion;
  mover(v);
  std::string code = "POS";
  if (v.ignicion != ignicionAntes) code = v.ignicion ? "IGN_ON" : "IGN_OFF";
  // Later tests overwrite earlier ones, so PANIC wins over DOOR, and SPEED over an ignition
  // change.
  if (v.velocidad > 100) code = "SPEED";
  // The door can change only while the vehicle stands still, and then keeps its state across
  // messages.
  bool puerta = v.velocidad == 0 && u(rng_) < 0.1 ? !v.puerta : v.puerta;
  if (puerta != v.puerta) code = "DOOR";  // not in the report catalogue: the din.2 input tells
  v.puerta = puerta;
  bool panico = u(rng_) < 0.002;
  if (panico) code = "PANIC";
  // One bit per input: ignition on with the door open gives 3. Panic lasts a single message.
  int din = (v.ignicion ? 1 : 0) | (v.puerta ? 2 : 0) | (panico ? 4 : 0);

  std::string j = "{";
  auto num = [&](const char* k, double x) {
    j += fmt::format("\"{}\":", k);
    modelos::AppendNumber(j, x);
    j += ',';
  };
  auto txt = [&](const char* k, const std::string& x) {
    j += fmt::format("\"{}\":", k);
    modelos::AppendString(j, x);
    j += ',';
  };
  auto lit = [&](const char* k, const std::string& x) { j += fmt::format("\"{}\":{},", k, x); };
  lit("channel.id", "1199");
  txt("device.name", "Movil " + v.ident.substr(v.ident.size() - 4));
  lit("device.type.id", "409");
  lit("din", std::to_string(din));
  lit("din.1", v.ignicion ? "true" : "false");
  lit("din.2", v.puerta ? "true" : "false");
  lit("din.3", panico ? "true" : "false");
  lit("dout", "0");
  lit("engine.ignition.status", v.ignicion ? "true" : "false");
  num("external.powersource.voltage", std::round((12.4 + u(rng_) * 1.8) * 1000) / 1000);
  lit("gsm.cellid", std::to_string(30000 + static_cast<int>(u(rng_) * 900)));
  lit("gsm.lac", "2101");
  lit("gsm.mcc", "722");
  lit("gsm.mnc", "34");
  txt("ident", v.ident);
  lit("message.buffered.status", buffered ? "true" : "false");
  lit("movement.status", v.velocidad > 0 ? "true" : "false");
  txt("peer", fmt::format("181.44.{}.{}:{}", v.seq % 200, v.seq % 250, 50000 + v.seq % 9000));
  lit("position.altitude", std::to_string(20 + static_cast<int>(u(rng_) * 15)));
  lit("position.direction", std::to_string(static_cast<int>(v.rumbo)));
  num("position.hdop", std::round(u(rng_) * 20) / 10 + 0.5);
  num("position.latitude", std::round(v.lat * 1e6) / 1e6);
  num("position.longitude", std::round(v.lon * 1e6) / 1e6);
  lit("position.satellites", std::to_string(6 + static_cast<int>(u(rng_) * 10)));
  lit("position.speed", std::to_string(static_cast<int>(v.velocidad)));
  if (o_.positionTimestamp) lit("position.timestamp", std::to_string(v.ts));
  lit("position.valid", "true");
  lit("protocol.id", "14");
  txt("protocol.version", "8E");
  if (conNumero(v)) lit("record.seqnum", std::to_string(v.seq));
  ++v.seq;
  txt("report.code", code);
  // Real message times carry a microsecond fraction; the older shape an integer.
  const double t = o_.positionTimestamp ? static_cast<double>(v.ts)
                                        : static_cast<double>(v.ts) + std::round(u(rng_) * 1e6) / 1e6;
  // One to two seconds after the whole second, so never before the message time, whose fraction is
  // at most one.
  num("server.timestamp", static_cast<double>(v.ts) + 1 + std::round(u(rng_) * 1e6) / 1e6);
  num("timestamp", t);
  v.bateria = std::clamp(v.bateria - u(rng_) * 0.05, 0.0, 100.0);
  num("battery.level", std::round(v.bateria * 10) / 10);
  if (v.indice == kFrigorifico && u(rng_) < 0.3) {  // some sensors report text
    txt("rus.val2", fmt::format("{:.1f}", v.temperatura));
  } else {
    num("rus.val2", std::round(v.temperatura * 10) / 10);
  }
  num("vehicle.mileage", std::round(v.km * 10) / 10);
  txt("onewire_sensor_temperature_1", fmt::format("{:.1f}", 3 + u(rng_) * 3));
  j.back() = '}';
  return j;
}

std::string FlotaSimulada::Siguiente() {
  std::uniform_real_distribution<double> u(0, 1);
  // One draw is split into consecutive bands by subtracting each share. With the defaults, 0.01 is
  // a duplicate, while 0.04 becomes 0.02 and falls in the delayed band.
  double r = u(rng_);
  if (r < o_.malformados) {
    return u(rng_) < 0.5 ? R"({"ident":")" + flota_[0].ident + R"(","position.latitude":"-34.6"})"
                         : std::string(R"({"ident":"truncated","record.seq)");
  }
  r -= o_.malformados;
  if (r < o_.duplicados && !enviados_.empty()) {
    return enviados_[static_cast<size_t>(u(rng_) * static_cast<double>(enviados_.size()))];
  }
  r -= o_.duplicados;
  // The most recently held message leaves first, so late rows can also come out of order among
  // themselves.
  if (!retenidos_.empty() && u(rng_) < 0.2) {  // a held message arrives late
    std::string m = std::move(retenidos_.back());
    retenidos_.pop_back();
    return m;
  }
  Vehiculo& v = flota_[turno_++ % flota_.size()];
  if (r < o_.demorados) {
    retenidos_.push_back(mensaje(v, /*buffered=*/true));
    // The held message used up this turn, so another row is produced in its place.
    return Siguiente();
  }
  std::string m = mensaje(v, false);
  if (enviados_.size() < 256) {
    enviados_.push_back(m);
  } else {
    // Once 256 rows are stored, new ones overwrite a slot picked by the device's counter, which
    // bounds memory and keeps duplicates fairly recent.
    enviados_[v.seq % 256] = m;
  }
  return m;
}

}  // namespace tools
