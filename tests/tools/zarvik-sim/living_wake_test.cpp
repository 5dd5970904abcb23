// Whole wakes in changing surroundings: the charging policy reached through
// the weather, the readings as the world is when they are taken, and a
// battery that runs empty.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netserver/server.h"
#include "scenario.h"
#include "sim/chips/chips.h"
#include "simulation.h"
#include "world/world.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint64_t kDevEUI = 0x70B3D57ED0000001ull;

// A row of the time series.
struct SeriesRow {
  std::string time, outcome, event;
  double soc = 0, battery_v = 0, solar_w = 0, charge_ma = 0, load_ma = 0, temperature = 0, humidity = 0;
};

std::vector<SeriesRow> read_series(const std::string& path) {
  std::vector<SeriesRow> rows;
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line.rfind("time,soc_pct,battery_v,solar_w,charge_ma,load_ma,temperature_c,humidity_pct,outcome", 0), 0u);
  while (std::getline(f, line)) {
    std::vector<std::string> c;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) c.push_back(cell);
    while (c.size() < 11) c.emplace_back();
    SeriesRow r;
    r.time = c[0];
    r.soc = std::stod(c[1]);
    r.battery_v = std::stod(c[2]);
    r.solar_w = std::stod(c[3]);
    r.charge_ma = std::stod(c[4]);
    r.load_ma = std::stod(c[5]);
    r.temperature = std::stod(c[6]);
    r.humidity = std::stod(c[7]);
    r.outcome = c[8];
    r.event = c[10];
    rows.push_back(r);
  }
  return rows;
}

struct Ran {
  int status = -1;
  std::string out;
  std::vector<zsim::PowerUpRow> rows;
  std::vector<SeriesRow> series;  // the power-ups' rows only
  std::vector<SeriesRow> all;
};

class Living : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zarvik-living-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_tmp = t;
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  // A scenario at a site lit and aired by the weather series `csv`.
  void scenario(const std::string& start, const std::string& csv, const json& battery, const json& patch = json::object()) {
    std::ofstream(m_tmp + "/weather.csv") << "time,temperature,humidity,irradiance\n" << csv;
    json sc = json::parse(R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
        "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 15},
        "site": {"latitudeDeg": 48.0, "longitudeDeg": 0.0, "peakW": 5.0, "weather": "weather.csv"}})");
    sc["start"] = start;
    sc["battery"] = battery;
    sc.merge_patch(patch);
    std::ofstream(m_tmp + "/scenario.json") << sc.dump();
  }

  Ran run(int wakes, const std::string& until = "") {
    zsim::Options o;
    o.state_dir = m_tmp + "/state";
    o.scenario_path = m_tmp + "/scenario.json";
    o.wakes = wakes;
    o.until = until;
    if (max_awake) o.max_awake = max_awake;
    o.days = days;
    o.timeseries = m_tmp + "/series.csv";
    o.plot = plot;
    Ran r;
    zsim::Scenario s;
    std::string error;
    if (!zsim::check_inputs(o, &s, &error)) {
      ADD_FAILURE() << error;
      return r;
    }
    // A resumed folder's series goes on in its file: this run's rows follow.
    const size_t before = fs::exists(o.timeseries) ? read_series(o.timeseries).size() : 0;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    r.status = zsim::run(o, s, out, &r.rows);
    fclose(out);
    r.out.assign(buf, len);
    free(buf);
    r.all = read_series(o.timeseries);
    EXPECT_GE(r.all.size(), before);
    r.all.erase(r.all.begin(), r.all.begin() + static_cast<std::ptrdiff_t>(std::min(before, r.all.size())));
    for (const SeriesRow& row : r.all)
      if (!row.outcome.empty()) r.series.push_back(row);
    return r;
  }

  uint8_t pmu(uint8_t reg) {
    world::Config c;
    c.state_dir = m_tmp + "/state";
    std::string error;
    std::unique_ptr<world::World> w = world::World::open(c, &error);
    EXPECT_TRUE(w) << error;
    return w ? w->chips().pmu.read(reg) : 0;
  }

  // The latest report the network decoded.
  json last_report() {
    zsim::Scenario sc;
    std::string error;
    EXPECT_TRUE(zsim::Scenario::load(m_tmp + "/scenario.json", &sc, &error)) << error;
    netserver::Server s(sc.network, m_tmp + "/state/network.db");
    EXPECT_TRUE(s.load(&error)) << error;
    const netserver::DeviceState* d = s.device(kDevEUI);
    if (!d || d->reports.empty()) return json();
    return d->reports.back();
  }

  std::string m_tmp;
  std::string plot;         // --plot, when set
  sim::usec max_awake = 0;  // --max-awake, when set
  double days = 0;          // --days, when set
};

constexpr sim::usec kHourUs = 3600ull * 1000000;

// The series' row at a time, or null.
const SeriesRow* row_at(const std::vector<SeriesRow>& rows, const std::string& time) {
  for (const SeriesRow& r : rows)
    if (r.time == time) return &r;
  return nullptr;
}

// A morning in June at full light: below freezing until 06:40, 20 °C until
// 07:10, then 48 °C. Wakes every 15 minutes from 06:00.
TEST_F(Living, ChargingPolicyIsReachedThroughTheWeather) {
  scenario("2026-06-01T06:00:00Z",
           "2026-06-01T05:00:00Z,-3.0,90,600\n2026-06-01T06:40:00Z,-3.0,90,600\n"
           "2026-06-01T06:41:00Z,20.0,60,600\n2026-06-01T07:10:00Z,20.0,60,600\n"
           "2026-06-01T07:11:00Z,48.0,20,600\n2026-06-01T09:00:00Z,48.0,20,600\n",
           {{"capacitymAh", 2000}, {"initialPct", 50}});

  // Cold: the firmware switched the charger off, so the sun charges nothing.
  Ran cold = run(3);
  ASSERT_EQ(cold.status, 0) << cold.out;
  EXPECT_EQ(pmu(0x18) & 0x02, 0) << "cell charging disabled";
  EXPECT_EQ(pmu(0x62) & 0x1F, 0);
  ASSERT_EQ(cold.series.size(), 3u);
  for (const SeriesRow& r : cold.series) {
    EXPECT_GT(r.solar_w, 2.0) << r.time;
    EXPECT_EQ(r.charge_ma, 0.0) << r.time;
  }
  EXPECT_NE(cold.out.find("Temperature = -3.0"), std::string::npos);
  EXPECT_LT(last_report()["current_mABattery"].get<double>(), 0) << "the board drains the cell";

  // Warm: the full current, as much as the PMU's input lets through.
  Ran warm = run(2);
  ASSERT_EQ(warm.status, 0) << warm.out;
  EXPECT_EQ(pmu(0x18) & 0x02, 0x02);
  EXPECT_EQ(pmu(0x62) & 0x1F, 16);
  for (const SeriesRow& r : warm.series) EXPECT_GT(r.charge_ma, 500.0) << r.time;

  // Hot: limited to 100 mA, the registers as the firmware wrote them.
  Ran hot = run(2);
  ASSERT_EQ(hot.status, 0) << hot.out;
  EXPECT_EQ(pmu(0x18) & 0x02, 0x02);
  EXPECT_EQ(pmu(0x62) & 0x1F, 4);
  EXPECT_EQ(pmu(0x61) & 0x0F, 4);
  EXPECT_EQ(pmu(0x64) & 0x07, 3);
  for (const SeriesRow& r : hot.series) EXPECT_DOUBLE_EQ(r.charge_ma, 100.0) << r.time;
  json rep = last_report();
  EXPECT_NEAR(rep["temperature"].get<double>(), 48.0, 0.01);
  EXPECT_NEAR(rep["humidity"].get<double>(), 20.0, 0.01);
  // The battery's shunt: 100 mA in, the board's own current out.
  EXPECT_GT(rep["current_mABattery"].get<double>(), 50.0);
  EXPECT_LT(rep["current_mABattery"].get<double>(), 100.0);
  EXPECT_GT(rep["current_mASolar"].get<double>(), 0.0);
  EXPECT_NEAR(rep["batteryPercent"].get<double>(), hot.series.back().soc, 1.0);
}

// The network sets the charge current by hand (port 30, selector 2: 200 mA)
// in the first wake's downlink: the firmware programs it at once, the
// charger gives 200 mA in warm air, and the hot limit still applies to it.
TEST_F(Living, TheManualOverrideMeetsTheWeather) {
  scenario("2026-06-01T06:00:00Z",
           "2026-06-01T05:00:00Z,20.0,60,600\n2026-06-01T07:10:00Z,20.0,60,600\n"
           "2026-06-01T07:11:00Z,48.0,20,600\n2026-06-01T09:00:00Z,48.0,20,600\n",
           {{"capacitymAh", 2000}, {"initialPct", 50}},
           {{"network", {{"downlinks", json::array({{{"afterUplink", 1}, {"port", 30}, {"hex", "12"}}})}}}});
  struct Step {
    int wakes;
    uint8_t code;              // register 0x62 as the firmware left it
    double from_mA, to_mA;     // into the cell after the last wake
  } steps[] = {{1, 8, 200.0, 200.0},    // 06:00, warm
               {5, 4, 100.0, 100.0}};   // 06:15 to 07:15, hot at the last
  for (const Step& k : steps) {
    SCOPED_TRACE(k.wakes);
    Ran r = run(k.wakes);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(r.series.empty());
    EXPECT_EQ(pmu(0x62) & 0x1F, k.code);
    EXPECT_EQ(pmu(0x18) & 0x02, 0x02);
    EXPECT_GE(r.series.back().charge_ma, k.from_mA);
    EXPECT_LE(r.series.back().charge_ma, k.to_mA);
  }
  EXPECT_NEAR(last_report()["temperature"].get<double>(), 48.0, 0.01);
}

// The air warms by 0.1 °C a second through a wake: the sensor's reading is
// the air at the moment the firmware measured it (the console's trace time
// of the report's step), not at power-on.
TEST_F(Living, ReadingsFollowTheWorldAtTheirReadTimes) {
  scenario("2026-06-01T06:00:00Z",
           "2026-06-01T06:00:00Z,10.0,50,0\n2026-06-01T06:03:20Z,30.0,50,0\n",
           {{"capacitymAh", 2000}, {"initialPct", 50}});
  Ran r = run(1);
  ASSERT_EQ(r.status, 0) << r.out;
  size_t at = r.out.find(": --- Send/receive data...");
  ASSERT_NE(at, std::string::npos);
  double step_s = std::stod(r.out.substr(at - 8, 8)) / 1e6;
  size_t t = r.out.find("Temperature = ", at);
  ASSERT_NE(t, std::string::npos);
  double read = std::stod(r.out.substr(t + 14));
  EXPECT_GT(step_s, 40.0) << "the first wake's join comes before the report";
  EXPECT_NEAR(read, 10.0 + 0.1 * step_s, 0.1);
}

// Winter nights in the dark: the battery runs out, the wake the clock asked
// for is missed, and the morning's sun brings a power-restored power-up
// that resumes the session the EEPROM kept.
TEST_F(Living, AnEmptyBatteryMissesItsWakeUntilTheSunRestoresThePower) {
  scenario("2026-12-01T16:00:00Z",
           "2026-12-01T16:00:00Z,5.0,80,0\n2026-12-02T08:00:00Z,5.0,80,0\n"
           "2026-12-02T08:01:00Z,5.0,80,400\n2026-12-02T12:00:00Z,5.0,80,400\n",
           {{"capacitymAh", 0.6}, {"initialPct", 100}});
  Ran r = run(1, "2026-12-02T08:30:00Z");
  ASSERT_EQ(r.status, 0) << r.out;
  size_t missed = 0;
  while (missed < r.rows.size() && r.rows[missed].end != "missed") ++missed;
  ASSERT_LT(missed, r.rows.size()) << r.out;
  ASSERT_GT(missed, 1u) << "wakes ran before the battery ran out";
  const zsim::PowerUpRow& m = r.rows[missed];
  EXPECT_EQ(m.n, 0);
  EXPECT_EQ(m.reason, "clock");
  EXPECT_FALSE(m.charge_mC);
  ASSERT_LT(missed + 1, r.rows.size());
  const zsim::PowerUpRow& back = r.rows[missed + 1];
  EXPECT_EQ(back.reason, "power-restored");
  EXPECT_GE(back.start_us, 16ll * 3600 * 1000000) << "not before the sun is up";
  EXPECT_EQ(back.end, "power-off");
  EXPECT_EQ(back.joins, 0) << "the session came back from the EEPROM";
  EXPECT_EQ(back.uplinks, 1);
  EXPECT_NE(r.out.find("missed wakes: 1."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("=== missed wake · "), std::string::npos);
  bool brown = false, restored = false;
  for (const SeriesRow& s : r.all) {
    brown = brown || s.event == "brown-out";
    restored = restored || s.event == "restored";
    if (brown && !restored) {
      EXPECT_EQ(s.solar_w, 0.0) << s.time << ": dark until it comes back";
    }
  }
  EXPECT_TRUE(brown && restored);
}

// A node that hears no join accept stays awake, asking, until --max-awake
// ends it: dark until 06:00, then the sun. The battery goes through the
// power-up hour by hour, so its state at a given hour is the same however
// long the power-up was let run, falls through the dark hours and rises in
// the light ones.
TEST_F(Living, TheBatteryFollowsALongPowerUpHourByHour) {
  const std::string dark_then_light =
      "2026-06-01T00:00:00Z,15.0,60,0\n2026-06-01T06:00:00Z,15.0,60,0\n"
      "2026-06-01T06:00:01Z,15.0,60,100\n2026-06-01T23:00:00Z,15.0,60,100\n";
  struct Case {
    int hours;
    std::vector<SeriesRow> rows;
    double end_soc = 0;
  } cases[] = {{2, {}, 0}, {4, {}, 0}, {6, {}, 0}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.hours);
    TearDown();
    SetUp();
    scenario("2026-06-01T03:00:00Z", dark_then_light, {{"capacitymAh", 1000}, {"initialPct", 40}},
             {{"network", {{"joinAccept", "none"}}}});
    max_awake = static_cast<sim::usec>(c.hours) * kHourUs;
    Ran r = run(1);
    ASSERT_EQ(r.status, 3) << "the power-up hit --max-awake";
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].end, "limit");
    EXPECT_EQ(r.rows[0].awake_us, static_cast<int64_t>(max_awake));
    // The power-up's row, then one at each whole hour through it.
    ASSERT_EQ(r.all.size(), static_cast<size_t>(c.hours) + 1);
    EXPECT_EQ(r.all[0].outcome, "limit");
    EXPECT_EQ(r.all[0].soc, 40.0);
    for (size_t i = 1; i < r.all.size(); ++i) EXPECT_EQ(r.all[i].outcome, "") << r.all[i].time;
    size_t at = r.out.find("% at the end");
    ASSERT_NE(at, std::string::npos) << r.out;
    c.end_soc = std::stod(r.out.substr(r.out.rfind(", ", at) + 2));
    EXPECT_NEAR(c.end_soc, r.all.back().soc, 0.05) << "the last hour's row is the end";
    c.rows = r.all;
  }
  // The same battery at the same hours, whatever the power-up's length.
  for (const Case& c : cases)
    for (const SeriesRow& row : c.rows) {
      const SeriesRow* longest = row_at(cases[2].rows, row.time);
      ASSERT_TRUE(longest) << row.time;
      EXPECT_NEAR(row.soc, longest->soc, 0.02) << c.hours << " h, " << row.time;
    }
  // Dark hours drain about the awake current (a few tens of mA) each; the
  // sunny ones charge.
  const std::vector<SeriesRow>& l = cases[2].rows;
  for (size_t i = 1; i < l.size(); ++i) {
    double per_hour_mAh = (l[i].soc - l[i - 1].soc) * 10.0;  // 1000 mAh: 1 % is 10 mAh
    if (l[i].time <= "2026-06-01T06:00:00Z") {
      EXPECT_LT(per_hour_mAh, -10.0) << l[i].time;
      EXPECT_GT(per_hour_mAh, -60.0) << l[i].time;
      EXPECT_EQ(l[i].charge_ma, 0.0) << l[i].time;
    } else {
      EXPECT_GT(l[i].charge_ma, 50.0) << l[i].time;
      EXPECT_GT(per_hour_mAh, 20.0) << l[i].time;
    }
    EXPECT_GT(l[i].load_ma, 5.0) << l[i].time << ": the board's awake current";
  }
}

// The cell runs empty in the dark while the node is awake: the brown-out
// ends the power-up there (the rails collapse; no wake was due, so none is
// missed), and the morning's sun brings a power-restored power-up.
TEST_F(Living, ABrownOutEndsALongPowerUp) {
  scenario("2026-06-01T01:00:00Z",
           "2026-06-01T00:00:00Z,15.0,60,0\n2026-06-01T05:00:00Z,15.0,60,0\n"
           "2026-06-01T05:00:01Z,15.0,60,300\n2026-06-01T23:00:00Z,15.0,60,300\n",
           {{"capacitymAh", 100}, {"initialPct", 40}}, {{"network", {{"joinAccept", "none"}}}});
  max_awake = 3 * kHourUs;
  Ran r = run(2);
  ASSERT_EQ(r.status, 3) << r.out;  // the second power-up hits --max-awake
  ASSERT_EQ(r.rows.size(), 2u) << r.out;
  const zsim::PowerUpRow& first = r.rows[0];
  EXPECT_EQ(first.end, "brown-out");
  EXPECT_GT(first.awake_us, static_cast<int64_t>(kHourUs / 2));
  EXPECT_LT(first.awake_us, static_cast<int64_t>(2 * kHourUs)) << "40 mAh at some 26 mA";
  EXPECT_EQ(r.rows[1].reason, "power-restored");
  EXPECT_GE(r.rows[1].start_us, static_cast<int64_t>(4 * kHourUs)) << "not before the sun is up";
  EXPECT_NE(r.out.find("missed wakes: 0."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("=== missed wake"), std::string::npos);
  EXPECT_NE(r.out.find("=== brown-out · 2026-06-01T0"), std::string::npos) << r.out;
  // The series: the brown-out where the power-up ended, at 0 %, once.
  size_t brown = 0;
  for (const SeriesRow& s : r.all)
    if (s.event == "brown-out") {
      ++brown;
      EXPECT_EQ(s.soc, 0.0);
      EXPECT_LE(s.time, zsim::format_iso8601_utc(1780275600000000ll + first.awake_us)) << "at or before the cut";
    }
  EXPECT_EQ(brown, 1u);
}

// A resumed folder: the time series goes on in its file (one header, the
// rows in time order, the earlier run's kept), and the console says where
// the node's world stands and what --days adds to it.
TEST_F(Living, AResumedRunAppendsToTheTimeSeries) {
  scenario("2026-06-01T06:00:00Z", "2026-06-01T00:00:00Z,15.0,60,300\n2026-06-03T00:00:00Z,15.0,60,300\n",
           {{"capacitymAh", 2000}, {"initialPct", 50}});
  Ran first = run(3);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.find("Resuming"), std::string::npos) << "a new folder";
  const std::vector<SeriesRow> earlier = read_series(m_tmp + "/series.csv");
  days = 0.25;
  Ran second = run(1);  // the span decides
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("Resuming the node of " + m_tmp + "/state at 2026-06-01T06:"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("; --days 0.25 runs 0.25 more days, to 2026-06-01T12:"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("; the time series goes on in " + m_tmp + "/series.csv."), std::string::npos);
  std::ifstream f(m_tmp + "/series.csv");
  std::stringstream text;
  text << f.rdbuf();
  size_t headers = 0;
  for (size_t at = text.str().find("time,soc_pct"); at != std::string::npos; at = text.str().find("time,soc_pct", at + 1))
    ++headers;
  EXPECT_EQ(headers, 1u);
  std::vector<SeriesRow> all = read_series(m_tmp + "/series.csv");
  ASSERT_EQ(all.size(), earlier.size() + second.all.size());
  for (size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(all[i].time, earlier[i].time) << "kept";
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].time, all[i].time) << i;
  EXPECT_GT(second.series.size(), 20u) << "a quarter day of 15-minute wakes";
  // Every power-up of the span starts before the end the console named.
  size_t to = second.out.find(" more days, to ");
  ASSERT_NE(to, std::string::npos);
  EXPECT_LT(second.series.back().time, second.out.substr(to + 15, 20));
}

// Half a year in the dark (an hourly row each) with an empty battery: the
// SVG of the long series, drawn through its extremes, still marks every
// brown-out and every restored power (the brown-out no extreme of its rows).
TEST_F(Living, ALongSeriesSvgKeepsEveryMark) {
  scenario("2026-12-01T16:00:00Z",
           "2026-12-01T16:00:00Z,5.0,80,0\n2027-06-01T08:00:00Z,5.0,80,0\n"
           "2027-06-01T08:01:00Z,5.0,80,400\n2027-06-01T12:00:00Z,5.0,80,400\n",
           {{"capacitymAh", 0.6}, {"initialPct", 0}});
  plot = m_tmp + "/series.svg";
  Ran r = run(1, "2027-06-01T10:00:00Z");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_GT(r.all.size(), 4000u) << "long enough to be drawn through its extremes";
  std::ifstream in(plot);
  std::stringstream svg;
  svg << in.rdbuf();
  auto uses = [&](const std::string& point) {
    size_t n = 0;
    for (size_t at = svg.str().find(point); at != std::string::npos; at = svg.str().find(point, at + 1)) ++n;
    return n;
  };
  size_t brown = 0, restored = 0;
  for (const SeriesRow& s : r.all) brown += s.event == "brown-out", restored += s.event == "restored";
  ASSERT_GT(brown, 0u);
  ASSERT_GT(restored, 0u);
  // Each mark once, and once in the key (gnuplot's point types 11 and 5).
  EXPECT_EQ(uses("xlink:href='#gpPt10'"), brown + 1);
  EXPECT_EQ(uses("xlink:href='#gpPt4'"), restored + 1);
}

// A recorded series wins over the sky model: the same run with and without
// `site.sky` has the same light and air, row for row.
TEST_F(Living, ARecordedSeriesWinsOverTheSky) {
  const std::string csv = "2026-06-01T05:00:00Z,14.0,60,300\n2026-06-01T09:00:00Z,22.0,50,700\n";
  scenario("2026-06-01T06:00:00Z", csv, {{"capacitymAh", 2000}, {"initialPct", 50}});
  Ran plain = run(3);
  ASSERT_EQ(plain.status, 0) << plain.out;
  // A new run: a new folder and a new series.
  fs::remove_all(m_tmp + "/state");
  fs::remove(m_tmp + "/series.csv");
  scenario("2026-06-01T06:00:00Z", csv, {{"capacitymAh", 2000}, {"initialPct", 50}},
           {{"site", {{"sky", {{"seed", 5}, {"monthlyKt", json::array({0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2,
                                                                        0.2, 0.2, 0.2})}}}}}});
  Ran sky = run(3);
  ASSERT_EQ(sky.status, 0) << sky.out;
  ASSERT_EQ(plain.all.size(), sky.all.size());
  for (size_t i = 0; i < plain.all.size(); ++i) {
    SCOPED_TRACE(plain.all[i].time);
    EXPECT_EQ(plain.all[i].solar_w, sky.all[i].solar_w);
    EXPECT_EQ(plain.all[i].temperature, sky.all[i].temperature);
  }
  EXPECT_GT(sky.series.front().solar_w, 1.0);
}

// Three days in June, the second dark (lit only after its last hour): the run's report rates the whole
// days against the clear sky, names the lowest charge and when, and the
// plot shades the dull day.
TEST_F(Living, TheRunReportsItsDullDaysAndLowestCharge) {
  scenario("2026-06-01T00:00:00Z",
           "2026-06-01T00:00:00Z,15.0,60,800\n2026-06-01T23:00:00Z,15.0,60,800\n"
           "2026-06-01T23:01:00Z,15.0,60,0\n2026-06-02T23:00:00Z,15.0,60,0\n"
           "2026-06-02T23:01:00Z,15.0,60,800\n2026-06-04T06:00:00Z,15.0,60,800\n",
           {{"capacitymAh", 2000}, {"initialPct", 50}},
           {{"device", {{"sleepMinutes", 240}}}, {"site", {{"longitudeDeg", 0.0}, {"dullBelow", 0.3}}}});
  plot = m_tmp + "/series.svg";
  Ran r = run(1, "2026-06-04T02:00:00Z");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("of 3 whole days 1 below 30 % of the clear sky's energy, the longest spell 1 day from 2026-06-02."),
            std::string::npos)
      << r.out;
  double low = 101;
  std::string when;
  for (const SeriesRow& s : r.all)
    if (s.soc < low) low = s.soc, when = s.time;
  char expect[96];
  snprintf(expect, sizeof expect, "Lowest charge: %.1f %% at %s", low, when.c_str());
  EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
  std::ifstream in(plot);
  std::stringstream svg;
  svg << in.rdbuf();
  EXPECT_NE(svg.str().find("dull days (below 30 % of clear sky)"), std::string::npos);
}

}  // namespace

namespace {

struct BadCase {
  const char* name;
  const char* patch;    // merged into a scenario with a site
  const char* csv;      // the weather file's rows after its header (nullptr: no file)
  const char* message;  // the error, after the scenario's path
};

const BadCase kBad[] = {
    {"latitude out of range", R"({"site": {"latitudeDeg": 91}})", nullptr,
     "site.latitudeDeg: expected a number from -89.9 to 89.9"},
    {"unknown site field", R"({"site": {"cloud": 0.2}})", nullptr, "site.cloud: unknown field"},
    {"shading as text", R"({"site": {"shading": "half"}})", nullptr, "site.shading: expected a number"},
    {"climate field", R"({"site": {"climate": {"meanC": 99}}})", nullptr,
     "site.climate.meanC: expected a number from -60 to 60"},
    {"sky by an unknown name", R"({"site": {"sky": "stormy"}})", nullptr,
     "site.sky: expected \"clear\", \"cloudy\" or an object with monthlyKt and seed"},
    {"sky as a number", R"({"site": {"sky": 0.5}})", nullptr,
     "site.sky: expected \"clear\", \"cloudy\" or an object with monthlyKt and seed"},
    {"sky field unknown", R"({"site": {"sky": {"clouds": 3}}})", nullptr, "site.sky.clouds: unknown field"},
    {"sky seed negative", R"({"site": {"sky": {"seed": -1}}})", nullptr,
     "site.sky.seed: expected a whole number from 0 to 9007199254740991"},
    {"sky seed fractional", R"({"site": {"sky": {"seed": 1.5}}})", nullptr,
     "site.sky.seed: expected a whole number from 0 to 9007199254740991"},
    {"sky months too few", R"({"site": {"sky": {"monthlyKt": [0.4, 0.5]}}})", nullptr,
     "site.sky.monthlyKt: expected 12 mean daily clearness indices, January first"},
    {"sky month out of range", R"({"site": {"sky": {"monthlyKt": [0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.95, 0.4]}}})",
     nullptr, "site.sky.monthlyKt[10]: expected a clearness index from 0.1 to 0.85"},
    {"sky month as text", R"({"site": {"sky": {"monthlyKt": [0.4, 0.4, 0.4, 0.4, 0.4, "x", 0.4, 0.4, 0.4, 0.4, 0.4, 0.4]}}})",
     nullptr, "site.sky.monthlyKt[5]: expected a number"},
    {"dull share zero", R"({"site": {"dullBelow": 0}})", nullptr, "site.dullBelow: expected a number above 0, at most 1"},
    {"battery model without a site", R"({"site": null, "battery": {"internalOhm": 0.1}})", nullptr,
     "battery.internalOhm: needs a site"},
    {"falling OCV", R"({"battery": {"ocv": [[0, 3.0], [50, 3.9], [100, 3.8]]}})", nullptr,
     "battery.ocv[2]: percentages must rise and voltages must not fall"},
    {"capacity zero", R"({"battery": {"capacitymAh": 0}})", nullptr, "battery.capacitymAh: expected a capacity above 0"},
    {"missing weather file", R"({"site": {"weather": "none.csv"}})", nullptr, "none.csv: cannot be read"},
    {"weather row too short", R"({"site": {"weather": "w.csv"}})", "2026-01-01T00:00:00Z,5,80,0\n2026-01-01T01:00:00Z,5\n",
     "w.csv line 3: expected 4 fields, found 2"},
    {"weather time", R"({"site": {"weather": "w.csv"}})", "yesterday,5,80,0\n",
     "w.csv line 2: 'yesterday' is not an ISO 8601 UTC time"},
    {"weather humidity", R"({"site": {"weather": "w.csv"}})", "2026-01-01T00:00:00Z,5,180,0\n",
     "w.csv line 2: humidity: expected 0 to 100 %"},
    {"weather times falling", R"({"site": {"weather": "w.csv"}})",
     "2026-01-01T01:00:00Z,5,80,0\n2026-01-01T00:00:00Z,5,80,0\n", "w.csv line 3: times must rise"},
};

TEST(LivingScenario, BadFieldsAndWeatherRowsAreNamed) {
  char t[] = "/tmp/zarvik-living-bad-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t;
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.name);
    json sc = json::parse(R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
        "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"}, "site": {"peakW": 1.0}})");
    sc.merge_patch(json::parse(c.patch));
    if (c.csv) std::ofstream(dir + "/w.csv") << "time,temperature,humidity,irradiance\n" << c.csv;
    std::ofstream(dir + "/s.json") << sc.dump();
    zsim::Scenario s;
    std::string error;
    EXPECT_FALSE(zsim::Scenario::load(dir + "/s.json", &s, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.rfind(dir + "/s.json: ", 0), 0u) << error;
  }
  fs::remove_all(dir);
}

TEST(LivingScenario, TheSeriesAndThePlotNeedASite) {
  json sc = json::parse(R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
      "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"}, "battery": {"capacitymAh": 500}})");
  char t[] = "/tmp/zarvik-living-opt-XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t;
  std::ofstream(dir + "/s.json") << sc.dump();
  zsim::Options o;
  o.state_dir = dir + "/state";
  o.scenario_path = dir + "/s.json";
  o.plot = dir + "/p.svg";
  zsim::Scenario s;
  std::string error;
  EXPECT_FALSE(zsim::check_inputs(o, &s, &error));
  EXPECT_EQ(error, "--plot: needs a scenario with a site (the built-in demo has one)");
  EXPECT_FALSE(s.living);
  // With a site, the picture's format comes from the name: anything else is refused.
  o.scenario_path.clear();
  o.plot = dir + "/p.jpg";
  EXPECT_FALSE(zsim::check_inputs(o, &s, &error));
  EXPECT_EQ(error, "--plot: " + o.plot + ": the picture is drawn as .svg or .png; name the file so");
  EXPECT_FALSE(fs::exists(o.state_dir));
  fs::remove_all(dir);
}

}  // namespace
