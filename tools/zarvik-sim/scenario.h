// The simulator's scenario file: the device, its world and its network, what
// happens at which power-up. Parsed strictly: an unknown field or a value of
// the wrong kind is an error naming its path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netserver/settings.h"
#include "world/living.h"
#include "world/powerup_plan.h"

namespace zsim {

// A power-up's plan and its parts (world/powerup_plan.h).
using world::ChannelEnv;
using world::ChipFaults;
using world::ConsoleCommand;
using world::Environment;
using world::Faults;
using world::PowerUpPlan;

struct Device {
  uint64_t devEUI = 0;
  uint64_t joinEUI = 0;
  std::array<uint8_t, 16> appKey{};
  std::optional<std::array<uint8_t, 16>> nwkKey;
  std::optional<std::array<uint8_t, 16>> serial;
  uint8_t region = 0;
  uint8_t subBand = 0;
  uint8_t sleepMinutes = 15;
};

class Scenario {
 public:
  // Parses `text`; on failure returns false with `*error` naming the field.
  static bool parse(const std::string& text, Scenario* out, std::string* error);
  static bool load(const std::string& path, Scenario* out, std::string* error);
  // As parse, with files that the scenario names read relative to `base_dir`.
  static bool parse_in(const std::string& text, const std::string& base_dir, Scenario* out, std::string* error);
  // The built-in demonstration scenario.
  static const char* demo();

  Device device;
  std::string start = "2026-01-01T00:00:00Z";
  int64_t startEpochUs = 0;  // `start` as microseconds since 1970 (UTC)
  bool provision = true;
  // The battery's capacity, for the battery life a run's charge implies.
  std::optional<double> batteryCapacitymAh;
  netserver::Settings network;  // the network's own reading of `network`
  // With a `site`: the sun, the weather and the battery that change with
  // time (the environment's battery, solar and climate values then come
  // from them).
  std::optional<world::LivingConfig> living;

  // The plan of power-up `n` (counted from 1 in this run).
  PowerUpPlan plan(int n) const;

 private:
  nlohmann::json m_environment;  // merged with the defaults
  nlohmann::json m_faults;
  nlohmann::json m_powerUps;
};

// A region's ID from its name as the activation's region table lists it.
bool region_from_name(const std::string& name, uint8_t* id);

// "2026-01-01T00:00:00Z" (seconds and a fraction optional) to µs since 1970.
bool parse_iso8601_utc(const std::string& s, int64_t* epoch_us);
std::string format_iso8601_utc(int64_t epoch_us);

}  // namespace zsim
