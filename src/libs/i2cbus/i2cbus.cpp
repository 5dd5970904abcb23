#include "i2cbus.h"

#include <stdint.h>

#include "hardware/gpio.h"
#include "pico/stdlib.h"

uint64_t transfer_timeout_us(size_t len) { return 10000u + 100u * static_cast<uint64_t>(len); }

namespace {

absolute_time_t deadline_for(size_t len) {
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  uint64_t now = time_us_64();
  uint64_t timeout = transfer_timeout_us(len);
  return from_us_since_boot(now > limit - timeout ? limit : now + timeout);
}

// Open-drain line handling: low is the output driver on with level 0,
// released is the driver off so that the pull-up takes the line high.
void line_low(uint pin) { gpio_set_dir(pin, GPIO_OUT); }
void line_release(uint pin) { gpio_set_dir(pin, GPIO_IN); }

}  // namespace

bool i2cbus_write(i2c_inst_t* i2c, uint8_t addr, const uint8_t* src, size_t len, bool nostop) {
  absolute_time_t until = deadline_for(len);
  int result = i2c_write_blocking_until(i2c, addr, src, len, nostop, until);
  return result == static_cast<int>(len);
}

bool i2cbus_read(i2c_inst_t* i2c, uint8_t addr, uint8_t* dst, size_t len, bool nostop) {
  absolute_time_t until = deadline_for(len);
  int result = i2c_read_blocking_until(i2c, addr, dst, len, nostop, until);
  return result == static_cast<int>(len);
}

bool i2cbus_read_register(i2c_inst_t* i2c, uint8_t addr, uint8_t reg, uint8_t* value) {
  if (!i2cbus_write(i2c, addr, &reg, 1, true)) return false;
  return i2cbus_read(i2c, addr, value, 1, false);
}

bool i2cbus_write_register(i2c_inst_t* i2c, uint8_t addr, uint8_t reg, uint8_t value) {
  const uint8_t buf[2] = {reg, value};
  return i2cbus_write(i2c, addr, buf, 2, false);
}

void i2cbus_recover(uint sda_pin, uint scl_pin) {
  gpio_set_function(sda_pin, GPIO_FUNC_SIO);
  gpio_set_function(scl_pin, GPIO_FUNC_SIO);

  gpio_put(sda_pin, false);
  gpio_put(scl_pin, false);
  line_release(sda_pin);
  line_release(scl_pin);
  sleep_us(5);

  // Clock out a slave that holds SDA: SDA is tested before each pulse.
  for (int pulse = 0; pulse < 9; ++pulse) {
    if (gpio_get(sda_pin)) break;
    line_low(scl_pin);
    sleep_us(5);
    line_release(scl_pin);
    sleep_us(5);
  }

  // STOP: SDA rises while SCL is high.
  line_low(scl_pin);
  line_low(sda_pin);
  sleep_us(5);
  line_release(scl_pin);
  sleep_us(5);
  line_release(sda_pin);
  sleep_us(5);

  gpio_set_function(sda_pin, GPIO_FUNC_I2C);
  gpio_set_function(scl_pin, GPIO_FUNC_I2C);
}
