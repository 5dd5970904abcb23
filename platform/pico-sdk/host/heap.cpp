// Stand-ins for the board's heap bounds and allocator statistics.
//
// On the board the heap is the RAM between the end of the static data
// (__bss_end__) and the stack limit (__StackLimit). On the host those two
// symbols mark out a region the size that the RP2040's 264 KiB of SRAM leaves
// to the heap of a small firmware (200 KiB, decided here), and the bytes "in
// use" are those the process has allocated beyond what it held when it
// started (the firmware's objects, not the host program's).
#include <malloc.h>

#include <cstdint>

#include "stdio_binding.h"

namespace {
constexpr uint32_t kHeapBytes = 200 * 1024;
const size_t g_baseline = mallinfo2().uordblks;
}  // namespace

extern "C" {
alignas(8) char zarvik_host_heap_region[kHeapBytes];
}
asm(".globl __bss_end__\n.set __bss_end__, zarvik_host_heap_region\n"
    ".globl __StackLimit\n.set __StackLimit, zarvik_host_heap_region + 204800\n");
static_assert(kHeapBytes == 204800, "the assembler symbol above uses this figure");

extern "C" struct mallinfo pico_heap_mallinfo(void) {
  struct mallinfo2 now = mallinfo2();
  struct mallinfo r {};
  size_t used = now.uordblks > g_baseline ? now.uordblks - g_baseline : 0;
  r.uordblks = static_cast<int>(used > kHeapBytes ? kHeapBytes : used);
  r.arena = static_cast<int>(kHeapBytes);
  return r;
}
