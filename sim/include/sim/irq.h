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
  void set_enabled(unsigned irq, bool on) { m_enabled[irq] = on; }
  bool enabled(unsigned irq) const { return m_enabled[irq]; }
  // A peripheral's request line.
  void set_level(unsigned irq, bool asserted) { m_level[irq] = asserted; }
  bool level(unsigned irq) const { return m_level[irq]; }

  // Global mask (save_and_disable_interrupts / restore_interrupts).
  bool masked() const { return m_masked; }
  void set_masked(bool m) { m_masked = m; }
  bool in_handler() const { return m_in_handler; }

  // Runs, once each, the handlers of the enabled lines that are asserted,
  // unless a handler is already running or interrupts are masked.
  void dispatch();

 private:
  Handler m_handler[kLines] = {};
  bool m_enabled[kLines] = {};
  bool m_level[kLines] = {};
  bool m_masked = false;
  bool m_in_handler = false;
};

}  // namespace sim
