#include "libs/i2cbus/i2cbus.h"

#include <gtest/gtest.h>

#include "board_fixture.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"

namespace {

using zarvik_test::RegisterChip;

class I2cBusAccess : public zarvik_test::BoardTest {
 protected:
  RegisterChip chip;
  void SetUp() override {
    BoardTest::SetUp();
    stdio_init_all();
    setup_i2c();
    board.i2c(0).attach(0x34, &chip);
  }
};

TEST(TransferTimeout, IsTenMillisecondsPlusATenthPerByte) {
  EXPECT_EQ(transfer_timeout_us(1), 10100u);
  EXPECT_EQ(transfer_timeout_us(2), 10200u);
  EXPECT_EQ(transfer_timeout_us(64), 16400u);
}

TEST_F(I2cBusAccess, WriteAndReadSucceedOnlyForTheWholeLength) {
  uint8_t w[3] = {0x61, 0x05, 0x06};
  EXPECT_TRUE(i2cbus_write(i2c0, 0x34, w, 3, false));
  EXPECT_EQ(chip.reg[0x61], 0x05);
  uint8_t reg = 0x61, v[2] = {};
  EXPECT_TRUE(i2cbus_write(i2c0, 0x34, &reg, 1, true));
  EXPECT_TRUE(i2cbus_read(i2c0, 0x34, v, 2, false));
  EXPECT_EQ(v[0], 0x05);
  EXPECT_EQ(v[1], 0x06);
}

struct FailureCase {
  const char* name;
  void (*inject)(sim::I2cBus&);
  bool read_fails;  // reads have no data byte for the device to refuse
};

TEST_F(I2cBusAccess, FailuresReturnFalseAndPrintNothing) {
  const FailureCase cases[] = {
      {"absent device", [](sim::I2cBus& b) { b.faults(0x34).absent = true; }, true},
      {"data byte not acknowledged", [](sim::I2cBus& b) { b.faults(0x34).nack_data_byte = 1; }, false},
      {"deadline missed", [](sim::I2cBus& b) { b.faults(0x34).stretch_us = 5000; }, true},
  };
  for (const FailureCase& c : cases) {
    board.i2c(0).faults(0x34) = {};
    c.inject(board.i2c(0));
    uint8_t w[3] = {1, 2, 3};
    EXPECT_FALSE(i2cbus_write(i2c0, 0x34, w, 3, false)) << c.name;
    EXPECT_EQ(i2cbus_read(i2c0, 0x34, w, 3, false), !c.read_fails) << c.name;
  }
  EXPECT_EQ(uart_text(), "");
}

TEST_F(I2cBusAccess, DeadlineIsComputedFromTheTransferLength) {
  // 2 bytes: a 10.2 ms deadline. With 4.5 ms of stretching a byte the address
  // and first byte fit (9.05 ms, stretched too), the second misses it.
  board.i2c(0).faults(0x34).stretch_us = 4500;
  uint8_t w[2] = {1, 2};
  uint64_t t0 = board.since_boot();
  EXPECT_FALSE(i2cbus_write(i2c0, 0x34, w, 2, false));
  EXPECT_GT(board.since_boot() - t0, 10200u);
  board.i2c(0).faults(0x34).stretch_us = 4000;  // 3 × 4.023 ms = 12.07 ms: still too slow for 2 bytes
  EXPECT_FALSE(i2cbus_write(i2c0, 0x34, w, 2, false));
  EXPECT_TRUE(i2cbus_write(i2c0, 0x34, w, 1, false));  // 8.05 ms within 10.1 ms
}

// SDA/SCL pulses seen on the lines during a recovery.
struct Observed {
  int scl_pulses = 0;
  bool stop = false;  // SDA rose while SCL was high, as the last edge
  bool pins_back = false;
};

Observed recover(sim::Board& board) {
  sim::I2cBus& bus = board.i2c(0);
  bus.clear_line_log();
  i2cbus_recover(4, 5);
  Observed o;
  const auto& log = bus.line_log();
  bool prev_scl = true, prev_sda = true;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!prev_scl && log[i].scl && log[i].sda == prev_sda) ++o.scl_pulses;
    o.stop = !prev_sda && log[i].sda && log[i].scl && prev_scl;
    prev_scl = log[i].scl;
    prev_sda = log[i].sda;
  }
  o.pins_back = gpio_get_function(4) == GPIO_FUNC_I2C && gpio_get_function(5) == GPIO_FUNC_I2C;
  return o;
}

TEST_F(I2cBusAccess, RecoveryClocksOutAStuckSlaveThenSendsStop) {
  // A slave that never lets go keeps SDA low through the STOP sequence too:
  // the sequence is sent, but no STOP appears on the line.
  struct Case {
    int stuck_for;
    int pulses;
    bool stop_seen;
  } cases[] = {{0, 0, true}, {3, 3, true}, {100, 9, false}};
  for (const Case& c : cases) {
    board.i2c(0).stick_sda(c.stuck_for);
    Observed o = recover(board);
    // The STOP sequence adds one more SCL low-high while SDA is low.
    EXPECT_EQ(o.scl_pulses, c.pulses + 1) << "stuck for " << c.stuck_for;
    EXPECT_EQ(o.stop, c.stop_seen) << "stuck for " << c.stuck_for;
    EXPECT_TRUE(o.pins_back);
    EXPECT_FALSE(board.gpio().output_enable(4));  // SDA released at the end
    EXPECT_FALSE(board.gpio().output_enable(5));
  }
  board.i2c(0).stick_sda(0);
  uint8_t w[2] = {0x10, 0x01};
  EXPECT_TRUE(i2cbus_write(i2c0, 0x34, w, 2, false));  // the bus works again
}

TEST_F(I2cBusAccess, RecoveryTakesAboutATenthOfAMillisecond) {
  board.i2c(0).stick_sda(100);
  uint64_t t0 = board.since_boot();
  i2cbus_recover(4, 5);
  uint64_t took = board.since_boot() - t0;
  EXPECT_GE(took, 5u + 9 * 10 + 15);  // the first wait, 9 pulses of 10 µs, the STOP's 15 µs
  EXPECT_LT(took, 200u);
}

}  // namespace
