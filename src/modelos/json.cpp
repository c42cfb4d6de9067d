/*
 * Turns doubles, strings and whole JsonValue trees into compact JSON text, appended to a string
 * the caller owns so that one buffer can collect a whole record. AppendValue walks a tree and
 * hands its leaves to AppendNumber and AppendString. Utf8SequenceLength is the single judge of
 * what counts as valid UTF-8, both for the escapes written here and for copying raw characters
 * through AppendUtf8OrReplacement.
 */
#include "modelos/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace modelos {

// cont checks the bound before it reads, so a sequence cut off by the end of s gives 0 like any
// other invalid one. Lead bytes 0xC0, 0xC1 and those from 0xF5 up match no range and fall through
// to 0.
size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// The stable sort leaves equal keys in the order given, so the last one given ends its run. unique
// then works backwards, keeps the first of each run it meets and packs the survivors at the back;
// the front is erased. a:1, b:2, a:3 sorts to a:1, a:3, b:2 and ends as a:3, b:2.
void OrdenarMiembros(JsonValue& v) {
  std::stable_sort(v.object.begin(), v.object.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(v.object.rbegin(), v.object.rend(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
  v.object.erase(v.object.begin(), last.base());
}

void AppendNumber(std::string& out, double v) {
  // The shortest round-trip digits come from the scientific form; plain
  // notation places the decimal point in them and pads with zeros, so a large
  // integral double prints as 123456789012345680000, never as its exact
  // binary expansion (123456789012345683968).
  char buf[64];
  const double a = std::fabs(v);
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7": a negative exponent keeps no leading zero.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  std::string_view sci(buf, n);
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts '-' but not '+', so a plus sign is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + n, exp);
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // exp places the point after the first digit: 1.5e-03 gives "0.", two zeros and 15, so 0.0015;
  // 1.2e+03 is padded to four digits, so 1200; 1.25e+01 is split after two, so 12.5. A negative
  // zero has already written its sign and prints as -0.
  if (a == 0) {
    out += '0';
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(exp) + 1 >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(exp) + 1 - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
  }
}

size_t AppendUtf8OrReplacement(std::string& out, std::string_view s) {
  const size_t n = Utf8SequenceLength(s);
  if (n == 0) {
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(s.data(), n);
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s.substr(i));
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the mask drops the one bit in which they
      // differ.
      bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(s, start, i - start);
      if (n == 0) {
        out += "\\ufffd";
        // Only one byte is consumed, so each stray byte gets its own escape and the next byte may
        // still begin a valid character.
        i += 1;
      } else {
        out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
        i += 3;
      }
      start = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(s, start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    start = ++i;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// Recurses once per nesting level and writes members in their stored order, without sorting or
// dropping duplicates.
void AppendValue(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull: out += "null"; break;
    case JsonValue::Kind::kBool: out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::kNumber: AppendNumber(out, v.number); break;
    case JsonValue::Kind::kString: AppendString(out, v.string); break;
    case JsonValue::Kind::kArray: {
      out += '[';
      for (size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) out += ',';
        AppendValue(out, v.array[i]);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::kObject: {
      out += '{';
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i > 0) out += ',';
        AppendString(out, v.object[i].first);
        out += ':';
        AppendValue(out, v.object[i].second);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace modelos
