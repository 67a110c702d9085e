#include "vouchctl/cli_options/validators.h"

#include <cstdint>

#include "core/error.h"
#include "platform/unicode.h"

namespace vouchctl {

std::optional<double> parseDuration(const std::optional<std::string>& input) {
  if (!input)
    return std::nullopt;
  std::u32string text;
  for (char32_t c : platform::decodeUTF8(*input))
    if (!platform::isWhiteSpace(c))
      text.push_back(c);
  std::string utf8 = platform::encodeUTF8(text);
  if (text.empty())
    throw ValidationError("'" + utf8 + "' is not a valid duration.");

  std::uint64_t multiplier = 1;
  std::u32string number = text;
  char32_t last = text.back();
  if (!platform::hasWholeNumberValue(last)) {
    std::string suffix = platform::encodeUTF8(last);
    std::string lower = platform::lowercased(suffix);
    if (lower == "s")
      multiplier = 1;
    else if (lower == "m")
      multiplier = 60;
    else if (lower == "h")
      multiplier = 3600;
    else
      throw ValidationError("Invalid suffix '" + suffix + "'. Must be one of 's', 'm', 'h'.");
    number.pop_back();
  }
  std::string numberText = platform::encodeUTF8(number);
  for (char32_t c : number)
    if (!platform::hasWholeNumberValue(c))
      throw ValidationError("Invalid positive integer value '" + numberText + "'.");
  const std::string tooLarge = "Invalid positive integer value '" + numberText + "'. May be too large.";
  if (number.empty())
    throw ValidationError(tooLarge);
  std::uint64_t value = 0;
  for (char32_t c : number) {
    if (c < U'0' || c > U'9')
      throw ValidationError(tooLarge);
    std::uint64_t digit = c - U'0';
    if (value > (UINT64_MAX - digit) / 10)
      throw ValidationError(tooLarge);
    value = value * 10 + digit;
  }
  if (value == 0)
    throw ValidationError("Must specify a duration greater than 0.");
  if (value > UINT64_MAX / multiplier)
    throw ValidationError(tooLarge);
  return static_cast<double>(value * multiplier);
}

}  // namespace vouchctl
