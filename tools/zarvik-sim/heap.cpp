// zarvik-sim's heap for C++ objects (this program is single-threaded).
//
// A power-up runs in a child forked from the parent, and every page either
// of them writes while they share it is copied; the parent's pages are
// write-protected again at every fork, so each page it writes afterwards
// faults once more. The C library's allocator walks and rewrites free blocks
// all over its heap on its way, so most of a power-up's page faults used to
// be the allocator's own. Here each heap is one reserved region used from
// its start: a block carries its size class in a 16-byte header, a freed
// block goes on its class's list and is used again first (last freed, first
// reused), and new blocks are cut one after another. A power-up's blocks so
// land on the few pages that the previous power-up's used.
//
// A power-up's child allocates from a second region that the parent never
// touches (fresh pages, nothing copied), and leaves the parent's blocks
// alone when it frees them (the process ends with the power-up).
//
// Blocks above 32 KiB and over-aligned ones are the C library's. Sanitizer
// builds keep the library's allocator, which they instrument.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "heap.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZARVIK_SIM_OWN_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARVIK_SIM_OWN_HEAP 0
#endif
#endif
#ifndef ZARVIK_SIM_OWN_HEAP
#define ZARVIK_SIM_OWN_HEAP 1
#endif

#if ZARVIK_SIM_OWN_HEAP

namespace {

constexpr size_t kRegion = size_t{1} << 32;  // address space per heap, reserved only
constexpr size_t kHeader = 16;               // keeps the blocks 16-byte aligned
constexpr size_t kMaxSmall = 32 << 10;
constexpr unsigned kFineClasses = 64;            // 16-byte steps up to 1 KiB
constexpr unsigned kClasses = kFineClasses + 6;  // then 2, 4, 8, 16, 32 and 64 KiB

unsigned class_of(size_t n) {
  if (n <= 1024) return n == 0 ? 0 : static_cast<unsigned>((n - 1) / 16);
  unsigned c = kFineClasses;
  for (size_t s = 2048; s < n; s <<= 1) ++c;
  return c;
}

size_t class_size(unsigned c) { return c < kFineClasses ? (c + 1) * 16 : size_t{2048} << (c - kFineClasses); }

struct FreeBlock {
  FreeBlock* next;
};

struct Heap {
  char* base = nullptr;
  char* bump = nullptr;  // the first byte never handed out
  FreeBlock* free[kClasses] = {};

  bool owns(const void* p) const {
    return base && static_cast<const char*>(p) >= base && static_cast<const char*>(p) < base + kRegion;
  }

  void* alloc(size_t n) {
    unsigned c = class_of(n + kHeader);
    if (FreeBlock* f = free[c]) {
      free[c] = f->next;
      return f;
    }
    size_t size = class_size(c);
    if (bump + size > base + kRegion) return nullptr;
    char* block = bump;
    bump += size;
    *reinterpret_cast<uint32_t*>(block) = c;
    return block + kHeader;
  }

  void release(void* p) {
    unsigned c = *reinterpret_cast<uint32_t*>(static_cast<char*>(p) - kHeader);
    FreeBlock* f = static_cast<FreeBlock*>(p);
    f->next = free[c];
    free[c] = f;
  }
};

Heap g_heaps[2];  // the parent's, a power-up child's
Heap* g_heap = nullptr;

void reserve() {
  void* m = mmap(nullptr, 2 * kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) abort();
  char* at = static_cast<char*>(m);
  for (Heap& h : g_heaps) {
    h.base = h.bump = at;
    at += kRegion;
  }
  g_heap = &g_heaps[0];
}

void* allocate(size_t n) {
  if (n <= kMaxSmall) {
    if (!g_heap) reserve();
    if (void* p = g_heap->alloc(n)) return p;
  }
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void deallocate(void* p) {
  if (!p) return;
  for (Heap& h : g_heaps)
    if (h.owns(p)) {
      // A child leaves the parent's blocks as they are.
      if (&h == g_heap) h.release(p);
      return;
    }
  free(p);
}

}  // namespace

namespace zsim {
void heap_enter_child() {
  if (!g_heap) reserve();
  g_heap = &g_heaps[1];
}
}  // namespace zsim

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
// <new> declares the sized forms only where sized deallocation is on (not
// in clang's default).
void operator delete(void* p, size_t) noexcept;
void operator delete[](void* p, size_t) noexcept;
void operator delete(void* p, size_t) noexcept { deallocate(p); }
void operator delete[](void* p, size_t) noexcept { deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p); }

#else

namespace zsim {
void heap_enter_child() {}
}  // namespace zsim

#endif
