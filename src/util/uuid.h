#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vouchctl {

// A UUID; written in lower case in output and URLs.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // The standard 36-character form, hexadecimal in either case.
  static std::optional<Uuid> parse(std::string_view text);
  static Uuid random();
  std::string lowercased() const;
  std::string uppercased() const;
  bool operator==(const Uuid&) const = default;
};

// The standard 36-character form; throws ValidationError "<text> must be a valid UUID".
Uuid parseUUID(std::string_view text);

}  // namespace vouchctl
