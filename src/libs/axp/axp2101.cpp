#include "axp2101.h"

#include "libs/i2cbus/i2cbus.h"

namespace {

constexpr uint8_t kAddress = 0x34;
namespace pmu = contract::axp2101;
using namespace contract::axp2101::reg;

uint8_t with_bit(uint8_t value, uint8_t bit, bool on) {
  return on ? static_cast<uint8_t>(value | bit) : static_cast<uint8_t>(value & ~bit);
}

}  // namespace

bool axp2101_read_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t* value) {
  return i2cbus_read_register(i2c, kAddress, reg, value);
}

uint8_t axp2101_read_register(i2c_inst_t* i2c, uint8_t reg) {
  uint8_t value = 0;
  axp2101_read_register_checked(i2c, reg, &value);
  return value;
}

bool axp2101_write_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t value) {
  return i2cbus_write_register(i2c, kAddress, reg, value);
}

void axp2101_write_register(i2c_inst_t* i2c, uint8_t reg, uint8_t value) {
  axp2101_write_register_checked(i2c, reg, value);
}

int axp2101_battery_present(i2c_inst_t* i2c) {
  uint8_t status = 0;
  if (!axp2101_read_register_checked(i2c, kStatus1, &status)) return -1;
  return (status & pmu::kStatus1BatteryPresent) ? 1 : 0;
}

bool axp2101_shutdown(i2c_inst_t* i2c) {
  uint8_t value = 0;
  if (!axp2101_read_register_checked(i2c, kCommon, &value)) return false;
  return axp2101_write_register_checked(i2c, kCommon, static_cast<uint8_t>(value | pmu::kCommonPowerOff));
}

void axp2101_enable_lora_ldo(i2c_inst_t* i2c) {
  uint8_t value = axp2101_read_register(i2c, kLdoEnable);
  axp2101_write_register(i2c, kLdoEnable, static_cast<uint8_t>(value | pmu::kLdoRadio));
}

uint8_t axp2101_get_battery_percent(i2c_inst_t* i2c) { return axp2101_read_register(i2c, kBatteryPercent); }

void axp2101_clear_irq_status(i2c_inst_t* i2c) {
  axp2101_write_register(i2c, kIrqStatus0, 0xFF);
  axp2101_write_register(i2c, kIrqStatus1, 0xFF);
  axp2101_write_register(i2c, kIrqStatus2, 0xFF);
}

void axp2101_set_precharge_current(i2c_inst_t* i2c, xpowers_prechg_t current) {
  axp2101_write_register(i2c, kPreCharge, current);
}

void axp2101_set_charge_target_current(i2c_inst_t* i2c, xpowers_axp2101_chg_curr_t current) {
  axp2101_write_register(i2c, kChargeCurrent, current);
}

void axp2101_set_charge_termination_current(i2c_inst_t* i2c, xpowers_axp2101_chg_iterm_t current) {
  uint8_t value = axp2101_read_register(i2c, kTermCurrent);
  axp2101_write_register(i2c, kTermCurrent, static_cast<uint8_t>((value & ~pmu::kTermCurrentMask) | current));
}

void axp2101_set_charge_termination_voltage(i2c_inst_t* i2c, xpowers_axp2101_chg_vterm_t v) {
  axp2101_write_register(i2c, kChargeVoltage, v);
}

void axp2101_set_charge_cell_battery(i2c_inst_t* i2c, bool enabled) {
  uint8_t value = axp2101_read_register(i2c, kChargerCtrl);
  axp2101_write_register(i2c, kChargerCtrl, with_bit(value, pmu::kChargerCellEnable, enabled));
}

void axp2101_batfet_control(i2c_inst_t* i2c, bool enabled) {
  uint8_t value = axp2101_read_register(i2c, kBatFet);
  axp2101_write_register(i2c, kBatFet, with_bit(value, pmu::kBatFetEnable, enabled));
}
