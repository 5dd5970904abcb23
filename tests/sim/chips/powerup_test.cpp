// What the chips keep and do across real power-ups: each power-up runs in a
// child process, as the simulator runs the firmware.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "hardware/watchdog.h"
#include "libs/aht/aht10.h"
#include "libs/axp/axp2101.h"
#include "libs/lsm/lsm6dso.h"
#include "libs/rtc/pcf8563.h"
#include "pico/stdlib.h"
#include "sim/chips/chips.h"
#include "sim/powerup.h"

namespace {

using sim::kMinute;
using sim::PowerEnd;
using sim::WakeReason;

constexpr uint8_t kReport = 48;

void report(const std::string& s) { sim::host::post(kReport, s); }
void report(uint64_t v) { report(std::to_string(v)); }

void bus_up() {
  i2c_init(i2c0, 400000);
  gpio_set_function(4, GPIO_FUNC_I2C);
  gpio_set_function(5, GPIO_FUNC_I2C);
  gpio_pull_up(4);
  gpio_pull_up(5);
}

// Switches off through the PMU and waits as the firmware does.
void power_off() {
  axp2101_shutdown(i2c0);
  sleep_ms(2000);
  report("still on");
}

class ChipPowerUps : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Chips chips{board};
  sim::PowerUpRunner runner{board};
  std::vector<std::string> reports;

  void SetUp() override {
    runner.on_message(kReport, [this](const std::string& p) {
      reports.push_back(p);
      return std::string();
    });
  }
  sim::PowerUpResult run(WakeReason why, const std::function<void()>& firmware) {
    reports.clear();
    return runner.run(why, [&] {
      bus_up();
      firmware();
    });
  }
  void report_pmu(std::initializer_list<uint8_t> regs) {
    for (uint8_t r : regs) report(axp2101_read_register(i2c0, r));
  }
  static std::vector<std::string> strings(std::initializer_list<uint64_t> v) {
    std::vector<std::string> s;
    for (uint64_t x : v) s.push_back(std::to_string(x));
    return s;
  }
};

TEST_F(ChipPowerUps, PmuKeepsItsChargerSettingsAcrossAPowerOff) {
  sim::PowerUpResult first = run(WakeReason::FirstPower, [] {
    report(axp2101_read_register(i2c0, 0x20));
    axp2101_batfet_control(i2c0, false);
    axp2101_set_charge_cell_battery(i2c0, false);
    axp2101_set_precharge_current(i2c0, XPOWERS_AXP2101_PRECHARGE_100MA);
    axp2101_set_charge_target_current(i2c0, XPOWERS_AXP2101_CHG_CUR_1000MA);
    axp2101_set_charge_termination_current(i2c0, XPOWERS_AXP2101_CHG_ITERM_100MA);
    axp2101_set_charge_termination_voltage(i2c0, XPOWERS_AXP2101_CHG_VTERM_4350MV);
    axp2101_enable_lora_ldo(i2c0);
    report(sim::board().signal("radio_supply"));
    power_off();
  });
  EXPECT_EQ(first.end, PowerEnd::PowerOff);
  EXPECT_EQ(reports, strings({0x10, 1}));  // battery inserted; radio supplied once switched on

  const std::initializer_list<uint8_t> kept = {0x12, 0x18, 0x61, 0x62, 0x63, 0x64};
  auto read_back = [this, &kept] {
    report(sim::board().signal("radio_supply"));
    report_pmu({0x90, 0x10, 0x20, 0x21});
    report_pmu(kept);
  };
  EXPECT_EQ(run(WakeReason::Clock, read_back).end, PowerEnd::Returned);
  // Radio off at power-on, off request consumed, on by the IRQ pin, off by software.
  EXPECT_EQ(reports, strings({0, 0x00, 0x00, 0x02, 0x02, 0x00, 0x08, 0x04, 0x10, 0x14, 0x04}));

  // A watchdog reboot is no PMU power cycle: the radio's LDO stays on.
  run(WakeReason::Clock, [] {
    axp2101_enable_lora_ldo(i2c0);
    watchdog_reboot(0, 0, 0);
    for (;;) tight_loop_contents();
  });
  run(WakeReason::Watchdog, read_back);
  EXPECT_EQ(reports, strings({1, 0x02, 0x00, 0x02, 0x02, 0x00, 0x08, 0x04, 0x10, 0x14, 0x04}));

  // A battery put back after a power cut: the chip's reset values.
  run(WakeReason::PowerRestored, read_back);
  EXPECT_EQ(reports, strings({0, 0x00, 0x00, 0x10, 0x00, 0x08, 0x0A, 0x05, 0x04, 0x15, 0x03}));
}

TEST_F(ChipPowerUps, TheOffBitEndsThePowerUpAfterThePowerDownDelay) {
  sim::PowerUpResult r = run(WakeReason::FirstPower, [] {
    sleep_ms(123);
    report(axp2101_shutdown(i2c0));
    report(time_us_64());
    sleep_ms(2000);
    report("still on");
  });
  ASSERT_EQ(r.end, PowerEnd::PowerOff);
  ASSERT_EQ(reports.size(), 2u);  // nothing after the request
  EXPECT_EQ(reports[0], "1");
  uint64_t returned = std::stoull(reports[1]);
  EXPECT_GT(r.awake_us, returned);
  EXPECT_LE(r.awake_us, returned + sim::Axp2101::kPowerDownUs);

  // Configured to ignore it: the request is acknowledged, the power stays.
  chips.pmu.config().ignorePowerOff = true;
  r = run(WakeReason::Clock, [] {
    report(axp2101_shutdown(i2c0));
    sleep_ms(2000);
    report("still on");
  });
  EXPECT_EQ(r.end, PowerEnd::Returned);
  EXPECT_EQ(reports, (std::vector<std::string>{"1", "still on"}));
  EXPECT_EQ(chips.pmu.read(0x21), 0x02);  // still the last real power-off
}

TEST_F(ChipPowerUps, ACountdownWakesTheBoardAfterItsMinutes) {
  struct Case {
    uint8_t minutes;
    sim::usec offset;  // into the minute, at the arming
  };
  const Case cases[] = {
      {1, 1}, {1, 59 * sim::kSecond}, {5, 30 * sim::kSecond}, {30, 500 * sim::kMs}, {255, 45 * sim::kSecond}, {15, 0}};
  bool first = true;
  for (const Case& c : cases) {
    sim::usec next_minute = (board.now() / kMinute + 1) * kMinute;
    board.set_world_time(next_minute + c.offset);
    uint8_t n = c.minutes;
    sim::PowerUpResult r = run(first ? WakeReason::FirstPower : WakeReason::Clock, [n] {
      // Why this power-up came: the PMU's source and the clock's flag.
      report(axp2101_read_register(i2c0, 0x20));
      report(pcf8563_read_register(i2c0, 0x01));
      report(sim::board().now());
      report(pcf8563_arm_timer(i2c0, n));
      report(sim::board().now());
      power_off();
    });
    ASSERT_EQ(r.end, PowerEnd::PowerOff) << int(n);
    ASSERT_EQ(reports.size(), 5u);
    if (!first) {
      EXPECT_EQ(reports[0], "2");  // IRQ pin
      EXPECT_EQ(reports[1], "5");  // TIE and TF
    }
    EXPECT_EQ(reports[3], "1");
    sim::usec armed_from = std::stoull(reports[2]), armed_until = std::stoull(reports[4]);

    sim::usec wake;
    ASSERT_TRUE(board.next_wake(&wake));
    EXPECT_EQ(wake % kMinute, 0u);
    EXPECT_LE(wake - armed_from, n * kMinute) << int(n) << " at " << c.offset;
    EXPECT_GT(wake - armed_until, (n - 1) * kMinute) << int(n) << " at " << c.offset;

    board.set_world_time(wake - 1);
    EXPECT_FALSE(chips.rtc.interrupt_asserted());
    board.set_world_time(wake);
    EXPECT_TRUE(chips.rtc.interrupt_asserted());
    first = false;
  }
}

TEST_F(ChipPowerUps, OnlyAnAssertedOrCountingInterruptSwitchesTheBoardOn) {
  sim::usec t;
  EXPECT_FALSE(board.next_wake(&t));  // a new board: nothing armed

  run(WakeReason::FirstPower, [] {
    pcf8563_arm_timer(i2c0, 3);
    pcf8563_clear_timer_interrupt(i2c0);
    power_off();
  });
  EXPECT_FALSE(board.next_wake(&t));

  run(WakeReason::FirstPower, [] {
    pcf8563_arm_timer(i2c0, 3);
    power_off();
  });
  chips.pmu.config().batteryPresent = false;
  EXPECT_FALSE(board.next_wake(&t));  // no supply for the PMU
  chips.pmu.config().vbus = true;
  EXPECT_TRUE(board.next_wake(&t));

  // The flag left set with its interrupt enabled holds the line: on at once.
  board.set_world_time(t + 10 * kMinute);
  EXPECT_TRUE(board.next_wake(&t));
  EXPECT_EQ(t, board.now());
}

TEST_F(ChipPowerUps, AFallIsSeenOnTheFallInputUntilTheSourceIsRead) {
  auto set_up_and_off = [] {
    lsm6dso_init(i2c0);
    readWAKEUPSRC(i2c0);
    power_off();
  };
  auto look = [] {
    gpio_init(25);
    gpio_set_dir(25, GPIO_IN);
    report(gpio_get(25));
    sleep_ms(5000);
    report(gpio_get(25));
    report(readWAKEUPSRC(i2c0));
    report(gpio_get(25));
  };
  run(WakeReason::FirstPower, set_up_and_off);
  chips.lsm6dso.free_fall();  // while the board is off
  run(WakeReason::Clock, look);
  EXPECT_EQ(reports, strings({1, 1, 0x20, 0}));

  run(WakeReason::Clock, look);  // cleared by that read
  EXPECT_EQ(reports, strings({0, 0, 0x00, 0}));

  chips.lsm6dso.config().fallBeforePowerUp = true;  // as the scenario gives it
  run(WakeReason::Clock, look);
  EXPECT_EQ(reports, strings({1, 1, 0x20, 0}));
}

TEST_F(ChipPowerUps, ANewBoardOrOneAfterAPowerCutHasSeenNoFall) {
  auto look = [] {
    gpio_init(25);
    gpio_set_dir(25, GPIO_IN);
    report(gpio_get(25));
    report(readWAKEUPSRC(i2c0));
    lsm6dso_init(i2c0);
    sim::board().lose_power(PowerEnd::PowerCut);
  };
  chips.lsm6dso.free_fall();
  chips.lsm6dso.config().fallBeforePowerUp = true;
  run(WakeReason::FirstPower, look);
  EXPECT_EQ(reports, strings({0, 0}));
  chips.lsm6dso.free_fall();  // set up at the end of that power-up: latched now
  EXPECT_TRUE(chips.lsm6dso.fall_latched());

  // The battery was gone: the sensor lost its set-up and its latch.
  run(WakeReason::PowerRestored, look);
  EXPECT_EQ(reports, strings({0, 0}));
}

TEST_F(ChipPowerUps, FaultsApplyAtTheStartOfEveryPowerUp) {
  chips.rtc.config().faults.nack_first = 2;
  chips.aht10.config().faults.absent = true;
  auto wake = [] {
    report(pcf8563_arm_timer(i2c0, 10));
    report(pcf8563_arm_timer(i2c0, 10));
    report(pcf8563_arm_timer(i2c0, 10));
    report(std::isnan(aht10_read_temp(i2c0)));
  };
  run(WakeReason::FirstPower, wake);
  EXPECT_EQ(reports, strings({0, 0, 1, 1}));
  chips.aht10.config().faults.absent = false;
  run(WakeReason::Clock, wake);
  EXPECT_EQ(reports, strings({0, 0, 1, 0}));
}

}  // namespace
