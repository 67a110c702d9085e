#pragma once
// The user's defaults: the property-list file
// ${XDG_CONFIG_HOME:-$HOME/.config}/vouchctl/defaults.plist, a dictionary of
// "qv-" keys (XML or binary). A missing, unreadable or malformed file reads
// as empty.

#include <cstdint>
#include <optional>
#include <string>

namespace vouchctl::platform {

class UserDefaults {
public:
  // The string under `key`; a number is given as its decimal text.
  static std::optional<std::string> string(const std::string& key);
  // The integer under `key`: a number, a numeric string's value, a boolean as
  // 0 or 1; 0 when absent or not numeric.
  static std::int64_t integer(const std::string& key);
  // The file read, for diagnostics and the README.
  static std::string path();
  // Why the file that exists could not be used (unreadable, not a property
  // list, not a dictionary); nothing when it was read or does not exist.
  static std::optional<std::string> problem();
};

}  // namespace vouchctl::platform
