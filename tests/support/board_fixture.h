// A virtual board switched on in the test's own process, for tests that do
// not end in a power-off (those use sim::PowerUpRunner).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "sim/board.h"
#include "sim/register_device.h"

namespace zarvik_test {

class BoardTest : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};

  void SetUp() override { board.power_on(sim::WakeReason::FirstPower); }

  // The bus as the firmware sets it up: 400 kHz, GPIO 4 and 5, pull-ups.
  void setup_i2c() {
    i2c_init(i2c0, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
  }

  // Everything UART `n` has put on the wire so far (time moves on until the
  // line is idle).
  std::string uart_text(unsigned n = 0) {
    sim::Uart& u = board.uart(n);
    if (u.tx_idle_at() > board.since_boot()) board.advance(u.tx_idle_at() - board.since_boot());
    const auto& t = u.transmitted();
    return std::string(t.begin(), t.end());
  }
};

// A chip with 256 one-byte registers behind a register pointer: a write sets
// the pointer and stores the bytes after it; a read continues from it.
class RegisterChip : public sim::RegisterDevice {
 public:
  RegisterChip() : RegisterDevice(0xFF) {}
  uint8_t reg[256] = {};
  int starts = 0, stops = 0;
  bool i2c_start(bool read) override {
    ++starts;
    return RegisterDevice::i2c_start(read);
  }
  void i2c_stop() override { ++stops; }

 protected:
  uint8_t read_register(uint8_t r) override { return reg[r]; }
  void write_register(uint8_t r, uint8_t value) override { reg[r] = value; }
  uint8_t& pointer() override { return m_ptr; }

 private:
  uint8_t m_ptr = 0;
};

}  // namespace zarvik_test
