// Whole wakes: the ways out of a wake (the stored interval, an unreadable
// store, no configuration, a clock or PMU that fails), and the inputs.
#include "wake_run.h"

namespace wake_run {
namespace {

// --- ways out of the wake ----------------------------------------------------

TEST_F(Wake, StoredSleepIntervalIsPrintedAsStoredAndArmedWithZeroMeaningFive) {
  for (int stored : {0, 255}) {
    SCOPED_TRACE(stored);
    fs::remove_all(m_state);
    int armed = stored == 0 ? 5 : stored;
    RunResult r = run({{"device", {{"sleepMinutes", stored}}}}, 2);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(eeprom()["controlBlock"]["sleepInterval"], stored);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(has(r.wakes[i], "Setting RTC sleep interval: " + std::to_string(stored) + " minutes.\n"))
          << r.wakes[i];
      EXPECT_FALSE(has(r.wakes[i], "WARNING - I2C: RTC")) << r.wakes[i];
      EXPECT_EQ(r.rows[i].armed_minutes, armed);
    }
    int64_t end0 = r.rows[0].start_us + r.rows[0].awake_us;
    EXPECT_GT(r.rows[1].start_us, end0 + (armed - 1) * kMinute);
    EXPECT_LE(r.rows[1].start_us, end0 + armed * kMinute);
  }
}

TEST_F(Wake, UnreadableEepromIsTriedFiveTimesThenTheNodeSleepsFiveMinutes) {
  RunResult r = run({{"faults", {{"eeprom", {{"absent", true}}}}}}, 2);
  ASSERT_EQ(r.status, 0) << r.out;
  for (size_t i = 0; i < 2; ++i) {
    const std::string& w = r.wakes[i];
    for (int a = 1; a <= 5; ++a)
      EXPECT_EQ(count_of(w, "WARNING - I2C: EEPROM not readable (attempt " + std::to_string(a) +
                                " of 5), recovering the bus.\n"),
                1)
          << w;
    EXPECT_EQ(count_of(w, "EEPROM not readable"), 5) << w;
    EXPECT_LT(pos(w, "(attempt 5 of 5)"), pos(w, "WARNING - EEPROM unreadable; trying again in 5 minutes.\n")) << w;
    EXPECT_FALSE(has(w, "Entered Config mode")) << w;
    EXPECT_FALSE(has(w, "--- Manage battery charging")) << w;
    EXPECT_FALSE(has(w, "Setting RTC sleep interval")) << w;
    EXPECT_EQ(r.rows[i].armed_minutes, 5);
    EXPECT_EQ(r.rows[i].end, "power-off");
    EXPECT_EQ(r.rows[i].uplinks + r.rows[i].joins, 0);
    // Five bus recoveries of at least 50 ms each.
    EXPECT_GT(r.rows[i].awake_us, 5 * 50000);
  }
  int64_t end0 = r.rows[0].start_us + r.rows[0].awake_us;
  EXPECT_GT(r.rows[1].start_us, end0 + 4 * kMinute);
  EXPECT_LE(r.rows[1].start_us, end0 + 5 * kMinute);
  EXPECT_TRUE(r.frames.empty());
  std::vector<uint8_t> img = image();
  EXPECT_EQ(std::count(img.begin(), img.end(), 0xFF), static_cast<long>(img.size()))
      << "a new board's EEPROM, untouched";
}

TEST_F(Wake, EepromAnsweringLateOpensAfterTheWarningsOfTheFailedAttempts) {
  RunResult r = run({{"faults", {{"eeprom", {{"noAckFirst", 2}}}}}}, 1);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& w = r.wakes[0];
  EXPECT_EQ(count_of(w, "EEPROM not readable"), 2) << w;
  EXPECT_TRUE(has(w, "(attempt 2 of 5)")) << w;
  EXPECT_FALSE(has(w, "EEPROM unreadable")) << w;
  EXPECT_EQ(r.rows[0].uplinks, 1);
  EXPECT_EQ(r.rows[0].armed_minutes, 15);
}

TEST_F(Wake, NodeNotConfiguredSleepsAnHourAndWritesNothingBack) {
  RunResult r = run({{"provision", false}}, 2);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& w = r.wakes[0];
  EXPECT_TRUE(has(w, "--- Activating LoRa WAN...")) << w;
  EXPECT_LT(pos(w, "WARNING - LoRaWAN EUIs, Keys, Region, or Sub-Band are not configured\n"),
            pos(w, "WARNING - Turning off for 1 hour\n"))
      << w;
  for (const char* not_reached : {"Boot count", "--- Send/receive", "Setting RTC sleep interval", "PIR still"})
    EXPECT_FALSE(has(w, not_reached)) << not_reached << "\n" << w;
  EXPECT_EQ(r.rows[0].armed_minutes, 60);
  EXPECT_EQ(r.rows[0].joins + r.rows[0].uplinks, 0);
  int64_t end0 = r.rows[0].start_us + r.rows[0].awake_us;
  EXPECT_GT(r.rows[1].start_us, end0 + 59 * kMinute);
  EXPECT_LE(r.rows[1].start_us, end0 + 60 * kMinute);
  EXPECT_TRUE(r.frames.empty());
  // The store as its format left it: the charging mode chosen in the wake
  // stayed in the shadow.
  json e = eeprom();
  ASSERT_TRUE(e["formatted"].get<bool>());
  EXPECT_EQ(e["controlBlock"]["lorawanRegionID"], 255);
  EXPECT_EQ(e["activeChunk"]["writeCounter"], 0);
  EXPECT_EQ(e["dataBlock"]["ZarvikCRGisAuto"], 255);
  EXPECT_EQ(e["dataBlock"]["boot_count"], 0xFFFFFFFFu);
  EXPECT_EQ(e["dataBlock"]["nonces"]["state"], "erased");
}

TEST_F(Wake, ClockNeverArmedFallsBackToAWatchdogRebootAfterTheInterval) {
  RunResult r = run({{"powerUps", {{{"n", 2}, {"faults", {{"rtc", {{"absent", true}}}}}}}}}, 3);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.rows.size(), 3u);
  const std::string& w = r.wakes[1];
  EXPECT_TRUE(has(w, "WARNING - I2C: RTC wake-up timer not set at start of wake.\n")) << w;
  for (int a = 1; a <= 5; ++a)
    EXPECT_TRUE(has(
        w, "WARNING - I2C: RTC wake-up timer not set (attempt " + std::to_string(a) + " of 5), recovering the bus.\n"))
        << w;
  EXPECT_LT(pos(w, "(attempt 5 of 5), recovering the bus.\n"),
            pos(w, "WARNING - Could not set the RTC wake-up timer.\n"))
      << w;
  EXPECT_LT(pos(w, "WARNING - Could not set the RTC wake-up timer.\n"),
            pos(w, "WARNING - Staying powered; rebooting in 15 minutes.\n\n"))
      << w;
  EXPECT_FALSE(has(w, "Sending power off command to PMU.")) << w;
  EXPECT_EQ(r.rows[1].end, "watchdog");
  EXPECT_FALSE(r.rows[1].armed_minutes.has_value());
  long long shut = trace_time(w, "--- Shutting down system.");
  ASSERT_GT(shut, 0) << w;
  // Five recoveries of 50 ms, then the 15 minutes.
  EXPECT_GE(r.rows[1].awake_us, shut + 15 * kMinute + 5 * 50000);
  EXPECT_LT(r.rows[1].awake_us, shut + 15 * kMinute + 2000000);
  EXPECT_EQ(r.rows[2].reason, "watchdog");
  EXPECT_EQ(r.rows[2].start_us, r.rows[1].start_us + r.rows[1].awake_us);
  EXPECT_EQ(r.rows[2].end, "power-off");
  EXPECT_EQ(r.rows[2].uplinks, 1);
  EXPECT_EQ(eeprom()["dataBlock"]["boot_count"], 2) << "both wakes wrote back";
}

TEST_F(Wake, ClockFailingTwiceAtPowerOffIsRecoveredAndArmed) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  StateWorld world(m_state);
  sim::Board& board = world.w->board();
  // The clock stops answering just before the wake arms it for the night.
  world::PowerUpRecord r = world.next_power_up([&board] {
    auto line = std::make_shared<std::string>();
    board.uart(0).add_sink([&board, line](sim::usec, uint8_t b) {
      if (b != '\n') {
        line->push_back(static_cast<char>(b));
        return;
      }
      if (line->find("--- Preparing for shut-down.") != std::string::npos) board.i2c(0).faults(0x51).nack_first = 2;
      line->clear();
    });
  });
  const std::string& w = world.console;
  EXPECT_EQ(r.end, sim::PowerEnd::PowerOff) << w;
  EXPECT_FALSE(has(w, "not set at start of wake")) << w;
  EXPECT_EQ(count_of(w, "WARNING - I2C: RTC wake-up timer not set (attempt "), 2) << w;
  EXPECT_LT(pos(w, "(attempt 1 of 5), recovering the bus.\n"), pos(w, "(attempt 2 of 5), recovering the bus.\n")) << w;
  EXPECT_LT(pos(w, "(attempt 2 of 5), recovering the bus.\n"), pos(w, "Sending power off")) << w;
  EXPECT_FALSE(has(w, "Could not set the RTC")) << w;
  EXPECT_FALSE(has(w, "Staying powered")) << w;
  EXPECT_EQ(world.w->chips().rtc.read(0x0F), 15);
  EXPECT_EQ(world.w->chips().rtc.read(0x0E) & 0x80, 0x80);
  sim::usec next = 0;
  ASSERT_TRUE(board.next_wake(&next));
  EXPECT_GT(static_cast<int64_t>(next), static_cast<int64_t>(r.start_us + r.awake_us) + 14 * kMinute);
  EXPECT_LE(static_cast<int64_t>(next), static_cast<int64_t>(r.start_us + r.awake_us) + 15 * kMinute);
}

TEST_F(Wake, ClimateSensorNeverReadyHoldsTheWakeInTheSensorStart) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  RunResult r = run({{"faults", {{"aht10", {{"absent", true}}}}}}, 2, "10m");
  EXPECT_EQ(r.status, 3) << r.out;
  ASSERT_EQ(r.rows.size(), 1u) << "the run stops at the limit";
  const std::string& w = r.wakes[0];
  EXPECT_TRUE(has(w, "--- Turn on radio")) << w;
  EXPECT_FALSE(has(w, "--- Initialising radio...")) << w;
  EXPECT_EQ(r.rows[0].end, "limit");
  EXPECT_EQ(r.rows[0].armed_minutes, 15) << "armed at the start of the wake";
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(eeprom()["dataBlock"]["boot_count"], 0) << "nothing of this wake written back";
}

TEST_F(Wake, PmuIgnoringThePowerOffIsAskedThreeTimesThenTheWatchdogReboots) {
  RunResult r = run({{"powerUps", {{{"n", 1}, {"faults", {{"pmu", {{"ignorePowerOff", true}}}}}}}}}, 2);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& w = r.wakes[0];
  EXPECT_EQ(count_of(w, "Sending power off command to PMU.\n\n"), 3) << w;
  size_t at = 0;
  for (int a = 1; a <= 3; ++a) {
    std::string line =
        "Sending power off command to PMU.\n\nWARNING - PMU still powered (attempt " + std::to_string(a) + " of 3).\n";
    size_t p = w.find(line, at);
    EXPECT_NE(p, std::string::npos) << line << "\n" << w;
    at = p == std::string::npos ? at : p + 1;
  }
  EXPECT_LT(pos(w, "(attempt 3 of 3)"), pos(w, "WARNING - Staying powered; rebooting in 15 minutes.\n\n")) << w;
  long long shut = trace_time(w, "--- Shutting down system.");
  ASSERT_GT(shut, 0);
  // Three attempts 2 s apart, then the interval.
  EXPECT_GE(r.rows[0].awake_us, shut + 6000000 + 15 * kMinute);
  EXPECT_LT(r.rows[0].awake_us, shut + 7000000 + 15 * kMinute);
  EXPECT_EQ(r.rows[0].end, "watchdog");
  EXPECT_EQ(r.rows[0].armed_minutes, 15) << "the timer was armed before the request";
  EXPECT_EQ(r.rows[1].reason, "watchdog");
  EXPECT_EQ(r.rows[1].start_us, r.rows[0].start_us + r.rows[0].awake_us);
  EXPECT_TRUE(has(r.wakes[1], "RADIOLIB_LORAWAN_SESSION_RESTORED")) << r.wakes[1];
  EXPECT_EQ(r.rows[1].end, "power-off");
}

// --- inputs ------------------------------------------------------------------

TEST_F(Wake, PresenceAndFallAreReportedAsSampledAndTheWakeWaitsForPresenceToEnd) {
  RunResult r = run({{"powerUps", {{{"n", 2}, {"pirHighMs", 5500}, {"fall", true}}}}}, 3);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& w = r.wakes[1];
  long long saved = trace_time(w, "--- Saving LoRaWAN session...");
  long long shut = trace_time(w, "--- Preparing for shut-down.");
  ASSERT_GT(saved, 0) << w;
  ASSERT_LT(saved, 5500000) << "the presence input is still high at the wait";
  EXPECT_GE(shut, 5500000) << w;
  EXPECT_LT(shut, 6500000 + 100000) << w;
  int waits = count_of(w, "PIR still active, waiting...\n");
  EXPECT_EQ(waits, static_cast<int>((5500000 - saved + 999999) / 1000000)) << w;
  EXPECT_FALSE(has(r.wakes[0], "PIR still")) << r.wakes[0];
  EXPECT_FALSE(has(r.wakes[2], "PIR still")) << r.wakes[2];

  auto net = network();
  const netserver::DeviceState* d = net->device(kDevEUI);
  ASSERT_EQ(d->reports.size(), 3u);
  EXPECT_EQ(d->reports[0]["pir"], false);
  EXPECT_EQ(d->reports[0]["fall"], false);
  EXPECT_EQ(d->reports[1]["pir"], true);
  EXPECT_EQ(d->reports[1]["fall"], true);
  EXPECT_EQ(d->reports[2]["pir"], false);
  EXPECT_EQ(d->reports[2]["fall"], false) << "the motion sensor's latch was read and cleared";
}

}  // namespace
}  // namespace wake_run
