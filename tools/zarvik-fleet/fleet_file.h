// The fleet file: gateways, groups of nodes (each a scenario template, a
// placement, start offsets and clock drifts), the propagation model and one
// seed. Parsed strictly: an unknown field, a value of the wrong kind or out
// of range, or a key given twice is refused with the field's path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netserver/settings.h"
#include "scenario.h"
#include "world/fleet.h"

namespace zfleet {

struct Group {
  std::string name;
  unsigned count = 0;
  zsim::Scenario scenario;  // the template: its device's EUI and keys are the group's base values
  std::vector<sim::Point> positions;  // one per node
  std::vector<double> start_offsets_s;  // one per node
  std::vector<double> drift_ppm;        // one per node
  std::vector<int64_t> clock_phase_us;  // one per node: the clock chip's divider, uniform over its minute
  double gain_dbi = 0;
  bool rp2040 = false;  // `cpu`: the group's nodes on the emulated RP2040, not the host CPU
};

struct FleetFile {
  std::string start = "2026-01-01T00:00:00Z";
  int64_t start_epoch_us = 0;
  uint64_t seed = 1;
  bool capture = true;
  netserver::Settings network;
  sim::Propagation propagation;
  std::vector<world::FleetGateway> gateways;
  std::vector<Group> groups;
  size_t nodes() const;
};

// Parses the fleet file at `path` (files that its scenarios name are read
// relative to its folder); false with *error "PATH: FIELD: reason".
bool load_fleet(const std::string& path, FleetFile* out, std::string* error);
bool parse_fleet(const std::string& text, const std::string& base_dir, FleetFile* out, std::string* error);

// Node `index` of a group: its DevEUI is the base plus the index, its
// AppKey (and NwkKey) the base with the last four bytes, read big-endian,
// plus the index (modulo 2^32).
zsim::Device node_device(const zsim::Device& base, unsigned index);

}  // namespace zfleet
