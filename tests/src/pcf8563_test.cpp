#include "libs/rtc/pcf8563.h"

#include <gtest/gtest.h>

#include <map>

#include "board_fixture.h"
#include "sim/chips/pcf8563.h"

namespace {

using sim::kMinute;

class Pcf8563Driver : public zarvik_test::BoardTest {
 protected:
  sim::Pcf8563 rtc{board};
  sim::I2cBus& bus = board.i2c(0);

  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
  }
  // Moves world time on to `offset` past the next whole minute.
  void go_to_minute_offset(sim::usec offset) {
    sim::usec next = (board.now() / kMinute + 1) * kMinute;
    board.set_world_time(next + offset);
  }
};

TEST_F(Pcf8563Driver, ArmingLoadsStartsAndVerifiesTheCountdown) {
  go_to_minute_offset(10 * sim::kSecond);
  EXPECT_TRUE(pcf8563_arm_timer(i2c0, 30));
  EXPECT_EQ(rtc.read(0x0E), 0x83);
  EXPECT_EQ(rtc.read(0x01), 0x01);
  EXPECT_EQ(rtc.read(0x0F), 30);
  EXPECT_EQ(pcf8563_read_register(i2c0, 0x0F), 30);
}

TEST_F(Pcf8563Driver, ArmingAcceptsATickBetweenStartAndReadBack) {
  // Arm ever closer before a minute tick: at some start offset the tick falls
  // between the start and the read-back, which then shows one less.
  bool saw_one_less = false;
  for (sim::usec before = 30; before <= 600; before += 10) {
    go_to_minute_offset(kMinute - before);
    ASSERT_TRUE(pcf8563_arm_timer(i2c0, 30)) << before;
    if (rtc.read(0x0F) == 29) saw_one_less = true;
  }
  EXPECT_TRUE(saw_one_less);
}

// Answers the arming's read-backs with fixed values and takes every write.
class ScriptedClock : public sim::I2cDevice {
 public:
  std::map<uint8_t, uint8_t> reads;
  bool i2c_start(bool read) override {
    m_first = !read;
    return true;
  }
  bool i2c_write(uint8_t byte) override {
    if (m_first) m_ptr = byte;
    m_first = false;
    return true;
  }
  uint8_t i2c_read(bool) override { return reads[m_ptr]; }
  void i2c_stop() override {}

 private:
  uint8_t m_ptr = 0;
  bool m_first = false;
};

TEST_F(Pcf8563Driver, ReadBackDecidesTheArmingResult) {
  ScriptedClock chip;
  bus.attach(0x51, &chip);
  struct Case {
    uint8_t minutes, timer, control2, timer_ctrl;
    bool armed;
  };
  const Case cases[] = {
      {30, 30, 0x01, 0x83, true},   {30, 29, 0x01, 0x83, true},    {30, 28, 0x01, 0x83, false},
      {30, 31, 0x01, 0x83, false},  {30, 30, 0x01, 0x03, false},   {30, 30, 0x05, 0x83, false},
      {30, 30, 0x0D, 0x83, false},  {30, 30, 0x00, 0x83, false},   {30, 30, 0x19, 0x83, true},
      {0, 0, 0x01, 0x83, true},     {0, 255, 0x01, 0x83, false},   {1, 0, 0x01, 0x83, true},
      {255, 254, 0x01, 0x83, true}, {255, 253, 0x01, 0x83, false},
  };
  for (const Case& c : cases) {
    chip.reads = {{0x0F, c.timer}, {0x01, c.control2}, {0x0E, c.timer_ctrl}};
    EXPECT_EQ(pcf8563_arm_timer(i2c0, c.minutes), c.armed) << int(c.minutes) << " timer " << int(c.timer) << " ctrl2 "
                                                           << int(c.control2) << " tctrl " << int(c.timer_ctrl);
  }
}

TEST_F(Pcf8563Driver, ArmingWritesInOrderAndStopsAtTheFirstFailure) {
  bus.clear_transfers();
  ASSERT_TRUE(pcf8563_arm_timer(i2c0, 7));
  std::vector<std::vector<uint8_t>> writes;
  for (const auto& t : bus.transfers())
    if (!t.read && t.bytes.size() == 2) writes.push_back(t.bytes);
  std::vector<std::vector<uint8_t>> expected = {{0x0E, 0x03}, {0x0F, 7}, {0x01, 0x09}, {0x0E, 0x83}};
  EXPECT_EQ(writes, expected);

  // A chip that stops answering after `left` transfers: the arming ends at
  // the first one refused, with false.
  struct Cutoff : sim::I2cDevice {
    sim::Pcf8563* rtc = nullptr;
    int left = 0;
    bool i2c_start(bool read) override { return left-- > 0 && rtc->i2c_start(read); }
    bool i2c_write(uint8_t b) override { return rtc->i2c_write(b); }
    uint8_t i2c_read(bool a) override { return rtc->i2c_read(a); }
    void i2c_stop() override {}
  } cut;
  cut.rtc = &rtc;
  bus.attach(0x51, &cut);
  for (int answered = 0; answered < 10; ++answered) {  // 4 writes, 3 register reads of 2 transfers
    bus.clear_transfers();
    cut.left = answered;
    EXPECT_FALSE(pcf8563_arm_timer(i2c0, 7)) << answered;
    EXPECT_EQ(bus.transfers().size(), static_cast<size_t>(answered + 1)) << answered;
  }
  cut.left = 10;
  EXPECT_TRUE(pcf8563_arm_timer(i2c0, 7));
  bus.attach(0x51, &rtc);
}

TEST_F(Pcf8563Driver, ClearingStopsTheTimerAndClearsFlagsEnablesAndClockOutput) {
  ASSERT_TRUE(pcf8563_arm_timer(i2c0, 5));
  rtc.poke(0x01, 0x1F);
  rtc.poke(0x0D, 0x83);
  pcf8563_clear_timer_interrupt(i2c0);
  EXPECT_EQ(rtc.read(0x0E), 0x03);
  EXPECT_EQ(rtc.read(0x01), 0x10);
  EXPECT_EQ(rtc.read(0x0D), 0x03);
  EXPECT_FALSE(rtc.interrupt_asserted());
}

// Acknowledges writes but refuses every read.
class NoReads : public sim::I2cDevice {
 public:
  explicit NoReads(sim::I2cDevice& d) : m_d(d) {}
  bool i2c_start(bool read) override { return !read && m_d.i2c_start(read); }
  bool i2c_write(uint8_t b) override { return m_d.i2c_write(b); }
  uint8_t i2c_read(bool a) override { return m_d.i2c_read(a); }
  void i2c_stop() override { m_d.i2c_stop(); }

 private:
  sim::I2cDevice& m_d;
};

TEST_F(Pcf8563Driver, ClearingWritesZeroBackWhenItsReadsFail) {
  rtc.poke(0x01, 0x1F);
  rtc.poke(0x0D, 0x83);
  NoReads chip(rtc);
  bus.attach(0x51, &chip);
  pcf8563_clear_timer_interrupt(i2c0);
  EXPECT_EQ(rtc.read(0x01), 0x00);
  EXPECT_EQ(rtc.read(0x0D), 0x00);
  EXPECT_EQ(pcf8563_read_register(i2c0, 0x02), 0);  // a failed plain read gives 0
}

}  // namespace
