// The node's LoRaWAN ports, its downlink commands (one byte, meaning given by
// the port) and the manual charge-current selectors that port 30 sets.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace contract::downlink {

inline constexpr uint8_t kPortReport = 10;  // the uplink
inline constexpr size_t kReportBytes = 48;
inline constexpr uint8_t kPortOutputLine = 13;
inline constexpr uint8_t kPortSleepInterval = 20;
inline constexpr uint8_t kPortChargingMode = 30;

inline constexpr uint8_t kOutputOn = 0x50;          // port 13
inline constexpr uint8_t kChargeAutomatic = 0x05;   // port 30
inline constexpr uint8_t kChargeManualBase = 0x10;  // port 30: plus the selector

}  // namespace contract::downlink

namespace contract::charging {

struct Selector {
  uint8_t selector;  // stored in the data block; 0x10 plus it on port 30
  uint16_t milliamps;
};

inline constexpr Selector kSelectors[] = {{0, 0}, {1, 100}, {2, 200}, {3, 300}, {4, 400}, {5, 500}, {10, 1000}};

// The current of a stored selector outside the list.
inline constexpr uint16_t kUnknownSelectorMilliamps = 500;

constexpr const Selector* find(uint8_t selector) {
  for (const Selector& s : kSelectors)
    if (s.selector == selector) return &s;
  return nullptr;
}

// The selector of a listed current (0xFF for another).
constexpr uint8_t selectorFor(uint16_t milliamps) {
  for (const Selector& s : kSelectors)
    if (s.milliamps == milliamps) return s.selector;
  return 0xFF;
}

constexpr uint16_t milliampsFor(uint8_t selector) {
  const Selector* s = find(selector);
  return s ? s->milliamps : kUnknownSelectorMilliamps;
}

// The port-30 command byte of a selector.
constexpr uint8_t commandFor(uint8_t selector) { return static_cast<uint8_t>(downlink::kChargeManualBase + selector); }

}  // namespace contract::charging
