// The user-defaults file: any bytes read as a property list or as nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = vouchctl::platform::plistParse(std::string(reinterpret_cast<const char*>(data), size));
  if (value)
    vouchctl::platform::plistXML(*value);
  return 0;
}
