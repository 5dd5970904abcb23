// AHT10 temperature and humidity sensor (I2C 0x38). Transfers use the SDK's
// per-character time-out (50 ms a character) and end with a STOP.
//
// Busy polls are bounded: at most AHT10_MaxBusyPolls status reads, 10 ms
// apart (0.5 s; a measurement takes about 80 ms, a reset 20 ms, so a healthy
// sensor never gets there).
//
// Failures: aht10_begin returns false when a status read fails or the bound
// is reached. The measurement functions return NaN, a value no reading can
// be, when the measurement cannot be started (its command not acknowledged),
// when a status or record read fails, or when the bound is reached; the
// receive buffers are never used after a failed read. The charging policy
// counts a NaN temperature as normal (neither too cold nor too hot), so
// with a failed sensor the battery is charged at the mode's normal current,
// without the cold cut-off or the hot limit.
#pragma once

#include <stdint.h>

#include "hardware/i2c.h"

constexpr unsigned AHT10_MaxBusyPolls = 50;

// Resets and, if the status does not show it calibrated, initialises the
// sensor; true when it is ready.
bool aht10_begin(i2c_inst_t* i2c);
// Each starts a measurement of its own: temperature in °C, relative
// humidity in %; NaN on failure.
float aht10_read_temp(i2c_inst_t* i2c);
float aht10_read_hum(i2c_inst_t* i2c);
