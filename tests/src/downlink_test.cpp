/*
 * Checks what handleDownlink does for each port: 13 drives an output line, 20 sets the sleep
 * interval, 30 controls charging, and others only log the first byte. The run helper delivers a
 * payload and returns the text it caused. Tests then look at the pin, the store and the PMU, since
 * some commands act at once and others only store a setting.
 */
#include "downlink.h"

#include <gtest/gtest.h>

#include "hardware/gpio.h"
#include "wake.h"
#include "wake_fixture.h"

namespace {

class Downlink : public zarvik_test::WakeBoard {
 protected:
  void SetUp() override {
    WakeBoard::SetUp();
    gpio_init(kPinOutputLine);
    gpio_set_dir(kPinOutputLine, GPIO_OUT);
    // data outlives a single test, so it is reset here to keep a charge mode set by one test from
    // reaching the next.
    data = eeprom_data{};
  }
  std::string run(uint8_t port, std::initializer_list<uint8_t> payload) {
    size_t from = console().size();
    // The handler gets no length, so the rest of the buffer is zero. A payload may have at most 16
    // bytes.
    uint8_t buf[16] = {};
    size_t i = 0;
    for (uint8_t b : payload) buf[i++] = b;
    handleDownlink(port, buf);
    return console().substr(from);
  }
  uint8_t shadow(uint32_t addr) {
    uint8_t v = 0;
    eeprom.readByte(addr, &v);
    return v;
  }
};

TEST_F(Downlink, Port13SwitchesTheOutputLineOnlyFor0x50) {
  EXPECT_EQ(run(13, {0x51}), "Received downlink, first byte: 0x51\n");
  EXPECT_FALSE(gpio_get(kPinOutputLine));
  EXPECT_EQ(run(13, {0x50, 0x00}), "Received downlink, first byte: 0x50\n");
  EXPECT_TRUE(gpio_get(kPinOutputLine));
  run(13, {0x00});
  EXPECT_TRUE(gpio_get(kPinOutputLine));  // nothing sets it low again
}

TEST_F(Downlink, Port20StoresANonZeroIntervalAtOnce) {
  uint8_t before = eeprom.getSleepInterval();
  EXPECT_EQ(run(20, {0x00}), "Received downlink, first byte: 0x00\n");
  EXPECT_EQ(eeprom.getSleepInterval(), before);
  EXPECT_EQ(run(20, {0x0F, 0x99}), "Received downlink, first byte: 0x0F\nSleep interval set to 0x0F\n");
  EXPECT_EQ(eeprom.getSleepInterval(), 15);
  // Written to the control block in the EEPROM, not only in RAM.
  NVStore reopened;
  ASSERT_TRUE(reopened.init(&i2c0_inst, 0x50));
  EXPECT_EQ(reopened.getSleepInterval(), 15);
}

TEST_F(Downlink, Port30ManualSelectorIsAppliedAtOnceWhateverTheTemperature) {
  chips.aht10.config().temperatureC = 50.0;
  // In 0x1A the high nibble 1 chooses manual mode and the low nibble 0xA is selector 10, which
  // gives charge code 16 even at 50 °C.
  EXPECT_EQ(run(30, {0x1A}), "Received downlink, first byte: 0x1A\nCharge current manually set to selector 0x0A.\n");
  EXPECT_EQ(chips.pmu.read(0x62), 16);
  EXPECT_EQ(shadow(ZarvikCRGisAuto_address), 0);
  EXPECT_EQ(shadow(manualChargeCurrent_address), 10);
  EXPECT_FALSE(data.ZarvikCRGisAuto);
}

TEST_F(Downlink, Port30UnknownByteReappliesAStoredManualSetting) {
  data.ZarvikCRGisAuto = 0;
  data.manualChargeCurrent = 3;
  // 0x16 is not a known selector, so the stored selector 3 is applied again and gives code 9.
  EXPECT_EQ(run(30, {0x16}),
            "Received downlink, first byte: 0x16\nUnknown command received: 0x16\n"
            "Charge current manually set to selector 0x03.\n");
  EXPECT_EQ(shadow(ZarvikCRGisAuto_address), 0);
  EXPECT_EQ(shadow(manualChargeCurrent_address), 3);
  EXPECT_EQ(chips.pmu.read(0x62), 9);
}

TEST_F(Downlink, Port30UnknownByteInAutomaticModeOnlyReportsIt) {
  data.ZarvikCRGisAuto = 1;
  // 0x07 serves as a marker: any write of a charge current would replace it.
  chips.pmu.poke(0x62, 0x07);
  EXPECT_EQ(run(30, {0x16}), "Received downlink, first byte: 0x16\nUnknown command received: 0x16\n");
  EXPECT_EQ(chips.pmu.read(0x62), 0x07);
}

TEST_F(Downlink, Port30AutomaticModeIsStoredForTheNextWake) {
  data.ZarvikCRGisAuto = 1;
  chips.pmu.poke(0x62, 0x07);
  EXPECT_EQ(run(30, {0x05}), "Received downlink, first byte: 0x05\nCharging zarvik switched to default mode.\n");
  EXPECT_EQ(shadow(ZarvikCRGisAuto_address), 1);
  EXPECT_EQ(chips.pmu.read(0x62), 0x07);  // the PMU is not touched now
}

TEST_F(Downlink, OtherPortsAreIgnored) {
  uint8_t before = eeprom.getSleepInterval();
  // 0x50 would switch the line on port 13 and be a valid interval on port 20, so only the port
  // number can be why nothing happens.
  EXPECT_EQ(run(21, {0x50}), "Received downlink, first byte: 0x50\n");
  EXPECT_EQ(eeprom.getSleepInterval(), before);
  EXPECT_FALSE(gpio_get(kPinOutputLine));
}

}  // namespace
