// base/strconv.hpp: strict conversion of setting texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Base 10, an optional leading '+' or '-', digits only (leading zeros allowed),
// no blanks, within the int64 range. Errors read
// `parsing "<text>": invalid syntax` or `... value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

// An on/off setting, in any letter case: true for 1, true, yes, on, enable,
// enabled; false for 0, false, no, off, disable, disabled; nullopt for
// anything else (the empty text included).
std::optional<bool> ParseSwitch(std::string_view text);

// A duration in whole seconds: digits with an optional unit s, m, h or d
// ("45s", "30m", "6h", "2d"; bare digits are seconds); nullopt for anything
// else, and for a value whose seconds do not fit in 64 bits.
std::optional<int64_t> ParseDuracion(std::string_view texto);

}  // namespace base
