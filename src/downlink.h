// The network's one command per wake: the first byte of a downlink, its
// meaning given by the port.
#pragma once

#include <stdint.h>

constexpr uint8_t kPortOutputLine = 13;
constexpr uint8_t kPortSleepInterval = 20;
constexpr uint8_t kPortChargingMode = 30;

void handleDownlink(uint8_t fPort, const uint8_t* downlinkPayload);
