// libFuzzer target: the record decoder. Whatever it accepts, the generic
// decoder accepts too, and the record's encoding decodes to the same record.
#include <cstdlib>
#include <string_view>

#include "modelos/flespi_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = modelos::DecodeFlespiData(text);
  if (!d) return 0;
  if (!modelos::DecodeJsonMap(text)) std::abort();
  std::string enc = modelos::EncodeFlespiData(*d);
  auto again = modelos::DecodeFlespiData(enc);
  if (!again || !(*again == *d) || modelos::EncodeFlespiData(*again) != enc) std::abort();
  return 0;
}
