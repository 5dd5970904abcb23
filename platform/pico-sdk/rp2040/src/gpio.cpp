// GPIO: function select and pads (IO_BANK0, PADS_BANK0), levels through SIO,
// edge and level interrupts on processor 0.
#include "hardware/gpio.h"

#include "hardware/irq.h"
#include "regs.h"

using namespace rp2040;

namespace {
gpio_irq_callback_t g_callback = nullptr;

uint32_t bit(uint gpio) { return 1u << gpio; }
// Four event bits per pin, eight pins per register.
uint32_t event_reg(uint32_t base, uint gpio) { return base + 4 * (gpio / 8); }
uint32_t event_shift(uint gpio) { return 4 * (gpio % 8); }

bool valid(uint gpio) { return gpio < NUM_BANK0_GPIOS; }

void isr_bank0() {
  for (uint gpio = 0; gpio < NUM_BANK0_GPIOS; ++gpio) {
    const uint32_t events = (reg(event_reg(io_bank0::kProc0Ints0, gpio)) >> event_shift(gpio)) & 0xfu;
    if (events == 0) continue;
    gpio_acknowledge_irq(gpio, events);
    if (g_callback != nullptr) g_callback(gpio, events);
  }
}
}  // namespace

extern "C" {

void gpio_set_function(uint gpio, gpio_function_t fn) {
  if (!valid(gpio)) return;
  // Input on, output disable off; the pad's pulls stay as they are.
  hw_write_masked(pads_bank0::gpio(gpio), pads_bank0::kIe, pads_bank0::kIe | pads_bank0::kOd);
  reg(io_bank0::ctrl(gpio)) = static_cast<uint32_t>(fn) & io_bank0::kCtrlFuncselMask;
}

gpio_function_t gpio_get_function(uint gpio) {
  if (!valid(gpio)) return GPIO_FUNC_NULL;
  return static_cast<gpio_function_t>(reg(io_bank0::ctrl(gpio)) & io_bank0::kCtrlFuncselMask);
}

void gpio_init(uint gpio) {
  if (!valid(gpio)) return;
  reg(sio::kGpioOeClr) = bit(gpio);
  reg(sio::kGpioOutClr) = bit(gpio);
  gpio_set_function(gpio, GPIO_FUNC_SIO);
}

void gpio_deinit(uint gpio) { gpio_set_function(gpio, GPIO_FUNC_NULL); }

void gpio_set_dir(uint gpio, bool out) {
  if (!valid(gpio)) return;
  reg(out ? sio::kGpioOeSet : sio::kGpioOeClr) = bit(gpio);
}

bool gpio_get_dir(uint gpio) { return gpio_is_dir_out(gpio); }
bool gpio_is_dir_out(uint gpio) { return valid(gpio) && (reg(sio::kGpioOe) & bit(gpio)) != 0; }

void gpio_put(uint gpio, bool value) {
  if (!valid(gpio)) return;
  reg(value ? sio::kGpioOutSet : sio::kGpioOutClr) = bit(gpio);
}

bool gpio_get_out_level(uint gpio) { return valid(gpio) && (reg(sio::kGpioOut) & bit(gpio)) != 0; }
bool gpio_get(uint gpio) { return valid(gpio) && (reg(sio::kGpioIn) & bit(gpio)) != 0; }

void gpio_set_pulls(uint gpio, bool up, bool down) {
  if (!valid(gpio)) return;
  hw_write_masked(pads_bank0::gpio(gpio), (up ? pads_bank0::kPue : 0u) | (down ? pads_bank0::kPde : 0u),
                  pads_bank0::kPue | pads_bank0::kPde);
}
void gpio_pull_up(uint gpio) { gpio_set_pulls(gpio, true, false); }
void gpio_pull_down(uint gpio) { gpio_set_pulls(gpio, false, true); }
void gpio_disable_pulls(uint gpio) { gpio_set_pulls(gpio, false, false); }
bool gpio_is_pulled_up(uint gpio) { return valid(gpio) && (reg(pads_bank0::gpio(gpio)) & pads_bank0::kPue) != 0; }
bool gpio_is_pulled_down(uint gpio) { return valid(gpio) && (reg(pads_bank0::gpio(gpio)) & pads_bank0::kPde) != 0; }

void gpio_acknowledge_irq(uint gpio, uint32_t event_mask) {
  if (!valid(gpio)) return;
  // Only the edge bits latch; writing 1 clears them.
  reg(event_reg(io_bank0::kIntr0, gpio)) = (event_mask & (GPIO_IRQ_EDGE_FALL | GPIO_IRQ_EDGE_RISE))
                                           << event_shift(gpio);
}

void gpio_set_irq_enabled(uint gpio, uint32_t event_mask, bool enabled) {
  if (!valid(gpio)) return;
  // An edge seen before the interrupt was wanted is not reported.
  gpio_acknowledge_irq(gpio, event_mask);
  const uint32_t addr = event_reg(io_bank0::kProc0Inte0, gpio);
  const uint32_t mask = (event_mask & 0xfu) << event_shift(gpio);
  if (enabled)
    hw_set(addr, mask);
  else
    hw_clear(addr, mask);
}

void gpio_set_irq_callback(gpio_irq_callback_t callback) {
  g_callback = callback;
  irq_set_exclusive_handler(IO_IRQ_BANK0, isr_bank0);
}

void gpio_set_irq_enabled_with_callback(uint gpio, uint32_t event_mask, bool enabled, gpio_irq_callback_t callback) {
  gpio_set_irq_enabled(gpio, event_mask, enabled);
  gpio_set_irq_callback(callback);
  if (enabled) irq_set_enabled(IO_IRQ_BANK0, true);
}

}  // extern "C"
