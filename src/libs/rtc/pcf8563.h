// PCF8563 real-time clock (I2C 0x51), used for its countdown timer: the
// timer's interrupt output makes the PMU switch the board on.
#pragma once

#include <stdint.h>

#include "hardware/i2c.h"

// Register access, as for the PMU: the plain read returns 0 when the
// register-number write failed.
bool pcf8563_read_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t* value);
uint8_t pcf8563_read_register(i2c_inst_t* i2c, uint8_t reg);
bool pcf8563_write_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t value);
void pcf8563_write_register(i2c_inst_t* i2c, uint8_t reg, uint8_t value);

// Loads the countdown with `minutes` at 1/60 Hz, enables its interrupt,
// clears its flag and starts it; true only if every transfer worked and the
// read-back shows it running with the interrupt enabled, the flag clear and
// the count at `minutes` (or one less: a minute tick may already have come).
bool pcf8563_arm_timer(i2c_inst_t* i2c, uint8_t minutes);

// Stops the countdown, disables and clears the timer and alarm interrupts,
// switches the clock output off. Results are not looked at.
void pcf8563_clear_timer_interrupt(i2c_inst_t* i2c);
