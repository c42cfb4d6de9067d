// libFuzzer target: the .env parser. Names and values come out of any text
// without a crash; names are never empty.
#include <cstdlib>
#include <string_view>

#include "base/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto vars = base::ParseDotEnv(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, value] : vars) {
    if (name.empty()) std::abort();
  }
  return 0;
}
