// base/dotenv.hpp: loads NAME=value lines into the process environment.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base {

// Parses the text of a .env file: blank lines and lines starting with '#' are
// skipped; an optional leading "export " is dropped; values may be single-quoted
// (taken literally), double-quoted (\n, \t, \", \\ unescaped) or bare (a trailing
// " #comment" and surrounding blanks removed). Lines without '=' are ignored.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text);

// Loads `path` and sets each variable that is not already set in the
// environment. Fails when the file cannot be read.
// REQUIRES: no other thread reads or writes the environment meanwhile.
Status LoadDotEnv(const std::string& path);

}  // namespace base
