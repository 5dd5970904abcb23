// The product's shared declarations: the persistent data block that the wake
// keeps in the store, and the store addresses of its fields.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The data block, kept at store address 0 of the active chunk's data area
// (316 bytes with the trailing padding). The memory image is the store's
// byte layout: integers little-endian.
struct eeprom_data {
  uint32_t boot_count;
  uint16_t boot_since_unsuccess;  // boots since the last unsuccessful join
  uint8_t LWsession[290];         // the LoRaWAN node's session record
  uint8_t LWnonces[16];           // the LoRaWAN node's nonces record
  // Charging mode: 0 manual, any other value automatic (written as 1), 0xFF
  // not yet set. A byte rather than a bool: a formatted store holds 0xFF
  // here, which is no valid bool; read it as "automatic" when non-zero.
  uint8_t ZarvikCRGisAuto;
  uint8_t manualChargeCurrent;  // manual charge-current selector
};

static_assert(sizeof(eeprom_data) == 316, "eeprom_data is the store's 316-byte record");
static_assert(offsetof(eeprom_data, boot_since_unsuccess) == 4, "store layout");
static_assert(offsetof(eeprom_data, LWsession) == 6, "store layout");
static_assert(offsetof(eeprom_data, LWnonces) == 296, "store layout");
static_assert(offsetof(eeprom_data, ZarvikCRGisAuto) == 312, "store layout");
static_assert(offsetof(eeprom_data, manualChargeCurrent) == 313, "store layout");

// Store addresses of the fields (offsets into the data area).
constexpr uint16_t boot_count_address = 0;
constexpr uint16_t boot_since_unsuccess_address = 4;
constexpr uint16_t LWsession_address = 6;
constexpr uint16_t LWnonces_address = 296;
constexpr uint16_t ZarvikCRGisAuto_address = 312;
constexpr uint16_t manualChargeCurrent_address = 313;
