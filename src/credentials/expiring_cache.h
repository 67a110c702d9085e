#pragma once
// The process-wide cache of bearer tokens (API-key tokens and service tokens).

#include <cstdint>
#include <optional>
#include <string>

namespace vouchctl {

class ExpiringCache {
public:
  static constexpr std::int64_t shouldExpire = 120;

  // The token under `key` while at least 120 seconds of it remain; a token
  // closer to its end is removed and nothing is answered.
  static std::optional<std::string> get(const std::string& key);
  // The same lookup against the given current Unix second.
  static std::optional<std::string> get(const std::string& key, std::int64_t now);
  // Stores the token and its expiry (Unix seconds), replacing any earlier pair.
  static void set(const std::string& key, const std::string& value, std::int64_t expiry);
  // Forgets every entry; tests call it so that no test sees another's tokens.
  static void removeAll();

  // The current time as whole Unix seconds.
  static std::int64_t currentUnixSecond();
};

}  // namespace vouchctl
