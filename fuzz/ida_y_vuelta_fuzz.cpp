// libFuzzer target: the encoder round trip on records built from the input's
// bytes (texts with any bytes, any doubles and integers), not only on decoded
// messages: decode(encode(d)) gives d back, once its texts are valid UTF-8;
// and every real is written with the shortest round-trip digits, checked
// against printf's "%.*e" at the smallest precision that reads back: never
// more significant digits than it.
#include <cmath>
#include <cstdio>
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

// The significant digits (no leading or trailing zeros) and the decimal
// exponent of the first digit of a decimal text in plain or exponent form.
struct Digitos {
  std::string d;
  int exp = 0;
  bool operator==(const Digitos&) const = default;
};
Digitos DigitosDe(const std::string& s) {
  Digitos r;
  int punto = -1, pos = 0, primero = -1;
  size_t i = s[0] == '-' ? 1 : 0;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      punto = pos;
      continue;
    }
    if (primero < 0 && s[i] != '0') primero = pos;
    if (primero >= 0) r.d += s[i];
    ++pos;
  }
  if (punto < 0) punto = pos;
  while (!r.d.empty() && r.d.back() == '0') r.d.pop_back();
  int e = i < s.size() ? std::atoi(s.c_str() + i + 1) : 0;
  r.exp = primero < 0 ? 0 : punto - primero - 1 + e;
  return r;
}

// printf's shortest: the least precision whose "%.*e" reads back as v.
std::string Printf(double v) {
  char buf[64];
  for (int p = 0; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, v);
    if (std::strtod(buf, nullptr) == v) return buf;
  }
  std::snprintf(buf, sizeof buf, "%.16e", v);
  return buf;
}

void ComprobarReal(double v) {
  std::string out;
  modelos::AppendNumber(out, v);
  if (std::strtod(out.c_str(), nullptr) != v || std::signbit(std::strtod(out.c_str(), nullptr)) != std::signbit(v)) {
    std::abort();
  }
  const double a = std::fabs(v);
  const bool exponente = out.find('e') != std::string::npos;
  if (a != 0 && exponente != (a < 1e-6 || a >= 1e21)) std::abort();
  // No more significant digits than printf's shortest correctly rounded form
  // (the shortest round-trip digits may differ from it in the last digit
  // where the nearest string of that length does not read back).
  if (v != 0 && DigitosDe(out).d.size() > DigitosDe(Printf(v)).d.size()) std::abort();
}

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
  ComprobarReal(d.PositionLatitude);
  ComprobarReal(d.PositionSpeed);
  ComprobarReal(d.ServerTimestamp);
  if (once->Din != d.Din || once->RecordSeqnum != d.RecordSeqnum ||
      once->PositionTimestamp != d.PositionTimestamp || once->PositionLatitude != d.PositionLatitude ||
      std::signbit(once->PositionLatitude) != std::signbit(d.PositionLatitude)) {
    std::abort();
  }
  return 0;
}
