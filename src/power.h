// Ending a wake: arm the wake-up timer, cut the power, fall back to a
// watchdog reboot; and the bus guards used when opening the store.
#pragma once

#include <stdint.h>

// `minutes`, or FallbackSleepMinutes when it is 0.
uint8_t wakeIntervalMinutes(uint8_t minutes);
// Frees and restarts the I2C bus after a failed transfer.
void recoverI2C();
// Opens the store, with I2CAttempts attempts and a bus recovery after each failure.
bool initNVStore();
// Arms the timer and asks the PMU to cut the power; never returns.
[[noreturn]] void sleepFor(uint8_t minutes);
