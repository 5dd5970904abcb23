// LSM6DSO motion sensor (I2C 0x6A), used as a fall detector: accelerometer
// at 1.6 Hz in ultra-low-power mode, gyroscope off, free fall on INT1,
// latched until the wake-up source register is read. Blocking transfers
// without a time-out; nothing is printed.
//
// A register read that fails (the register-number write or the read) gives
// 0x00, the reset value of every register the set-up merges, so a merge
// after a failed read starts from the chip's reset state; the merged value
// is written all the same. readWAKEUPSRC gives 0 (no event) when its read
// fails.
#pragma once

#include <stdint.h>

#include "hardware/i2c.h"

void lsm6dso_init(i2c_inst_t* i2c);
// Reads WAKE_UP_SRC (0x1B), which clears a latched free-fall event.
uint8_t readWAKEUPSRC(i2c_inst_t* i2c);
