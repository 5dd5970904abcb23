/*
 * Checks the text that the diagnostic functions print about wake sources, PMU state, LoRaWAN keys
 * and heap. Each test prepares the simulated chips or the store, remembers how long the console
 * text already is, calls the print function and examines only what was added. Some expectations
 * compare the full output, others look for a fragment.
 */
#include "diagnostics.h"

#include <gtest/gtest.h>

#include "wake_fixture.h"

namespace {

using Diagnostics = zarvik_test::WakeBoard;

TEST_F(Diagnostics, WakeStateShowsPmuSourcesAndTheClockFlags) {
  // Bit 7 of this register is the flag printed as VL; the remaining 0x05 must not affect it.
  chips.rtc.poke(0x02, 0x85);  // clock-integrity flag set
  chips.rtc.poke(0x01, 0x11);
  chips.rtc.poke(0x0E, 0x83);
  chips.rtc.poke(0x0F, 15);
  size_t from = console().size();
  printWakeState();
  std::string line = console().substr(from);
  EXPECT_NE(line.find("RTC VL=1 CTRL2=0x11 TIMER_CTRL=0x83 TIMER=15\n"), std::string::npos) << line;
  // Searching backwards from position 0 can match only at the start, so this checks that the line
  // begins with the text.
  EXPECT_EQ(line.rfind("Wake: PMU power-on source 0x", 0), 0u);
}

TEST_F(Diagnostics, AnAbsentPmuPrintsZeros) {
  // With the PMU silent, the fields must print as 0 and both functions must still finish their
  // lines.
  board.i2c(0).faults(0x34).absent = true;
  size_t from = console().size();
  printWakeState();
  printPMUstatus();
  std::string text = console().substr(from);
  EXPECT_NE(text.find("Wake: PMU power-on source 0x00, power-off source 0x00;"), std::string::npos);
  EXPECT_NE(text.find("PMU: CurrLim = 0, ThermReg = 0, BattAct = 0, BattPrsnt = 0, BATFET = 0, VBUS = 0\n"
                      "PMU: ChgStat = 0, VINDPMstat = 0, SysStat = 0, BattCurrDir = 0\n"),
            std::string::npos)
      << text;
}

TEST_F(Diagnostics, PmuStatusDecodesBothRegisters) {
  chips.pmu.config().chargeStatus = 5;
  chips.pmu.config().currentDirection = 3;
  chips.pmu.config().vbus = true;
  size_t from = console().size();
  EXPECT_TRUE(printPMUstatus());
  std::string text = console().substr(from);
  EXPECT_NE(text.find("BattPrsnt = 1, BATFET = "), std::string::npos) << text;
  EXPECT_NE(text.find("VBUS = 1\n"), std::string::npos);
  EXPECT_NE(text.find("PMU: ChgStat = 5, VINDPMstat = 0, SysStat = 0, BattCurrDir = 3\n"), std::string::npos) << text;
}

TEST_F(Diagnostics, KeysArePrintedMaskedWithEuisInSixteenDigits) {
  uint8_t devEUI[8] = {1, 0, 0, 0, 0, 0, 0, 0};  // stored little-endian: DevEUI 1
  // The bytes are printed in reverse order, so 0x77 stored first becomes the last pair of digits.
  uint8_t joinEUI[8] = {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t region = 1, sub = 2;
  ASSERT_TRUE(eeprom.setDevEUI(devEUI));
  ASSERT_TRUE(eeprom.setJoinEUI(joinEUI));
  ASSERT_TRUE(eeprom.setAppKey(key));
  eeprom.setLoRaWANRegionID(&region);
  eeprom.setLoRaWANSubBand(&sub);
  size_t from = console().size();
  printKeys();
  // The 16 key bytes become 32 asterisks, one for each hex digit. Comparing the whole output also
  // proves that no key byte is printed elsewhere.
  EXPECT_EQ(console().substr(from),
            "LoRaWAN: DevEUI = 0000000000000001\n"
            "LoRaWAN: JoinEUI = 0011223344556677\n"
            "LoRaWAN: AppKey = " +
                std::string(32, '*') +
                "\n"
                "LoRaWAN: Region ID = 1\n"
                "LoRaWAN: Sub-Band = 2\n");
}

TEST_F(Diagnostics, MemoryLineReportsTheHeapFigures) {
  EXPECT_LE(getFreeHeap(), getTotalHeap());
  EXPECT_EQ(getTotalHeap(), 200u * 1024);
  size_t from = console().size();
  EXPECT_TRUE(PrintMemInfo());
  std::string line = console().substr(from);
  EXPECT_EQ(line.rfind("RAM: Total Heap: 204800 bytes, free heap: ", 0), 0u) << line;
  // The ending is seven characters long: a space, the five letters and the newline.
  EXPECT_EQ(line.substr(line.size() - 7), " bytes\n");
}

}  // namespace
