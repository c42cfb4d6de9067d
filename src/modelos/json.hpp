// modelos/json.hpp: a decoded JSON value, and the writer of the record's exact
// JSON encoding (key order kept by the caller, shortest round-trip numbers,
// HTML-safe string escapes).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace modelos {

// Any JSON value as decoded: numbers are doubles; an object keeps one member per
// key (the last one given), sorted by key.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::vector<std::pair<std::string, JsonValue>> object;

  bool operator==(const JsonValue&) const = default;
};

// Sorts an object's members by key, keeping of each key the last one given.
void OrdenarMiembros(JsonValue& v);

// The generic view of a message: every top-level member by key.
using jsonMap = std::map<std::string, JsonValue, std::less<>>;

// Appends a double as its shortest round-trip decimal: plain notation, or
// exponent notation ("1e-7", "1e+21") below 1e-6 and from 1e21 in magnitude.
void AppendNumber(std::string& out, double v);
// Appends a JSON string literal. '"' and '\\' get a backslash; \b \f \n \r \t;
// other control characters, '<', '>', '&', U+2028 and U+2029 as \u escapes; a
// byte that is not part of valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);
void AppendValue(std::string& out, const JsonValue& v);

// Returns the length of the valid UTF-8 sequence at the start of s, or 0 when its
// first byte does not begin one (overlong forms and surrogates are invalid).
size_t Utf8SequenceLength(std::string_view s);
// Appends the UTF-8 character at the start of s, or U+FFFD when its first byte
// does not begin a valid sequence; returns how many bytes of s it took.
size_t AppendUtf8OrReplacement(std::string& out, std::string_view s);

}  // namespace modelos
