/*
 * Decides four controls by comparing a report's reading with limits that arrive as text. Each
 * check turns away input it cannot use, with a note, before it compares, so a measured value in
 * the verdict means a comparison took place. Battery and temperature take their reading from the
 * raw JSON through Miembro, while the event check compares two names after RecortarEspacios. Calls
 * share no state.
 */
#include "procesadores/controles/umbrales.hpp"

#include <cmath>

#include "modelos/flespi_data.hpp"
#include "procesadores/controles/conversion.hpp"

namespace procesadores {
namespace {

using modelos::JsonValue;

// The member `key` of the top-level object of `json`, when it decodes.
std::optional<JsonValue> Miembro(std::string_view json, std::string_view key) {
  auto m = modelos::DecodeJsonMap(json);
  if (!m) return std::nullopt;
  // The key is matched whole: "battery.level" is one member name containing a dot, not a path into
  // a nested object.
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  return std::move(it->second);
}

// The range ending at 0x200A leaves out the zero width space U+200B, which therefore stays in the
// text.
bool EsEspacio(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of the valid UTF-8 sequence of length n at the start of s.
uint32_t CodePoint(std::string_view s, size_t n) {
  // Through unsigned char first: where char is signed, a byte above 0x7F would otherwise
  // sign-extend and spoil the shifts.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: return b(0);
    // Bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

// The result is a view into the caller's buffer and lives no longer than it.
std::string_view RecortarEspacios(std::string_view s) {
  // From the front: whole code points while they are white space.
  while (!s.empty()) {
    size_t n = modelos::Utf8SequenceLength(s);
    // The zero test must come first, as CodePoint expects a valid sequence.
    if (n == 0 || !EsEspacio(CodePoint(s, n))) break;
    s.remove_prefix(n);
  }
  // From the back: find where the last code point starts.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes (10xxxxxx), since a UTF-8 sequence has no
    // more than four bytes.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::string_view last = s.substr(start);
    size_t n = modelos::Utf8SequenceLength(last);
    // The sequence must fill the tail exactly; stray continuation bytes end the trim and are kept.
    if (n != last.size() || !EsEspacio(CodePoint(last, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

Veredicto verificarVelocidadMaxima(double velocidad, std::string_view valor3) {
  if (valor3.empty()) return Veredicto::Con(false, "the limit is empty");
  auto max = ParseDecimal(valor3);
  if (!max) return Veredicto::Con(false, "the limit does not read as a number");
  // A speed equal to the limit does not fire: with a limit of 90, 90 passes and 90.5 fires.
  Veredicto v = Veredicto::Con(velocidad > *max);
  v.medido = velocidad;
  v.limite = *max;
  return v;
}

Veredicto verificarPorcentajeBateria(std::string_view completo, std::string_view valor3) {
  if (valor3.empty()) return Veredicto::Con(false, "the limit is empty");
  if (completo.empty()) return Veredicto::Con(false, "no raw message");
  auto nivel = Miembro(completo, "battery.level");
  // A level sent as a JSON string is refused here, unlike the temperature reading below.
  if (!nivel || nivel->kind != JsonValue::Kind::kNumber) {
    return Veredicto::Con(false, "the raw message has no numeric battery.level");
  }
  auto umbral = ParseEntero(valor3);
  if (!umbral) return Veredicto::Con(false, "the limit does not read as an integer");
  // Truncated as a double and compared exactly, so no level can overflow a cast.
  double entero = std::trunc(nivel->number);
  Veredicto v;
  v.medido = entero;
  v.limite = static_cast<double>(*umbral);
  // This constant is 2^63, one past the largest int64_t: such a level is below no limit, and
  // dispara stays false.
  if (entero >= 9223372036854775808.0) return v;
  // The left test settles levels under the int64_t range, so the cast runs only on values that
  // fit.
  v.dispara = entero < -9223372036854775808.0 || static_cast<int64_t>(entero) < *umbral;
  return v;
}

Veredicto verificarSensorTemperatura(std::string_view completo, std::string_view valor1,
                                     std::string_view valor2) {
  if (valor1.empty() || valor2.empty()) return Veredicto::Con(false, "a limit is empty");
  if (completo.empty()) return Veredicto::Con(false, "no raw message");
  auto lectura = Miembro(completo, "rus.val2");
  if (!lectura) return Veredicto::Con(false, "the raw message has no rus.val2");
  double actual;
  if (lectura->kind == JsonValue::Kind::kNumber) {
    actual = lectura->number;
  } else if (lectura->kind == JsonValue::Kind::kString) {
    auto x = ParseDecimal(lectura->string);
    if (!x) return Veredicto::Con(false, "rus.val2 does not read as a number");
    actual = *x;
  } else {
    return Veredicto::Con(false, "rus.val2 is neither a number nor a text");
  }
  // Parsed after the reading, so when both are bad the note names the reading.
  auto min = ParseDecimal(valor1), max = ParseDecimal(valor2);
  if (!min || !max) return Veredicto::Con(false, "a limit does not read as a number");
  // Both limits belong to the allowed range: with 2 and 8, readings of 2 and 8 do not fire, 1.9
  // and 8.1 do.
  Veredicto v = Veredicto::Con(actual < *min || actual > *max);
  v.medido = actual;
  v.limite = *min;
  v.limite2 = *max;
  return v;
}

Veredicto verificarEventoSistema(std::string_view evento, std::string_view nombreCriterio) {
  if (evento.empty()) return Veredicto::Con(false, "the report has no event");
  if (nombreCriterio.empty()) return Veredicto::Con(false, "the criterion's name is empty");
  // Case counts: " TEST " matches "TEST", "Test" does not.
  return Veredicto::Con(RecortarEspacios(evento) == RecortarEspacios(nombreCriterio));
}

}  // namespace procesadores
