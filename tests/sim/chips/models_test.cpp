// The models' own timing and register behaviour, on a board switched on in
// the test's process.
#include <gtest/gtest.h>

#include <cmath>

#include "board_fixture.h"
#include "libs/aht/aht10.h"
#include "libs/ina/ina3221.h"
#include "sim/chips/chips.h"

namespace {

using sim::kMinute;
using sim::kMs;
using sim::kSecond;

class ChipModels : public zarvik_test::BoardTest {
 protected:
  sim::Chips chips{board};
  sim::I2cBus& bus = board.i2c(0);
  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
  }
  // One register read over the bus, as the drivers of the PMU and clock do.
  uint8_t read_reg(uint8_t addr, uint8_t reg) {
    uint8_t v = 0;
    i2c_write_blocking(i2c0, addr, &reg, 1, true);
    i2c_read_blocking(i2c0, addr, &v, 1, false);
    return v;
  }
  void write_reg(uint8_t addr, uint8_t reg, uint8_t value) {
    uint8_t b[2] = {reg, value};
    i2c_write_blocking(i2c0, addr, b, 2, false);
  }
};

TEST_F(ChipModels, ClockCountsDownOnWholeMinutesAndReloads) {
  board.set_world_time(10 * kMinute + 20 * kSecond);
  write_reg(0x51, 0x0F, 3);
  write_reg(0x51, 0x01, 0x01);
  write_reg(0x51, 0x0E, 0x83);
  const struct {
    sim::usec at;
    uint8_t timer, control2;
  } steps[] = {
      // (a register read takes some 50 µs of bus time)
      {11 * kMinute - kMs, 3, 0x01}, {11 * kMinute, 2, 0x01}, {12 * kMinute, 1, 0x01},
      {13 * kMinute - kMs, 1, 0x01}, {13 * kMinute, 3, 0x05},  // zero: TF, reloaded
      {15 * kMinute, 1, 0x05},
  };
  for (const auto& s : steps) {
    board.set_world_time(s.at);
    EXPECT_EQ(read_reg(0x51, 0x0F), s.timer) << s.at;
    EXPECT_EQ(read_reg(0x51, 0x01), s.control2) << s.at;
  }
  write_reg(0x51, 0x01, 0x05);  // a 1 leaves TF set
  EXPECT_EQ(read_reg(0x51, 0x01), 0x05);
  write_reg(0x51, 0x01, 0x01);  // a 0 clears it
  EXPECT_EQ(read_reg(0x51, 0x01), 0x01);

  // Stopped: the count holds.
  write_reg(0x51, 0x0E, 0x03);
  board.set_world_time(40 * kMinute);
  EXPECT_EQ(read_reg(0x51, 0x0F), 1);
  EXPECT_FALSE(chips.rtc.interrupt_asserted());
}

TEST_F(ChipModels, ClockResetValuesAndFlags) {
  EXPECT_EQ(read_reg(0x51, 0x02) & 0x80, 0x80);  // VL on a new board
  EXPECT_EQ(read_reg(0x51, 0x0D), 0x80);
  EXPECT_EQ(read_reg(0x51, 0x0E), 0x03);
  write_reg(0x51, 0x02, 0x00);
  EXPECT_EQ(read_reg(0x51, 0x02), 0x00);
  // TI_TP 1 (pulses) asserts nothing here; TIE with TF holds the line.
  chips.rtc.poke(0x01, 0x15);
  EXPECT_FALSE(chips.rtc.interrupt_asserted());
  chips.rtc.poke(0x01, 0x05);
  EXPECT_TRUE(chips.rtc.interrupt_asserted());
}

TEST_F(ChipModels, ClimateSensorIsBusyWhileItMeasuresOrResets) {
  chips.aht10.config().temperatureC = 25.0;
  const uint8_t measure[3] = {0xAC, 0x33, 0x00};
  uint8_t rec[6] = {};
  i2c_read_blocking(i2c0, 0x38, rec, 6, false);
  EXPECT_EQ(rec[0], 0x00);  // idle, not calibrated, no data yet
  EXPECT_EQ(rec[5], 0x00);
  i2c_write_blocking(i2c0, 0x38, measure, 3, false);
  uint64_t t0 = board.since_boot();
  board.advance(sim::Aht10::kMeasureUs - 100);
  i2c_read_blocking(i2c0, 0x38, rec, 6, false);
  EXPECT_EQ(rec[0] & 0x80, 0x80);
  EXPECT_EQ(rec[4], 0x00);  // the result is not there yet
  board.advance(t0 + sim::Aht10::kMeasureUs - board.since_boot());
  i2c_read_blocking(i2c0, 0x38, rec, 6, false);
  EXPECT_EQ(rec[0], 0x00);
  uint32_t t_raw = (static_cast<uint32_t>(rec[3] & 0x0F) << 16) | (rec[4] << 8) | rec[5];
  EXPECT_EQ(t_raw, 0x60000u);  // 25 °C

  const uint8_t reset = 0xBA, init[3] = {0xE1, 0x08, 0x00};
  i2c_write_blocking(i2c0, 0x38, init, 3, false);
  i2c_read_blocking(i2c0, 0x38, rec, 1, false);
  EXPECT_EQ(rec[0], 0x08);  // calibrated
  i2c_write_blocking(i2c0, 0x38, &reset, 1, false);
  i2c_read_blocking(i2c0, 0x38, rec, 1, false);
  EXPECT_EQ(rec[0], 0x80);  // busy, calibration lost
  board.advance(sim::Aht10::kResetUs);
  i2c_read_blocking(i2c0, 0x38, rec, 1, false);
  EXPECT_EQ(rec[0], 0x00);
}

TEST_F(ChipModels, PowerMonitorResultsAppearAtTheEndOfAConversionCycle) {
  // Reset configuration: 3 channels x (1.1 + 1.1 ms), no averaging.
  EXPECT_EQ(sim::Ina3221::cycle_us(0x7127), 6600u);
  EXPECT_EQ(sim::Ina3221::cycle_us(0x7527), 105600u);
  EXPECT_EQ(sim::Ina3221::cycle_us(0x4127), 2200u);  // one channel
  EXPECT_EQ(sim::Ina3221::cycle_us(0x7125), 3300u);  // shunt only

  chips.ina3221.config().channel[0] = {12.0, 4.0};
  EXPECT_EQ(ina3221_getBusVoltage_V(i2c0, 1), 0.0f);  // before the first cycle ends
  board.advance(6600);
  EXPECT_FLOAT_EQ(ina3221_getBusVoltage_V(i2c0, 1), 12.0f);

  ina3221_begin(i2c0);  // 0x7527: a cycle of 105.6 ms, old results meanwhile
  chips.ina3221.config().channel[0] = {5.0, 4.0};
  EXPECT_FLOAT_EQ(ina3221_getBusVoltage_V(i2c0, 1), 12.0f);
  board.advance(105600);
  EXPECT_FLOAT_EQ(ina3221_getBusVoltage_V(i2c0, 1), 5.0f);

  // Channel 1 disabled: its results hold; the others follow.
  const uint8_t cfg[3] = {0x00, 0x35, 0x27};
  i2c_write_blocking(i2c0, 0x40, cfg, 3, false);
  chips.ina3221.config().channel[0] = {7.0, 1.0};
  chips.ina3221.config().channel[1] = {7.0, 1.0};
  board.advance(sim::Ina3221::cycle_us(0x3527));
  EXPECT_FLOAT_EQ(ina3221_getBusVoltage_V(i2c0, 1), 5.0f);
  EXPECT_FLOAT_EQ(ina3221_getBusVoltage_V(i2c0, 2), 7.0f);

  // Reset bit: back to the reset configuration, results cleared.
  const uint8_t rst[3] = {0x00, 0x80, 0x00};
  i2c_write_blocking(i2c0, 0x40, rst, 3, false);
  EXPECT_EQ(chips.ina3221.configuration(), 0x7127);
  EXPECT_EQ(ina3221_getBusVoltage_V(i2c0, 2), 0.0f);

  // Identification registers.
  uint8_t reg = 0xFE, id[2] = {};
  i2c_write_blocking(i2c0, 0x40, &reg, 1, true);
  i2c_read_blocking(i2c0, 0x40, id, 2, false);
  EXPECT_EQ((id[0] << 8) | id[1], 0x5449);
}

TEST_F(ChipModels, MotionSensorResetValuesAndPointer) {
  EXPECT_EQ(read_reg(0x6A, 0x0F), 0x6C);
  EXPECT_EQ(read_reg(0x6A, 0x12), 0x04);
  EXPECT_EQ(read_reg(0x6A, 0x18), 0xE0);
  // Auto-increment across the CTRL registers; WAKE_UP_SRC is read-only.
  const uint8_t burst[4] = {0x10, 0x11, 0x22, 0x33};
  i2c_write_blocking(i2c0, 0x6A, burst, 4, false);
  EXPECT_EQ(read_reg(0x6A, 0x10), 0x11);
  EXPECT_EQ(read_reg(0x6A, 0x12), 0x33);
  write_reg(0x6A, 0x1B, 0xFF);
  EXPECT_EQ(read_reg(0x6A, 0x1B), 0x00);
}

}  // namespace
