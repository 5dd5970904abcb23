// The network's one command per wake: the first byte of a downlink, its
// meaning given by the port.
#pragma once

#include <stdint.h>

#include "contract/downlink.h"

constexpr uint8_t kPortOutputLine = contract::downlink::kPortOutputLine;
constexpr uint8_t kPortSleepInterval = contract::downlink::kPortSleepInterval;
constexpr uint8_t kPortChargingMode = contract::downlink::kPortChargingMode;

void handleDownlink(uint8_t fPort, const uint8_t* downlinkPayload);
