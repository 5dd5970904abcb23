// The LoRaWAN regions the node knows. A region ID is the band number of the
// node's band table; it is stored in the control block and in the nonces
// record, and a network server and the tools name it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace contract::regions {

// Dynamic: default channels, more defined by the network. Fixed: a grid of
// channels in groups of eight, a sub-band selecting one group.
enum class Plan : uint8_t { Dynamic, Fixed };

struct Region {
  uint8_t id;
  const char* name;
  Plan plan;
  uint8_t subBands;  // groups of eight 125 kHz channels of a fixed plan; 0 for a dynamic one
};

inline constexpr Region kRegions[] = {
    {0, "EU868", Plan::Dynamic, 0},   {1, "US915", Plan::Fixed, 8},     {2, "EU433", Plan::Dynamic, 0},
    {3, "AU915", Plan::Fixed, 8},     {4, "CN500", Plan::Fixed, 12},    {5, "AS923", Plan::Dynamic, 0},
    {6, "AS923_2", Plan::Dynamic, 0}, {7, "AS923_3", Plan::Dynamic, 0}, {8, "AS923_4", Plan::Dynamic, 0},
    {9, "KR920", Plan::Dynamic, 0},   {10, "IN865", Plan::Dynamic, 0},
};
inline constexpr size_t kCount = sizeof kRegions / sizeof kRegions[0];

// A region ID or sub-band byte that was never written.
inline constexpr uint8_t kUnset = 0xFF;

constexpr const Region* byId(uint8_t id) { return id < kCount ? &kRegions[id] : nullptr; }

constexpr bool sameName(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

constexpr const Region* byName(const char* name) {
  for (const Region& r : kRegions)
    if (sameName(r.name, name)) return &r;
  return nullptr;
}

// A sub-band the node takes with region `id`: set, and on a fixed plan from 0
// (every channel) to the plan's number of groups.
constexpr bool subBandValid(uint8_t id, uint8_t subBand) {
  const Region* r = byId(id);
  return r && subBand != kUnset && (r->plan != Plan::Fixed || subBand <= r->subBands);
}

static_assert(kRegions[kCount - 1].id == kCount - 1, "region IDs count from 0 without gaps");

}  // namespace contract::regions
