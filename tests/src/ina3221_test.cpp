#include "libs/ina/ina3221.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "board_fixture.h"
#include "sim/chips/ina3221.h"

namespace {

using sim::Ina3221;

class Ina3221Driver : public zarvik_test::BoardTest {
 protected:
  Ina3221 ina{board};
  sim::I2cBus& bus = board.i2c(0);

  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
    ina3221_begin(i2c0);
    board.advance(Ina3221::cycle_us(0x7527));  // first conversions done
    bus.clear_transfers();
  }
};

TEST_F(Ina3221Driver, BeginWritesTheConfigurationAndWaits) {
  // A fresh chip: the begin of SetUp wrote 00 75 27 in one transfer.
  EXPECT_EQ(ina.configuration(), 0x7527);
  uint64_t t0 = board.since_boot();
  ina3221_begin(i2c0);
  ASSERT_EQ(bus.transfers().size(), 1u);
  EXPECT_EQ(bus.transfers()[0].bytes, (std::vector<uint8_t>{0x00, 0x75, 0x27}));
  EXPECT_GE(board.since_boot() - t0, 5 * sim::kMs);
}

TEST_F(Ina3221Driver, RegistersScaleToMillivoltsAndVolts) {
  struct Case {
    double shunt_mV, bus_V;
    float read_mV, read_V;
  };
  const Case cases[] = {
      {-0.04, 12.0, -0.04f, 12.0f},  // registers 0xFFF8 (-8) and 0x2EE0 (12000)
      {0.0, 0.0, 0.0f, 0.0f},
      {1.01, 3.301, 1.0f, 3.304f},         // nearest steps: 25 x 40 uV, 413 x 8 mV
      {-163.84, 32.76, -163.84f, 32.76f},  // the ends of the registers
      {-500.0, 40.0, -163.84f, 32.76f},    // clamped
      {163.8, 0.004, 163.8f, 0.008f},      // half a step rounds away from zero
  };
  for (const Case& c : cases) {
    ina.config().channel[1] = {c.bus_V, c.shunt_mV};
    EXPECT_FLOAT_EQ(ina3221_getShuntVoltage_mV(i2c0, 2), c.read_mV) << c.shunt_mV;
    EXPECT_FLOAT_EQ(ina3221_getBusVoltage_V(i2c0, 2), c.read_V) << c.bus_V;
  }
}

TEST_F(Ina3221Driver, EachChannelHasItsOwnRegisters) {
  ina.config().channel[0] = {18.2, -10.5};
  ina.config().channel[1] = {3.952, 2.32};
  ina.config().channel[2] = {3.304, 5.0};
  const float bus_v[3] = {18.2f, 3.952f, 3.304f}, shunt_mv[3] = {-10.52f, 2.32f, 5.0f};
  for (int ch = 1; ch <= 3; ++ch) {
    bus.clear_transfers();
    EXPECT_NEAR(ina3221_getBusVoltage_V(i2c0, ch), bus_v[ch - 1], 0.0041f) << ch;
    EXPECT_NEAR(ina3221_getShuntVoltage_mV(i2c0, ch), shunt_mv[ch - 1], 0.021f) << ch;
    // Register number with no STOP, then the 2-byte read.
    ASSERT_EQ(bus.transfers().size(), 4u);
    EXPECT_EQ(bus.transfers()[0].bytes, (std::vector<uint8_t>{static_cast<uint8_t>(2 * ch)}));
    EXPECT_TRUE(bus.transfers()[1].read);
    EXPECT_EQ(bus.transfers()[1].bytes.size(), 2u);
    EXPECT_EQ(bus.transfers()[2].bytes, (std::vector<uint8_t>{static_cast<uint8_t>(2 * ch - 1)}));
  }
}

TEST_F(Ina3221Driver, FailedTransfersGiveNaN) {
  bus.faults(0x40).nack_first = 1;  // the register number: the pointer stays where it was
  EXPECT_TRUE(std::isnan(ina3221_getBusVoltage_V(i2c0, 1)));
  EXPECT_FALSE(std::isnan(ina3221_getBusVoltage_V(i2c0, 1)));
  bus.faults(0x40).absent = true;
  EXPECT_TRUE(std::isnan(ina3221_getShuntVoltage_mV(i2c0, 3)));
  EXPECT_TRUE(std::isnan(ina3221_getBusVoltage_V(i2c0, 3)));
}

}  // namespace
