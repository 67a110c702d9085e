/*
 * Gives libcurl its allocation functions at global initialisation; the string copy among them
 * comes from std::malloc like the other blocks, and is null when that fails.
 */
#include "net/curl_global.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "util/secure_memory.h"

namespace vouchctl::platform {
namespace {

char* curlStrdup(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy)
    std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

void initializeCurlWipingFreedMemory() {
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wipeAndFree, wipingRealloc, curlStrdup, std::calloc);
}

}  // namespace vouchctl::platform
