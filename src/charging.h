// The battery charging policy: charge current by ambient temperature and by
// the mode the network sets (automatic, or a manual selector).
#pragma once

#include <stdint.h>

// Manual charge-current selectors; a port-30 command byte is 0x10 plus one.
enum t_SAChargeCurrent : uint8_t {
  SACHARGECURRENT_0 = 0,
  SACHARGECURRENT_100 = 1,
  SACHARGECURRENT_200 = 2,
  SACHARGECURRENT_300 = 3,
  SACHARGECURRENT_400 = 4,
  SACHARGECURRENT_500 = 5,
  SACHARGECURRENT_1000 = 10,
};

// The PMU's constant-charge code for a selector (500 mA for one outside the list).
uint8_t chargeCodeForSelector(uint8_t selector);

// Sets the charger for this wake; false when charging was disabled for cold.
bool handleCharging();
