// What a node's EEPROM holds of its provisioning, read through the store's
// layout.
#pragma once

#include <array>
#include <cstdint>

namespace sim {
class Eeprom24xx256;
}

namespace world {

// The identity a technician gives a node.
struct NodeIdentity {
  uint64_t devEUI = 0;
  uint64_t joinEUI = 0;
  std::array<uint8_t, 16> appKey{};
};

// Whether the store is formatted and its control block holds this identity
// and every other field the node needs to join (a region and a sub-band the
// node takes). A provisioning cut short by a power cut leaves some of them
// unset, and a damaged byte one the node refuses: either is not provisioned.
bool provisioned(const uint8_t* image, const NodeIdentity& id);
bool provisioned(const sim::Eeprom24xx256& eeprom, const NodeIdentity& id);

}  // namespace world
