/*
 * Routes the allocations of C++ code, libcurl and OpenSSL through the malloc family and their
 * frees through wipeAndFree, which overwrites a block before free gets it. Small adapters fit the
 * shared functions to each library's callback signatures, and the global operator new and delete
 * do the same for C++. Since wipeAndFree measures a block with malloc_usable_size, every
 * allocation path here has to yield memory that free accepts.
 */
#include "platform/secure_memory.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vouchctl::platform {

void wipeAndFree(void* block) noexcept {
  if (!block)
    return;
  // explicit_bzero is not optimised away, as a memset just before free could be. The usable size
  // also covers slack beyond the requested length.
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}

void* wipingRealloc(void* block, std::size_t size) noexcept {
  if (!block)
    return std::malloc(size);
  // Here null means the block is gone, whereas null after a failed malloc below leaves the old
  // block intact and still owned by the caller.
  if (size == 0) {
    wipeAndFree(block);
    return nullptr;
  }
  // Always a new block: the old one is wiped whatever its size, and no caller writes into slack
  // that it never asked for.
  void* moved = std::malloc(size);
  if (!moved)
    return nullptr;
  // The requested size of the old block is unknown, so its usable size bounds the read: shrinking
  // to 10 bytes copies 10, growing copies only what the old block holds.
  std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  wipeAndFree(block);
  return moved;
}

namespace {

void* opensslMalloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* opensslRealloc(void* block, std::size_t size, const char*, int) { return wipingRealloc(block, size); }
void opensslFree(void* block, const char*, int) { wipeAndFree(block); }

char* curlStrdup(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy)
    std::memcpy(copy, text, size);
  return copy;
}

void* allocate(std::size_t size) {
  // Each failure runs the installed new-handler and tries again; the loop ends with a block, with
  // an exception from the handler, or with bad_alloc once no handler is set. A zero size asks for
  // one byte, because malloc(0) may return null and look like a failure.
  for (;;) {
    if (void* block = std::malloc(size ? size : 1))
      return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  // posix_memalign rejects alignments below the size of a pointer, so with 8-byte pointers a
  // request for 4 becomes 8.
  std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  for (;;) {
    void* block = nullptr;
    if (posix_memalign(&block, align, size ? size : 1) == 0)
      return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      throw std::bad_alloc();
    handler();
  }
}

}  // namespace

bool wipeMemoryFreedByOpenSSL() { return CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree) == 1; }

void initializeCurlWipingFreedMemory() {
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wipeAndFree, wipingRealloc, curlStrdup, std::calloc);
}

}  // namespace vouchctl::platform

// The replaceable allocation functions. Every form of delete wipes the block, so a std::string or a
// parse tree that held a secret leaves nothing behind once it is gone; new allocates with malloc so
// that delete may free with free() also where a sanitizer checks that the two match.

namespace {
using vouchctl::platform::allocate;
using vouchctl::platform::allocateAligned;
using vouchctl::platform::wipeAndFree;
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Still runs the new-handler loop; only the final bad_alloc becomes null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}

void operator delete(void* block) noexcept { wipeAndFree(block); }
void operator delete[](void* block) noexcept { wipeAndFree(block); }
// The size argument is ignored, since wipeAndFree asks the allocator.
void operator delete(void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { wipeAndFree(block); }
// Blocks from posix_memalign are released with plain free, so aligned deletes need no separate
// path.
void operator delete(void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipeAndFree(block); }
