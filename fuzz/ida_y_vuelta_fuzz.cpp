// libFuzzer target: the encoder round trip on records built from the input's
// bytes (texts with any bytes, any doubles and integers), not only on decoded
// messages: decode(encode(d)) gives d back, once its texts are valid UTF-8.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modelos/flespi_data.hpp"

namespace {

struct Lector {
  const uint8_t* p;
  size_t n;
  template <class T>
  T Num() {
    T v{};
    if (n >= sizeof v) {
      std::memcpy(&v, p, sizeof v);
      p += sizeof v;
      n -= sizeof v;
    }
    return v;
  }
  std::string Texto() {
    size_t len = n == 0 ? 0 : std::min<size_t>(*p % 32, n - 1);
    if (n == 0) return {};
    std::string s(reinterpret_cast<const char*>(p + 1), len);
    p += len + 1;
    n -= len + 1;
    return s;
  }
};

double Finito(double d) { return std::isfinite(d) ? d : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Lector l{data, size};
  modelos::FlespiData d;
  d.Din = l.Num<int64_t>();
  d.Ident = l.Texto();
  d.Peer = l.Texto();
  d.ReportCode = l.Texto();
  d.RecordSeqnum = l.Num<int64_t>();
  d.PositionTimestamp = l.Num<int64_t>();
  d.PositionLatitude = Finito(l.Num<double>());
  d.PositionSpeed = Finito(l.Num<double>());
  d.ServerTimestamp = Finito(l.Num<double>());
  d.MovementStatus = l.Num<uint8_t>() & 1;
  d.OnewireSensorTemperature1 = l.Texto();
  if (l.Num<uint8_t>() & 1) {
    modelos::JsonValue v;
    v.kind = modelos::JsonValue::Kind::kString;
    v.string = l.Texto();
    d.EngineIgnitionStatus = v;
  }
  std::string enc = modelos::EncodeFlespiData(d);
  auto once = modelos::DecodeFlespiData(enc);
  if (!once) std::abort();
  // Invalid UTF-8 was written as U+FFFD: from then on the record is stable.
  std::string enc2 = modelos::EncodeFlespiData(*once);
  auto twice = modelos::DecodeFlespiData(enc2);
  if (!twice || !(*twice == *once) || enc2 != modelos::EncodeFlespiData(*twice)) std::abort();
  if (once->Din != d.Din || once->RecordSeqnum != d.RecordSeqnum ||
      once->PositionTimestamp != d.PositionTimestamp || once->PositionLatitude != d.PositionLatitude ||
      std::signbit(once->PositionLatitude) != std::signbit(d.PositionLatitude)) {
    std::abort();
  }
  return 0;
}
