// libFuzzer target: the generic decoder (the digital-input fallback's view).
#include <string_view>

#include "modelos/flespi_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)modelos::DecodeJsonMap(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
