/*
 * Checks how handleCharging turns the stored charge mode, the manual selector and the ambient
 * temperature into PMU charger settings. A table-driven test sets these inputs, makes one call,
 * then compares the return value, the PMU registers, the trace text and the mode byte left in the
 * store. Two further tests cover skipping the writes when the charger already holds the setting,
 * and a temperature sensor that does not answer.
 */
#include "charging.h"

#include <gtest/gtest.h>

#include "sim/chips/aht10.h"
#include "wake.h"
#include "wake_fixture.h"

namespace {

// A temperature the sensor reports as exactly its code `delta` steps from the
// one nearest to `celsius`.
double on_code(double celsius, int delta) {
  // The sum is done in int so that a negative delta works. For 45.0 the nearest code, 498074,
  // reads slightly above 45, and delta -1 gives 498073, slightly below.
  return sim::Aht10::temperature_of(
      static_cast<uint32_t>(static_cast<int>(sim::Aht10::temperature_code(celsius)) + delta));
}

struct ChargeCase {
  const char* name;
  double temperature;
  int modeByte;  // at store address 312; -1: as formatted (0xFF)
  int selector;  // at 313
  int code;      // constant-charge code expected in 0x62; -1: charging disabled
  bool hotWarning;
  const char* text;  // expected in the trace, or ""
  int modeAfter;     // byte at 312 in the shadow afterwards
};

// GoogleTest finds this overload by argument type and prints the row's name in messages instead of
// the struct's bytes.
void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }

class Charging : public zarvik_test::WakeBoard, public ::testing::WithParamInterface<ChargeCase> {};

TEST_P(Charging, ChoosesTheCurrentByModeSelectorAndTemperature) {
  const ChargeCase& c = GetParam();
  // The leading :: is needed because plain Charging means the fixture class here, not the trace
  // group.
  QuorvelTrace_GroupOn(::Charging);
  chips.aht10.config().temperatureC = c.temperature;
  // With -1 nothing is written, so the byte stays at its formatted value of 0xFF.
  if (c.modeByte >= 0) eeprom.writeByte(ZarvikCRGisAuto_address, static_cast<uint8_t>(c.modeByte));
  eeprom.writeByte(manualChargeCurrent_address, static_cast<uint8_t>(c.selector));
  bool result = handleCharging();
  std::string log = console();

  // The result tells whether charging was disabled by cold, not whether current flows: manual off
  // has code 0 and still returns true.
  EXPECT_EQ(result, c.code >= 0);
  EXPECT_EQ(chips.pmu.read(0x12) & 0x08, 0x08) << "battery switch on";
  if (c.code < 0) {
    EXPECT_EQ(chips.pmu.read(0x18) & 0x02, 0);
    EXPECT_EQ(chips.pmu.read(0x61), 0);
    EXPECT_EQ(chips.pmu.read(0x62), 0);
    EXPECT_EQ(chips.pmu.read(0x63) & 0x0F, 0);
    EXPECT_EQ(chips.pmu.read(0x64), 3);
    EXPECT_NE(log.find("Warning: Ambient temperature is lower than safe range. Charging disabled.\n"),
              std::string::npos);
  } else {
    EXPECT_EQ(chips.pmu.read(0x62), c.code);
    EXPECT_EQ(chips.pmu.read(0x61), 4);
    EXPECT_EQ(chips.pmu.read(0x63) & 0x0F, 4);
    EXPECT_EQ(chips.pmu.read(0x64), 3);
    EXPECT_EQ(chips.pmu.read(0x18) & 0x02, 0x02);
    EXPECT_NE(log.find("Writing charging parameters to PMU:\n"), std::string::npos);
  }
  EXPECT_EQ(log.find("above safe range") != std::string::npos, c.hotWarning) << log;
  // An empty text means that the row makes no claim about the mode message.
  if (*c.text) {
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
  }
  uint8_t mode = 0;
  eeprom.readByte(ZarvikCRGisAuto_address, &mode);
  EXPECT_EQ(mode, c.modeAfter);
}

// The temperature rows sit one sensor code either side of each limit. Exactly 0.0 is already too
// cold, and one code above it gives 16. Near 45 the lower code still gives 16 and the next gives 4
// with a warning. Heat also brings manual 300 mA down from code 9 to 4, but leaves manual off at 0
// without a warning.
INSTANTIATE_TEST_SUITE_P(
    Table, Charging,
    ::testing::Values(
        ChargeCase{"ColdAtZero", on_code(0.0, 0), 1, 0, -1, false, "", 1},
        ChargeCase{"JustAboveZero", on_code(0.0, 1), 1, 0, 16, false, "Charge mode = normal\n", 1},
        ChargeCase{"PointOne", 0.1, 1, 0, 16, false, "", 1}, ChargeCase{"FortyFourNine", 44.9, 1, 0, 16, false, "", 1},
        ChargeCase{"JustBelowHot", on_code(45.0, -1), 1, 0, 16, false, "", 1},
        ChargeCase{"HotAtFortyFive", on_code(45.0, 0), 1, 0, 4, true, "", 1},
        ChargeCase{"ManualOffWhenHot", 50.0, 0, 0, 0, false, "Charge mode = manual override at 0mA (off).\n", 0},
        ChargeCase{"Manual300", 20.0, 0, 3, 9, false, " at 300mA.\n", 0},
        ChargeCase{"Manual300Hot", 50.0, 0, 3, 4, true, " at 300mA.\n", 0},
        ChargeCase{"Manual1000", 20.0, 0, 10, 16, false, " at 1000mA.\n", 0},
        ChargeCase{"UnknownSelector7", 20.0, 0, 7, 11, false,
                   "Charge mode = manual override.\nWarning: Unknown manual charge selector, defaulting to 500mA.\n",
                   0},
        ChargeCase{"ModeFFInitialisesToNormal", 20.0, -1, 0, 16, false,
                   "Warning: Charge mode read as 0xff. Initialising to normal charging.\n", 1},
        ChargeCase{"ModeFFStaysWhenCold", -5.0, -1, 0, -1, false, "", 0xFF},
        ChargeCase{"ModeTwoIsAutomaticAndKept", 20.0, 2, 0, 16, false, "Charge mode = normal\n", 2}),
    [](const ::testing::TestParamInfo<ChargeCase>& i) { return std::string(i.param.name); });

class ChargingReadBack : public zarvik_test::WakeBoard {
 protected:
  // Counts writes to 0x61 through 0x64 only. The battery switch at 0x12 and the enable bit at 0x18
  // are left out, so a skipped update can count 0 although the switch was written.
  size_t charger_writes() {
    size_t n = 0;
    for (const auto& t : board.i2c(0).transfers())
      if (t.addr == 0x34 && !t.read && t.bytes.size() >= 2 && t.bytes[0] >= 0x61 && t.bytes[0] <= 0x64) ++n;
    return n;
  }
};

TEST_F(ChargingReadBack, SkipsWritingWhenTheChargerAlreadyHoldsTheSetting) {
  QuorvelTrace_GroupOn(::Charging);
  eeprom.writeByte(ZarvikCRGisAuto_address, 1);
  chips.pmu.poke(0x18, 0x02);
  chips.pmu.poke(0x62, 16);
  chips.pmu.poke(0x61, 0x04);
  chips.pmu.poke(0x63, 0x14);  // low nibble 4: counts as set
  chips.pmu.poke(0x64, 0x03);
  board.i2c(0).clear_transfers();
  EXPECT_TRUE(handleCharging());
  EXPECT_NE(console().find("PMU registers already set. Skipped writing.\n"), std::string::npos);
  EXPECT_EQ(charger_writes(), 0u);
  EXPECT_EQ(chips.pmu.read(0x12) & 0x08, 0x08);  // the battery switch is still set

  chips.pmu.poke(0x64, 0x04);  // one register off: everything is written again
  board.i2c(0).clear_transfers();
  EXPECT_TRUE(handleCharging());
  // Four writes show that one differing register causes the whole group to be written, not just
  // the one that differs.
  EXPECT_EQ(charger_writes(), 4u);
  EXPECT_EQ(chips.pmu.read(0x64), 3);
}

TEST_F(ChargingReadBack, AFailedTemperatureSensorChargesAsAtANormalTemperature) {
  chips.aht10.config().faults.absent = true;
  // Hands the fault set in the sensor's config to the bus, which is what refuses the transfers.
  sim::apply_chip_faults(board.i2c(0), sim::Aht10::kAddress, chips.aht10.config().faults);
  eeprom.writeByte(ZarvikCRGisAuto_address, 1);
  EXPECT_TRUE(handleCharging());
  // Code 16 is the normal automatic current, so a failed reading counts as neither too cold nor
  // too hot.
  EXPECT_EQ(chips.pmu.read(0x62), 16);
}

}  // namespace
