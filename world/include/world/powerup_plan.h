// What holds for one power-up: the surroundings the chips report, the faults
// the chips and the EEPROM show, the presence and fall inputs, the service
// console's commands. A scenario gives one plan per power-up; apply_plan
// sets the world's models to it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace world {

class World;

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

// Sets the chips', the EEPROM's and the transceiver's configurations to the
// plan's surroundings and faults (its console commands are the technician's).
void apply_plan(World& w, const PowerUpPlan& p);

}  // namespace world
