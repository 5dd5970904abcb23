#include <gtest/gtest.h>

#include "board_fixture.h"
#include "hardware/i2c.h"
#include "pico/stdlib.h"

namespace {

using zarvik_test::RegisterChip;

class I2c : public zarvik_test::BoardTest {
 protected:
  RegisterChip chip;
  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
    board.i2c(0).attach(0x51, &chip);
  }
};

TEST_F(I2c, WriteThenReadWithRepeatedStart) {
  chip.reg[0x0F] = 0x2A;
  chip.reg[0x10] = 0x2B;
  uint8_t reg = 0x0F;
  EXPECT_EQ(i2c_write_blocking(i2c0, 0x51, &reg, 1, true), 1);
  EXPECT_TRUE(board.i2c(0).held());
  uint8_t v[2] = {};
  EXPECT_EQ(i2c_read_blocking(i2c0, 0x51, v, 2, false), 2);
  EXPECT_FALSE(board.i2c(0).held());
  EXPECT_EQ(v[0], 0x2A);
  EXPECT_EQ(v[1], 0x2B);
  EXPECT_EQ(chip.starts, 2);
  EXPECT_EQ(chip.stops, 1);  // one STOP: the read followed a repeated START
}

TEST_F(I2c, TransferTakesNineBitTimesAByteAtTheControllersRate) {
  uint8_t data[3] = {0x01, 0x02, 0x03};
  uint64_t t0 = board.since_boot();
  EXPECT_EQ(i2c_write_blocking(i2c0, 0x51, data, 3, false), 3);
  // address + 3 bytes at 22.5 µs (rounded up to 23) plus the STOP's bit time
  EXPECT_EQ(board.since_boot() - t0, 4u * 23 + 3);
  EXPECT_EQ(chip.reg[0x01], 0x02);
}

TEST_F(I2c, MissingDeviceAndRefusedBytesAreErrors) {
  uint8_t b[2] = {0, 0};
  EXPECT_EQ(i2c_write_blocking(i2c0, 0x52, b, 2, false), PICO_ERROR_GENERIC);
  board.i2c(0).faults(0x51).nack_data_byte = 1;
  EXPECT_EQ(i2c_write_blocking(i2c0, 0x51, b, 2, false), PICO_ERROR_GENERIC);
  board.i2c(0).faults(0x51) = {};
  board.i2c(0).faults(0x51).nack_first = 2;
  EXPECT_EQ(i2c_read_blocking(i2c0, 0x51, b, 1, false), PICO_ERROR_GENERIC);
  EXPECT_EQ(i2c_read_blocking(i2c0, 0x51, b, 1, false), PICO_ERROR_GENERIC);
  EXPECT_EQ(i2c_read_blocking(i2c0, 0x51, b, 1, false), 1);
  EXPECT_FALSE(board.i2c(0).held());  // a failed transfer ends with a STOP
}

TEST_F(I2c, DeadlinePassingDuringASlowTransferTimesOut) {
  board.i2c(0).faults(0x51).stretch_us = 4000;
  uint8_t b[4] = {};
  uint64_t until = board.since_boot() + 10000;
  EXPECT_EQ(i2c_write_blocking_until(i2c0, 0x51, b, 4, false, until), PICO_ERROR_TIMEOUT);
  EXPECT_GT(board.since_boot(), until);
  EXPECT_LT(board.since_boot(), until + 5000);  // gave up at the byte that ran late
  board.i2c(0).faults(0x51).stretch_us = 0;
  EXPECT_EQ(i2c_write_blocking_until(i2c0, 0x51, b, 4, false, make_timeout_time_us(10000)), 4);
}

TEST_F(I2c, PerCharacterTimeoutAppliesToEachByte) {
  board.i2c(0).faults(0x51).stretch_us = 300;
  uint8_t b[8] = {};
  EXPECT_EQ(i2c_read_timeout_per_char_us(i2c0, 0x51, b, 8, false, 400), 8);  // 323 µs a byte: in time
  EXPECT_EQ(i2c_read_timeout_per_char_us(i2c0, 0x51, b, 8, false, 200), PICO_ERROR_TIMEOUT);
}

TEST_F(I2c, StuckSdaBlocksTheControllerUntilTheDeadline) {
  board.i2c(0).stick_sda(100);
  EXPECT_FALSE(gpio_get(4));
  uint8_t b = 0;
  uint64_t until = board.since_boot() + 10100;
  EXPECT_EQ(i2c_write_blocking_until(i2c0, 0x51, &b, 1, false, until), PICO_ERROR_TIMEOUT);
  EXPECT_GT(board.since_boot(), until);
}

TEST_F(I2c, PinsNotInTheI2cFunctionReachNoDevice) {
  gpio_set_function(5, GPIO_FUNC_SIO);
  uint8_t b = 0;
  EXPECT_EQ(i2c_write_blocking(i2c0, 0x51, &b, 1, false), PICO_ERROR_GENERIC);
  EXPECT_EQ(chip.starts, 0);
}

TEST_F(I2c, SoftwareDriveOfThePinsIsSeenOnTheLines) {
  board.i2c(0).clear_line_log();
  gpio_set_function(5, GPIO_FUNC_SIO);
  gpio_put(5, false);
  gpio_set_dir(5, GPIO_OUT);
  EXPECT_FALSE(board.i2c(0).scl());
  gpio_set_dir(5, GPIO_IN);
  EXPECT_TRUE(board.i2c(0).scl());
  ASSERT_EQ(board.i2c(0).line_log().size(), 2u);
  EXPECT_FALSE(board.i2c(0).line_log()[0].scl);
  EXPECT_TRUE(board.i2c(0).line_log()[1].scl);
}

}  // namespace
