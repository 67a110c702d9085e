/*
 * Reads the program's preferences from a property list and returns single values as text or as an
 * integer. Both getters look keys up in one dictionary, which the first lookup fills from the file
 * at path() and which then stays unchanged for the life of the process.
 */
#include "platform/user_defaults.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/plist.h"

namespace vouchctl::platform {
namespace {

const PlistDict& defaults() {
  static PlistDict dict;
  static std::once_flag once;
  // A missing, oversized or unparsable file, or one whose root is not a dictionary, leaves the
  // dictionary empty, so lookups act as if no key were set.
  std::call_once(once, [] {
    std::ifstream in(UserDefaults::path(), std::ios::binary);
    if (!in)
      return;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A defaults file is small; anything huge is not ours.
    if (bytes.str().size() > (1 << 20))
      return;
    auto root = plistParse(bytes.str());
    if (root) {
      if (auto* d = std::get_if<PlistDict>(&root->value))
        dict = *d;
    }
  });
  return dict;
}

}  // namespace

std::string UserDefaults::path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/vouchctl/defaults.plist";
}

std::optional<std::string> UserDefaults::string(const std::string& key) {
  auto it = defaults().find(key);
  if (it == defaults().end())
    return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second.value))
    return *s;
  // Integers come back as decimal text, 42 as "42"; a value of another type, such as a boolean,
  // counts as unset.
  if (auto* n = std::get_if<std::int64_t>(&it->second.value))
    return std::to_string(*n);
  return std::nullopt;
}

std::int64_t UserDefaults::integer(const std::string& key) {
  auto it = defaults().find(key);
  if (it == defaults().end())
    return 0;
  if (auto* n = std::get_if<std::int64_t>(&it->second.value))
    return *n;
  if (auto* b = std::get_if<bool>(&it->second.value))
    return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&it->second.value)) {
    // Like the platform: leading white space and sign accepted, then digits; otherwise 0.
    const char* text = s->c_str();
    char* end = nullptr;
    // Trailing text is ignored: "42abc" gives 42, while "abc" leaves `end` at `text` and gives 0.
    long long value = std::strtoll(text, &end, 10);
    return end == text ? 0 : value;
  }
  return 0;
}

}  // namespace vouchctl::platform
