/*
 * Ends a wake by arming the RTC timer and then telling the PMU to cut the power, and opens the
 * EEPROM store with retries. Both paths share i2c0, which recoverI2C frees and sets up again after
 * each failed try. If the power stays on, sleepFor waits out the interval awake and reboots, so it
 * never returns.
 */
#include "power.h"

#include <stdio.h>

#include "hardware/i2c.h"
#include "hardware/watchdog.h"
#include "libs/axp/axp2101.h"
#include "libs/i2cbus/i2cbus.h"
#include "libs/rtc/pcf8563.h"
#include "nvstore.h"
#include "pico/stdlib.h"
#include "wake.h"

namespace {
constexpr int kPowerOffAttempts = 3;
constexpr uint8_t kEepromAddress = 0x50;
}  // namespace

uint8_t wakeIntervalMinutes(uint8_t minutes) { return minutes != 0 ? minutes : FallbackSleepMinutes; }

void recoverI2C() {
  i2cbus_recover(kPinI2cSda, kPinI2cScl);
  i2c_init(&i2c0_inst, 400000);
  sleep_ms(50);
}

bool initNVStore() {
  for (int attempt = 1; attempt <= I2CAttempts; ++attempt) {
    if (eeprom.init(&i2c0_inst, kEepromAddress)) return true;
    printf("WARNING - I2C: EEPROM not readable (attempt %d of %d), recovering the bus.\n", attempt, I2CAttempts);
    recoverI2C();
  }
  return false;
}

void sleepFor(uint8_t minutes) {
  const uint8_t m = wakeIntervalMinutes(minutes);

  bool armed = false;
  for (int attempt = 1; attempt <= I2CAttempts; ++attempt) {
    if (pcf8563_arm_timer(&i2c0_inst, m)) {
      armed = true;
      break;
    }
    printf("WARNING - I2C: RTC wake-up timer not set (attempt %d of %d), recovering the bus.\n", attempt, I2CAttempts);
    recoverI2C();
  }

  if (armed) {
    // The power is cut only once the timer that switches it on again is armed.
    for (int attempt = 1; attempt <= kPowerOffAttempts; ++attempt) {
      puts("Sending power off command to PMU.\n");
      if (!axp2101_shutdown(&i2c0_inst)) recoverI2C();
      // Code still running after these two seconds means the power was not cut, even if the
      // command itself went through.
      sleep_ms(2000);
      printf("WARNING - PMU still powered (attempt %d of 3).\n", attempt);
    }
  } else {
    puts("WARNING - Could not set the RTC wake-up timer.");
  }

  printf("WARNING - Staying powered; rebooting in %d minutes.\n\n", m);
  // The largest interval, 255 minutes, gives 15,300,000 ms, which fits in 32 bits.
  sleep_ms(static_cast<uint32_t>(m) * 60000u);
  watchdog_reboot(0, 0, 0);
  for (;;) tight_loop_contents();
}
