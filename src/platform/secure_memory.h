#pragma once
// Freed memory keeps no secret: every heap block that the program, libcurl or
// OpenSSL gives back is overwritten before the allocator gets it again. The
// global operator new and delete are replaced for the C++ side (in
// secure_memory.cpp); libcurl and OpenSSL take the wiping functions below.

#include <cstddef>

namespace vouchctl::platform {

// Overwrites the whole usable size of a block that malloc made, then frees it. Null does nothing.
void wipeAndFree(void* block) noexcept;
// realloc that never leaves the old bytes behind: the block is copied to a new one, then wiped and freed.
void* wipingRealloc(void* block, std::size_t size) noexcept;

// Makes OpenSSL wipe what it frees. OpenSSL takes allocation functions only before it has allocated
// anything, so call it first thing in the entry point. False when that moment had passed.
bool wipeMemoryFreedByOpenSSL();

// curl_global_init with allocation functions that wipe what libcurl frees. libcurl takes them only
// at its first initialisation, so every initialisation in the program goes through here; each call
// is paired with a curl_global_cleanup().
void initializeCurlWipingFreedMemory();

}  // namespace vouchctl::platform
