#include "translation.h"

#include <algorithm>

#include "contract/console.h"
#include "netserver/frame.h"
#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "sim/sx1276.h"
#include "world/provisioning.h"
#include "world/technician.h"

namespace zsim {

namespace {

std::vector<uint8_t> be_bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

void apply_plan(const PowerUpPlan& p, sim::Chips& chips, sim::Eeprom24xx256& eep, sim::Sx1276& radio,
                sim::Board& board) {
  const Environment& e = p.environment;
  chips.aht10.config().temperatureC = e.temperatureC;
  chips.aht10.config().humidityPct = e.humidityPct;
  chips.pmu.config().batteryPercent = e.batteryPercent;
  chips.pmu.config().batteryPresent = e.batteryPresent;
  chips.pmu.config().vbus = e.vbus;
  chips.ina3221.config().channel[0] = {e.solar.busV, e.solar.shuntmV};
  chips.ina3221.config().channel[1] = {e.battery.busV, e.battery.shuntmV};
  chips.ina3221.config().channel[2] = {e.output.busV, e.output.shuntmV};
  const Faults& f = p.faults;
  auto chip = [](const ChipFaults& c) { return sim::ChipFaults{c.absent, c.noAckFirst}; };
  chips.pmu.config().faults = chip(f.pmu);
  chips.pmu.config().ignorePowerOff = f.pmuIgnorePowerOff;
  chips.rtc.config().faults = chip(f.rtc);
  chips.aht10.config().faults = chip(f.aht10);
  chips.ina3221.config().faults = chip(f.ina3221);
  chips.lsm6dso.config().faults = chip(f.lsm6dso);
  chips.lsm6dso.config().fallBeforePowerUp = p.fall;
  eep.faults().nack_first = f.eeprom.noAckFirst;
  eep.faults().cut_at_write = f.eepromPowerCutAfterWrites;
  eep.faults().cut = f.eepromPowerCutLeaves == "untouched" ? sim::Eeprom24xx256::Cut::Untouched
                     : f.eepromPowerCutLeaves == "torn"    ? sim::Eeprom24xx256::Cut::Torn
                                                           : sim::Eeprom24xx256::Cut::Complete;
  eep.faults().torn_bytes = static_cast<unsigned>(std::max(0, f.eepromPowerCutTornBytes));
  board.i2c(0).faults(eep.address()).absent = f.eeprom.absent;
  radio.set_absent(f.radio.absent);
}

void script_provisioning(world::Technician& tech, const Device& d) {
  namespace cmd = contract::console;
  tech.add_command(world::ServiceCommand::write(cmd::kJoinEui, be_bytes(d.joinEUI)));
  tech.add_command(world::ServiceCommand::write(cmd::kDevEui, be_bytes(d.devEUI)));
  tech.add_command(world::ServiceCommand::write(cmd::kAppKey, std::vector<uint8_t>(d.appKey.begin(), d.appKey.end())));
  if (d.nwkKey)
    tech.add_command(
        world::ServiceCommand::write(cmd::kNwkKey, std::vector<uint8_t>(d.nwkKey->begin(), d.nwkKey->end())));
  if (d.serial)
    tech.add_command(
        world::ServiceCommand::write(cmd::kSerialNumber, std::vector<uint8_t>(d.serial->begin(), d.serial->end())));
  tech.add_command(world::ServiceCommand::write(cmd::kRegionId, {d.region}));
  tech.add_command(world::ServiceCommand::write(cmd::kSubBand, {d.subBand}));
  tech.add_command(world::ServiceCommand::write(cmd::kSleepInterval, {d.sleepMinutes}));
}

// The technician's script for a power-up: the provisioning of a node that is
// not (or not fully) provisioned, the plan's console commands.
void script_technician(world::World& w, const Scenario& scenario, const PowerUpPlan& plan) {
  world::Technician& tech = w.technician();
  tech.clear();
  bool provision =
      scenario.provision &&
      !world::provisioned(w.eeprom(), {scenario.device.devEUI, scenario.device.joinEUI, scenario.device.appKey});
  if (provision) script_provisioning(tech, scenario.device);
  if (plan.config)
    for (const ConsoleCommand& c : plan.console) {
      world::ServiceCommand sc;
      sc.rw = c.rw;
      sc.code = c.command;
      sc.data = c.data;
      tech.add_command(sc);
    }
  if (provision || plan.config) tech.arm();
}

}  // namespace

// The network's view of the scenario's device.
netserver::DeviceConfig device_config(const Device& d) {
  netserver::DeviceConfig dev;
  dev.dev_eui = d.devEUI;
  dev.join_eui = d.joinEUI;
  std::copy(d.appKey.begin(), d.appKey.end(), dev.app_key.begin());
  if (d.nwkKey) {
    netserver::Key k{};
    std::copy(d.nwkKey->begin(), d.nwkKey->end(), k.begin());
    dev.nwk_key = k;
  }
  dev.region = d.region;
  dev.sub_band = d.subBand;
  return dev;
}

world::Inputs prepare_power_up(world::World& w, const Scenario& scenario, int n, int config_at) {
  PowerUpPlan plan = scenario.plan(n);
  apply_plan(plan, w.chips(), w.eeprom(), w.radio(), w.board());
  script_technician(w, scenario, plan);
  world::Inputs inputs;
  inputs.presence_high_us = static_cast<sim::usec>(plan.pirHighMs > 0 ? plan.pirHighMs : 0) * 1000;
  inputs.config_request = config_at == n;
  if (w.living()) {
    if (plan.temperatureGiven) inputs.temperatureC = plan.environment.temperatureC;
    if (plan.humidityGiven) inputs.humidityPct = plan.environment.humidityPct;
  }
  return inputs;
}

}  // namespace zsim
