#include "ina3221.h"

#include <math.h>

#include "pico/stdlib.h"

namespace {

constexpr uint8_t kAddress = 0x40;

// Register value as signed 16 bits, the three low bits (always 0 on the
// chip) kept; false when a transfer fails.
bool read_register(i2c_inst_t* i2c, uint8_t reg, int16_t* value) {
  if (i2c_write_blocking(i2c, kAddress, &reg, 1, true) != 1) return false;
  uint8_t b[2];
  if (i2c_read_blocking(i2c, kAddress, b, 2, false) != 2) return false;
  *value = static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
  return true;
}

}  // namespace

void ina3221_begin(i2c_inst_t* i2c) {
  const uint8_t config[3] = {0x00, 0x75, 0x27};
  i2c_write_blocking(i2c, kAddress, config, sizeof config, false);
  sleep_ms(5);
}

float ina3221_getShuntVoltage_mV(i2c_inst_t* i2c, int channel) {
  int16_t value;
  if (!read_register(i2c, static_cast<uint8_t>(2 * channel - 1), &value)) return NAN;
  return static_cast<float>(value * 0.005);
}

float ina3221_getBusVoltage_V(i2c_inst_t* i2c, int channel) {
  int16_t value;
  if (!read_register(i2c, static_cast<uint8_t>(2 * channel), &value)) return NAN;
  return static_cast<float>(value * 0.001);
}
