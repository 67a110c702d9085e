// The --timeout parser: any text either parses or fails with a validation error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"
#include "vouchctl/cli_options/validators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto seconds = vouchctl::parseDuration(text);
    if (!seconds || *seconds <= 0)
      __builtin_trap();
  } catch (const vouchctl::ValidationError&) {
  }
  return 0;
}
