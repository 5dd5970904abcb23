// The energy meter in zarvik-sim's run: a report per power-up in the table's
// rows and the summary, and the scenario's battery capacity.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "scenario.h"
#include "simulation.h"

namespace {

const char* kScenario = R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 15},
  "battery": {"capacitymAh": 2000},
  "powerUps": [{"n": 3, "config": true, "console": [{"rw": "r", "command": 1}]}]
})";

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/zarvik-energy-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(SimEnergy, EveryPowerUpCarriesItsChargeAndFloor) {
  zsim::Scenario sc;
  std::string err;
  ASSERT_TRUE(zsim::Scenario::parse(kScenario, &sc, &err)) << err;
  ASSERT_TRUE(sc.batteryCapacitymAh.has_value());
  EXPECT_EQ(*sc.batteryCapacitymAh, 2000.0);
  TempDir dir;
  zsim::Options o;
  o.state_dir = dir.path + "/node";
  o.wakes = 3;
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  std::vector<zsim::PowerUpRow> rows;
  ASSERT_EQ(zsim::run(o, sc, out, &rows), 0);
  std::fclose(out);
  ASSERT_EQ(rows.size(), 3u);
  for (const zsim::PowerUpRow& r : rows) {
    ASSERT_TRUE(r.charge_mC && r.awake_floor_us) << r.n;
    double sum = 0;
    for (const char* k : {"transmit", "rx_windows", "rx_delays", "sensors", "rest"}) {
      ASSERT_TRUE(r.charge_breakdown.contains(k)) << k;
      sum += r.charge_breakdown[k].get<double>();
    }
    EXPECT_NEAR(sum, *r.charge_mC, 0.01) << r.n;
    double parts = 0;
    for (const char* k : {"processor", "flash", "radio", "aht10", "ina3221", "eeprom", "quiescent"}) {
      ASSERT_TRUE(r.charge_parts.contains(k)) << k;
      parts += r.charge_parts[k].get<double>();
    }
    EXPECT_NEAR(parts, *r.charge_mC, 0.01) << r.n;
    EXPECT_LE(*r.awake_floor_us, r.awake_us) << r.n;
    nlohmann::json j = r.to_json();
    EXPECT_EQ(j["charge_mC"].get<double>(), *r.charge_mC);
    EXPECT_EQ(j["awake_floor_us"].get<int64_t>(), *r.awake_floor_us);
  }
  // The join wake (provisioned over the console first) and a resumed one.
  const zsim::PowerUpRow &join = rows[0], &resumed = rows[1], &config = rows[2];
  EXPECT_EQ(join.joins, 1);
  EXPECT_EQ(resumed.joins, 0);
  for (const char* k : {"transmit", "rx_windows", "rx_delays", "sensors", "rest"})
    EXPECT_GT(resumed.charge_breakdown[k].get<double>(), 0.0) << k;
  EXPECT_GT(join.charge_breakdown["transmit"].get<double>(), resumed.charge_breakdown["transmit"].get<double>());
  // Everything a resumed wake waits for is in its floor but the bus, console
  // and processing time, well under a second.
  EXPECT_LT(resumed.awake_us - *resumed.awake_floor_us, 1000000);
  // The configuration loop's idle time is part of the floor.
  EXPECT_GE(*config.awake_floor_us - *resumed.awake_floor_us, 30000000);
  EXPECT_LT(config.awake_us - *config.awake_floor_us, 1000000);
}

// Activation retries: each "Join failed" prescribes a minute's wait. The
// power-up is ended by the limit inside its third wait, so the floor counts
// up to a minute beyond the awake time, never less than the awake time
// less the bus and console time.
TEST(SimEnergy, FailedActivationsCountTheirMinuteInTheFloor) {
  zsim::Scenario sc;
  std::string err;
  ASSERT_TRUE(zsim::Scenario::parse(R"({
    "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
               "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"},
    "network": {"joinAccept": "none"}})",
                                    &sc, &err))
      << err;
  TempDir dir;
  zsim::Options o;
  o.state_dir = dir.path + "/node";
  o.wakes = 1;
  o.max_awake = 200 * sim::kSecond;
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  std::vector<zsim::PowerUpRow> rows;
  EXPECT_EQ(zsim::run(o, sc, out, &rows), 3);
  std::fclose(out);
  ASSERT_EQ(rows.size(), 1u);
  const zsim::PowerUpRow& r = rows[0];
  EXPECT_EQ(r.end, "limit");
  EXPECT_EQ(r.joins, 3);
  ASSERT_TRUE(r.awake_floor_us && r.charge_mC);
  EXPECT_GT(*r.awake_floor_us, r.awake_us - 5000000);
  EXPECT_LT(*r.awake_floor_us, r.awake_us + 60000000);
  EXPECT_GT(r.charge_breakdown["transmit"].get<double>(), 0.0);
}

TEST(SimEnergy, BatteryCapacityIsCheckedByPath) {
  const std::string dev = R"("device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
      "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"})";
  struct Case {
    const char* battery;
    const char* error;  // nullptr: accepted
  } cases[] = {{R"({"capacitymAh": 2600.5})", nullptr},
               {R"({})", nullptr},
               {R"({"capacitymAh": 0})", "battery.capacitymAh: expected a capacity above 0"},
               {R"({"capacitymAh": "2000"})", "battery.capacitymAh: expected a number"},
               {R"({"capacity": 2000})", "battery.capacity: unknown field"},
               {R"(2000)", "battery: expected an object"}};
  for (const Case& c : cases) {
    zsim::Scenario s;
    std::string err;
    bool ok = zsim::Scenario::parse("{" + dev + R"(, "battery": )" + c.battery + "}", &s, &err);
    if (!c.error) {
      EXPECT_TRUE(ok) << c.battery << ": " << err;
    } else {
      EXPECT_FALSE(ok) << c.battery;
      EXPECT_EQ(err, c.error);
    }
  }
  zsim::Scenario s;
  std::string err;
  ASSERT_TRUE(zsim::Scenario::parse("{" + dev + "}", &s, &err)) << err;
  EXPECT_FALSE(s.batteryCapacitymAh.has_value());
}

}  // namespace
