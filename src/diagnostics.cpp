#include "diagnostics.h"

#include <malloc.h>
#include <stdio.h>

#include "hardware/i2c.h"
#include "libs/axp/axp2101.h"
#include "libs/rtc/pcf8563.h"
#include "nvstore.h"
#include "wake.h"

// Heap bounds set by the linker: the end of the zero-initialised data and the
// stack limit.
extern char __bss_end__;
extern char __StackLimit;

namespace {
constexpr int AppKeyLen = 16;

int bit(uint8_t v, int n) { return (v >> n) & 1; }
}  // namespace

void printWakeState() {
  uint8_t pmuOn = axp2101_read_register(&i2c0_inst, 0x20);
  uint8_t pmuOff = axp2101_read_register(&i2c0_inst, 0x21);
  uint8_t rtcSeconds = pcf8563_read_register(&i2c0_inst, 0x02);
  uint8_t rtcControl2 = pcf8563_read_register(&i2c0_inst, 0x01);
  uint8_t rtcTimerCtrl = pcf8563_read_register(&i2c0_inst, 0x0E);
  uint8_t rtcTimer = pcf8563_read_register(&i2c0_inst, 0x0F);
  printf(
      "Wake: PMU power-on source 0x%02X, power-off source 0x%02X; RTC VL=%d CTRL2=0x%02X TIMER_CTRL=0x%02X TIMER=%d\n",
      static_cast<unsigned>(pmuOn), static_cast<unsigned>(pmuOff), bit(rtcSeconds, 7),
      static_cast<unsigned>(rtcControl2), static_cast<unsigned>(rtcTimerCtrl), static_cast<int>(rtcTimer));
}

bool printPMUstatus() {
  uint8_t statusReg1 = axp2101_read_register(&i2c0_inst, 0x00);
  printf("PMU: CurrLim = %d, ThermReg = %d, BattAct = %d, BattPrsnt = %d, BATFET = %d, VBUS = %d\n", bit(statusReg1, 0),
         bit(statusReg1, 1), bit(statusReg1, 2), bit(statusReg1, 3), bit(statusReg1, 4), bit(statusReg1, 5));
  uint8_t statusReg2 = axp2101_read_register(&i2c0_inst, 0x01);
  printf("PMU: ChgStat = %d, VINDPMstat = %d, SysStat = %d, BattCurrDir = %d\n", statusReg2 & 0x07, bit(statusReg2, 3),
         bit(statusReg2, 4), (statusReg2 >> 5) & 0x03);
  return true;
}

uint32_t getTotalHeap() { return static_cast<uint32_t>(&__StackLimit - &__bss_end__); }

uint32_t getFreeHeap() {
  struct mallinfo m = mallinfo();
  return getTotalHeap() - static_cast<uint32_t>(m.uordblks);
}

bool PrintMemInfo() {
  printf("RAM: Total Heap: %u bytes, free heap: %u bytes\n", static_cast<unsigned>(getTotalHeap()),
         static_cast<unsigned>(getFreeHeap()));
  return true;
}

void printKeys() {
  printf("LoRaWAN: DevEUI = %016llX\n", static_cast<unsigned long long>(eeprom.getDevEUI()));
  printf("LoRaWAN: JoinEUI = %016llX\n", static_cast<unsigned long long>(eeprom.getJoinEUI()));
  // The key's bytes are never printed: two asterisks stand for each.
  printf("LoRaWAN: AppKey = ");
  for (int i = 0; i < AppKeyLen; ++i) printf("**");
  printf("\n");
  printf("LoRaWAN: Region ID = %d\n", static_cast<int>(eeprom.getLoRaWANRegionID()));
  printf("LoRaWAN: Sub-Band = %d\n", static_cast<int>(eeprom.getLoRaWANSubBand()));
}
