// The processor's interrupt controller: level-sensitive lines from the
// peripherals, one handler per line, dispatched between the firmware's steps.
#pragma once

#include <cstdint>

namespace sim {

class Nvic {
 public:
  static constexpr unsigned kLines = 32;
  using Handler = void (*)();

  void set_handler(unsigned irq, Handler h) { m_handler[irq] = h; }
  Handler handler(unsigned irq) const { return m_handler[irq]; }
  void set_enabled(unsigned irq, bool on) { set_bit(m_enabled, irq, on); }
  bool enabled(unsigned irq) const { return (m_enabled >> irq) & 1u; }
  // A peripheral's request line.
  void set_level(unsigned irq, bool asserted) { set_bit(m_level, irq, asserted); }
  bool level(unsigned irq) const { return (m_level >> irq) & 1u; }

  // Global mask (save_and_disable_interrupts / restore_interrupts).
  bool masked() const { return m_masked; }
  void set_masked(bool m) { m_masked = m; }

  // Runs, once each, the handlers of the enabled lines that are asserted,
  // unless a handler is already running or interrupts are masked. Called
  // between every two steps of the firmware: nothing due costs one test.
  void dispatch() {
    if (m_level & m_enabled) dispatch_due();
  }

 private:
  static void set_bit(uint32_t& bits, unsigned irq, bool on) {
    if (on)
      bits |= 1u << irq;
    else
      bits &= ~(1u << irq);
  }
  void dispatch_due();
  Handler m_handler[kLines] = {};
  uint32_t m_enabled = 0;  // a bit per line
  uint32_t m_level = 0;
  bool m_masked = false;
  bool m_in_handler = false;
};

}  // namespace sim
