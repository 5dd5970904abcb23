#include "sim/chips/faults.h"

#include "sim/i2c.h"

namespace sim {

void apply_chip_faults(I2cBus& bus, uint8_t addr, const ChipFaults& f) {
  I2cFaults& bf = bus.faults(addr);
  bf.absent = f.absent;
  bf.nack_first = f.nack_first > 0 ? f.nack_first : 0;
}

}  // namespace sim
