#include "world/provisioning.h"

#include <cstring>

#include "contract/bytes.h"
#include "contract/regions.h"
#include "contract/store.h"
#include "sim/eeprom.h"

namespace world {

bool provisioned(const uint8_t* image, const NodeIdentity& id) {
  namespace store = contract::store;
  namespace cb = contract::store::control;
  const uint8_t* c = image + store::kControlBlockAddress;
  if (contract::get32(c + cb::kMagicNumber) != store::kMagic) return false;
  return contract::get64(c + cb::kDevEui) == id.devEUI && contract::get64(c + cb::kJoinEui) == id.joinEUI &&
         std::memcmp(c + cb::kAppKey, id.appKey.data(), cb::kKeyBytes) == 0 &&
         contract::regions::subBandValid(c[cb::kRegionId], c[cb::kSubBand]);
}

bool provisioned(const sim::Eeprom24xx256& eeprom, const NodeIdentity& id) {
  static_assert(sim::Eeprom24xx256::kSize == contract::store::kDeviceSize, "the board's EEPROM holds the store");
  return provisioned(eeprom.bytes(), id);
}

}  // namespace world
