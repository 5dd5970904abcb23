#include "lorawan.h"

#include <stdio.h>
#include <string.h>

#include "nvstore.h"
#include "radio.h"
#include "wake.h"

LoRaWANNode* node = nullptr;
uint8_t subBand = 0;

namespace {

bool allBytes(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// A stored region ID and sub-band the node can work with. IDs 11 to 254 have
// no band; a fixed plan has sub-bands 0 (every channel) to its number of
// groups, and the node must never be handed one beyond them. Dynamic plans
// do not use the sub-band.
bool regionUsable(uint8_t regionID, uint8_t sb) {
  if (regionID >= RADIOLIB_LORAWAN_NUM_BANDS) return false;
  const LoRaWANBand_t* band = LoRaWANBands[regionID];
  return band->planType != RADIOLIB_LORAWAN_PLAN_FIXED || sb <= band->numSubBands;
}

// Before a join request goes out, the EEPROM receives the nonces record as
// it will be once the request is sent: the DevNonce one higher, no active
// session. A power cut anywhere after this, in the receive windows too,
// leaves a record that never hands the same DevNonce out again; at worst one
// DevNonce goes unused (the attempt ended before its request went out). The
// cost is one write-back per join attempt (the nonces record's page and the
// chunk header: two write transactions); a resumed session writes nothing
// here.
void reserveDevNonce() {
  uint8_t next[RADIOLIB_LORAWAN_NONCES_BUF_SIZE];
  memcpy(next, node->getBufferNonces(), sizeof next);
  uint16_t devNonce = LoRaWANRecords::get16(next + RADIOLIB_LORAWAN_NONCES_DEV_NONCE);
  LoRaWANRecords::put16(next + RADIOLIB_LORAWAN_NONCES_DEV_NONCE, static_cast<uint16_t>(devNonce + 1));
  next[RADIOLIB_LORAWAN_NONCES_ACTIVE] = 0;
  LoRaWANRecords::sign_nonces(next);
  memcpy(data.LWnonces, next, sizeof next);
  eeprom.writeBlock(data.LWnonces, LWnonces_address, RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
  eeprom.closeSession();
}

}  // namespace

bool createLoRaWANNode() {
  uint64_t joinEUI = eeprom.getJoinEUI();
  uint64_t devEUI = eeprom.getDevEUI();
  const uint8_t* appKey = eeprom.getAppKey();
  uint8_t regionID = eeprom.getLoRaWANRegionID();
  subBand = eeprom.getLoRaWANSubBand();
  if (joinEUI == ~0ull || devEUI == ~0ull || allBytes(appKey, 16, 0xFF) || regionID == 0xFF || subBand == 0xFF ||
      !regionUsable(regionID, subBand)) {
    printf("WARNING - LoRaWAN EUIs, Keys, Region, or Sub-Band are not configured\n");
    return false;
  }
  node = new LoRaWANNode(&radio, LoRaWANBands[regionID], subBand);
  return true;
}

bool lwActivate() {
  uint8_t temp_boot_count[4] = {};
  for (uint32_t i = 0; i < 4; ++i) eeprom.readByte(boot_count_address + i, &temp_boot_count[i]);
  data.boot_count = static_cast<uint32_t>(temp_boot_count[0]) | static_cast<uint32_t>(temp_boot_count[1]) << 8 |
                    static_cast<uint32_t>(temp_boot_count[2]) << 16 | static_cast<uint32_t>(temp_boot_count[3]) << 24;
  printf("Boot count: %lu\n", static_cast<unsigned long>(data.boot_count));

  int16_t state = node->beginOTAA(eeprom.getJoinEUI(), eeprom.getDevEUI(), nullptr, eeprom.getAppKey());
  printf("BeginOTAA state: %s\n", stateDecode(state));
  state = node->setBufferNonces(data.LWnonces);
  printf("Nonces state: %s\n", stateDecode(state));

  bool resumes = false;
  if (data.boot_count != 0 && data.boot_count % 1000 == 0) {
    printf("Clearing session\n");
    node->clearSession();
  } else if (data.boot_since_unsuccess != 0 && data.boot_since_unsuccess % 10 == 0) {
    printf("Clearing session because of 10 unsuccessful joins\n");
    node->clearSession();
  } else {
    resumes = node->setBufferSession(data.LWsession) == RADIOLIB_ERR_NONE;
  }
  if (!resumes) reserveDevNonce();

  state = node->activateOTAA(RADIOLIB_LORAWAN_DATA_RATE_UNUSED, nullptr);
  printf("ActivateOTAA state: %s\n", stateDecode(state));

  const uint8_t* persist = node->getBufferNonces();
  memcpy(data.LWnonces, persist, RADIOLIB_LORAWAN_NONCES_BUF_SIZE);
  eeprom.writeBlock(data.LWnonces, LWnonces_address, RADIOLIB_LORAWAN_NONCES_BUF_SIZE);

  if (state == RADIOLIB_ERR_NONE || state == RADIOLIB_LORAWAN_SESSION_RESTORED ||
      state == RADIOLIB_LORAWAN_NEW_SESSION) {
    printf("Joined network\n");
    data.boot_since_unsuccess = 0;
    uint8_t temp_boot_since_unsuccess[2] = {0, 0};
    eeprom.writeBlock(temp_boot_since_unsuccess, boot_since_unsuccess_address, 2);
    if (state == RADIOLIB_LORAWAN_NEW_SESSION) {
      // The records of a new session go to the EEPROM now, both at once: a
      // power loss before the wake's end would otherwise leave the old ones,
      // whose session the network has already replaced.
      memcpy(data.LWsession, node->getBufferSession(), RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
      eeprom.writeBlock(data.LWsession, LWsession_address, RADIOLIB_LORAWAN_SESSION_BUF_SIZE);
      eeprom.closeSession();
    }
    return true;
  }
  printf("Join failed\n");
  return false;
}
