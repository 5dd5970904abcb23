// The battery charging policy: charge current by ambient temperature and by
// the mode the network sets (automatic, or a manual selector).
#pragma once

#include <stdint.h>

#include "contract/downlink.h"

// Manual charge-current selectors; a port-30 command byte is 0x10 plus one.
enum t_SAChargeCurrent : uint8_t {
  SACHARGECURRENT_0 = contract::charging::selectorFor(0),
  SACHARGECURRENT_100 = contract::charging::selectorFor(100),
  SACHARGECURRENT_200 = contract::charging::selectorFor(200),
  SACHARGECURRENT_300 = contract::charging::selectorFor(300),
  SACHARGECURRENT_400 = contract::charging::selectorFor(400),
  SACHARGECURRENT_500 = contract::charging::selectorFor(500),
  SACHARGECURRENT_1000 = contract::charging::selectorFor(1000),
};

// The PMU's constant-charge code for a selector (500 mA for one outside the list).
uint8_t chargeCodeForSelector(uint8_t selector);

// Sets the charger for this wake; false when charging was disabled for cold.
bool handleCharging();
