#include "util/secure_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vouchctl::platform {

void wipeAndFree(void* block) noexcept {
  if (!block)
    return;
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}

void* wipingRealloc(void* block, std::size_t size) noexcept {
  if (!block)
    return std::malloc(size);
  if (size == 0) {
    wipeAndFree(block);
    return nullptr;
  }
  // Always a new block: the old one is wiped whatever its size, and no caller writes into slack
  // that it never asked for.
  void* moved = std::malloc(size);
  if (!moved)
    return nullptr;
  std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  wipeAndFree(block);
  return moved;
}

namespace {

void* allocate(std::size_t size) {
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
void operator delete(void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { wipeAndFree(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipeAndFree(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { wipeAndFree(block); }
