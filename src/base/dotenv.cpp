/*
 * Turns NAME=value text into pairs and copies them into the process environment. LoadDotEnv reads
 * the whole file and hands it to ParseDotEnv, which cuts it into lines and passes each value
 * through Trim, then Unquote. Lines and names are views into the caller's text until the returned
 * pairs copy them.
 */
#include "base/dotenv.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace base {
namespace {

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r";
  size_t b = s.find_first_not_of(blanks);
  // Without this, substr would throw on blank input, since b would lie past the end.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      // A final backslash has nothing to escape and is kept as it is.
      if (v[i] == '\\' && i + 1 < v.size()) {
        char c = v[++i];
        switch (c) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          default: out += c; break;
        }
      } else {
        out += v[i];
      }
    }
    return out;
  }
  // A bare value ends at a blank followed by '#'.
  for (size_t i = 0; i < v.size(); ++i) {
    // "a#b" stays whole while "a #b" gives "a"; i > 0 keeps v[i - 1] in range.
    if (v[i] == '#' && i > 0 && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return std::string(Trim(v.substr(0, i)));
    }
  }
  return std::string(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> vars;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
    // The first '=' splits the line, so A=b=c gives the value b=c.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, eq));
    if (name.empty()) continue;
    vars.emplace_back(std::string(name), Unquote(Trim(line.substr(eq + 1))));
  }
  return vars;
}

Status LoadDotEnv(const std::string& path) {
  // A directory opens as a stream that reads nothing: it is no settings file.
  std::error_code ec;
  // With ec a missing path yields false instead of throwing, and the open below reports it.
  if (std::filesystem::is_directory(path, ec)) return Fail(fmt::format("open {}: Is a directory", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream buf;
  buf << in.rdbuf();
  for (const auto& [name, value] : ParseDotEnv(buf.str())) {
    // Existing variables win, so of two lines with the same name the first one counts.
    setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return {};
}

}  // namespace base
