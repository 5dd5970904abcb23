#include "charging.h"

#include <stdio.h>

#include "diagnostics.h"
#include "hardware/i2c.h"
#include "libs/aht/aht10.h"
#include "libs/axp/axp2101.h"
#include "nvstore.h"
#include "satrace.h"
#include "wake.h"

namespace {

constexpr float kColdLimitC = 0.0f;
constexpr float kHotLimitC = 45.0f;

void trace(const char* text) { QuorvelTrace_Entry(Charging, text); }

// The rest of the "Charge mode = manual override" line that a trace entry
// began: printed under the same conditions, without a second time stamp.
void traceSelector(uint8_t selector) {
  if (!quorvelTraceEnabled || !QuorvelTrace_IsGroupOn(Charging)) return;
  const contract::charging::Selector* s = contract::charging::find(selector);
  if (s == nullptr) {
    printf(".\nWarning: Unknown manual charge selector, defaulting to %umA.\n",
           static_cast<unsigned>(contract::charging::kUnknownSelectorMilliamps));
  } else if (s->milliamps == 0) {
    printf(" at 0mA (off).\n");
  } else {
    printf(" at %umA.\n", static_cast<unsigned>(s->milliamps));
  }
}

uint8_t limitedWhenHot(float ambientTemp, uint8_t code) {
  if (ambientTemp >= kHotLimitC) {
    trace("Warning: Ambient temperature is above safe range. Charging speed limited.\n");
    return XPOWERS_AXP2101_CHG_CUR_100MA;
  }
  return code;
}

}  // namespace

uint8_t chargeCodeForSelector(uint8_t selector) {
  return contract::axp2101::chargeCurrentCode(contract::charging::milliampsFor(selector));
}

bool handleCharging() {
  i2c_inst_t* i2c = &i2c0_inst;
  if (QuorvelTrace_IsGroupOn(PMU)) printPMUstatus();
  axp2101_batfet_control(i2c, true);

  // A failed sensor reads NaN, which is neither cold nor hot: the battery is
  // then charged as at a normal temperature.
  float ambientTemp = aht10_read_temp(i2c);
  if (ambientTemp <= kColdLimitC) {
    trace("Warning: Ambient temperature is lower than safe range. Charging disabled.\n");
    axp2101_set_charge_cell_battery(i2c, false);
    axp2101_set_precharge_current(i2c, XPOWERS_AXP2101_PRECHARGE_0MA);
    axp2101_set_charge_target_current(i2c, XPOWERS_AXP2101_CHG_CUR_0MA);
    axp2101_set_charge_termination_current(i2c, XPOWERS_AXP2101_CHG_ITERM_0MA);
    axp2101_set_charge_termination_voltage(i2c, XPOWERS_AXP2101_CHG_VTERM_4200MV);
    return false;
  }

  uint8_t chargeModeRead = 0;
  eeprom.readByte(ZarvikCRGisAuto_address, &chargeModeRead);
  if (chargeModeRead == 0xFF) {
    trace("Warning: Charge mode read as 0xff. Initialising to normal charging.\n");
    eeprom.writeByte(ZarvikCRGisAuto_address, 1);
    data.ZarvikCRGisAuto = 1;
  } else {
    data.ZarvikCRGisAuto = chargeModeRead != 0 ? 1 : 0;
  }

  uint8_t chargeCurrent;
  if (data.ZarvikCRGisAuto) {
    trace("Charge mode = normal\n");
    chargeCurrent = limitedWhenHot(ambientTemp, XPOWERS_AXP2101_CHG_CUR_1000MA);
  } else {
    uint8_t chargeCurrentSelector = 0;
    eeprom.readByte(manualChargeCurrent_address, &chargeCurrentSelector);
    trace("Charge mode = manual override");
    traceSelector(chargeCurrentSelector);
    data.manualChargeCurrent = chargeCurrentSelector;
    chargeCurrent = chargeCurrentSelector == SACHARGECURRENT_0
                        ? static_cast<uint8_t>(XPOWERS_AXP2101_CHG_CUR_0MA)
                        : limitedWhenHot(ambientTemp, chargeCodeForSelector(chargeCurrentSelector));
  }

  namespace pmu = contract::axp2101;
  uint8_t checkChargeControl = axp2101_read_register(i2c, pmu::reg::kChargerCtrl);
  uint8_t checkChargeCurrent = axp2101_read_register(i2c, pmu::reg::kChargeCurrent);
  uint8_t checkPreChargeCurrent = axp2101_read_register(i2c, pmu::reg::kPreCharge);
  uint8_t checkTerminationChargeCurrent = axp2101_read_register(i2c, pmu::reg::kTermCurrent);
  uint8_t checkTerminationChargeVoltage = axp2101_read_register(i2c, pmu::reg::kChargeVoltage);
  bool alreadySet = (checkChargeControl & pmu::kChargerCellEnable) &&
                    (checkChargeCurrent & pmu::kChargeCurrentMask) == chargeCurrent &&
                    (checkPreChargeCurrent & pmu::kPreChargeMask) == XPOWERS_AXP2101_PRECHARGE_100MA &&
                    (checkTerminationChargeCurrent & pmu::kTermCurrentMask) == XPOWERS_AXP2101_CHG_ITERM_100MA &&
                    (checkTerminationChargeVoltage & pmu::kChargeVoltageMask) == XPOWERS_AXP2101_CHG_VTERM_4200MV;
  if (alreadySet) {
    trace("PMU registers already set. Skipped writing.\n");
    return true;
  }

  trace("Writing charging parameters to PMU:\n");
  if (QuorvelTrace_IsGroupOn(PMU))
    printf("Pre-charge I = %d, const charge I = %d, term charge I = %d, const term V = %d\n",
           static_cast<int>(XPOWERS_AXP2101_PRECHARGE_100MA), static_cast<int>(chargeCurrent),
           static_cast<int>(XPOWERS_AXP2101_CHG_ITERM_100MA), static_cast<int>(XPOWERS_AXP2101_CHG_VTERM_4200MV));
  axp2101_set_precharge_current(i2c, XPOWERS_AXP2101_PRECHARGE_100MA);
  axp2101_set_charge_target_current(i2c, static_cast<xpowers_axp2101_chg_curr_t>(chargeCurrent));
  axp2101_set_charge_termination_current(i2c, XPOWERS_AXP2101_CHG_ITERM_100MA);
  axp2101_set_charge_termination_voltage(i2c, XPOWERS_AXP2101_CHG_VTERM_4200MV);
  axp2101_set_charge_cell_battery(i2c, true);
  return true;
}
