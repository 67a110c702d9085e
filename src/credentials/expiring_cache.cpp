#include "credentials/expiring_cache.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "crypto/crypto.h"
#include "output/lustrel_logger.h"

namespace vouchctl {
namespace {

// The values are tokens: each is wiped when it leaves the cache.
struct CacheState {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::int64_t>> shared;
  ~CacheState() {
    for (auto& [key, entry] : shared)
      platform::secureErase(entry.first);
  }
};

CacheState& state() {
  // Built on first use, with initialization that C++ makes thread-safe, and destroyed at process
  // exit, when the destructor wipes what is left.
  static CacheState instance;
  return instance;
}

}  // namespace

std::int64_t ExpiringCache::currentUnixSecond() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> ExpiringCache::get(const std::string& key) { return get(key, currentUnixSecond()); }

std::optional<std::string> ExpiringCache::get(const std::string& key, std::int64_t now) {
  CacheState& cache = state();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.shared.empty())
      return std::nullopt;
    auto found = cache.shared.find(key);
    if (found == cache.shared.end())
      return std::nullopt;
    // With expiry 1000, a lookup at 880 leaves 120 seconds and answers the token; at 881 only 119
    // remain and the entry is removed.
    if (found->second.second - now >= shouldExpire)
      return found->second.first;
    platform::secureErase(found->second.first);
    cache.shared.erase(found);
  }
  loggers::cache().debug("Cached value will expire in the next 120 seconds, removing key: " + key);
  return std::nullopt;
}

void ExpiringCache::set(const std::string& key, const std::string& value, std::int64_t expiry) {
  CacheState& cache = state();
  std::lock_guard lock(cache.mutex);
  // A new key starts as an empty pair; an old token is wiped before assignment can release its
  // buffer.
  auto& entry = cache.shared[key];
  platform::secureErase(entry.first);
  entry = {value, expiry};
}

void ExpiringCache::removeAll() {
  CacheState& cache = state();
  std::lock_guard lock(cache.mutex);
  cache.shared.clear();
}

}  // namespace vouchctl
