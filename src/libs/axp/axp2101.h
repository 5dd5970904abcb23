// AXP2101 power-management unit (I2C 0x34): battery charger, the board's
// power switch and the radio's LDO. Register access through the bounded bus
// transfers; nothing is printed and nothing is retried here.
#pragma once

#include <stdint.h>

#include "contract/axp2101.h"
#include "hardware/i2c.h"

// Pre-charge current, 25 mA per step (register 0x61).
enum xpowers_prechg_t : uint8_t {
  XPOWERS_AXP2101_PRECHARGE_0MA = 0,
  XPOWERS_AXP2101_PRECHARGE_25MA = 1,
  XPOWERS_AXP2101_PRECHARGE_50MA = 2,
  XPOWERS_AXP2101_PRECHARGE_75MA = 3,
  XPOWERS_AXP2101_PRECHARGE_100MA = 4,
  XPOWERS_AXP2101_PRECHARGE_125MA = 5,
  XPOWERS_AXP2101_PRECHARGE_150MA = 6,
  XPOWERS_AXP2101_PRECHARGE_175MA = 7,
  XPOWERS_AXP2101_PRECHARGE_200MA = 8,
};

// Constant-current charge current (register 0x62); codes 1 to 3 do not exist.
enum xpowers_axp2101_chg_curr_t : uint8_t {
  XPOWERS_AXP2101_CHG_CUR_0MA = contract::axp2101::chargeCurrentCode(0),
  XPOWERS_AXP2101_CHG_CUR_100MA = contract::axp2101::chargeCurrentCode(100),
  XPOWERS_AXP2101_CHG_CUR_125MA = contract::axp2101::chargeCurrentCode(125),
  XPOWERS_AXP2101_CHG_CUR_150MA = contract::axp2101::chargeCurrentCode(150),
  XPOWERS_AXP2101_CHG_CUR_175MA = contract::axp2101::chargeCurrentCode(175),
  XPOWERS_AXP2101_CHG_CUR_200MA = contract::axp2101::chargeCurrentCode(200),
  XPOWERS_AXP2101_CHG_CUR_300MA = contract::axp2101::chargeCurrentCode(300),
  XPOWERS_AXP2101_CHG_CUR_400MA = contract::axp2101::chargeCurrentCode(400),
  XPOWERS_AXP2101_CHG_CUR_500MA = contract::axp2101::chargeCurrentCode(500),
  XPOWERS_AXP2101_CHG_CUR_600MA = contract::axp2101::chargeCurrentCode(600),
  XPOWERS_AXP2101_CHG_CUR_700MA = contract::axp2101::chargeCurrentCode(700),
  XPOWERS_AXP2101_CHG_CUR_800MA = contract::axp2101::chargeCurrentCode(800),
  XPOWERS_AXP2101_CHG_CUR_900MA = contract::axp2101::chargeCurrentCode(900),
  XPOWERS_AXP2101_CHG_CUR_1000MA = contract::axp2101::chargeCurrentCode(1000),
};

// Termination current, 25 mA per step (low nibble of register 0x63).
enum xpowers_axp2101_chg_iterm_t : uint8_t {
  XPOWERS_AXP2101_CHG_ITERM_0MA = 0,
  XPOWERS_AXP2101_CHG_ITERM_25MA = 1,
  XPOWERS_AXP2101_CHG_ITERM_50MA = 2,
  XPOWERS_AXP2101_CHG_ITERM_75MA = 3,
  XPOWERS_AXP2101_CHG_ITERM_100MA = 4,
  XPOWERS_AXP2101_CHG_ITERM_125MA = 5,
  XPOWERS_AXP2101_CHG_ITERM_150MA = 6,
  XPOWERS_AXP2101_CHG_ITERM_175MA = 7,
  XPOWERS_AXP2101_CHG_ITERM_200MA = 8,
};

// Charge (termination) voltage (register 0x64).
enum xpowers_axp2101_chg_vterm_t : uint8_t {
  XPOWERS_AXP2101_CHG_VTERM_5000MV = 0,
  XPOWERS_AXP2101_CHG_VTERM_4000MV = 1,
  XPOWERS_AXP2101_CHG_VTERM_4100MV = 2,
  XPOWERS_AXP2101_CHG_VTERM_4200MV = 3,
  XPOWERS_AXP2101_CHG_VTERM_4350MV = 4,
  XPOWERS_AXP2101_CHG_VTERM_4400MV = 5,
};

// Register access. The checked read writes the register number (no STOP)
// and, only if that worked, reads one byte; the plain read returns that
// byte, or 0 when the register-number write failed.
bool axp2101_read_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t* value);
uint8_t axp2101_read_register(i2c_inst_t* i2c, uint8_t reg);
bool axp2101_write_register_checked(i2c_inst_t* i2c, uint8_t reg, uint8_t value);
void axp2101_write_register(i2c_inst_t* i2c, uint8_t reg, uint8_t value);

// 1 battery present, 0 absent, -1 status 1 could not be read.
int axp2101_battery_present(i2c_inst_t* i2c);
// Sets the power-off bit (0x10 bit 0); false when 0x10 could not be read
// (nothing is written then) or the write failed.
bool axp2101_shutdown(i2c_inst_t* i2c);
void axp2101_enable_lora_ldo(i2c_inst_t* i2c);
uint8_t axp2101_get_battery_percent(i2c_inst_t* i2c);
void axp2101_clear_irq_status(i2c_inst_t* i2c);
void axp2101_set_precharge_current(i2c_inst_t* i2c, xpowers_prechg_t current);
void axp2101_set_charge_target_current(i2c_inst_t* i2c, xpowers_axp2101_chg_curr_t current);
void axp2101_set_charge_termination_current(i2c_inst_t* i2c, xpowers_axp2101_chg_iterm_t current);
void axp2101_set_charge_termination_voltage(i2c_inst_t* i2c, xpowers_axp2101_chg_vterm_t v);
void axp2101_set_charge_cell_battery(i2c_inst_t* i2c, bool enabled);
void axp2101_batfet_control(i2c_inst_t* i2c, bool enabled);
