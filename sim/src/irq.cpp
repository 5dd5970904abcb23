#include "sim/irq.h"

namespace sim {

void Nvic::dispatch_due() {
  if (m_in_handler || m_masked) return;
  for (unsigned irq = 0; irq < kLines; ++irq) {
    if (!(level(irq) && enabled(irq) && m_handler[irq])) continue;
    m_in_handler = true;
    m_handler[irq]();
    m_in_handler = false;
    if (m_masked) return;  // a handler left interrupts masked
  }
}

}  // namespace sim
