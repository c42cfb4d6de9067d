// procesadores/controles/conversion.hpp: the control engine's text-to-number
// conversions. Every criterion value, coordinate, limit and stored total the
// checks read as a number goes through one of these, so they all agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace procesadores {

// A decimal number: the whole text is an optional sign, digits with an optional
// fraction (at least one digit in all: "5.", ".5"), and an optional exponent;
// the nearest double. No blanks, no hexadecimal, no "inf" or "nan" words; a
// value beyond the double range fails, one that underflows reads as zero.
std::optional<double> ParseDecimal(std::string_view text);
// ParseDecimal, with 0 for a text it rejects.
double DecimalOCero(std::string_view text);

// A base-10 integer with an optional sign within int64; nothing else.
std::optional<int64_t> ParseEntero(std::string_view text);

}  // namespace procesadores
