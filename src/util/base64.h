#pragma once
// Base64 and hexadecimal text of bytes.

#include <optional>
#include <string>
#include <string_view>

namespace vouchctl::platform {

// Standard Base64 with "=" fill and no line breaks.
std::string base64Encode(std::string_view bytes);
// URL-safe Base64: "+" -> "-", "/" -> "_", no "=" fill.
std::string base64URLEncode(std::string_view bytes);
// Strict standard Base64 (with "=" fill; no whitespace or other characters);
// nothing when the text is not valid Base64. An empty text decodes to empty
// bytes.
std::optional<std::string> base64Decode(std::string_view text);

// Lower-case hexadecimal of bytes.
std::string hexEncode(std::string_view bytes);

}  // namespace vouchctl::platform
