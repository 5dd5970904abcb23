// Two SX1276 models on one air, each driven by its own SX1276 driver over
// its own hardware layer on SPI controller 0: "a" on the board's wiring
// (chip select 17, DIO0 15, reset 13, DIO1 10), "b" on chip select 26,
// DIO0 28, reset 27, DIO1 29.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "RadioLib.h"
#include "board_fixture.h"
#include "hardware/gpio.h"
#include "libs/radiolib/PicoHal.h"
#include "sim/air.h"
#include "sim/sx1276.h"

namespace radio_test {

inline sim::Sx1276::Wiring second_wiring() {
  sim::Sx1276::Wiring w;
  w.cs = 26, w.reset = 27, w.dio0 = 28, w.dio1 = 29;
  return w;
}

class RadioPair : public zarvik_test::BoardTest {
 protected:
  sim::Air air{board};
  sim::Sx1276 chip_a{board, air};
  sim::Sx1276 chip_b{board, air, second_wiring()};
  PicoHal hal_a{spi0, 16, 19, 18, 500000};
  PicoHal hal_b{spi0, 16, 19, 18, 500000};
  Module mod_a{&hal_a, 17, 15, 13, 10};
  Module mod_b{&hal_b, 26, 28, 27, 29};
  SX1276 a{&mod_a};
  SX1276 b{&mod_b};

  void SetUp() override {
    BoardTest::SetUp();
    // Both chip selects idle high (a pull-up each), so that neither chip
    // takes part in the other's transfers before its driver starts.
    gpio_pull_up(17);
    gpio_pull_up(26);
    board.set_signal("radio_supply", true);
  }

  // Both sides on the same LoRaWAN-like settings.
  void begin_both(float freq = 868.1f, float bw = 125.0f, uint8_t sf = 7, uint8_t cr = 5, uint8_t sync = 0x34,
                  int8_t power = 14) {
    ASSERT_EQ(a.begin(freq, bw, sf, cr, sync, power, 8, 0), ERR_NONE);
    ASSERT_EQ(b.begin(freq, bw, sf, cr, sync, power, 8, 0), ERR_NONE);
  }

  bool line(unsigned pin) { return board.gpio().level(pin); }
};

inline std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

}  // namespace radio_test
