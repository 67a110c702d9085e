// The user-defaults file: any bytes read as a property list or as nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = vouchctl::platform::plistParse(std::string(reinterpret_cast<const char*>(data), size));
  if (!value)
    return 0;
  try {
    vouchctl::platform::plistXML(*value);
  } catch (const vouchctl::platform::PlistError&) {
    // A text that XML cannot carry is refused, as -f plist refuses it.
  }
  return 0;
}
