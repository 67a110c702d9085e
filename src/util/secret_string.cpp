/*
 * Wipes with explicit_bzero, which the compiler may not drop as a dead store.
 */
#include "util/secret_string.h"

#include <string.h>

namespace vouchctl::platform {

void secureErase(std::string& bytes) {
  if (!bytes.empty())
    ::explicit_bzero(bytes.data(), bytes.size());
  // Clearing comes last, since size() tells the wipe how far to go.
  bytes.clear();
}

void secureErase(void* data, std::size_t size) {
  if (data && size > 0)
    ::explicit_bzero(data, size);
}

}  // namespace vouchctl::platform
