#pragma once
// UTF-8 checks for reply bodies.

#include <string>
#include <string_view>

namespace vouchctl {

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);
// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decodingUTF8Replacing(std::string_view bytes);

}  // namespace vouchctl
