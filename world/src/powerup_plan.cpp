#include "world/powerup_plan.h"

#include <algorithm>

#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "sim/sx1276.h"
#include "world/world.h"

namespace world {

void apply_plan(World& w, const PowerUpPlan& p) {
  sim::Chips& chips = w.chips();
  sim::Eeprom24xx256& eep = w.eeprom();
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
  w.board().i2c(0).faults(eep.address()).absent = f.eeprom.absent;
  w.radio().set_absent(f.radio.absent);
}

}  // namespace world
