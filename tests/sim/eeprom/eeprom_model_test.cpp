#include "sim/eeprom.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "hardware/i2c.h"
#include "pico/stdlib.h"
#include "sim/powerup.h"

namespace {

using Cut = sim::Eeprom24xx256::Cut;
constexpr uint8_t kAddr = 0x50;

// Raw transfers, as a controller sends them.
int write_at(uint16_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> t = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  t.insert(t.end(), data.begin(), data.end());
  return i2c_write_blocking(i2c0, kAddr, t.data(), t.size(), false);
}

std::vector<uint8_t> read_at(uint16_t address, size_t n, int* result = nullptr) {
  uint8_t a[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  std::vector<uint8_t> out(n);
  int r = i2c_write_blocking(i2c0, kAddr, a, 2, true);
  if (r == 2) r = i2c_read_blocking(i2c0, kAddr, out.data(), n, false);
  if (result) *result = r;
  return out;
}

class Eeprom : public zarvik_test::BoardTest {
 protected:
  sim::Eeprom24xx256 part{board};
  void SetUp() override {
    BoardTest::SetUp();
    setup_i2c();
  }
  void wait_cycle() { sleep_ms(5); }
};

TEST_F(Eeprom, NewPartIsErasedAndReadsBackWhatWasWritten) {
  for (uint32_t i = 0; i < sim::Eeprom24xx256::kSize; ++i) ASSERT_EQ(part.bytes()[i], 0xFF) << i;
  EXPECT_EQ(write_at(0x1234, {1, 2, 3}), 5);
  wait_cycle();
  EXPECT_EQ(read_at(0x1233, 5), (std::vector<uint8_t>{0xFF, 1, 2, 3, 0xFF}));
  // A current-address read goes on from where the last one stopped.
  uint8_t next = 0;
  EXPECT_EQ(i2c_read_blocking(i2c0, kAddr, &next, 1, false), 1);
  EXPECT_EQ(next, 0xFF);
  EXPECT_EQ(part.bytes()[0x1234], 1);
}

TEST_F(Eeprom, SequentialReadWrapsAtTheEndOfTheArray) {
  part.bytes()[0x7FFE] = 0xA1;
  part.bytes()[0x7FFF] = 0xA2;
  part.bytes()[0x0000] = 0xA3;
  part.bytes()[0x0001] = 0xA4;
  EXPECT_EQ(read_at(0x7FFE, 4), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));
  // The top address bit is not decoded: 0x8000 is 0x0000.
  EXPECT_EQ(read_at(0x8000, 1), (std::vector<uint8_t>{0xA3}));
}

TEST_F(Eeprom, APageWriteThatCrossesItsPageWrapsToThePageStart) {
  // Six bytes from 0x013D: three land at 0x013D..0x013F, the other three at
  // the start of the same page (0x0100..0x0102), none in the next page.
  EXPECT_EQ(write_at(0x013D, {1, 2, 3, 4, 5, 6}), 8);
  wait_cycle();
  EXPECT_EQ(read_at(0x013D, 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_at(0x0100, 4), (std::vector<uint8_t>{4, 5, 6, 0xFF}));
  EXPECT_EQ(part.bytes()[0x0140], 0xFF);
  // More than a page: the last 64 bytes sent win.
  std::vector<uint8_t> long_write(70);
  for (size_t i = 0; i < long_write.size(); ++i) long_write[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(write_at(0x0200, long_write), 72);
  wait_cycle();
  EXPECT_EQ(part.bytes()[0x0200], 64);
  EXPECT_EQ(part.bytes()[0x0205], 69);
  EXPECT_EQ(part.bytes()[0x0206], 6);
  EXPECT_EQ(part.page_writes(0x0200 / 64), 1u);
}

TEST_F(Eeprom, DuringTheWriteCycleTheAddressIsNotAcknowledged) {
  for (sim::usec cycle : {sim::usec{5000}, sim::usec{1800}}) {
    part.set_write_cycle_us(cycle);
    sleep_ms(10);
    ASSERT_EQ(write_at(0x0040, {0x55}), 3);
    sim::usec written = board.now();
    int polls = 0;
    uint8_t b;
    while (i2c_read_blocking(i2c0, kAddr, &b, 1, false) < 0) ++polls;
    EXPECT_GT(polls, 0);
    EXPECT_GE(board.now() - written, cycle);
    EXPECT_LT(board.now() - written, cycle + 100);  // acknowledged again at the first poll after it
  }
  // An address-only write (setting the pointer for a read) starts no cycle.
  uint8_t a[2] = {0, 0x40};
  EXPECT_EQ(i2c_write_blocking(i2c0, kAddr, a, 2, false), 2);
  EXPECT_FALSE(part.busy());
}

TEST_F(Eeprom, CountsWriteCyclesPerPage) {
  for (int i = 0; i < 3; ++i) {
    write_at(0x0400, {1});
    wait_cycle();
  }
  write_at(0x047F, {1});  // page 0x0440
  wait_cycle();
  EXPECT_EQ(part.page_writes(0x0400 / 64), 3u);
  EXPECT_EQ(part.page_writes(0x0440 / 64), 1u);
  EXPECT_EQ(part.page_writes(0), 0u);
  ASSERT_EQ(part.writes().size(), 4u);
  EXPECT_EQ(part.writes()[3].address, 0x047Fu);
  EXPECT_EQ(part.writes()[3].length, 1u);
}

TEST_F(Eeprom, InjectedFaults) {
  part.faults().nack_first = 2;
  int r = 0;
  read_at(0, 1, &r);
  EXPECT_LT(r, 0);
  read_at(0, 1, &r);
  EXPECT_LT(r, 0);
  read_at(0, 1, &r);
  EXPECT_EQ(r, 1);

  part.faults().fail_write = {{0x0200, 0x0250}};
  EXPECT_LT(write_at(0x0210, {1, 2}), 0);
  EXPECT_EQ(part.bytes()[0x0210], 0xFF);
  EXPECT_FALSE(part.busy());
  EXPECT_EQ(write_at(0x0250, {7}), 3);
  wait_cycle();

  part.faults().fail_writes = true;
  EXPECT_LT(write_at(0x1000, {1}), 0);
  EXPECT_EQ(part.bytes()[0x1000], 0xFF);
  part.faults().fail_writes = false;

  part.faults().fail_read = {{0x0400, 0x0408}};
  read_at(0x0404, 2, &r);
  EXPECT_LT(r, 0);
  EXPECT_EQ(read_at(0x0408, 1, &r), (std::vector<uint8_t>{0xFF}));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(part.writes().size(), 1u);  // only the write that went through
}

TEST_F(Eeprom, AnotherAddressIsSettable) {
  part.set_address(0x53);
  uint8_t a[2] = {0, 0};
  EXPECT_LT(i2c_write_blocking(i2c0, 0x50, a, 2, false), 0);
  EXPECT_EQ(i2c_write_blocking(i2c0, 0x53, a, 2, false), 2);
}

class TempDir : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/zarvik-eeprom-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
};

using EepromImage = TempDir;

TEST_F(EepromImage, BytesLiveInTheImageFile) {
  std::string path = dir + "/eeprom.bin";
  sim::Persistent persist;
  sim::Board board{persist};
  {
    sim::Eeprom24xx256 part{board, path};
    ASSERT_TRUE(part.valid()) << part.error();
    EXPECT_EQ(part.bytes()[100], 0xFF);
    part.bytes()[100] = 0x42;
    part.sync();
  }
  std::ifstream f(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), 32768u);
  EXPECT_EQ(static_cast<uint8_t>(image[100]), 0x42);
  EXPECT_EQ(static_cast<uint8_t>(image[101]), 0xFF);
  sim::Eeprom24xx256 again{board, path};
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(again.bytes()[100], 0x42);

  std::string short_path = dir + "/short.bin";
  std::ofstream(short_path, std::ios::binary) << std::string(100, '\0');
  sim::Eeprom24xx256 wrong{board, short_path};
  EXPECT_FALSE(wrong.valid());
  EXPECT_NE(wrong.error().find("expected 32768"), std::string::npos) << "[" << wrong.error() << "]";
}

// Power-ups: the bytes and the wear survive, and a power cut during a write
// cycle leaves the page complete, untouched or torn.
class EepromPowerUps : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Eeprom24xx256 part{board};
  sim::PowerUpRunner runner{board};

  static void bus() {
    i2c_init(i2c0, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
  }
};

TEST_F(EepromPowerUps, BytesAndWearOutliveThePowerUp) {
  sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, [] {
    bus();
    write_at(0x0800, {9, 8, 7});
    sleep_ms(5);
  });
  EXPECT_EQ(r.end, sim::PowerEnd::Returned);
  EXPECT_EQ(part.bytes()[0x0801], 8);
  EXPECT_EQ(part.page_writes(0x0800 / 64), 1u);
  EXPECT_TRUE(part.writes().empty());  // this power-up's log lived in the child
}

TEST_F(EepromPowerUps, PowerCutAtTheKthWriteLeavesItsPageCompleteUntouchedOrTorn) {
  struct Case {
    Cut cut;
    unsigned torn;
    std::vector<uint8_t> second;  // bytes at 0x0010.. after the cut
  };
  const Case cases[] = {
      {Cut::Complete, 0, {0xB0, 0xB1, 0xB2, 0xB3}},
      {Cut::Untouched, 0, {0xA0, 0xA1, 0xA2, 0xA3}},
      {Cut::Torn, 1, {0xB0, 0xA1, 0xA2, 0xA3}},
      {Cut::Torn, 3, {0xB0, 0xB1, 0xB2, 0xA3}},
  };
  for (const Case& c : cases) {
    for (uint8_t i = 0; i < 4; ++i) part.bytes()[0x10 + i] = static_cast<uint8_t>(0xA0 + i);
    part.bytes()[0x80] = 0xFF;
    part.faults().cut_at_write = 2;
    part.faults().cut = c.cut;
    part.faults().torn_bytes = c.torn;
    sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, [] {
      bus();
      write_at(0x0080, {0x11});
      sleep_ms(5);
      write_at(0x0010, {0xB0, 0xB1, 0xB2, 0xB3});
      sleep_ms(5);
      write_at(0x0081, {0x22});  // never reached
    });
    EXPECT_EQ(r.end, sim::PowerEnd::PowerCut);
    EXPECT_EQ(part.bytes()[0x80], 0x11);
    EXPECT_EQ(part.bytes()[0x81], 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(part.bytes() + 0x10, part.bytes() + 0x14), c.second)
        << "cut " << static_cast<int>(c.cut) << " torn " << c.torn;
  }
}

}  // namespace
