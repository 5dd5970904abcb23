// Bounded-time I2C transfers and bus recovery.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hardware/i2c.h"

// Time-out of one transfer: 10 ms plus 0.1 ms a byte.
uint64_t transfer_timeout_us(size_t len);

// True only when exactly `len` bytes were transferred before the deadline.
// With `nostop` the transfer ends without a STOP, so the next one on the
// same bus begins with a repeated START.
bool i2cbus_write(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop);
bool i2cbus_read(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop);

// One-byte register access over these transfers: the register number
// written without a STOP, then the value read (false unless both succeed);
// register number and value in one write.
bool i2cbus_read_register(i2c_inst_t* i2c, uint8_t addr, uint8_t reg, uint8_t* value);
bool i2cbus_write_register(i2c_inst_t* i2c, uint8_t addr, uint8_t reg, uint8_t value);

// Frees a bus on which a slave holds SDA low (up to 9 clock pulses, then a
// STOP) and hands the pins back to the I2C function. The controller is not
// re-initialised here.
void i2cbus_recover(uint sda_pin, uint scl_pin);
