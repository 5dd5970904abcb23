#include "downlink.h"

#include <stdio.h>

#include "charging.h"
#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "libs/axp/axp2101.h"
#include "nvstore.h"
#include "wake.h"

namespace {

using contract::downlink::kChargeAutomatic;
using contract::downlink::kChargeManualBase;
using contract::downlink::kOutputOn;

bool isManualSelectorCommand(uint8_t b) {
  return b >= kChargeManualBase && contract::charging::find(static_cast<uint8_t>(b - kChargeManualBase)) != nullptr;
}

void applyManualCharging() {
  eeprom.writeByte(ZarvikCRGisAuto_address, 0);
  eeprom.writeByte(manualChargeCurrent_address, data.manualChargeCurrent);
  printf("Charge current manually set to selector 0x%02X.\n", static_cast<unsigned>(data.manualChargeCurrent));
  axp2101_set_charge_target_current(
      &i2c0_inst, static_cast<xpowers_axp2101_chg_curr_t>(chargeCodeForSelector(data.manualChargeCurrent)));
}

}  // namespace

void handleDownlink(uint8_t fPort, const uint8_t* downlinkPayload) {
  uint8_t command = downlinkPayload[0];
  printf("Received downlink, first byte: 0x%02X\n", static_cast<unsigned>(command));
  switch (fPort) {
    case kPortOutputLine:
      if (command == kOutputOn) gpio_put(kPinOutputLine, true);
      break;
    case kPortSleepInterval:
      if (command != 0) {
        uint8_t temp_sleep_interval = command;
        eeprom.setSleepInterval(&temp_sleep_interval);
        printf("Sleep interval set to 0x%02X\n", static_cast<unsigned>(temp_sleep_interval));
      }
      break;
    case kPortChargingMode:
      if (command == kChargeAutomatic) {
        data.ZarvikCRGisAuto = 1;
        eeprom.writeByte(ZarvikCRGisAuto_address, 1);
        puts("Charging zarvik switched to default mode.");
      } else if (isManualSelectorCommand(command)) {
        data.ZarvikCRGisAuto = 0;
        data.manualChargeCurrent = static_cast<uint8_t>(command - kChargeManualBase);
        applyManualCharging();
      } else {
        printf("Unknown command received: 0x%02X\n", static_cast<unsigned>(command));
        if (!data.ZarvikCRGisAuto) applyManualCharging();
      }
      break;
    default:
      break;
  }
}
