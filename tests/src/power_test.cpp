#include "power.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hardware/gpio.h"
#include "hardware/i2c.h"
#include "nvstore.h"
#include "pico/stdio.h"
#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "sim/powerup.h"
#include "wake.h"

namespace {

class PowerOff : public ::testing::Test {
 protected:
  sim::Persistent persist;
  sim::Board board{persist};
  sim::Chips chips{board};
  sim::Eeprom24xx256 eeprom_chip{board};
  sim::PowerUpRunner runner{board};

  static void bring_up() {
    stdio_init_all();
    i2c_init(&i2c0_inst, 400000);
    gpio_set_function(4, GPIO_FUNC_I2C);
    gpio_set_function(5, GPIO_FUNC_I2C);
    gpio_pull_up(4);
    gpio_pull_up(5);
  }

  sim::PowerUpResult run(const std::function<void()>& steps) {
    return runner.run(sim::WakeReason::Clock, [&] {
      bring_up();
      steps();
    });
  }

  static std::string text(const sim::PowerUpResult& r) {
    std::string out;
    for (char c : r.uart[0])
      if (c != '\r') out.push_back(c);
    return out;
  }

  static size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
};

TEST(WakeInterval, ZeroMeansTheFallback) {
  EXPECT_EQ(wakeIntervalMinutes(0), 5);
  EXPECT_EQ(wakeIntervalMinutes(1), 1);
  EXPECT_EQ(wakeIntervalMinutes(255), 255);
}

TEST_F(PowerOff, ArmsTheTimerThenCutsThePower) {
  for (uint8_t asked : {uint8_t{0}, uint8_t{255}}) {
    sim::PowerUpResult r = run([asked] { sleepFor(asked); });
    EXPECT_EQ(r.end, sim::PowerEnd::PowerOff);
    // The power goes 2 ms after the request: the console loses what was
    // still in the UART's FIFO, as on the board.
    std::string line = "Sending power off command to PMU.\n\n";
    EXPECT_FALSE(text(r).empty());
    EXPECT_EQ(line.rfind(text(r), 0), 0u) << text(r);
    uint8_t armed = chips.rtc.read(0x0F);
    EXPECT_EQ(armed, asked == 0 ? 5 : 255);
    sim::usec wake = 0;
    ASSERT_TRUE(board.next_wake(&wake));
    EXPECT_GT(wake, board.now() + (armed - 1) * sim::kMinute);
    EXPECT_LE(wake, board.now() + armed * sim::kMinute);
  }
}

TEST_F(PowerOff, TimerFailingTwiceIsRecoveredThenThePowerIsCut) {
  chips.rtc.config().faults.nack_first = 2;
  sim::PowerUpResult r = run([] { sleepFor(15); });
  std::string t = text(r);
  EXPECT_EQ(r.end, sim::PowerEnd::PowerOff);
  EXPECT_NE(t.find("WARNING - I2C: RTC wake-up timer not set (attempt 1 of 5), recovering the bus.\n"
                   "WARNING - I2C: RTC wake-up timer not set (attempt 2 of 5), recovering the bus.\n"
                   "Send"),
            std::string::npos)
      << t;
  EXPECT_EQ(count(t, "not set (attempt"), 2u);
}

TEST_F(PowerOff, TimerNeverArmedFallsBackToAWatchdogRebootAfterTheInterval) {
  chips.rtc.config().faults.absent = true;
  sim::PowerUpResult r = run([] { sleepFor(7); });
  std::string t = text(r);
  EXPECT_EQ(r.end, sim::PowerEnd::Watchdog);
  EXPECT_EQ(count(t, "WARNING - I2C: RTC wake-up timer not set (attempt"), 5u);
  EXPECT_NE(t.find("(attempt 5 of 5)"), std::string::npos);
  EXPECT_NE(t.find("WARNING - Could not set the RTC wake-up timer.\n"
                   "WARNING - Staying powered; rebooting in 7 minutes.\n\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("Sending power off command"), std::string::npos);
  EXPECT_GE(r.awake_us, 7 * sim::kMinute);
  EXPECT_LT(r.awake_us, 7 * sim::kMinute + sim::kSecond);  // the recoveries take 50 ms each
}

TEST_F(PowerOff, PmuIgnoringTheRequestIsTriedThreeTimesTwoSecondsApart) {
  chips.pmu.config().ignorePowerOff = true;
  sim::PowerUpResult r = run([] { sleepFor(1); });
  std::string t = text(r);
  EXPECT_EQ(r.end, sim::PowerEnd::Watchdog);
  EXPECT_EQ(count(t, "Sending power off command to PMU.\n\n"), 3u);
  EXPECT_NE(t.find("Sending power off command to PMU.\n\nWARNING - PMU still powered (attempt 1 of 3).\n"
                   "Sending power off command to PMU.\n\nWARNING - PMU still powered (attempt 2 of 3).\n"
                   "Sending power off command to PMU.\n\nWARNING - PMU still powered (attempt 3 of 3).\n"
                   "WARNING - Staying powered; rebooting in 1 minutes.\n\n"),
            std::string::npos)
      << t;
  EXPECT_GE(r.awake_us, 6 * sim::kSecond + sim::kMinute);
  EXPECT_LT(r.awake_us, 7 * sim::kSecond + sim::kMinute);
}

TEST_F(PowerOff, StoreAnsweringOnTheThirdAttemptOpens) {
  eeprom_chip.faults().nack_first = 2;
  runner.on_message(64, [](const std::string& p) {
    EXPECT_EQ(p, "opened");
    return std::string();
  });
  sim::PowerUpResult r = run([] { sim::host::post(64, initNVStore() ? "opened" : "failed"); });
  std::string t = text(r);
  EXPECT_EQ(count(t, "WARNING - I2C: EEPROM not readable"), 2u) << t;
  EXPECT_NE(t.find("(attempt 2 of 5), recovering the bus.\n"), std::string::npos);
}

TEST_F(PowerOff, UnreadableStoreFailsAfterFiveAttemptsWithARecoveryEach) {
  eeprom_chip.faults().nack_first = 1000;
  std::string outcome;
  runner.on_message(64, [&](const std::string& p) {
    outcome = p;
    return std::string();
  });
  sim::PowerUpResult r = run([] { sim::host::post(64, initNVStore() ? "opened" : "failed"); });
  EXPECT_EQ(outcome, "failed");
  EXPECT_EQ(count(text(r), "WARNING - I2C: EEPROM not readable"), 5u);
  EXPECT_EQ(count(text(r), "(attempt 5 of 5)"), 1u);
}

}  // namespace
