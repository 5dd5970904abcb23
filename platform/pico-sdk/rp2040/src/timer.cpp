// The 64-bit microsecond timer, and sleeps that wait in WFE on an alarm so
// that the processor (and an emulator) idles until it fires.
#include <stdint.h>

#include "hardware/irq.h"
#include "hardware/timer.h"
#include "pico/stdlib.h"
#include "pico/time.h"
#include "regs.h"
#include "runtime.h"

using namespace rp2040;

namespace {
// Alarm 3 belongs to the sleeps.
constexpr unsigned kSleepAlarm = 3;
constexpr uint32_t kSleepAlarmBit = 1u << kSleepAlarm;
// Longest single arming: the alarm compares the low 32 bits only.
constexpr uint64_t kMaxArm = 0x7fffffff;

void wfe() { __asm volatile("wfe" ::: "memory"); }
}  // namespace

extern "C" void zarvik_isr_timer3(void) { reg(timer::kIntr) = kSleepAlarmBit; }

namespace rp2040 {
void timer_init() {
  reg(timer::kIntr) = kSleepAlarmBit;
  reg(timer::kInte) = reg(timer::kInte) | kSleepAlarmBit;
  // A pending interrupt wakes WFE even while interrupts are masked.
  constexpr uint32_t kSevOnPend = 1u << 4;
  reg(ppb::kScr) = reg(ppb::kScr) | kSevOnPend;
  irq_set_enabled(TIMER_IRQ_0 + kSleepAlarm, true);
}
}  // namespace rp2040

extern "C" {

uint64_t time_us_64(void) {
  // The raw registers do not latch: read high, low, high until stable.
  uint32_t hi = reg(timer::kTimeRawH);
  for (;;) {
    uint32_t lo = reg(timer::kTimeRawL);
    uint32_t hi2 = reg(timer::kTimeRawH);
    if (hi2 == hi) return (static_cast<uint64_t>(hi) << 32) | lo;
    hi = hi2;
  }
}

uint32_t time_us_32(void) { return reg(timer::kTimeRawL); }

static void sleep_until_us(uint64_t target) {
  for (;;) {
    const uint64_t now = time_us_64();
    if (now >= target) return;
    const uint64_t step = target - now > kMaxArm ? kMaxArm : target - now;
    const uint32_t at = static_cast<uint32_t>(now + step);
    reg(timer::kIntr) = kSleepAlarmBit;
    reg(timer::alarm(kSleepAlarm)) = at;
    // An alarm armed for a time already gone would only fire after the
    // counter wraps: disarm it and look at the clock again.
    if (static_cast<int32_t>(at - time_us_32()) <= 0) {
      reg(timer::kArmed) = kSleepAlarmBit;
      continue;
    }
    while (reg(timer::kArmed) & kSleepAlarmBit) wfe();
  }
}

void sleep_us(uint64_t us) { sleep_until_us(delayed_by_us(time_us_64(), us)); }
void sleep_ms(uint32_t ms) { sleep_us(static_cast<uint64_t>(ms) * 1000u); }

void busy_wait_us(uint64_t us) {
  const uint64_t target = delayed_by_us(time_us_64(), us);
  while (time_us_64() < target) {
  }
}
void busy_wait_ms(uint32_t ms) { busy_wait_us(static_cast<uint64_t>(ms) * 1000u); }

void tight_loop_contents(void) {}

}  // extern "C"
