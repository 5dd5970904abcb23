// The watchdog: a reboot now or after a delay.
#include "hardware/watchdog.h"

#include "regs.h"

using namespace rp2040;

namespace {
uint32_t g_load = 0;

// The counter runs down by 2 per microsecond tick on this chip (erratum
// RP2040-E1), so a delay of n ms loads 2000 × n.
uint32_t load_for(uint32_t delay_ms) {
  const uint64_t v = static_cast<uint64_t>(delay_ms) * 2000u;
  return v > watchdog::kLoadMax ? watchdog::kLoadMax : static_cast<uint32_t>(v);
}

// A watchdog event resets only the power-on state machine's domains that
// WDSEL selects (nothing at reset): everything but the oscillators.
void select_reboot() { reg(psm::kWdsel) = psm::kReboot; }

void arm(uint32_t delay_ms, bool pause_on_debug) {
  hw_clear(watchdog::kCtrl, watchdog::kCtrlEnable);
  select_reboot();
  const uint32_t pause = watchdog::kCtrlPauseDbg0 | watchdog::kCtrlPauseDbg1 | watchdog::kCtrlPauseJtag;
  hw_write_masked(watchdog::kCtrl, pause_on_debug ? pause : 0u, pause);
  g_load = load_for(delay_ms);
  reg(watchdog::kLoad) = g_load;
  hw_set(watchdog::kCtrl, watchdog::kCtrlEnable);
}
}  // namespace

extern "C" {

void watchdog_reboot(uint32_t pc, uint32_t sp, uint32_t delay_ms) {
  // A reboot into a given entry point is a boot-ROM service, not used here:
  // the scratch registers that would carry it are cleared.
  (void)pc;
  (void)sp;
  reg(watchdog::kScratch4) = 0;
  if (delay_ms == 0) {
    select_reboot();
    hw_set(watchdog::kCtrl, watchdog::kCtrlTrigger);
    for (;;) __asm volatile("wfe");
  }
  arm(delay_ms, false);
}

void watchdog_enable(uint32_t delay_ms, bool pause_on_debug) { arm(delay_ms, pause_on_debug); }

void watchdog_update(void) { reg(watchdog::kLoad) = g_load; }

bool watchdog_caused_reboot(void) {
  return (reg(watchdog::kReason) & (watchdog::kReasonTimer | watchdog::kReasonForce)) != 0;
}

}  // extern "C"
