#include "text/user_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sys/file_io.h"
#include "text/plist.h"

namespace vouchctl::platform {
namespace {

struct Defaults {
  PlistDict dict;
  std::optional<std::string> problem;
};

const Defaults& defaults() {
  static Defaults loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path = UserDefaults::path();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      // No file is no settings, not a problem.
      if (errno != ENOENT && errno != ENOTDIR)
        loaded.problem = std::strerror(errno);
      return;
    }
    // A defaults file is small; anything huge is not ours.
    constexpr std::size_t maximumSize = 1 << 20;
    std::string bytes;
    try {
      bytes = readWhole(file, maximumSize, path);
    } catch (const FileError& error) {
      loaded.problem =
          error.kind == FileError::Kind::tooLarge ? "it is larger than 1 MiB" : std::strerror(error.errorCode);
      return;
    }
    auto root = plistParse(bytes);
    if (!root) {
      loaded.problem = "it is not a property list";
      return;
    }
    if (auto* d = std::get_if<PlistDict>(&root->value))
      loaded.dict = *d;
    else
      loaded.problem = "its top level is not a dictionary";
  });
  return loaded;
}

}  // namespace

std::optional<std::string> UserDefaults::problem() { return defaults().problem; }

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
  auto it = defaults().dict.find(key);
  if (it == defaults().dict.end())
    return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second.value))
    return *s;
  if (auto* n = std::get_if<std::int64_t>(&it->second.value))
    return std::to_string(*n);
  return std::nullopt;
}

std::int64_t UserDefaults::integer(const std::string& key) {
  auto it = defaults().dict.find(key);
  if (it == defaults().dict.end())
    return 0;
  if (auto* n = std::get_if<std::int64_t>(&it->second.value))
    return *n;
  if (auto* b = std::get_if<bool>(&it->second.value))
    return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&it->second.value)) {
    // Like the platform: leading white space and sign accepted, then digits; otherwise 0.
    const char* text = s->c_str();
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return end == text ? 0 : value;
  }
  return 0;
}

}  // namespace vouchctl::platform
