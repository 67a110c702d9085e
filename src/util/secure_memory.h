#pragma once
// Freed memory keeps no secret: every heap block that the program, libcurl or
// OpenSSL gives back is overwritten before the allocator gets it again. The
// global operator new and delete are replaced for the C++ side (in
// secure_memory.cpp); libcurl (net/curl_global.h) and OpenSSL (crypto/crypto.h)
// take the wiping functions below.

#include <cstddef>

namespace vouchctl::platform {

// Overwrites the whole usable size of a block that malloc made, then frees it. Null does nothing.
void wipeAndFree(void* block) noexcept;
// realloc that never leaves the old bytes behind: the block is copied to a new one, then wiped and freed.
void* wipingRealloc(void* block, std::size_t size) noexcept;

}  // namespace vouchctl::platform
