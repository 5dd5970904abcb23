// The board's I2C chips other than the EEPROM, attached together: the PMU,
// the wake-up clock (its interrupt output wired to the PMU's IRQ pin), the
// climate sensor, the power monitor and the motion sensor (its INT1 output on
// GPIO 25).
#pragma once

#include "sim/board.h"
#include "sim/chips/aht10.h"
#include "sim/chips/axp2101.h"
#include "sim/chips/ina3221.h"
#include "sim/chips/lsm6dso.h"
#include "sim/chips/pcf8563.h"

namespace sim {

class Chips {
 public:
  explicit Chips(Board& board);
  Chips(const Chips&) = delete;
  Chips& operator=(const Chips&) = delete;

  Axp2101 pmu;
  Pcf8563 rtc;
  Aht10 aht10;
  Ina3221 ina3221;
  Lsm6dso lsm6dso;
};

}  // namespace sim
