/*
 * Checks a JSON text against the grammar and then converts the pieces a caller asks for. Leer
 * moves an Escaner over the text and records each top-level member as a decoded key plus a view of
 * its value's text, so the input must outlive the Documento. The converters (TextoDe, RealDe,
 * EnteroDe, EnteroTruncadoDe, ValorDe) take those views and index into them without checking the
 * grammar again, so they must be given only text that has passed the scan. The scan uses an
 * explicit stack; building a JsonValue recurses, under a fixed depth limit.
 */
#include "modelos/json_lector.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace modelos::lector {
namespace {

using base::Fail;

bool EsDigito(char c) { return c >= '0' && c <= '9'; }

// A cursor over text it does not own. It checks and advances but decodes nothing; callers take
// pos() before and after a step to cut out the token. On failure the cursor stays at the offending
// byte, which is the offset Error reports.
class Escaner {
 public:
  explicit Escaner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  bool Fin() const { return i_ >= s_.size(); }

  void SaltarBlancos() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  tl::unexpected<base::Error> Error(std::string_view what) const {
    return Fail(fmt::format("json: syntax error at byte {}: {}", i_, what));
  }
  // Bytes outside printable ASCII are shown in hex, so a stray control or UTF-8 byte never ends up
  // raw in the message.
  tl::unexpected<base::Error> Inesperado() const {
    if (Fin()) return Error("unexpected end of input");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x7F) return Error(fmt::format("invalid character '{}'", s_[i_]));
    return Error(fmt::format("invalid byte 0x{:02x}", c));
  }

  base::Status Esperar(char c) {
    if (Fin() || s_[i_] != c) return Inesperado();
    ++i_;
    return {};
  }

  base::Status Cadena() {
    if (auto s = Esperar('"'); !s) return s;
    while (true) {
      if (Fin()) return Error("unexpected end of input in string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Error("control character in string");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (Fin()) return Error("unexpected end of input in string");
      char e = s_[i_];
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k) {
          if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
            // Moves to the first bad digit, or to the end of the text, so that the reported offset
            // points there.
            i_ += k;
            return Error("invalid \\u escape");
          }
        }
        // Steps over the 'u' and its four digits.
        i_ += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++i_;
      } else {
        return Error("invalid escape");
      }
    }
  }

  base::Status Numero() {
    if (!Fin() && s_[i_] == '-') ++i_;
    if (Fin() || !EsDigito(s_[i_])) return Inesperado();
    // A leading zero ends the integer part. In 012 the token is just 0, and the 1 is then refused
    // by whoever expects a comma, a closing bracket or the end.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!Fin() && EsDigito(s_[i_])) ++i_;
    }
    if (!Fin() && s_[i_] == '.') {
      ++i_;
      if (Fin() || !EsDigito(s_[i_])) return Inesperado();
      while (!Fin() && EsDigito(s_[i_])) ++i_;
    }
    if (!Fin() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!Fin() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (Fin() || !EsDigito(s_[i_])) return Inesperado();
      while (!Fin() && EsDigito(s_[i_])) ++i_;
    }
    return {};
  }

  base::Status Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      // Point at the first byte that differs.
      size_t k = 0;
      while (i_ + k < s_.size() && k < word.size() && s_[i_ + k] == word[k]) ++k;
      // For "trux" the cursor lands on the x; for "tru" it lands at the end, so the error is an
      // unexpected end of input.
      i_ += k;
      return Inesperado();
    }
    i_ += word.size();
    return {};
  }

  // "key" blanks ':' blanks
  base::Status Clave() {
    if (Fin() || s_[i_] != '"') return Inesperado();
    if (auto s = Cadena(); !s) return s;
    SaltarBlancos();
    if (auto s = Esperar(':'); !s) return s;
    SaltarBlancos();
    return {};
  }

  // One whole value of any depth, with an explicit stack instead of recursion.
  base::Result<Tipo> Valor() {
    // Holds the opening bracket of each container still open, innermost last, so nesting costs one
    // heap byte per level.
    std::vector<char> pila;
    Tipo primero = Tipo::kNull;
    bool inicio = true;
    while (true) {
      SaltarBlancos();
      if (Fin()) return Inesperado();
      Tipo t;
      bool cerrado = true;  // the value read is complete
      switch (s_[i_]) {
        case '{':
          t = Tipo::kObject;
          ++i_;
          SaltarBlancos();
          if (!Fin() && s_[i_] == '}') {
            ++i_;
          } else {
            // The first key is consumed as soon as the object opens, so the top of the loop faces
            // a value in objects and arrays alike.
            if (auto s = Clave(); !s) return tl::unexpected(s.error());
            pila.push_back('{');
            cerrado = false;
          }
          break;
        case '[':
          t = Tipo::kArray;
          ++i_;
          SaltarBlancos();
          if (!Fin() && s_[i_] == ']') {
            ++i_;
          } else {
            pila.push_back('[');
            cerrado = false;
          }
          break;
        case '"':
          t = Tipo::kString;
          if (auto s = Cadena(); !s) return tl::unexpected(s.error());
          break;
        case 't':
          t = Tipo::kTrue;
          if (auto s = Literal("true"); !s) return tl::unexpected(s.error());
          break;
        case 'f':
          t = Tipo::kFalse;
          if (auto s = Literal("false"); !s) return tl::unexpected(s.error());
          break;
        case 'n':
          t = Tipo::kNull;
          if (auto s = Literal("null"); !s) return tl::unexpected(s.error());
          break;
        // Any other character is tried as a number, so a stray one such as ']' or 'x' is reported
        // by Numero. This is also how the trailing comma in [1,] is refused.
        default:
          t = Tipo::kNumber;
          if (auto s = Numero(); !s) return tl::unexpected(s.error());
      }
      // Only the first value read is the outermost one; its type is the result, whatever is nested
      // inside it.
      if (inicio) {
        primero = t;
        inicio = false;
      }
      if (!cerrado) continue;
      // After a complete value: close containers or move to the next element.
      while (true) {
        // The outermost value is complete. Text after it is left for the caller to judge, which
        // lets Leer and FinDeValor read one value out of a longer text.
        if (pila.empty()) return primero;
        SaltarBlancos();
        if (Fin()) return Inesperado();
        char c = s_[i_];
        if (c == ',') {
          ++i_;
          // In an object a comma must be followed by a key, so {"a":1,} fails here on the '}'. In
          // an array the outer loop goes straight on to the next value.
          if (pila.back() == '{') {
            SaltarBlancos();
            if (auto s = Clave(); !s) return tl::unexpected(s.error());
          }
          break;
        }
        if ((c == '}' && pila.back() == '{') || (c == ']' && pila.back() == '[')) {
          ++i_;
          pila.pop_back();
          // Closing a container completes a value of the enclosing one, so the same checks run
          // again: in [[1]] the first ']' pops one level and the second empties the stack.
          continue;
        }
        return Inesperado();
      }
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Expects a code point up to 0x10FFFF that is not a surrogate; TextoDe replaces lone surrogates
// before calling. 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void AgregarUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Expects four hex digits, as Cadena has checked; whatever is not 0-9 or a-f is taken as A-F.
uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else v |= c - 'A' + 10;
  }
  return v;
}

// The parts of a number token: sign, integer digits, fraction digits, exponent
// (saturated far beyond any meaningful value).
struct Partes {
  bool negativo = false;
  std::string_view entero, fraccion;
  int64_t exponente = 0;
};

// "-12.5e3" gives negativo, entero "12", fraccion "5" and exponente 3. The views point into t, and
// a part that is not written stays empty or 0.
Partes Descomponer(std::string_view t) {
  Partes p;
  size_t i = 0;
  if (i < t.size() && t[i] == '-') {
    p.negativo = true;
    ++i;
  }
  size_t a = i;
  while (i < t.size() && EsDigito(t[i])) ++i;
  p.entero = t.substr(a, i - a);
  if (i < t.size() && t[i] == '.') {
    a = ++i;
    while (i < t.size() && EsDigito(t[i])) ++i;
    p.fraccion = t.substr(a, i - a);
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    int64_t e = 0;
    // Clamping at each step keeps e * 10 far inside int64 however many exponent digits are
    // written.
    for (; i < t.size(); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 1'000'000'000);
    p.exponente = neg ? -e : e;
  }
  return p;
}

base::Result<JsonValue> Construir(std::string_view s, size_t& i, int profundidad, bool estricto,
                                  std::string_view campo);

// Skips blanks in an already checked text.
void Blancos(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The extent of the scalar or container starting at s[i] (already checked).
size_t FinDeValor(std::string_view s, size_t i) {
  // The result is dropped because the text has already passed the scan; only the end position
  // matters. It counts from the start of the substring, hence the added i.
  Escaner e(s.substr(i));
  (void)e.Valor();
  return i + e.pos();
}

// On entry i is at the value or at blanks before it; on success it is just past the value. The
// loops have no bounds checks because the checked grammar guarantees every closing bracket, colon
// and comma they look for.
base::Result<JsonValue> Construir(std::string_view s, size_t& i, int profundidad, bool estricto,
                                  std::string_view campo) {
  Blancos(s, i);
  JsonValue v;
  char c = s[i];
  if (c == '{' || c == '[') {
    // profundidad is the number of containers already open around this one. The 512th level enters
    // with 511 and is accepted, the 513th enters with 512 and fails; a scalar inside the deepest
    // container is still fine.
    if (profundidad >= kProfundidadMaxima) {
      return Fail(fmt::format("json: value of field {} nested deeper than {} levels", campo,
                              kProfundidadMaxima));
    }
    ++i;
    v.kind = c == '{' ? JsonValue::Kind::kObject : JsonValue::Kind::kArray;
    Blancos(s, i);
    char cierre = c == '{' ? '}' : ']';
    while (s[i] != cierre) {
      std::string clave;
      if (c == '{') {
        size_t a = i;
        // Finds the end of the key's string, quotes included, which is the form TextoDe expects.
        i = FinDeValor(s, i);
        clave = TextoDe({Tipo::kString, s.substr(a, i - a)});
        Blancos(s, i);
        ++i;  // ':'
      }
      auto item = Construir(s, i, profundidad + 1, estricto, campo);
      if (!item) return item;
      if (c == '{') {
        v.object.emplace_back(std::move(clave), std::move(*item));
      } else {
        v.array.push_back(std::move(*item));
      }
      Blancos(s, i);
      if (s[i] == ',') {
        ++i;
        Blancos(s, i);
      }
    }
    ++i;
    // Sorted once all members are in, while they are still in the order given, since
    // OrdenarMiembros needs that order to let the last duplicate win.
    if (c == '{') OrdenarMiembros(v);
    return v;
  }
  size_t a = i;
  i = FinDeValor(s, i);
  // The type is left at kNull for every scalar: TextoDe and RealDe read only the text, and the
  // switch goes by the first character.
  Valor escalar{Tipo::kNull, s.substr(a, i - a)};
  switch (c) {
    case 'n': break;
    case 't':
    case 'f':
      v.kind = JsonValue::Kind::kBool;
      v.boolean = c == 't';
      break;
    case '"':
      v.kind = JsonValue::Kind::kString;
      v.string = TextoDe(escalar);
      break;
    default: {
      v.kind = JsonValue::Kind::kNumber;
      auto d = RealDe(escalar);
      if (!d) {
        if (estricto) {
          return Fail(fmt::format("json: cannot unmarshal number {} into field {} of type float64",
                                  escalar.texto, campo));
        }
        // RealDe gives no value only beyond the double range, so the sign is all that remains to
        // be decided: 1e400 reads as infinity, -1e400 as minus infinity.
        d = escalar.texto[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      }
      v.number = *d;
    }
  }
  return v;
}

}  // namespace

// Duplicate keys are all kept, in order, so the caller decides which one counts. miembros is empty
// both for {} and for a top level that is not an object; raiz.tipo tells them apart.
base::Result<Documento> Leer(std::string_view text) {
  Escaner e(text);
  Documento doc;
  e.SaltarBlancos();
  size_t inicio = e.pos();
  if (!e.Fin() && text[inicio] == '{') {
    // The top-level object member by member, so each member's text is kept.
    (void)e.Esperar('{');
    e.SaltarBlancos();
    if (!e.Fin() && text[e.pos()] == '}') {
      (void)e.Esperar('}');
    } else {
      while (true) {
        e.SaltarBlancos();
        size_t a = e.pos();
        if (e.Fin() || text[a] != '"') return e.Inesperado();
        if (auto s = e.Cadena(); !s) return tl::unexpected(s.error());
        // The key is decoded before it is stored, so one written with escapes compares equal to
        // its plain spelling.
        std::string clave = TextoDe({Tipo::kString, text.substr(a, e.pos() - a)});
        e.SaltarBlancos();
        if (auto s = e.Esperar(':'); !s) return tl::unexpected(s.error());
        e.SaltarBlancos();
        size_t v = e.pos();
        // Checks the member's value to any depth but converts nothing; its text is kept for a
        // converter to read later.
        auto tipo = e.Valor();
        if (!tipo) return tl::unexpected(tipo.error());
        doc.miembros.push_back({std::move(clave), {*tipo, text.substr(v, e.pos() - v)}});
        e.SaltarBlancos();
        if (!e.Fin() && text[e.pos()] == ',') {
          (void)e.Esperar(',');
          continue;
        }
        if (auto s = e.Esperar('}'); !s) return tl::unexpected(s.error());
        break;
      }
    }
    doc.raiz = {Tipo::kObject, text.substr(inicio, e.pos() - inicio)};
  } else {
    auto tipo = e.Valor();
    if (!tipo) return tl::unexpected(tipo.error());
    doc.raiz = {*tipo, text.substr(inicio, e.pos() - inicio)};
  }
  e.SaltarBlancos();
  // Catches a second value or stray text, as in "1 2"; blanks alone are accepted.
  if (!e.Fin()) return e.Error("invalid character after top-level value");
  return doc;
}

// Expects a string token with its quotes, which are cut off first. The reserve is only a first
// guess: an invalid byte grows to the three bytes of U+FFFD.
std::string TextoDe(const Valor& v) {
  std::string_view s = v.texto.substr(1, v.texto.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = Hex4(s.substr(i));
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' &&
              s[i + 1] == 'u') {
            uint32_t lo = Hex4(s.substr(i + 2));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          AgregarUtf8(out, cp);
          break;
        }
        default: out += e;  // '"', '\\', '/'
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    i += AppendUtf8OrReplacement(out, s.substr(i));
  }
  return out;
}

// from_chars reports overflow and underflow with the same error, so the written digits have to
// tell them apart.
std::optional<double> RealDe(const Valor& v) {
  std::string_view t = v.texto;
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc()) return d;
  // Out of range: beyond the double range, or so small it underflows to zero.
  // The order of magnitude of the first significant digit tells which.
  Partes p = Descomponer(t);
  int64_t orden = 0;
  size_t k = p.entero.find_first_not_of('0');
  if (k != std::string_view::npos) {
    orden = static_cast<int64_t>(p.entero.size() - k) - 1;
  } else {
    k = p.fraccion.find_first_not_of('0');
    orden = -static_cast<int64_t>(k == std::string_view::npos ? 0 : k) - 1;
  }
  // Out-of-range values lie far from 1 on either side, so the sign of the magnitude is enough:
  // 1e400 gives 0 + 400 and no value; 0.001e-400 gives -3 - 400 and a zero.
  if (orden + p.exponente > 0) return std::nullopt;
  return p.negativo ? -0.0 : 0.0;
}

// Goes by how the number is written, not by its value: 1.0 and 1e2 give nullopt although they are
// whole.
std::optional<int64_t> EnteroDe(const Valor& v) {
  std::string_view t = v.texto;
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return n;
}

// Works on the digits because a double cannot hold every integer above 2^53. For 12.75e1 the
// digits are 1275 and the point falls after 2 + 1 = 3 of them, so the result is 127.
std::optional<int64_t> EnteroTruncadoDe(const Valor& v) {
  Partes p = Descomponer(v.texto);
  // The digits of the whole part: the written digits moved by the exponent.
  std::string digitos;
  digitos.append(p.entero).append(p.fraccion);
  size_t primero = digitos.find_first_not_of('0');
  if (primero == std::string::npos) return 0;
  int64_t punto = static_cast<int64_t>(p.entero.size()) + p.exponente;
  if (punto <= static_cast<int64_t>(primero)) return 0;  // |value| < 1
  // Leading zeros are not counted. With 20 or more significant whole digits the value is at least
  // 10^19, beyond int64.
  if (punto - static_cast<int64_t>(primero) > 19) return std::nullopt;
  // At most 19 digits: below 10^19, which fits 64 unsigned bits.
  uint64_t n = 0;
  for (int64_t k = static_cast<int64_t>(primero); k < punto; ++k) {
    // Places past the written digits count as zeros: 5e3 has one digit and four places, so 5000.
    n = n * 10 + (k < static_cast<int64_t>(digitos.size()) ? digitos[k] - '0' : 0);
  }
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (p.negativo) {
    if (n > kMax + 1) return std::nullopt;
    // The minimum's magnitude is one more than the maximum, so it cannot be made by negating a
    // positive int64 and is returned directly.
    return n == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n > kMax) return std::nullopt;
  return static_cast<int64_t>(n);
}

base::Result<JsonValue> ValorDe(const Valor& v, bool estricto, std::string_view campo) {
  size_t i = 0;
  auto r = Construir(v.texto, i, 0, estricto, campo);
  // The whole value becomes null, not just the part that is too deep.
  if (!r && !estricto) return JsonValue{};  // only nesting fails here: held as null
  return r;
}

}  // namespace modelos::lector
