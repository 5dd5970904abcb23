// The product's shared declarations: the persistent data block that the wake
// keeps in the store, and the store addresses of its fields.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "contract/records.h"
#include "contract/store.h"

// The data block, kept at store address 0 of the active chunk's data area
// (316 bytes with the trailing padding). The memory image is the store's
// byte layout: integers little-endian.
struct eeprom_data {
  uint32_t boot_count;
  uint16_t boot_since_unsuccess;  // boots since the last unsuccessful join
  uint8_t LWsession[contract::records::session::kBytes];  // the LoRaWAN node's session record
  uint8_t LWnonces[contract::records::nonces::kBytes];    // the LoRaWAN node's nonces record
  // Charging mode: 0 manual, any other value automatic (written as 1), 0xFF
  // not yet set. A byte rather than a bool: a formatted store holds 0xFF
  // here, which is no valid bool; read it as "automatic" when non-zero.
  uint8_t ZarvikCRGisAuto;
  uint8_t manualChargeCurrent;  // manual charge-current selector
};

// Store addresses of the fields (offsets into the data area).
constexpr uint16_t boot_count_address = contract::store::data::kBootCount;
constexpr uint16_t boot_since_unsuccess_address = contract::store::data::kBootSinceUnsuccess;
constexpr uint16_t LWsession_address = contract::store::data::kSession;
constexpr uint16_t LWnonces_address = contract::store::data::kNonces;
constexpr uint16_t ZarvikCRGisAuto_address = contract::store::data::kChargeAuto;
constexpr uint16_t manualChargeCurrent_address = contract::store::data::kManualChargeCurrent;

// The record's memory image is the store's layout.
static_assert(sizeof(eeprom_data) == contract::store::data::kBlockBytes, "eeprom_data is the store's 316-byte record");
static_assert(offsetof(eeprom_data, boot_count) == boot_count_address, "store layout");
static_assert(offsetof(eeprom_data, boot_since_unsuccess) == boot_since_unsuccess_address, "store layout");
static_assert(offsetof(eeprom_data, LWsession) == LWsession_address, "store layout");
static_assert(offsetof(eeprom_data, LWnonces) == LWnonces_address, "store layout");
static_assert(offsetof(eeprom_data, ZarvikCRGisAuto) == ZarvikCRGisAuto_address, "store layout");
static_assert(offsetof(eeprom_data, manualChargeCurrent) == manualChargeCurrent_address, "store layout");
