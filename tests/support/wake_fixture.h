// The board with its chips and EEPROM, the firmware's console, bus and store
// set up as the wake sets them up before its steps.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "satrace.h"
#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "wake.h"

namespace zarvik_test {

class WakeBoard : public BoardTest {
 protected:
  sim::Chips chips{board};
  sim::Eeprom24xx256 eeprom_chip{board};

  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
    setup_i2c();
    QuorvelTrace_Init(true);
    QuorvelTrace_GroupOn(MainSections);
    ASSERT_TRUE(eeprom.init(&i2c0_inst, 0x50));
  }

  // Console text from `from` on (CR removed).
  std::string console(size_t from = 0) {
    std::string t = uart_text().substr(from);
    std::string out;
    for (char c : t)
      if (c != '\r') out.push_back(c);
    return out;
  }
};

}  // namespace zarvik_test
