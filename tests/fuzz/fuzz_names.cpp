// Profile names and key IDs: the checks never fail other than by a validation error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "credentials/input_validation.h"
#include "text/unicode.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Command-line words reach the checks as valid UTF-8.
  std::string text = vouchctl::platform::validUTF8(std::string(reinterpret_cast<const char*>(data), size));
  for (auto check : {vouchctl::validateProfileName, vouchctl::validateKeyID}) {
    try {
      check(text);
    } catch (const vouchctl::ValidationError&) {
    }
  }
  vouchctl::invalidCharacters(text, vouchctl::profileNameExtraInvalidCharacters);
  return 0;
}
