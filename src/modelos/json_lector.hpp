// modelos/json_lector.hpp: a small strict JSON reader for the messages the fast
// parser refuses although they are valid JSON: integers beyond 64 bits, reals
// beyond the double range, lone surrogate escapes, nesting of any depth. It
// checks the whole grammar without recursion (any depth costs memory, never
// stack), reports the byte offset of a syntax error, and leaves the meaning of
// each top-level member to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "modelos/json.hpp"

namespace modelos::lector {

enum class Tipo { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

// One value's whole text (quotes and brackets included), grammar already checked.
struct Valor {
  Tipo tipo = Tipo::kNull;
  std::string_view texto;
};

struct Miembro {
  std::string clave;  // decoded
  Valor valor;
};

struct Documento {
  Valor raiz;                     // the top-level value
  std::vector<Miembro> miembros;  // its members, in order, when it is an object
};

// Reads `text` as one JSON value surrounded by white space only. Errors read
// "json: syntax error at byte N: ...". The Documento views `text`.
base::Result<Documento> Leer(std::string_view text);

// The text of a string value: escapes decoded, a lone surrogate escape and every
// byte that is not part of valid UTF-8 as U+FFFD.
std::string TextoDe(const Valor& v);

// A number value as the nearest double; a value that underflows reads as a zero
// of its sign; nullopt beyond the double range.
std::optional<double> RealDe(const Valor& v);

// A number written as an integer (no fraction, no exponent) within int64.
std::optional<int64_t> EnteroDe(const Valor& v);

// Any number truncated toward zero to a whole number, computed exactly from its
// written digits; nullopt beyond int64.
std::optional<int64_t> EnteroTruncadoDe(const Valor& v);

// Nesting a kept value may have: `[]` nests 1 level, `[[1]]` 2.
constexpr int kProfundidadMaxima = 512;

// The value as a JsonValue. Strict: a number beyond the double range or nesting
// deeper than kProfundidadMaxima fails (message names `campo`). Lenient (for the
// generic view): such a number reads as an infinity of its sign, and a value
// nested too deep reads as null.
base::Result<JsonValue> ValorDe(const Valor& v, bool estricto, std::string_view campo);

}  // namespace modelos::lector
