#include "sim/gpio.h"

#include "sim/board.h"

namespace sim {

Gpio::Gpio(Board& board) : m_board(board) {}

void Gpio::set_function(unsigned pin, PinFunction f) {
  m_pin[pin].func = f;
  reevaluate(pin);
}

void Gpio::set_output_enable(unsigned pin, bool oe) {
  m_pin[pin].oe = oe;
  reevaluate(pin);
}

void Gpio::set_output(unsigned pin, bool level) {
  m_pin[pin].out = level;
  reevaluate(pin);
}

void Gpio::set_pulls(unsigned pin, bool up, bool down) {
  m_pin[pin].pull_up = up;
  m_pin[pin].pull_down = down;
  reevaluate(pin);
}

void Gpio::drive(unsigned pin, Drive d) {
  m_pin[pin].ext = d;
  reevaluate(pin);
}

bool Gpio::sio_drives_low(unsigned pin) const {
  const Pin& p = m_pin[pin];
  return p.func == PinFunction::Sio && p.oe && !p.out;
}

bool Gpio::compute(unsigned pin) const {
  const Pin& p = m_pin[pin];
  bool level = false;
  for (const auto& src : m_sources)
    if (src(pin, &level)) return level;  // a peripheral line owns this pad
  if (p.func == PinFunction::Sio && p.oe) return p.out;
  if (p.ext != Drive::None) return p.ext == Drive::High;
  return p.pull_up;  // pulled down or floating reads low
}

bool Gpio::level(unsigned pin) const { return m_pin[pin].last; }

void Gpio::reevaluate(unsigned pin) {
  Pin& p = m_pin[pin];
  bool now = compute(pin);
  if (now == p.last) {
    update_irq_line();
    return;
  }
  p.last = now;
  p.latched |= now ? kEdgeRise : kEdgeFall;
  for (const auto& l : m_listeners) l(pin, now);
  update_irq_line();
}

void Gpio::reevaluate_all() {
  for (unsigned pin = 0; pin < kPins; ++pin) reevaluate(pin);
}

void Gpio::set_irq_enabled(unsigned pin, uint32_t events, bool on) {
  if (on)
    m_pin[pin].irq_mask |= events;
  else
    m_pin[pin].irq_mask &= ~events;
  update_irq_line();
}

uint32_t Gpio::irq_status(unsigned pin) const {
  const Pin& p = m_pin[pin];
  uint32_t ev = p.latched | (p.last ? kLevelHigh : kLevelLow);
  return ev & p.irq_mask;
}

void Gpio::acknowledge(unsigned pin, uint32_t events) {
  m_pin[pin].latched &= ~(events & (kEdgeRise | kEdgeFall));
  update_irq_line();
}

void Gpio::update_irq_line() {
  bool any = false;
  for (unsigned pin = 0; pin < kPins && !any; ++pin) any = irq_status(pin) != 0;
  m_board.nvic().set_level(kIrqBank0, any);
}

}  // namespace sim
