// A node provisioned by the scripted technician in virtual time: the power-up
// runs the firmware's start of a wake as far as configuration mode, in a
// child process, and what the commands stored is in the EEPROM afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "pico/stdlib.h"
#include "satrace.h"
#include "sim/board.h"
#include "sim/eeprom.h"
#include "sim/powerup.h"
#include "uart.h"
#include "world/technician.h"

namespace {

using Bytes = std::vector<uint8_t>;
using world::ServiceCommand;

// The wake's store (a power-up's child starts from this pristine copy).
NVStore g_store;

// The wake as far as configuration mode, then the power goes.
void wake_to_config_mode() {
  stdio_init_all();
  QuorvelTrace_Init(true);
  QuorvelTrace_GroupOn(MainSections);
  gpio_init(11);
  i2c_init(i2c0, 400000);
  gpio_set_function(4, GPIO_FUNC_I2C);
  gpio_set_function(5, GPIO_FUNC_I2C);
  gpio_pull_up(4);
  gpio_pull_up(5);
  uart_setup();
  g_store.init(i2c0, 0x50);
  if (gpio_get(11)) uart_handler.config_loop(g_store);
  uart_tx_wait_blocking(uart0);
}

class TechnicianProvisioning : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Eeprom24xx256 chip{board};
  sim::PowerUpRunner runner{board};
  world::Technician tech{board};

  void SetUp() override { tech.listen(runner); }
};

TEST_F(TechnicianProvisioning, CommandsOneAtATimeAndTheStoreKeepsThem) {
  const Bytes appkey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  tech.add_command(ServiceCommand::write(2, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  tech.add_command(ServiceCommand::write(3, {0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x00, 0x01}));
  tech.add_command(ServiceCommand::write(4, appkey));
  tech.add_command(ServiceCommand::write(7, {0}));
  tech.add_command(ServiceCommand::write(8, {0}));
  tech.add_command(ServiceCommand::write(1, {10}));
  tech.add_command(ServiceCommand::read(2));
  tech.add_command(ServiceCommand::read(4));
  tech.add_command(ServiceCommand::read(100));
  tech.arm();
  sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, wake_to_config_mode);
  EXPECT_EQ(r.end, sim::PowerEnd::Returned);
  ASSERT_TRUE(tech.entered());
  ASSERT_TRUE(tech.left());
  const auto& ex = tech.exchanges();
  ASSERT_EQ(ex.size(), 9u) << tech.transcript();
  for (size_t i = 0; i < ex.size(); ++i) {
    EXPECT_TRUE(ex[i].replied && ex[i].ready) << ex[i].describe();
    EXPECT_EQ(ex[i].reply_code, ex[i].command.code);
    // Each after the "Ready!" of the one before: at least a reply's time apart.
    if (i > 0) {
      EXPECT_GE(ex[i].sent_at, ex[i - 1].reply_at + 100 * sim::kMs);
    }
  }
  EXPECT_EQ(ex[6].payload, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_EQ(ex[7].payload, appkey);
  std::string t = tech.transcript();
  EXPECT_EQ(t.find("2B7E"), std::string::npos) << t;
  EXPECT_NE(t.find("r 4 -> 04 " + std::string(32, '*') + ", Ready!"), std::string::npos) << t;
  // In the EEPROM's control block, EUIs little-endian.
  const uint8_t* cb = chip.bytes() + 0x0200;
  EXPECT_EQ(Bytes(cb + 8, cb + 16), (Bytes{0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
  EXPECT_EQ(Bytes(cb + 16, cb + 24), (Bytes{0x01, 0x00, 0x00, 0xD0, 0x7E, 0xD5, 0xB3, 0x70}));
  EXPECT_EQ(Bytes(cb + 24, cb + 40), appkey);
  EXPECT_EQ(cb[72], 10);  // interval
  EXPECT_EQ(cb[73], 0);   // region
  EXPECT_EQ(cb[74], 0);   // sub-band
  // Thirty seconds after the last "Ready!" the wake goes on.
  EXPECT_GE(r.awake_us, ex.back().reply_at + 30 * sim::kSecond);
}

TEST_F(TechnicianProvisioning, RawBytesNoiseSplitFramesAndAnElevenFrameBurst) {
  Bytes burst;
  for (uint8_t i = 0; i < 11; ++i) {
    Bytes f = ServiceCommand::read(100).frame();
    burst.insert(burst.end(), f.begin(), f.end());
  }
  Bytes split = ServiceCommand::write(1, {20}).frame();
  tech.add_raw(150 * sim::kMs, {0x00, 0xAA, 0x13, 0x55, 0x7F});  // noise
  tech.add_raw(200 * sim::kMs, burst);
  tech.add_raw(20 * sim::kSecond, Bytes(split.begin(), split.begin() + 9));
  tech.add_raw(21 * sim::kSecond, Bytes(split.begin() + 9, split.end()));
  tech.arm();
  sim::PowerUpResult r = runner.run(sim::WakeReason::FirstPower, wake_to_config_mode);
  EXPECT_EQ(r.end, sim::PowerEnd::Returned);
  const auto& ex = tech.exchanges();
  ASSERT_EQ(ex.size(), 11u) << tech.transcript();
  EXPECT_NE(r.uart[0].find("Error adding new command\r\n"), std::string::npos);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(ex[i].reply_code, 100) << i;
    EXPECT_TRUE(ex[i].ready);
  }
  EXPECT_EQ(ex[10].reply_code, 1);
  EXPECT_EQ(ex[10].payload, Bytes{20});
  EXPECT_GE(ex[10].reply_at, 21 * sim::kSecond + 500 * sim::kMs);
}

}  // namespace
