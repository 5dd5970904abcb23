// INA3221 three-channel power monitor (I2C 0x40): shunt and bus voltages of
// channel 1 (solar input), 2 (battery) and 3 (output). Blocking transfers
// without a time-out.
//
// A reading whose register-number write or 2-byte read fails is NaN, a
// value no reading can be (the register pointer may then still point at
// another register, and the receive buffer holds nothing read).
#pragma once

#include <stdint.h>

#include "hardware/i2c.h"

// Configuration 0x7527: all three channels, 16 samples averaged, 1.1 ms
// conversions of bus and shunt voltage, both measured continuously.
void ina3221_begin(i2c_inst_t* i2c);
float ina3221_getShuntVoltage_mV(i2c_inst_t* i2c, int channel);
float ina3221_getBusVoltage_V(i2c_inst_t* i2c, int channel);
