// What the C and C++ run-times expect of the system: the heap for malloc
// (between the static data and the stack), operator new and delete, and the
// hooks a program that never exits does not need.
#include <malloc.h>
#include <reent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "runtime.h"

extern "C" {
extern char __bss_end__;
extern char __StackLimit;

void* _sbrk(ptrdiff_t increment) {
  static char* brk = &__bss_end__;
  if (increment > &__StackLimit - brk || increment < &__bss_end__ - brk) return reinterpret_cast<void*>(-1);
  char* old = brk;
  brk += increment;
  return old;
}

// The allocator's figures, without the C library's malloc_stats beside them
// (which would bring its whole stdio).
struct mallinfo _mallinfo_r(struct _reent*);
struct mallinfo mallinfo(void) { return _mallinfo_r(_REENT); }

// Global objects' destructors would run at exit, which never comes.
void* __dso_handle = nullptr;
int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }

void __cxa_pure_virtual(void) { rp2040::panic_reboot("Pure virtual call from", reinterpret_cast<uint32_t>(__builtin_return_address(0))); }

void _exit(int status) { rp2040::panic_reboot("Exit with status", static_cast<uint32_t>(status)); }
void abort(void) { rp2040::panic_reboot("Abort from", reinterpret_cast<uint32_t>(__builtin_return_address(0))); }
}

namespace {
void* allocate(size_t n) {
  void* p = malloc(n != 0 ? n : 1);
  if (p == nullptr) rp2040::panic_reboot("Out of memory for bytes:", static_cast<uint32_t>(n));
  return p;
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
