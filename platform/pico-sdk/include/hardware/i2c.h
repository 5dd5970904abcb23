// I2C controllers.
#pragma once

#include "pico.h"
#include "pico/time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct i2c_inst {
  uint index;
  bool restart_on_next;  // the last transfer ended without a STOP
} i2c_inst_t;

extern i2c_inst_t i2c0_inst;
extern i2c_inst_t i2c1_inst;
#define i2c0 (&i2c0_inst)
#define i2c1 (&i2c1_inst)

// Starts the controller as bus master at `baudrate` Hz; returns the rate set.
uint i2c_init(i2c_inst_t* i2c, uint baudrate);
void i2c_deinit(i2c_inst_t* i2c);
uint i2c_set_baudrate(i2c_inst_t* i2c, uint baudrate);

// Each returns the number of bytes transferred, or PICO_ERROR_GENERIC when
// the address or a byte is not acknowledged, or PICO_ERROR_TIMEOUT when the
// deadline passes. With `nostop` the bus stays held and the next transfer
// begins with a repeated START.
int i2c_write_blocking_until(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop,
                             absolute_time_t until);
int i2c_read_blocking_until(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                            absolute_time_t until);
int i2c_write_timeout_us(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop, uint timeout_us);
int i2c_read_timeout_us(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop, uint timeout_us);
int i2c_write_timeout_per_char_us(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop,
                                  uint timeout_per_char_us);
int i2c_read_timeout_per_char_us(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop,
                                 uint timeout_per_char_us);
int i2c_write_blocking(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop);
int i2c_read_blocking(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop);

#ifdef __cplusplus
}
#endif
