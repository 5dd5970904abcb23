// Faults a chip on the I2C bus can be given, per power-up.
#pragma once

#include <cstdint>

namespace sim {

class I2cBus;

struct ChipFaults {
  bool absent = false;  // never acknowledges its address
  int nack_first = 0;   // the first n transfers of each power-up are not acknowledged
};

// Sets the bus's faults for `addr` as a power-up starts (other injected
// faults of that address are left as they are).
void apply_chip_faults(I2cBus& bus, uint8_t addr, const ChipFaults& f);

}  // namespace sim
