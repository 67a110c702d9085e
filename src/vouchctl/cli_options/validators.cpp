#include "vouchctl/cli_options/validators.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "text/unicode.h"
#include "util/error.h"

namespace vouchctl {
namespace {

// A character is white space when the code point it starts with, its base, is.
bool isWhiteSpaceCharacter(std::string_view character) {
  auto codePoints = platform::decodeUTF8(character);
  return !codePoints.empty() && platform::isWhiteSpace(codePoints.front());
}

// Only a character of one code point has a numeric value: a digit under a combining mark is not a digit.
bool isWholeNumberCharacter(std::string_view character) {
  auto codePoints = platform::decodeUTF8(character);
  return codePoints.size() == 1 && platform::hasWholeNumberValue(codePoints.front());
}

std::string joined(const std::vector<std::string>& characters) {
  std::string text;
  for (const auto& character : characters)
    text += character;
  return text;
}

}  // namespace

std::optional<double> parseDuration(const std::optional<std::string>& input) {
  if (!input)
    return std::nullopt;
  std::string kept;
  for (const auto& character : platform::graphemeClusters(*input))
    if (!isWhiteSpaceCharacter(character))
      kept += character;
  // What is left is read as the user sees it, so characters that met across removed white space are one.
  std::vector<std::string> text = platform::graphemeClusters(kept);
  if (text.empty())
    throw ValidationError("'" + kept + "' is not a valid duration.");

  std::uint64_t multiplier = 1;
  std::vector<std::string> number = text;
  const std::string& last = text.back();
  if (!isWholeNumberCharacter(last)) {
    std::string lower = platform::lowercased(last);
    if (lower == "s")
      multiplier = 1;
    else if (lower == "m")
      multiplier = 60;
    else if (lower == "h")
      multiplier = 3600;
    else
      throw ValidationError("Invalid suffix '" + last + "'. Must be one of 's', 'm', 'h'.");
    number.pop_back();
  }
  std::string numberText = joined(number);
  for (const auto& character : number)
    if (!isWholeNumberCharacter(character))
      throw ValidationError("Invalid positive integer value '" + numberText + "'.");
  const std::string tooLarge = "Invalid positive integer value '" + numberText + "'. May be too large.";
  if (number.empty())
    throw ValidationError(tooLarge);
  std::uint64_t value = 0;
  for (const auto& character : number) {
    char32_t c = platform::decodeUTF8(character).front();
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
