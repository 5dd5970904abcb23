#include "sim/chips/axp2101.h"

#include <cstring>

namespace sim {

namespace {

namespace pmu = contract::axp2101;
using namespace contract::axp2101::reg;

constexpr uint8_t kOnByBatteryInsert = 0x10, kOnByIrqLow = 0x02;
constexpr uint8_t kOffBySoftware = 0x02;

}  // namespace

Axp2101::Axp2101(Board& board)
    : RegisterDevice(0xFF), m_board(board), m_s(board.persistent().get<State>("chips.axp2101")) {
  if (!m_s.initialised) reset_registers();
  board.i2c(0).attach(kAddress, this);
  board.on_power_on([this] { power_on(); });
  board.add_wake_source([this](usec* t) { return next_power_on(t); });
}

// The chip's reset values; registers not named reset to 0.
void Axp2101::reset_registers() {
  memset(m_s.regs, 0, sizeof m_s.regs);
  m_s.regs[kBatFet] = kResetBatFet;
  m_s.regs[kChargerCtrl] = kResetChargerCtrl;
  m_s.regs[kPreCharge] = kResetPreCharge;
  m_s.regs[kChargeCurrent] = kResetChargeCurrent;
  m_s.regs[kTermCurrent] = kResetTermCurrent;
  m_s.regs[kChargeVoltage] = kResetChargeVoltage;
  m_s.regs[kPowerOnSource] = kOnByBatteryInsert;
  m_s.regs[kPowerOffSource] = 0x00;
  m_s.ptr = 0;
  m_s.initialised = true;
}

void Axp2101::power_on() {
  WakeReason why = m_board.wake_reason();
  m_off_pending = false;
  if (why == WakeReason::FirstPower || why == WakeReason::PowerRestored) {
    reset_registers();
  } else if (why == WakeReason::Clock) {
    m_s.regs[kPowerOnSource] = kOnByIrqLow;
  }
  if (why != WakeReason::Watchdog) {
    // A PMU power-on: the off request was consumed, the LDOs start off.
    m_s.regs[kCommon] &= static_cast<uint8_t>(~pmu::kCommonPowerOff);
    m_s.regs[kLdoEnable] = 0x00;
  }
  m_board.set_signal(wiring::kRadioSupply, radio_ldo_on());
  apply_chip_faults(m_board.i2c(0), kAddress, m_config.faults);
}

bool Axp2101::next_power_on(usec* world_t) const {
  return !m_board.powered() && next_power_on_once_off(world_t);
}

bool Axp2101::next_power_on_once_off(usec* world_t) const {
  if (!m_irq) return false;
  if (!m_config.batteryPresent && !m_config.vbus) return false;
  return m_irq(m_board.now(), world_t);
}

uint8_t Axp2101::status1() const {
  uint8_t v = 0;
  if (m_config.batteryPresent) v |= pmu::kStatus1BatteryPresent;
  if (m_s.regs[kBatFet] & pmu::kBatFetEnable) v |= pmu::kStatus1BatFetOn;
  if (m_config.vbus) v |= pmu::kStatus1VbusGood;
  return v;
}

// Without an override from the environment: the cell charges (constant
// current, or done at 100 %) when VBUS and a battery are there and the
// charger is enabled with a current above 0; otherwise a battery without
// VBUS discharges into the board, and anything else is standby.
uint8_t Axp2101::status2() const {
  bool charger_on =
      (m_s.regs[kChargerCtrl] & pmu::kChargerCellEnable) && (m_s.regs[kChargeCurrent] & pmu::kChargeCurrentMask) != 0;
  bool charging = m_config.vbus && m_config.batteryPresent && charger_on;
  int status = charging ? (m_config.batteryPercent >= 100 ? kChargeDone : kChargeConstantCurrent) : kNotCharging;
  int dir = kDirStandby;
  if (charging && status == kChargeConstantCurrent) dir = kDirCharge;
  if (!m_config.vbus && m_config.batteryPresent) dir = kDirDischarge;
  if (m_config.chargeStatus >= 0) status = m_config.chargeStatus;
  if (m_config.currentDirection >= 0) dir = m_config.currentDirection;
  return static_cast<uint8_t>((status & 0x07) | ((dir & 0x03) << 5));
}

uint8_t Axp2101::read(uint8_t reg) const {
  if (m_config.refresh && (reg == kStatus1 || reg == kStatus2 || reg == kBatteryPercent))
    m_config.refresh(m_config);
  switch (reg) {
    case kStatus1:
      return status1();
    case kStatus2:
      return status2();
    case kBatteryPercent: {
      int p = m_config.batteryPercent;
      return static_cast<uint8_t>(p < 0 ? 0 : p > 100 ? 100 : p);
    }
    default:
      return m_s.regs[reg];
  }
}

void Axp2101::write(uint8_t reg, uint8_t value) {
  switch (reg) {
    case kStatus1:
    case kStatus2:
    case kPowerOnSource:
    case kPowerOffSource:
    case kBatteryPercent:
      return;  // read-only
    case kCommon:
      m_s.regs[reg] = value;
      if ((value & pmu::kCommonPowerOff) && !m_config.ignorePowerOff && !m_off_pending) {
        m_off_pending = true;
        m_board.after(kPowerDownUs, [this] {
          m_s.regs[kPowerOffSource] = kOffBySoftware;
          m_s.regs[kCommon] &= static_cast<uint8_t>(~pmu::kCommonPowerOff);
          m_board.lose_power(PowerEnd::PowerOff);
        });
      }
      return;
    case kLdoEnable:
      m_s.regs[reg] = value;
      m_board.set_signal(wiring::kRadioSupply, radio_ldo_on());
      return;
    default:
      if (reg >= kIrqStatus0 && reg <= kIrqStatus2) {
        m_s.regs[reg] &= static_cast<uint8_t>(~value);
        return;
      }
      m_s.regs[reg] = value;
  }
}

}  // namespace sim
