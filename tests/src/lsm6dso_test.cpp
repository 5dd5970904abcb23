/*
 * Runs lsm6dso_init and readWAKEUPSRC against a simulated LSM6DSO and checks them from two sides:
 * the bus log gives the writes in order, and peek gives what the chip ended up holding. Poke
 * plants register contents before the set-up, which tells a merged write from a whole one. Two
 * tests put a small device at 0x6A that forwards to the model with one behaviour changed. The last
 * test follows a fall to GPIO 25 and back.
 */
#include "libs/lsm/lsm6dso.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "board_fixture.h"
#include "hardware/gpio.h"
#include "sim/chips/lsm6dso.h"

namespace {

using sim::Lsm6dso;

class Lsm6dsoDriver : public zarvik_test::BoardTest {
 protected:
  Lsm6dso lsm{board};
  sim::I2cBus& bus = board.i2c(0);

  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
    gpio_init(25);
    gpio_set_dir(25, GPIO_IN);
    bus.clear_transfers();
  }
  // Register writes (register, value) as they went out.
  std::vector<std::pair<int, int>> writes() const {
    std::vector<std::pair<int, int>> w;
    // A register number sent ahead of a read is a one-byte write, so the size check keeps only
    // register and value pairs.
    for (const auto& t : bus.transfers())
      if (!t.read && t.bytes.size() == 2) w.push_back({t.bytes[0], t.bytes[1]});
    return w;
  }
};

TEST_F(Lsm6dsoDriver, SetUpFromTheResetValues) {
  lsm6dso_init(i2c0);
  // The order matters as well as the values: 0x15 goes out before 0x10, whose rate code depends on
  // the bit the chip kept in 0x15.
  std::vector<std::pair<int, int>> expected = {{0x11, 0x00}, {0x58, 0x80}, {0x5E, 0x10}, {0x56, 0x41}, {0x15, 0x10},
                                               {0x14, 0x80}, {0x10, 0xB0}, {0x5D, 0x08}, {0x5C, 0x00}, {0x5D, 0x07}};
  EXPECT_EQ(writes(), expected);
}

TEST_F(Lsm6dsoDriver, MergesKeepTheOtherBits) {
  lsm.poke(0x11, 0x6C);
  lsm.poke(0x58, 0x01);
  lsm.poke(0x5E, 0xFF);
  lsm.poke(0x56, 0x80);
  lsm.poke(0x15, 0x00);
  lsm.poke(0x14, 0x01);
  lsm.poke(0x10, 0x5A);
  lsm.poke(0x5D, 0xFF);
  lsm.poke(0x5C, 0xFF);
  lsm6dso_init(i2c0);
  // 0x10 shows a merge: 0x5A becomes 0xBA, the low nibble kept. 0x5E, 0x5D and 0x5C started at
  // 0xFF and keep none of it, being written whole.
  const std::pair<int, int> after[] = {{0x11, 0x0C}, {0x58, 0x81}, {0x5E, 0x10}, {0x56, 0xC1}, {0x15, 0x10},
                                       {0x14, 0x81}, {0x10, 0xBA}, {0x5D, 0x07}, {0x5C, 0x00}};
  for (auto [reg, value] : after) EXPECT_EQ(lsm.peek(static_cast<uint8_t>(reg)), value) << std::hex << reg;
}

TEST_F(Lsm6dsoDriver, RateCodeFollowsTheHighPerformanceBit) {
  // CTRL6_C refusing its bit 4 (a chip that keeps high performance): 12.5 Hz.
  struct KeepsHighPerformance : sim::I2cDevice {
    Lsm6dso* lsm = nullptr;
    bool first = false;
    uint8_t reg = 0;
    bool i2c_start(bool read) override {
      first = !read;
      return lsm->i2c_start(read);
    }
    bool i2c_write(uint8_t b) override {
      // The first byte after a write start selects the register; what follows is data, and only
      // data for 0x15 loses bit 4.
      if (first) reg = b;
      bool second = !first;
      first = false;
      return lsm->i2c_write(second && reg == 0x15 ? static_cast<uint8_t>(b & ~0x10) : b);
    }
    uint8_t i2c_read(bool a) override { return lsm->i2c_read(a); }
    void i2c_stop() override {}
  } chip;
  chip.lsm = &lsm;
  bus.attach(0x6A, &chip);
  lsm.poke(0x10, 0x5A);
  lsm6dso_init(i2c0);
  // Low nibble A is kept as before, but the rate code is 1 instead of B.
  EXPECT_EQ(lsm.peek(0x10), 0x1A);
}

TEST_F(Lsm6dsoDriver, MergesAfterAFailedReadStartFromZero) {
  const uint8_t merged[] = {0x11, 0x58, 0x56, 0x15, 0x14, 0x10};
  // Nonzero contents, so old bits carried into a merge would show in the writes.
  for (uint8_t r : merged) lsm.poke(r, 0x6F);
  // Refuses every read: each merge starts from 0x00, and CTRL6_C reads as
  // without bit 4, so the rate is 12.5 Hz.
  struct NoReads : sim::I2cDevice {
    Lsm6dso* lsm = nullptr;
    bool i2c_start(bool read) override { return !read && lsm->i2c_start(read); }
    bool i2c_write(uint8_t b) override { return lsm->i2c_write(b); }
    uint8_t i2c_read(bool a) override { return lsm->i2c_read(a); }
    void i2c_stop() override {}
  } chip;
  chip.lsm = &lsm;
  bus.attach(0x6A, &chip);
  lsm6dso_init(i2c0);
  std::vector<std::pair<int, int>> expected = {{0x11, 0x00}, {0x58, 0x80}, {0x5E, 0x10}, {0x56, 0x41}, {0x15, 0x10},
                                               {0x14, 0x80}, {0x10, 0x10}, {0x5D, 0x08}, {0x5C, 0x00}, {0x5D, 0x07}};
  EXPECT_EQ(writes(), expected);
  bus.attach(0x6A, &lsm);
  EXPECT_EQ(readWAKEUPSRC(i2c0), 0x00);
}

TEST_F(Lsm6dsoDriver, AFailedRegisterNumberWriteDoesNotReadAnotherRegister) {
  // Leave the chip's pointer on WAKE_UP_DUR (after WAKE_UP_SRC) holding 0xF5:
  // a read after a refused register number would return it.
  readWAKEUPSRC(i2c0);
  lsm.poke(0x1C, 0xF5);
  lsm.poke(0x11, 0x6C);
  bus.clear_transfers();
  bus.faults(0x6A).nack_first = 1;
  lsm6dso_init(i2c0);
  ASSERT_GE(writes().size(), 1u);
  // A merge from the register's own 0x6C would give 0x0C, and one from 0xF5 would leave bit 2 set;
  // 0x00 rules out both.
  EXPECT_EQ(writes()[0], std::make_pair(0x11, 0x00));
}

TEST_F(Lsm6dsoDriver, ALatchedFallHoldsTheFallInputUntilTheSourceIsRead) {
  lsm.free_fall();  // not set up yet: not seen
  EXPECT_FALSE(gpio_get(25));
  EXPECT_EQ(readWAKEUPSRC(i2c0), 0x00);

  lsm6dso_init(i2c0);
  lsm.free_fall();
  EXPECT_TRUE(gpio_get(25));
  // The long wait tells a latched level from a pulse.
  board.advance(10 * sim::kSecond);
  EXPECT_TRUE(gpio_get(25));
  EXPECT_EQ(readWAKEUPSRC(i2c0), 0x20);  // FF_IA
  EXPECT_FALSE(gpio_get(25));
  EXPECT_EQ(readWAKEUPSRC(i2c0), 0x00);
}

}  // namespace
