#include "scenario.h"

#include <gtest/gtest.h>

namespace {

using zsim::Scenario;

const char* kMinimal = R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
  "appKey": "000102030405060708090A0B0C0D0E0F", "region": "US915", "subBand": 2}})";

TEST(Scenario, MinimalFileTakesEveryDefault) {
  Scenario s;
  std::string err;
  ASSERT_TRUE(Scenario::parse(kMinimal, &s, &err)) << err;
  EXPECT_EQ(s.device.devEUI, 0x70B3D57ED0000001ull);
  EXPECT_EQ(s.device.joinEUI, 1u);
  EXPECT_EQ(s.device.appKey[15], 0x0F);
  EXPECT_EQ(s.device.region, 1);
  EXPECT_EQ(s.device.subBand, 2);
  EXPECT_EQ(s.device.sleepMinutes, 15);
  EXPECT_FALSE(s.device.nwkKey.has_value());
  EXPECT_TRUE(s.provision);
  EXPECT_EQ(s.startEpochUs, 1767225600ll * 1000000);
  EXPECT_EQ(s.network.net_id, 0x13u);
  EXPECT_EQ(s.network.join_accept, netserver::Window::Rx1);
  zsim::PowerUpPlan p = s.plan(1);
  EXPECT_DOUBLE_EQ(p.environment.temperatureC, 21.5);
  EXPECT_DOUBLE_EQ(p.environment.solar.shuntmV, -10.5);
  EXPECT_EQ(p.environment.batteryPercent, 87);
  EXPECT_FALSE(p.faults.pmuIgnorePowerOff);
  EXPECT_FALSE(p.config);
}

TEST(Scenario, PowerUpEntriesOverrideFieldByFieldForTheirRange) {
  Scenario s;
  std::string err;
  ASSERT_TRUE(Scenario::parse(R"({"device": {"devEUI": "0000000000000002", "joinEUI": "0000000000000001",
    "appKey": "000102030405060708090A0B0C0D0E0F", "region": 0},
    "environment": {"battery": {"busV": 4.1}},
    "faults": {"rtc": {"noAckFirst": 2}},
    "powerUps": [{"n": [4, 6], "environment": {"temperatureC": 50.0, "solar": {"shuntmV": 1.0}}},
                 {"n": 5, "pirHighMs": 2500, "fall": true, "faults": {"pmu": {"ignorePowerOff": true}}},
                 {"n": 7, "config": true, "console": [{"rw": "r", "command": 100}, {"rw": "w", "command": 1, "data": "1E"}]}]})",
                              &s, &err))
      << err;
  zsim::PowerUpPlan p3 = s.plan(3), p5 = s.plan(5), p7 = s.plan(7);
  EXPECT_DOUBLE_EQ(p3.environment.temperatureC, 21.5);
  EXPECT_DOUBLE_EQ(p3.environment.battery.busV, 4.1);
  EXPECT_DOUBLE_EQ(p3.environment.battery.shuntmV, 2.3);  // merged, not replaced
  EXPECT_EQ(p3.faults.rtc.noAckFirst, 2);
  EXPECT_DOUBLE_EQ(p5.environment.temperatureC, 50.0);
  EXPECT_DOUBLE_EQ(p5.environment.solar.shuntmV, 1.0);
  EXPECT_DOUBLE_EQ(p5.environment.solar.busV, 18.2);
  EXPECT_EQ(p5.pirHighMs, 2500);
  EXPECT_TRUE(p5.fall);
  EXPECT_TRUE(p5.faults.pmuIgnorePowerOff);
  EXPECT_EQ(p5.faults.rtc.noAckFirst, 2);
  EXPECT_FALSE(s.plan(6).fall);
  ASSERT_EQ(p7.console.size(), 2u);
  EXPECT_TRUE(p7.config);
  EXPECT_EQ(p7.console[1].rw, 'w');
  EXPECT_EQ(p7.console[1].data[0], 0x1E);
  EXPECT_EQ(p7.console[1].data[1], 0x00);  // zero-filled to 16 bytes
}

TEST(Scenario, BadInputNamesThePathOfTheField) {
  struct Case {
    const char* patch;  // merged into the minimal scenario's top level
    const char* path;
  } cases[] = {
      {R"("devic": {})", "devic: unknown field"},
      {R"("device": {"devEUI": "70B3", "joinEUI": "0000000000000001", "appKey": "00", "region": "EU868"})",
       "device.devEUI: expected 16 hex digits"},
      {R"("device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
          "appKey": "000102030405060708090A0B0C0D0E0F", "region": "EU869"})",
       "device.region: 'EU869' is not a region"},
      {R"("device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
          "appKey": "000102030405060708090A0B0C0D0E0F"})",
       "device.region: required field is missing"},
      {R"("environment": {"temperatureC": "hot"})", "environment.temperatureC: expected a number"},
      {R"("environment": {"solar": {"busv": 1}})", "environment.solar.busv: unknown field"},
      {R"("powerUps": [{"n": 1}, {"n": [5, 3]}])", "powerUps[1].n: last is before first"},
      {R"("powerUps": [{"n": 1, "console": [{"rw": "w", "command": 4, "data": "000102030405060708090A0B0C0D0E0F00"}]}])",
       "powerUps[0].console[0].data: expected 0 to 32 hex digits"},
      {R"("powerUps": [{"n": 2, "faults": {"pmu": {"ignorePowerOf": true}}}])",
       "powerUps[0].faults.pmu.ignorePowerOf: unknown field"},
      {R"("network": {"joinAccept": "rx3"})", "network.joinAccept: must be"},
      {R"("network": {"downlinks": [{"afterUplink": 2, "hex": "0F"}]})", "network.downlinks[0].port: missing"},
      {R"("network": {"loss": {"up": 1.5}})", "network.loss.up: must be a number from 0"},
      {R"("network": {"gatway": {}})", "network.gatway"},
      {R"("start": "2026-02-30T00:00:00Z")", "start: expected an ISO 8601 UTC time"},
      {R"("faults": {"eeprom": {"powerCutAfterWrites": 2.5}})",
       "faults.eeprom.powerCutAfterWrites: expected a whole number"},
      // Values outside what the chips can report or the faults count.
      {R"("environment": {"temperatureC": 150.5})", "environment.temperatureC: expected -50 to 150, not 150.5"},
      {R"("environment": {"humidityPct": -1})", "environment.humidityPct: expected 0 to 100, not -1"},
      {R"("environment": {"batteryPercent": 101})", "environment.batteryPercent: expected 0 to 100, not 101"},
      {R"("powerUps": [{"n": 1, "environment": {"output": {"shuntmV": -200.0}}}])",
       "powerUps[0].environment.output.shuntmV: expected -163.84 to 163.8, not -200.0"},
      {R"("environment": {"battery": {"busV": 33}})", "environment.battery.busV: expected -32.768 to 32.76, not 33"},
      {R"("faults": {"rtc": {"noAckFirst": -1}})", "faults.rtc.noAckFirst: expected 0 to 1000000, not -1"},
      {R"("faults": {"eeprom": {"powerCutTornBytes": 65}})", "faults.eeprom.powerCutTornBytes: expected 0 to 64, not 65"},
      // A key given twice, at any depth: which one counts would be a guess.
      {R"("start": "2026-01-01T00:00:00Z", "start": "2026-02-01T00:00:00Z")", "start: the key is given twice"},
      {R"("device": {"devEUI": "70B3D57ED0000001", "devEUI": "70B3D57ED0000002"})", "device.devEUI: the key is given twice"},
      {R"("powerUps": [{"n": 1}, {"n": 2, "environment": {"solar": {"busV": 1, "busV": 2}}}])",
       "powerUps[1].environment.solar.busV: the key is given twice"},
      {R"("network": {"loss": {"up": 0.1}, "loss": {"down": 0.1}})", "network.loss: the key is given twice"},
      // Numbers beyond a double: refused by the parser itself, with their field.
      {R"("start": -1e999)", "start: the number -1e999 is out of range"},
      {R"("environment": {"solar": {"busV": 1e400}})", "environment.solar.busV: the number 1e400 is out of range"},
      {R"("powerUps": [{"n": 1}, {"n": [2, 1e400]}])", "powerUps[1].n[1]: the number 1e400 is out of range"},
      {R"("network": {"downlinks": [{"afterUplink": 1, "port": 20, "hex": "0A"}, {"afterUplink": -1e999}]})",
       "network.downlinks[1].afterUplink: the number -1e999 is out of range"},
  };
  for (const Case& c : cases) {
    // A patch that gives the device stands in place of the minimal one's.
    std::string text = std::string(c.patch).rfind("\"device\"", 0) == 0
                           ? std::string("{") + c.patch + "}"
                           : std::string(kMinimal).insert(std::string(kMinimal).size() - 1, std::string(", ") + c.patch);
    Scenario s;
    std::string err;
    EXPECT_FALSE(Scenario::parse(text, &s, &err)) << c.patch;
    EXPECT_EQ(err.rfind(c.path, 0), 0u) << "got: " << err;
  }
  std::string err;
  Scenario s;
  EXPECT_FALSE(Scenario::parse("{\"device\": ", &s, &err));
  EXPECT_EQ(err.rfind("not valid JSON: parse error at line 1, column 12:", 0), 0u) << err;
  EXPECT_FALSE(Scenario::parse("[1]", &s, &err));
  EXPECT_EQ(err, "the document: expected an object");
  EXPECT_EQ(err.find("json.exception"), std::string::npos) << "the library's identifier is not shown: " << err;
}

TEST(Scenario, BuiltInDemoIsValid) {
  Scenario s;
  std::string err;
  ASSERT_TRUE(Scenario::parse(Scenario::demo(), &s, &err)) << err;
  EXPECT_EQ(s.device.region, 0);
  EXPECT_FALSE(s.network.downlinks.empty());
  EXPECT_GT(s.plan(4).environment.temperatureC, 45.0);
  EXPECT_TRUE(s.plan(6).fall);
}

TEST(Iso8601, ParsesAndFormatsUtc) {
  int64_t us;
  ASSERT_TRUE(zsim::parse_iso8601_utc("2026-12-22T14:05:30Z", &us));
  EXPECT_EQ(zsim::format_iso8601_utc(us), "2026-12-22T14:05:30Z");
  ASSERT_TRUE(zsim::parse_iso8601_utc("2026-01-01T00:00Z", &us));
  EXPECT_EQ(us, 1767225600ll * 1000000);
  EXPECT_FALSE(zsim::parse_iso8601_utc("2026-01-01 00:00:00", &us));
  EXPECT_FALSE(zsim::parse_iso8601_utc("2026-01-01T00:00:00+01:00", &us));
}

}  // namespace
