#include "sim/chips/chips.h"

namespace sim {

Chips::Chips(Board& board) : pmu(board), rtc(board), aht10(board), ina3221(board), lsm6dso(board) {
  pmu.connect_irq([this](usec from, usec* at) { return rtc.next_interrupt(from, at); });
}

}  // namespace sim
