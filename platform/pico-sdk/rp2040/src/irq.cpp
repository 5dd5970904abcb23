// NVIC and the RAM vector table; interrupt masking.
#include "hardware/irq.h"

#include "hardware/sync.h"
#include "regs.h"
#include "runtime.h"

using namespace rp2040;

namespace rp2040 {
using Vector = void (*)(void);
Vector* ram_vectors();
}  // namespace rp2040

extern "C" {
void zarvik_isr_unhandled(void);

void irq_set_exclusive_handler(uint num, irq_handler_t handler) {
  if (num >= kIrqCount) return;
  ram_vectors()[16 + num] = handler != nullptr ? handler : zarvik_isr_unhandled;
}

irq_handler_t irq_get_exclusive_handler(uint num) {
  if (num >= kIrqCount) return nullptr;
  irq_handler_t h = ram_vectors()[16 + num];
  return h == zarvik_isr_unhandled ? nullptr : h;
}

void irq_remove_handler(uint num, irq_handler_t handler) {
  if (irq_get_exclusive_handler(num) == handler) irq_set_exclusive_handler(num, nullptr);
}

void irq_set_enabled(uint num, bool enabled) {
  if (num >= kIrqCount) return;
  const uint32_t bit = 1u << num;
  if (enabled) {
    // A request left pending from before is dropped; a level still asserted
    // raises it again at once.
    reg(ppb::kNvicIcpr) = bit;
    reg(ppb::kNvicIser) = bit;
  } else {
    reg(ppb::kNvicIcer) = bit;
  }
}

bool irq_is_enabled(uint num) { return num < kIrqCount && (reg(ppb::kNvicIser) & (1u << num)) != 0; }

uint32_t save_and_disable_interrupts(void) {
  uint32_t primask;
  __asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
  return primask;
}

void restore_interrupts(uint32_t status) { __asm volatile("msr primask, %0" ::"r"(status) : "memory"); }

}  // extern "C"
