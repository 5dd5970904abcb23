// What the steps of one wake share.
#pragma once

#include <stdint.h>

#include "zarvik.h"

// Minutes of sleep when no interval is stored, and after an unreadable store.
constexpr uint8_t FallbackSleepMinutes = 5;
// Attempts at an I2C-level operation (opening the store, arming the timer).
constexpr int I2CAttempts = 5;

class NVStore;

// The store of this firmware and the wake's working copy of its data block.
// The service console is handed the store instead.
extern NVStore eeprom;
extern eeprom_data data;

// The board set-up at the wake's start: I2C0 and its pins, the console
// UART, the sensors' supply switch.
void hardware_init();

// Board pins owned by the wake.
constexpr unsigned kPinI2cSda = 4;
constexpr unsigned kPinI2cScl = 5;
constexpr unsigned kPinSensorPower = 6;
constexpr unsigned kPinConfigRequest = 11;
constexpr unsigned kPinPresence = 22;
constexpr unsigned kPinOutputLine = 23;
constexpr unsigned kPinFall = 25;
