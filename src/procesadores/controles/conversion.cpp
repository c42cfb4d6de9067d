/*
 * Turns text into numbers strictly, with an empty optional for rejected input. ParseDecimal checks
 * the grammar by hand before converting, because from_chars alone would accept "inf", "nan" or a
 * valid prefix such as the 12 of "12x".
 */
#include "procesadores/controles/conversion.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/strconv.hpp"

namespace procesadores {
namespace {

bool Digito(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> ParseDecimal(std::string_view t) {
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digitos = 0;
  while (i < n && Digito(t[i])) ++i, ++digitos;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && Digito(t[i])) ++i, ++digitos;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "", "-" and "."
  // fail.
  if (digitos == 0) return std::nullopt;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    size_t e0 = i;
    while (i < n && Digito(t[i])) ++i;
    if (i == e0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars rejects a leading plus, so "+5" is passed as "5"; t[0] exists because a digit was
  // found.
  std::string_view cuerpo = t[0] == '+' ? t.substr(1) : t;
  double d = 0;
  auto r = std::from_chars(cuerpo.data(), cuerpo.data() + cuerpo.size(), d);
  if (r.ec == std::errc() && r.ptr == cuerpo.data() + cuerpo.size()) return d;
  // Out of range: strtod (C locale) tells an overflow (infinity) from an
  // underflow (a zero or a subnormal).
  std::string copia(cuerpo);
  d = std::strtod(copia.c_str(), nullptr);
  // "1e400" ends here as no value, while "1e-400" returns 0.
  if (d == HUGE_VAL || d == -HUGE_VAL) return std::nullopt;
  return d;
}

double DecimalOCero(std::string_view text) { return ParseDecimal(text).value_or(0); }

std::optional<int64_t> ParseEntero(std::string_view text) {
  auto r = base::ParseInt64(text);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace procesadores
