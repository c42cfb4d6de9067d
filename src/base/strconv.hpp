// base/strconv.hpp: strict text-to-integer conversion.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Base 10, an optional leading '+' or '-', digits only (leading zeros allowed),
// no blanks, within the int64 range. Errors read
// `parsing "<text>": invalid syntax` or `... value out of range`.
Result<int64_t> ParseInt64(std::string_view text);

}  // namespace base
