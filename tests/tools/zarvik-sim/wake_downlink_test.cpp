// Whole wakes: downlink commands through the network, and charging across
// wakes.
#include "wake_run.h"

namespace wake_run {
namespace {

// --- downlink commands through the network -----------------------------------

struct DownlinkCase {
  const char* name;
  json downlinks;                        // network.downlinks
  double temperatureC;                   // of every power-up
  std::vector<std::string> printed;      // in the order given, in the second power-up
  std::vector<std::string> not_printed;  // in the second power-up
  bool output_line;                      // at the end of the second power-up
  int interval;                          // stored afterwards; the second power-up arms it
  int mode, selector;                    // data block bytes 312 and 313 afterwards
  int charge_code;                       // PMU constant-charge current code after the second power-up
  int charge_code_next;                  // after a third power-up
};

void PrintTo(const DownlinkCase& c, std::ostream* os) { *os << c.name; }

class DownlinkCommand : public Wake, public ::testing::WithParamInterface<DownlinkCase> {};

// Power-up 1 joins; the downlinks come after the uplinks of power-ups 2 (and
// 3); power-up 3 shows what lasts.
TEST_P(DownlinkCommand, ActsOnTheFirstByteOfItsPort) {
  const DownlinkCase& c = GetParam();
  RunResult r =
      run({{"network", {{"downlinks", c.downlinks}}}, {"environment", {{"temperatureC", c.temperatureC}}}}, 2);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.rows.size(), 2u);
  const std::string& w = r.wakes[1];
  const json& first = c.downlinks.back();
  ASSERT_TRUE(r.rows[1].downlink.has_value()) << w;
  EXPECT_EQ(r.rows[1].downlink->first, first["port"].get<int>());
  EXPECT_EQ(r.rows[1].downlink->second, first["hex"].get<std::string>());
  std::string received = "Received downlink, first byte: 0x" + first["hex"].get<std::string>().substr(0, 2) + "\n";
  size_t at = w.find(received);
  ASSERT_NE(at, std::string::npos) << w;
  for (const std::string& line : c.printed) {
    size_t p = w.find(line, at);
    EXPECT_NE(p, std::string::npos) << line << "\n" << w;
    if (p != std::string::npos) at = p;
  }
  for (const std::string& line : c.not_printed) EXPECT_FALSE(has(w, line)) << line << "\n" << w;
  EXPECT_EQ(r.rows[1].output_line, c.output_line);
  EXPECT_FALSE(r.rows[0].output_line);
  EXPECT_EQ(r.rows[1].armed_minutes, c.interval);
  EXPECT_TRUE(has(w, "Setting RTC sleep interval: " + std::to_string(c.interval) + " minutes.\n")) << w;
  json e = eeprom();
  EXPECT_EQ(e["controlBlock"]["sleepInterval"], c.interval);
  EXPECT_EQ(e["dataBlock"]["ZarvikCRGisAuto"], c.mode);
  EXPECT_EQ(e["dataBlock"]["manualChargeCurrent"], c.selector);
  EXPECT_EQ(pmu(0x62) & 0x1F, c.charge_code);

  // The next power-up: the output line is low again, the interval and the
  // charging mode stay.
  RunResult next =
      run({{"network", {{"downlinks", json::array()}}}, {"environment", {{"temperatureC", c.temperatureC}}}}, 1);
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_FALSE(next.rows[0].output_line);
  EXPECT_EQ(next.rows[0].armed_minutes, c.interval);
  EXPECT_FALSE(next.rows[0].downlink.has_value());
  int64_t end1 = r.rows[1].start_us + r.rows[1].awake_us;
  EXPECT_GT(next.rows[0].start_us, end1 + (c.interval - 1) * kMinute);
  EXPECT_LE(next.rows[0].start_us, end1 + c.interval * kMinute);
  EXPECT_EQ(pmu(0x62) & 0x1F, c.charge_code_next);
  EXPECT_EQ(eeprom()["dataBlock"]["ZarvikCRGisAuto"], c.mode);
}

json dl(int after, int port, const char* hex) { return {{"afterUplink", after}, {"port", port}, {"hex", hex}}; }

INSTANTIATE_TEST_SUITE_P(
    Ports, DownlinkCommand,
    ::testing::Values(
        DownlinkCase{.name = "OutputOn",
                     .downlinks = json::array({dl(2, 13, "50")}),
                     .temperatureC = 21.5,
                     .printed = {"--- Send/receive completed..."},
                     .not_printed = {"Sleep interval set", "Charg", "Unknown command"},
                     .output_line = true,
                     .interval = 15,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "OutputOtherByte",
                     .downlinks = json::array({dl(2, 13, "51")}),
                     .temperatureC = 21.5,
                     .printed = {},
                     .not_printed = {"Sleep interval set"},
                     .output_line = false,
                     .interval = 15,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "IntervalSeven",
                     .downlinks = json::array({dl(2, 20, "07")}),
                     .temperatureC = 21.5,
                     .printed = {"Sleep interval set to 0x07\n"},
                     .not_printed = {},
                     .output_line = false,
                     .interval = 7,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "IntervalInTheSecondWindow",
                     .downlinks = json::array({{{"afterUplink", 2}, {"port", 20}, {"hex", "09"}, {"window", "rx2"}}}),
                     .temperatureC = 21.5,
                     .printed = {"Sleep interval set to 0x09\n"},
                     .not_printed = {},
                     .output_line = false,
                     .interval = 9,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "IntervalZeroIgnored",
                     .downlinks = json::array({dl(2, 20, "00")}),
                     .temperatureC = 21.5,
                     .printed = {},
                     .not_printed = {"Sleep interval set"},
                     .output_line = false,
                     .interval = 15,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "OnlyTheFirstByteCounts",
                     .downlinks = json::array({dl(2, 20, "0A1E05")}),
                     .temperatureC = 21.5,
                     .printed = {"Sleep interval set to 0x0A\n"},
                     .not_printed = {"0x1E"},
                     .output_line = false,
                     .interval = 10,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        // Longer than the ten bytes a smaller buffer would hold.
        DownlinkCase{.name = "LongPayload",
                     .downlinks = json::array(
                         {dl(2, 20, "0C0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223242526")}),
                     .temperatureC = 21.5,
                     .printed = {"Sleep interval set to 0x0C\n"},
                     .not_printed = {},
                     .output_line = false,
                     .interval = 12,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "OtherPortIgnored",
                     .downlinks = json::array({dl(2, 21, "0A")}),
                     .temperatureC = 21.5,
                     .printed = {},
                     .not_printed = {"Sleep interval set"},
                     .output_line = false,
                     .interval = 15,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "AutomaticAgain",
                     .downlinks = json::array({dl(2, 30, "05")}),
                     .temperatureC = 21.5,
                     .printed = {"Charging zarvik switched to default mode.\n"},
                     .not_printed = {"manually"},
                     .output_line = false,
                     .interval = 15,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        DownlinkCase{.name = "Manual300",
                     .downlinks = json::array({dl(2, 30, "13")}),
                     .temperatureC = 21.5,
                     .printed = {"Charge current manually set to selector 0x03.\n"},
                     .not_printed = {},
                     .output_line = false,
                     .interval = 15,
                     .mode = 0,
                     .selector = 3,
                     .charge_code = 9,
                     .charge_code_next = 9},
        // Written at once whatever the temperature; the next wake's policy limits it.
        DownlinkCase{.name = "Manual1000WhenHot",
                     .downlinks = json::array({dl(2, 30, "1A")}),
                     .temperatureC = 50.0,
                     .printed = {"Charge current manually set to selector 0x0A.\n"},
                     .not_printed = {},
                     .output_line = false,
                     .interval = 15,
                     .mode = 0,
                     .selector = 10,
                     .charge_code = 16,
                     .charge_code_next = 4},
        DownlinkCase{.name = "UnknownInAutomaticMode",
                     .downlinks = json::array({dl(2, 30, "16")}),
                     .temperatureC = 21.5,
                     .printed = {"Unknown command received: 0x16\n"},
                     .not_printed = {"manually"},
                     .output_line = false,
                     .interval = 15,
                     .mode = 1,
                     .selector = 255,
                     .charge_code = 16,
                     .charge_code_next = 16},
        // Selector 3 from a first downlink (after power-up 1's uplink).
        DownlinkCase{.name = "UnknownReappliesManual",
                     .downlinks = json::array({dl(1, 30, "13"), dl(2, 30, "16")}),
                     .temperatureC = 21.5,
                     .printed = {"Unknown command received: 0x16\n", "Charge current manually set to selector 0x03.\n"},
                     .not_printed = {},
                     .output_line = false,
                     .interval = 15,
                     .mode = 0,
                     .selector = 3,
                     .charge_code = 9,
                     .charge_code_next = 9}),
    [](const ::testing::TestParamInfo<DownlinkCase>& i) { return std::string(i.param.name); });

// The node's answer to the network's DevStatusReq carries the battery level
// on LoRaWAN's scale (1 to 254), the report the plain percentage.
TEST_F(Wake, DeviceStatusGivesTheNetworkTheBatteryOnLoRaWANsScale) {
  const std::pair<int, int> cases[] = {{0, 1}, {50, 128}, {87, 221}, {100, 254}};
  for (const auto& [percent, level] : cases) {
    SCOPED_TRACE(percent);
    fs::remove_all(m_state);
    RunResult r = run({{"network", {{"devStatusEvery", 1}}}, {"environment", {{"batteryPercent", percent}}}}, 2);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.wakes[1], "Battery voltage: " + std::to_string(percent) + "\n")) << r.wakes[1];
    auto net = network();
    const netserver::DeviceState* d = net->device(kDevEUI);
    ASSERT_TRUE(d->battery.has_value()) << "the answer reached the network";
    EXPECT_EQ(*d->battery, level);
    EXPECT_EQ(d->reports.back()["batteryPercent"], percent);
  }
}

// --- charging across wakes ---------------------------------------------------

TEST_F(Wake, ColdFirstWakeLeavesTheModeUnsetAndTheChargerOffUntilAWarmWake) {
  RunResult r = run({{"powerUps", {{{"n", 1}, {"environment", {{"temperatureC", -5.0}}}}}}}, 1);
  ASSERT_EQ(r.status, 0) << r.out;
  json db = eeprom()["dataBlock"];
  EXPECT_EQ(db["ZarvikCRGisAuto"], 255) << "not read while too cold, so not initialised";
  EXPECT_EQ(db["chargingMode"], "not set");
  EXPECT_EQ(pmu(0x18) & 0x02, 0) << "cell charging disabled";
  EXPECT_EQ(pmu(0x62) & 0x1F, 0);
  EXPECT_EQ(pmu(0x61) & 0x0F, 0);

  RunResult warm = run(json::object(), 1);
  ASSERT_EQ(warm.status, 0) << warm.out;
  EXPECT_EQ(eeprom()["dataBlock"]["ZarvikCRGisAuto"], 1);
  EXPECT_EQ(pmu(0x18) & 0x02, 0x02);
  EXPECT_EQ(pmu(0x62) & 0x1F, 16);
  EXPECT_EQ(pmu(0x61) & 0x0F, 4);
}

TEST_F(Wake, ModeByteTwoIsAutomaticAndKeptInTheStore) {
  ASSERT_EQ(run({{"environment", {{"temperatureC", 46.0}}}}, 1).status, 0);
  EXPECT_EQ(pmu(0x62) & 0x1F, 4) << "automatic, hot";
  poke_store(312, {0x02, 0x07});
  RunResult r = run(json::object(), 1);
  ASSERT_EQ(r.status, 0) << r.out;
  json db = eeprom()["dataBlock"];
  EXPECT_EQ(db["ZarvikCRGisAuto"], 2);
  EXPECT_EQ(db["chargingMode"], "automatic");
  EXPECT_EQ(db["manualChargeCurrent"], 7);
  EXPECT_EQ(pmu(0x62) & 0x1F, 16) << "automatic at 21.5 °C, the selector not used";
  EXPECT_EQ(pmu(0x18) & 0x02, 0x02);
}

TEST_F(Wake, ManualSelectorSevenChargesAt500mA) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  poke_store(312, {0x00, 0x07});
  RunResult r = run(json::object(), 1);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(pmu(0x62) & 0x1F, 11);
  json db = eeprom()["dataBlock"];
  EXPECT_EQ(db["ZarvikCRGisAuto"], 0);
  EXPECT_EQ(db["manualChargeCurrent"], 7);
}

}  // namespace
}  // namespace wake_run
