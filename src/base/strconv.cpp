/*
 * Converts setting texts to numbers and switches, taking a text whole or refusing it. The parsers
 * are independent and share no state. ParseInt64 explains a refusal in its error, while the other
 * two return nullopt and leave the message to their caller.
 */
#include "base/strconv.hpp"

#include <cctype>
#include <cstdint>
#include <string>

#include <charconv>

namespace base {

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool syntax_ok = !digits.empty();
  // from_chars would stop at the first non-digit and still report success, so "12x" has to be
  // refused here.
  for (char c : digits) syntax_ok = syntax_ok && c >= '0' && c <= '9';
  if (!syntax_ok) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", text), Error::Kind::kConversion);
  }
  // Parse the magnitude unsigned so that the int64 minimum is representable.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) {
    return Fail(fmt::format("parsing \"{}\": value out of range", text), Error::Kind::kConversion);
  }
  // For the minimum, the magnitude is 2^63 and the unsigned 0 - 2^63 wraps to 2^63, which converts
  // to the int64 minimum; negating it as a signed value would overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::optional<bool> ParseSwitch(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"1", "true", "yes", "on", "enable", "enabled"}) {
    if (t == w) return true;
  }
  for (std::string_view w : {"0", "false", "no", "off", "disable", "disabled"}) {
    if (t == w) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseDuracion(std::string_view t) {
  if (t.empty()) return std::nullopt;
  int64_t factor = 1;
  switch (t.back()) {
    case 's': factor = 1; t.remove_suffix(1); break;
    case 'm': factor = 60; t.remove_suffix(1); break;
    case 'h': factor = 3600; t.remove_suffix(1); break;
    case 'd': factor = 86400; t.remove_suffix(1); break;
    default: break;
  }
  int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // A lone unit such as "h" leaves `t` empty, and "1.5h" stops at the point with r.ptr short of
  // the end. "6h" passes with n = 6 and gives 21600.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || n < 0) return std::nullopt;
  if (n > INT64_MAX / factor) return std::nullopt;  // the seconds would not fit
  return n * factor;
}

}  // namespace base
