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

namespace zsim {

struct ChannelEnv {
  double busV = 0;
  double shuntmV = 0;
};

struct Environment {
  double temperatureC = 21.5;
  double humidityPct = 48.0;
  int batteryPercent = 87;
  bool batteryPresent = true;
  bool vbus = false;
  ChannelEnv solar{18.2, -10.5};
  ChannelEnv battery{3.95, 2.3};
  ChannelEnv output{3.3, 5.0};
};

struct ChipFaults {
  bool absent = false;
  int noAckFirst = 0;  // transfers not acknowledged at the start of each power-up
};

struct Faults {
  ChipFaults eeprom, pmu, rtc, aht10, ina3221, lsm6dso, radio;
  bool pmuIgnorePowerOff = false;
  int eepromPowerCutAfterWrites = 0;  // 0: none
  // What that transaction leaves: "complete", "untouched" or "torn" (its
  // first eepromPowerCutTornBytes bytes written).
  std::string eepromPowerCutLeaves = "complete";
  int eepromPowerCutTornBytes = 0;
};

struct ConsoleCommand {
  uint8_t rw = 'r';
  uint8_t command = 0;
  std::array<uint8_t, 16> data{};
};

// Everything that holds for one power-up, the overrides applied.
struct PowerUpPlan {
  Environment environment;
  Faults faults;
  int pirHighMs = 0;
  bool fall = false;
  bool config = false;
  std::vector<ConsoleCommand> console;
  // The power-up's entries gave the air's temperature or humidity.
  bool temperatureGiven = false, humidityGiven = false;
};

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

// Region names as the activation's region table lists them, by ID.
const char* region_name(uint8_t id);
bool region_from_name(const std::string& name, uint8_t* id);

// "2026-01-01T00:00:00Z" (seconds and a fraction optional) to µs since 1970.
bool parse_iso8601_utc(const std::string& s, int64_t* epoch_us);
std::string format_iso8601_utc(int64_t epoch_us);

}  // namespace zsim
