// What the steps of one wake share.
#pragma once

#include <stdint.h>

#include "zarvik.h"

// Minutes of sleep when no interval is stored, and after an unreadable store.
constexpr uint8_t FallbackSleepMinutes = 5;
// Attempts at an I2C-level operation (opening the store, arming the timer).
constexpr int I2CAttempts = 5;

// The wake's working copy of the persistent data block.
extern eeprom_data data;

// Board pins owned by the wake.
constexpr unsigned kPinI2cSda = 4;
constexpr unsigned kPinI2cScl = 5;
constexpr unsigned kPinSensorPower = 6;
constexpr unsigned kPinConfigRequest = 11;
constexpr unsigned kPinPresence = 22;
constexpr unsigned kPinOutputLine = 23;
constexpr unsigned kPinFall = 25;
