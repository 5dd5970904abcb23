// The AXP2101 power-management unit's registers and bits, as the firmware's
// driver writes them and the board's model answers them.
#pragma once

#include <stdint.h>

namespace contract::axp2101 {

namespace reg {
inline constexpr uint8_t kStatus1 = 0x00;
inline constexpr uint8_t kStatus2 = 0x01;
inline constexpr uint8_t kCommon = 0x10;  // common configuration
inline constexpr uint8_t kBatFet = 0x12;  // battery FET control
inline constexpr uint8_t kChargerCtrl = 0x18;
inline constexpr uint8_t kPowerOnSource = 0x20;
inline constexpr uint8_t kPowerOffSource = 0x21;
inline constexpr uint8_t kIrqStatus0 = 0x48;  // 0x48..0x4A: a 1 written clears the flag
inline constexpr uint8_t kIrqStatus1 = 0x49;
inline constexpr uint8_t kIrqStatus2 = 0x4A;
inline constexpr uint8_t kPreCharge = 0x61;      // pre-charge current, 25 mA steps
inline constexpr uint8_t kChargeCurrent = 0x62;  // constant-charge current code
inline constexpr uint8_t kTermCurrent = 0x63;    // termination current (low nibble), 25 mA steps
inline constexpr uint8_t kChargeVoltage = 0x64;
inline constexpr uint8_t kLdoEnable = 0x90;
inline constexpr uint8_t kBatteryPercent = 0xA4;
}  // namespace reg

inline constexpr uint8_t kIrqStatusCount = 3;

// Bits.
inline constexpr uint8_t kStatus1BatteryPresent = 0x08;
inline constexpr uint8_t kStatus1BatFetOn = 0x10;
inline constexpr uint8_t kStatus1VbusGood = 0x20;
inline constexpr uint8_t kCommonPowerOff = 0x01;
inline constexpr uint8_t kBatFetEnable = 0x08;
inline constexpr uint8_t kChargerCellEnable = 0x02;
inline constexpr uint8_t kLdoRadio = 0x02;  // the LDO that supplies the radio
inline constexpr uint8_t kChargeCurrentMask = 0x1F;
inline constexpr uint8_t kPreChargeMask = 0x0F;
inline constexpr uint8_t kTermCurrentMask = 0x0F;
inline constexpr uint8_t kChargeVoltageMask = 0x07;

// Constant-charge current codes of register 0x62: 25 mA a step up to code 8
// (200 mA), then 100 mA a step up to code 16 (1000 mA); of the codes below 4
// (100 mA) only 0 (no charging) is used.
constexpr uint8_t chargeCurrentCode(uint16_t milliamps) {
  if (milliamps <= 200) return static_cast<uint8_t>(milliamps / 25);
  return static_cast<uint8_t>(8 + (milliamps - 200) / 100);
}

// The current of a code (register 0x62's low five bits; beyond code 16, 1000 mA).
constexpr uint16_t chargeCurrentMilliamps(uint8_t code) {
  code &= kChargeCurrentMask;
  if (code <= 8) return static_cast<uint16_t>(25 * code);
  return code >= 16 ? 1000 : static_cast<uint16_t>(200 + 100 * (code - 8));
}

}  // namespace contract::axp2101
