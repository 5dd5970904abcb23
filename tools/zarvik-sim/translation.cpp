#include "translation.h"

#include <algorithm>

#include "contract/console.h"
#include "netserver/frame.h"
#include "world/powerup_plan.h"
#include "world/provisioning.h"
#include "world/technician.h"

namespace zsim {

namespace {

std::vector<uint8_t> be_bytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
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
  world::apply_plan(w, plan);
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
