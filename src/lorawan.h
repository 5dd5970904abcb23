// The LoRaWAN node of this device: created once per wake from the identity,
// key, region and sub-band of the store's control block, then activated over
// the air or resumed from the session and nonces records of the data block.
#pragma once

#include <stdint.h>

#include "RadioLib.h"

// Null until createLoRaWANNode succeeds; then lives until the power goes.
extern LoRaWANNode* node;
// The stored sub-band, set by createLoRaWANNode even when it fails.
extern uint8_t subBand;

// False (with a warning line) when the identity, key, region or sub-band is
// not configured; a region ID without a band (11 to 254) and a sub-band
// beyond the groups of a fixed channel plan count as not configured.
bool createLoRaWANNode();

// One activation attempt: true when the node is active, by a resumed session
// or a new join. Stores the nonces record after every attempt; after a new
// join it also stores the session record and writes both back to the EEPROM
// at once.
bool lwActivate();
