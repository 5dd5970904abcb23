// The world's changing surroundings wired into the chips: what the climate
// sensor measures, the power monitor's channels and the PMU's battery
// status come from the sun, the weather and the battery at the moment they
// are read.
#include <algorithm>
#include <cmath>

#include "contract/axp2101.h"
#include "sim/chips/chips.h"
#include "world/world.h"

namespace world {

namespace {

constexpr uint32_t kBatteryMagic = 0x42415454;  // "BATT"
// The board's shunts (solar input, battery, output), in ohms.
constexpr double kSolarShunt = 0.0105, kBatteryShunt = 0.0115, kOutputShunt = 0.01;
constexpr double kOutputV = 3.3;
// The battery's steps through a power-up, and its course's points.
constexpr sim::usec kStep = 60 * sim::kSecond, kHour = 3600 * sim::kSecond;
// The shortest step towards the moment the cell would run empty.
constexpr sim::usec kShortestStep = 1000;

// The PMU's charger as a battery insertion leaves it.
ChargerSetting reset_charger() {
  using sim::Axp2101;
  return charger_setting(Axp2101::kResetBatFet, Axp2101::kResetChargerCtrl, Axp2101::kResetPreCharge,
                         Axp2101::kResetChargeCurrent, Axp2101::kResetTermCurrent, Axp2101::kResetChargeVoltage);
}

}  // namespace

void World::wire_living(const LivingConfig& c, int64_t start_epoch_us) {
  m_living = std::make_unique<Living>(c, start_epoch_us);
  m_battery = &m_persist->get<BatteryState>("world.battery");
  if (m_battery->magic != kBatteryMagic) {
    *m_battery = BatteryState{};
    m_battery->magic = kBatteryMagic;
    m_battery->charge_mAh = c.battery.capacitymAh * c.battery.initialPct / 100.0;
    m_battery->at_us = static_cast<int64_t>(m_board->now());
  }
  sim::Chips& chips = *m_chips;
  chips.aht10.config().refresh = [this](sim::Aht10Config& a) {
    Moment m = moment(m_board->now(), -1);
    a.temperatureC = m_inputs.temperatureC.value_or(m.temperatureC);
    a.humidityPct = m_inputs.humidityPct.value_or(m.humidityPct);
  };
  chips.ina3221.config().refresh = [this](sim::Ina3221Config& ina) {
    Moment m = moment(m_board->now(), -1);
    ina.channel[0] = {m.panelLoadedV, -m.solarmA * kSolarShunt};
    ina.channel[1] = {m.batteryV, -(m.chargemA - m.loadmA) * kBatteryShunt};
    ina.channel[2] = {kOutputV, m.loadmA * kOutputShunt};
  };
  chips.pmu.config().refresh = [this](sim::Axp2101Config& p) {
    Moment m = moment(m_board->now(), -1);
    p.batteryPercent = static_cast<int>(std::lround(m.socPct));
    p.vbus = m.vbus;
    p.chargeStatus = m.chargeStatus;
    p.currentDirection = m.chargemA > m.loadmA ? sim::Axp2101::kDirCharge : sim::Axp2101::kDirDischarge;
  };
}

ChargerSetting World::charger() const {
  const sim::Axp2101& p = m_chips->pmu;
  using namespace contract::axp2101::reg;
  return charger_setting(p.read_stored(kBatFet), p.read_stored(kChargerCtrl), p.read_stored(kPreCharge),
                         p.read_stored(kChargeCurrent), p.read_stored(kTermCurrent), p.read_stored(kChargeVoltage));
}

// During a power-up the cell's charge is the one at the battery's last step,
// less what the meter has counted since, plus what the charger has put in at
// its present rate; the load is the mean current since that step (since
// power-on before the first). Off: the board's off current. A load below 0
// asks for that default.
Moment World::moment(sim::usec t, double load_mA) const {
  ChargerSetting ch = charger();
  double charge = m_battery->charge_mAh;
  bool on = m_board->powered();
  if (load_mA < 0) load_mA = sim::energy::off_mA();
  if (on) {
    sim::usec from = std::max(static_cast<sim::usec>(m_battery->at_us), m_board->boot_time());
    double since_s = t > from ? static_cast<double>(t - from) / 1e6 : 0.0;
    double mC = m_meter->report().charge_mC - m_step_mC;
    if (since_s > 0) load_mA = mC / since_s;
    Moment m0 = m_living->at(t, charge, ch, load_mA, m_battery->done != 0);
    charge += m0.chargemA * since_s / 3600.0 - mC / 3600.0;
    if (charge < 0) charge = 0;
  }
  return m_living->at(t, charge, ch, load_mA, m_battery->done != 0);
}

void World::start_battery_course() {
  sim::usec t = m_board->now();
  if (static_cast<sim::usec>(m_battery->at_us) < t) m_battery->at_us = static_cast<int64_t>(t);
  m_step_mC = 0;
  m_browned_out = false;
  m_on_charge_mAh = m_battery->charge_mAh;
  m_on_done = m_battery->done != 0;
  m_course.clear();
  m_course.push_back(BatteryPoint{t, moment(t, -1), BatteryPoint::PowerOn});
  schedule_battery_step(-1);
}

// The next step: the next whole minute of world time, or sooner where the
// cell would run empty at the last step's current (`load_mA`; below 0: not
// known yet).
void World::schedule_battery_step(double load_mA) {
  sim::usec now = m_board->now();
  sim::usec next = (now / kStep + 1) * kStep;
  if (load_mA > 0) {
    Moment m = m_living->at(now, m_battery->charge_mAh, charger(), load_mA, m_battery->done != 0);
    double net_mA = m.chargemA - load_mA;
    double to_empty_us = net_mA < 0 ? m_battery->charge_mAh / -net_mA * 3.6e9 : 1e300;
    if (to_empty_us < static_cast<double>(next - now))
      next = now + std::max(kShortestStep, static_cast<sim::usec>(to_empty_us));
  }
  m_board->at(next, [this] {
    double load = 0;
    if (battery_step(&load)) m_board->lose_power(sim::PowerEnd::PowerCut);
    schedule_battery_step(load);
  });
}

bool World::battery_step(double* load_mA) {
  sim::usec t = m_board->now();
  sim::usec from = static_cast<sim::usec>(m_battery->at_us);
  if (t <= from) return false;
  double mC = m_meter->report().charge_mC;
  double load = (mC - m_step_mC) / (static_cast<double>(t - from) / 1e6);
  if (load_mA) *load_mA = load;
  m_step_mC = mC;
  ChargerSetting ch = charger();
  if (m_living->advance(m_battery, t, ch, load)) {
    // The board goes on drawing until the rails collapse, now: the cell
    // stays empty meanwhile.
    m_course.push_back(BatteryPoint{static_cast<sim::usec>(m_battery->at_us),
                                    m_living->at(static_cast<sim::usec>(m_battery->at_us), 0, ch, load, false),
                                    BatteryPoint::BrownOut});
    m_battery->at_us = static_cast<int64_t>(t);
    m_browned_out = true;
    return true;
  }
  if (t % kHour == 0)
    m_course.push_back(
        BatteryPoint{t, m_living->at(t, m_battery->charge_mAh, ch, load, m_battery->done != 0), BatteryPoint::Hour});
  return false;
}

bool World::pass_off(sim::usec t) {
  if (m_battery->empty || m_living->advance(m_battery, t, charger(), sim::energy::off_mA())) {
    m_board->set_world_time(static_cast<sim::usec>(m_battery->at_us));
    brown_out();
    return true;
  }
  return false;
}

void World::brown_out() {
  sim::Pcf8563& clock = m_chips->rtc;
  clock.poke(0x01, 0x00);                                        // no flags, no interrupt
  clock.poke(0x02, static_cast<uint8_t>(clock.read(0x02) | 0x80));  // VL: the time is lost
  clock.poke(0x0E, static_cast<uint8_t>(clock.read(0x0E) & 0x7F));  // the countdown stopped
  m_battery->empty = 1;
  m_battery->done = 0;
  cut_power();
}

bool World::recover(sim::usec limit) {
  if (!m_battery->empty) return true;
  if (!m_living->recover(m_battery, limit, reset_charger())) return false;
  m_board->set_world_time(static_cast<sim::usec>(m_battery->at_us));
  return true;
}

void World::pass_power_up(const PowerUpRecord& r) {
  if (m_battery->empty) return;  // it browned out and cut the power
  double load = sim::energy::off_mA();
  if (r.seen && r.awake_us > 0) load = r.seen->energy.charge_mC / (static_cast<double>(r.awake_us) / 1e6);
  if (static_cast<sim::usec>(m_battery->at_us) < r.start_us) m_battery->at_us = static_cast<int64_t>(r.start_us);
  // A cell that runs out while the board is on shows as empty at once after.
  m_living->advance(m_battery, r.start_us + r.awake_us, charger(), load);
}

}  // namespace world
