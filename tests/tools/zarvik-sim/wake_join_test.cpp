// Whole wakes: provisioning, the join, the report and the resumed session;
// failed activations and their count.
#include "wake_run.h"

namespace wake_run {
namespace {

// --- provisioning, join, report, resume -------------------------------------

struct RegionCase {
  const char* name;
  const char* region;
  int subBand;
  const char* adrLine;
  int dataSf;           // spreading factor of the report's frame; 0: any
  uint32_t loHz, hiHz;  // where the frames may go
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }

class BlankBoard : public Wake, public ::testing::WithParamInterface<RegionCase> {};

TEST_P(BlankBoard, IsProvisionedJoinsAndReportsWhatTheSensorsMeasure) {
  const RegionCase& c = GetParam();
  RunResult r = run({{"device", {{"region", c.region}, {"subBand", c.subBand}}},
                     {"network", {{"gateway", {{"subBand", c.subBand == 0 ? 2 : c.subBand}}}}}},
                    1);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.wakes.size(), 1u);
  const std::string& w = r.wakes[0];
  // The wake in its order: provisioning, join, report, power-off.
  std::vector<std::string> order = {"### Entered Config mode ###",
                                    "### Config Timeout. Returning to normal operation. ###",
                                    "--- Manage battery charging",
                                    "--- Turn on radio",
                                    "--- Activating LoRa WAN...",
                                    "Boot count: 4294967295\n",
                                    "Nonces state: RADIOLIB_ERR_NONCES_DISCARDED\n",
                                    "ActivateOTAA state: RADIOLIB_LORAWAN_NEW_SESSION\n",
                                    "Joined network\n",
                                    c.adrLine,
                                    "--- Send/receive data...",
                                    "Temperature = 21.5",
                                    "Battery voltage: 87\n",
                                    "Send state: ",
                                    "--- Saving LoRaWAN session...",
                                    "--- Preparing for shut-down.",
                                    "Setting RTC sleep interval: 15 minutes.\n",
                                    "--- Shutting down system."};
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(pos(w, order[i - 1]), pos(w, order[i])) << order[i] << "\n" << w;
  EXPECT_FALSE(has(w, "Join failed")) << w;
  EXPECT_FALSE(has(w, "Received downlink")) << w;

  // The table and the summary file.
  ASSERT_EQ(r.rows.size(), 1u);
  const zsim::PowerUpRow& row = r.rows[0];
  EXPECT_EQ(row.reason, "first-power");
  EXPECT_EQ(row.end, "power-off");
  EXPECT_EQ(row.start_us, 0);
  EXPECT_EQ(row.armed_minutes, 15);
  EXPECT_EQ(row.joins, 1);
  EXPECT_EQ(row.uplinks, 1);
  EXPECT_FALSE(row.output_line);
  EXPECT_FALSE(row.downlink.has_value());
  ASSERT_TRUE(r.summary.is_array()) << r.out;
  EXPECT_EQ(r.summary, json::array({row.to_json()}));

  // The air: one join request with the provisioned identity, one report on
  // port 10 from the address the network gave.
  std::vector<Frame> joins, reports;
  for (const Frame& f : r.frames) {
    EXPECT_GE(f.j["freq_hz"].get<uint32_t>(), c.loHz) << f.j;
    EXPECT_LE(f.j["freq_hz"].get<uint32_t>(), c.hiHz) << f.j;
    if (f.join_request()) joins.push_back(f);
    if (f.data_up()) reports.push_back(f);
  }
  ASSERT_EQ(joins.size(), 1u);
  ASSERT_EQ(joins[0].phy.size(), 23u);
  EXPECT_EQ(std::vector<uint8_t>(joins[0].phy.begin() + 1, joins[0].phy.begin() + 17),
            from_hex("0100000000000000010000D07ED5B370"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fport(), 10);
  // The network answered the report with MAC commands only: a downlink
  // without application payload, so no command is looked at.
  bool answered = false;
  for (const Frame& f : r.frames)
    if (!f.up() && f.j["heard"] == true && f.t_us() > reports[0].t_us()) answered = true;
  EXPECT_TRUE(answered);
  EXPECT_FALSE(has(w, "Send state: ERR_NONE")) << "a downlink came: the send returns its window\n" << w;
  EXPECT_EQ(reports[0].phy.size(), 8u + (reports[0].phy[5] & 0x0F) + 1 + 48 + 4);
  if (c.dataSf) {
    EXPECT_EQ(reports[0].j["sf"].get<int>(), c.dataSf);
  }

  // The network's record holds the values the sensors were given, within
  // their resolution (INA3221: steps of 40 µV shunt and 8 mV bus voltage;
  // AHT10: 20-bit codes).
  auto net = network();
  const netserver::DeviceState* d = net->device(kDevEUI);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->session.has_value());
  EXPECT_EQ(d->session->dev_addr, reports[0].dev_addr());
  ASSERT_EQ(d->reports.size(), 1u);
  const json& rep = d->reports[0];
  const double bus = 0.008, shunt = 0.00004;
  EXPECT_NEAR(rep["busVoltageSolar"].get<double>(), 18.2, bus);
  EXPECT_NEAR(rep["current_mASolar"].get<double>(), 10.5 / 0.0105, shunt * 1000 / 0.0105);
  EXPECT_NEAR(rep["loadVoltageSolar"].get<double>(), 18.2 - 0.0105, bus + shunt);
  EXPECT_NEAR(rep["busVoltageBattery"].get<double>(), 3.95, bus);
  EXPECT_NEAR(rep["current_mABattery"].get<double>(), -2.3 / 0.0115, shunt * 1000 / 0.0115);
  EXPECT_NEAR(rep["loadVoltageBattery"].get<double>(), 3.95 + 0.0023, bus + shunt);
  EXPECT_NEAR(rep["busVoltageOutput"].get<double>(), 3.3, bus);
  EXPECT_NEAR(rep["current_mAOutput"].get<double>(), 5.0 / 0.01, shunt * 1000 / 0.01);
  EXPECT_NEAR(rep["loadVoltageOutput"].get<double>(), 3.3 + 0.005, bus + shunt);
  EXPECT_NEAR(rep["temperature"].get<double>(), 21.5, 200.0 / (1 << 20));
  EXPECT_NEAR(rep["humidity"].get<double>(), 48.0, 100.0 / (1 << 20));
  EXPECT_EQ(rep["pir"], false);
  EXPECT_EQ(rep["fall"], false);
  EXPECT_EQ(rep["batteryPercent"], 87);

  // The EEPROM: the identity as programmed, the new session and its nonces,
  // the counters of a first normal wake, the charging mode initialised.
  json e = eeprom();
  ASSERT_TRUE(e["formatted"].get<bool>()) << e.dump(1);
  const json& cb = e["controlBlock"];
  EXPECT_EQ(cb["devEUI"], "70B3D57ED0000001");
  EXPECT_EQ(cb["joinEUI"], "0000000000000001");
  EXPECT_EQ(cb["appKey"], "2B7E151628AED2A6ABF7158809CF4F3C");
  EXPECT_EQ(cb["sleepInterval"], 15);
  EXPECT_EQ(cb["region"], c.region);
  EXPECT_EQ(cb["lorawanSubBand"], c.subBand);
  const json& db = e["dataBlock"];
  EXPECT_EQ(db["boot_count"], 0) << "0xFFFFFFFF of a new store, plus one";
  EXPECT_EQ(db["boot_since_unsuccess"], 0);
  EXPECT_EQ(db["chargingMode"], "automatic");
  EXPECT_EQ(db["ZarvikCRGisAuto"], 1);
  EXPECT_EQ(db["nonces"]["signatureValid"], true);
  EXPECT_EQ(db["nonces"]["active"], 1);
  EXPECT_EQ(db["nonces"]["devNonce"], joins[0].dev_nonce() + 1);
  EXPECT_EQ(db["session"]["signatureValid"], true);
  EXPECT_EQ(db["session"]["belongsToNonces"], true);
  EXPECT_EQ(db["session"]["fCntUp"], 1);
  char addr[16];
  snprintf(addr, sizeof addr, "%08X", static_cast<unsigned>(d->session->dev_addr));
  EXPECT_EQ(db["session"]["devAddr"], addr);
}

INSTANTIATE_TEST_SUITE_P(Regions, BlankBoard,
                         ::testing::Values(RegionCase{"EU868", "EU868", 0, "868-region detected: ADR ON (default DR)\n",
                                                      0, 863000000, 870000000},
                                           // DR2 of US915 is SF8 at 125 kHz; sub-band 2: 903.9 to 905.3 MHz up.
                                           RegionCase{"US915SubBand2", "US915", 2,
                                                      "915-region detected: ADR ON, starting DR2\n", 8, 903900000,
                                                      927500000}),
                         [](const ::testing::TestParamInfo<RegionCase>& i) { return std::string(i.param.name); });

TEST_F(Wake, NextPowerUpResumesTheSessionWithoutAJoinAndWakesWhenArmed) {
  RunResult first = run(json::object(), 1);
  ASSERT_EQ(first.status, 0) << first.out;
  // A second run on the same folder continues the same node and network.
  RunResult r = run(json::object(), 2);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& w = r.wakes[i];
    EXPECT_FALSE(has(w, "Entered Config mode")) << "already provisioned\n" << w;
    EXPECT_TRUE(has(w, "Boot count: " + std::to_string(i) + "\n")) << w;
    EXPECT_TRUE(has(w, "ActivateOTAA state: RADIOLIB_LORAWAN_SESSION_RESTORED\nJoined network\n")) << w;
    EXPECT_EQ(r.rows[i].reason, "clock");
    EXPECT_EQ(r.rows[i].joins, 0);
    EXPECT_EQ(r.rows[i].uplinks, 1);
  }
  // Each wake comes at the end of the countdown armed by the one before:
  // 15 minute ticks on whole minutes of the world's time.
  const zsim::PowerUpRow& a = first.rows[0];
  int64_t end_a = a.start_us + a.awake_us;
  EXPECT_GT(r.rows[0].start_us, end_a + 14 * kMinute);
  EXPECT_LE(r.rows[0].start_us, end_a + 15 * kMinute);
  EXPECT_EQ(r.rows[0].start_us % kMinute, 0);
  EXPECT_EQ(r.rows[1].start_us, r.rows[0].start_us + 15 * kMinute);

  int joins = 0, ups = 0;
  for (const Frame& f : r.frames) {
    joins += f.join_request();
    ups += f.data_up();
  }
  EXPECT_EQ(joins, 0);
  EXPECT_EQ(ups, 2);
  auto net = network();
  const netserver::DeviceState* d = net->device(kDevEUI);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->reports.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d->reports[i]["fCnt"], i);
  json db = eeprom()["dataBlock"];
  EXPECT_EQ(db["boot_count"], 2);
  EXPECT_EQ(db["session"]["fCntUp"], 3);
  EXPECT_EQ(db["session"]["belongsToNonces"], true);
  EXPECT_EQ(db["boot_since_unsuccess"], 0);
}

TEST_F(Wake, BootCountOfAThousandForcesAJoinWithValidRecords) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  uint32_t addr_before = network()->device(kDevEUI)->session->dev_addr;
  for (uint32_t boot : {999u, 1000u}) {
    SCOPED_TRACE(boot);
    poke_le(0, boot, 4);
    RunResult r = run(json::object(), 1);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string& w = r.wakes[0];
    EXPECT_TRUE(has(w, "Boot count: " + std::to_string(boot) + "\n")) << w;
    bool forced = boot == 1000;
    EXPECT_EQ(has(w, "Clearing session\n"), forced) << w;
    EXPECT_EQ(has(w, "RADIOLIB_LORAWAN_NEW_SESSION"), forced) << w;
    EXPECT_EQ(r.rows[0].joins, forced ? 1 : 0);
    EXPECT_EQ(r.rows[0].uplinks, 1);
    json db = eeprom()["dataBlock"];
    EXPECT_EQ(db["boot_count"], boot + 1);
    EXPECT_EQ(db["session"]["belongsToNonces"], true);
    auto net = network();
    const netserver::DeviceState* d = net->device(kDevEUI);
    char addr[16];
    snprintf(addr, sizeof addr, "%08X", static_cast<unsigned>(d->session->dev_addr));
    EXPECT_EQ(db["session"]["devAddr"], addr);
    EXPECT_EQ(d->session->dev_addr != addr_before, forced);
  }
}

// --- activation failures -----------------------------------------------------


TEST_F(Wake, TwoFailedActivationsAreCountedThenTheThirdJoinsAndTheCountIsZero) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  poke_store(6, std::vector<uint8_t>(290, 0));  // the session record erased: the next wake joins
  ASSERT_EQ(eeprom()["dataBlock"]["boot_since_unsuccess"], 0);
  StateWorld world(m_state);
  int joins_heard = 0;
  world.w->network().set_filter(
      [&](const world::HeardFrame& h) { return h.phy.empty() || h.phy[0] >> 5 != 0 || ++joins_heard > 2; });
  world::PowerUpRecord r = world.next_power_up();
  const std::string& w = world.console;
  EXPECT_EQ(r.end, sim::PowerEnd::PowerOff) << w;
  EXPECT_EQ(count_of(w, "ActivateOTAA state: RADIOLIB_ERR_NO_JOIN_ACCEPT\nJoin failed\n"), 2) << w;
  // Each failure adds one to the count the store holds; the success clears it.
  EXPECT_LT(pos(w, "Join failed\nBoot count since unsuccessful join: 1\n"),
            pos(w, "Join failed\nBoot count since unsuccessful join: 2\n"))
      << w;
  EXPECT_LT(pos(w, "Boot count since unsuccessful join: 2\n"),
            pos(w, "ActivateOTAA state: RADIOLIB_LORAWAN_NEW_SESSION\nJoined network\n"))
      << w;
  EXPECT_EQ(count_of(w, "Boot count since unsuccessful join"), 2) << w;
  EXPECT_FALSE(has(w, "Clearing session")) << w;
  EXPECT_EQ(count_of(w, "Boot count: 0\n"), 3) << w;

  std::vector<Frame> joins, ups;
  for (const Frame& f : world.frames()) {
    if (f.join_request()) joins.push_back(f);
    if (f.data_up()) ups.push_back(f);
  }
  ASSERT_EQ(joins.size(), 3u);
  for (size_t i = 1; i < joins.size(); ++i) {
    EXPECT_EQ(joins[i].dev_nonce(), joins[i - 1].dev_nonce() + 1) << "a new DevNonce for every request";
    // A minute's wait after the failed attempt, whose receive windows take a few seconds.
    int64_t gap = joins[i].t_us() - joins[i - 1].t_us();
    EXPECT_GT(gap, kMinute);
    EXPECT_LT(gap, kMinute + 10 * 1000000);
  }
  EXPECT_EQ(ups.size(), 1u);
  json db = world.eeprom()["dataBlock"];
  EXPECT_EQ(db["boot_since_unsuccess"], 0);
  EXPECT_EQ(db["boot_count"], 1);
  EXPECT_EQ(db["nonces"]["devNonce"], joins.back().dev_nonce() + 1);
  EXPECT_EQ(db["session"]["belongsToNonces"], true);
  ASSERT_NE(world.w->server().device(kDevEUI), nullptr);
  EXPECT_EQ(world.w->server().device(kDevEUI)->reports.size(), 2u);
}

TEST_F(Wake, StoredFailureCountOf65535WrapsToZeroOnTheNextFailure) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  poke_le(4, 65535, 2);
  poke_store(6, std::vector<uint8_t>(290, 0));
  // The network sends no join accept: the wake retries until the limit.
  RunResult r = run({{"network", {{"joinAccept", "none"}}}}, 1, "150s");
  ASSERT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.rows[0].end, "limit");
  const std::string& w = r.wakes[0];
  EXPECT_LT(pos(w, "Boot count since unsuccessful join: 0\n"), pos(w, "Boot count since unsuccessful join: 1\n")) << w;
  EXPECT_LT(pos(w, "Boot count since unsuccessful join: 1\n"), pos(w, "Boot count since unsuccessful join: 2\n")) << w;
  EXPECT_FALSE(has(w, "65536")) << w;
  EXPECT_FALSE(has(w, "Clearing session because of 10 unsuccessful joins")) << w;
  EXPECT_EQ(r.rows[0].joins, 3);
  EXPECT_EQ(eeprom()["dataBlock"]["boot_since_unsuccess"], 2) << "each failure reaches the EEPROM at once";
}

// The power goes while the node retries a join that the network does not
// answer: before its request, in the request, in either receive window, in
// the minute's wait. Whatever the moment, the next wake's join request
// carries a DevNonce above every one sent before, and the failures counted
// before the cut are still counted.
TEST_F(Wake, PowerCutsInTheJoinRetryLoopNeverSendADevNonceTwice) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  poke_store(6, std::vector<uint8_t>(290, 0));
  fs::path base = m_tmp + "/base";
  fs::copy(m_state, base, fs::copy_options::recursive);
  const json refuse = {{"network", {{"joinAccept", "none"}}}};
  RunResult uncut = run(refuse, 1, "130s");
  ASSERT_EQ(uncut.rows.at(0).end, "limit");
  std::vector<int64_t> requests;  // since power-up
  for (const Frame& f : uncut.frames)
    if (f.join_request()) requests.push_back(f.t_us() - uncut.rows[0].start_us);
  ASSERT_GE(requests.size(), 2u);
  int cuts = 0;
  for (size_t a = 0; a < 2; ++a)
    for (double after_s : {-0.5, 0.02, 1.0, 5.02, 5.5, 6.02, 6.5, 30.0}) {
      const double at_s = static_cast<double>(requests[a]) / 1e6 + after_s;
      SCOPED_TRACE("power cut " + std::to_string(after_s) + " s after join request " + std::to_string(a + 1));
      fs::remove_all(m_state);
      fs::copy(base, m_state, fs::copy_options::recursive);
      RunResult cut = run(refuse, 1, std::to_string(at_s) + "s");
      ASSERT_EQ(cut.rows.at(0).end, "limit");
      ++cuts;
      std::vector<uint16_t> sent;
      for (const Frame& f : cut.frames)
        if (f.join_request()) sent.push_back(f.dev_nonce());
      if (after_s == 30.0) {
        EXPECT_EQ(eeprom()["dataBlock"]["boot_since_unsuccess"], a + 1) << "the failures counted in the wait";
      }
      RunResult next = run(json::object(), 1);
      ASSERT_EQ(next.status, 0) << next.out;
      EXPECT_EQ(next.rows.at(0).uplinks, 1) << next.wakes.at(0);
      for (const Frame& f : next.frames) {
        if (!f.join_request()) continue;
        for (uint16_t earlier : sent) EXPECT_GT(f.dev_nonce(), earlier) << next.wakes.at(0);
      }
    }
  EXPECT_EQ(cuts, 16);
}

TEST_F(Wake, AbsentRadioFailsTheActivationAndRetriesEachMinute) {
  RunResult r = run({{"faults", {{"radio", {{"absent", true}}}}}}, 1, "200s");
  EXPECT_EQ(r.status, 3);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].end, "limit");
  const std::string& w = r.wakes[0];
  EXPECT_LT(pos(w, "--- Initialising radio...\nRadio not initialized\n"), pos(w, "--- Activating LoRa WAN...")) << w;
  long long first = trace_time(w, "--- Activating LoRa WAN...");
  ASSERT_GT(first, 0) << w;
  // One attempt a minute from the first one on, until the limit.
  int attempts = static_cast<int>((200000000 - first) / 60000000) + 1;
  EXPECT_EQ(count_of(w, "Join failed\n"), attempts) << w;
  EXPECT_EQ(count_of(w, "Boot count since unsuccessful join: "), attempts) << w;
  EXPECT_FALSE(has(w, "--- Send/receive data...")) << w;
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(has(r.out, "Power-up 1 ended with 'limit': the run stops."));
}

TEST_F(Wake, AbsentRadioWithAStoredSessionResumesAndTheFailedSendIsSavedAsAWake) {
  ASSERT_EQ(run(json::object(), 1).status, 0);
  RunResult r = run({{"faults", {{"radio", {{"absent", true}}}}}}, 1);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string& w = r.wakes[0];
  EXPECT_TRUE(has(w, "Radio not initialized\n")) << w;
  EXPECT_TRUE(has(w, "RADIOLIB_LORAWAN_SESSION_RESTORED\nJoined network\n")) << w;
  EXPECT_TRUE(has(w, "Send state: ")) << w;
  EXPECT_FALSE(has(w, "Received downlink")) << w;
  EXPECT_EQ(r.rows[0].end, "power-off");
  EXPECT_EQ(r.rows[0].armed_minutes, 15);
  EXPECT_TRUE(r.frames.empty());
  json db = eeprom()["dataBlock"];
  EXPECT_EQ(db["boot_count"], 1);
  EXPECT_EQ(db["session"]["signatureValid"], true);
  EXPECT_EQ(network()->device(kDevEUI)->reports.size(), 1u);
}

// The technician's erase commands at the service console, then the wake.
TEST_F(Wake, ErasedSessionOrNoncesAtTheConsoleMakeTheWakeJoin) {
  RunResult r = run({{"powerUps",
                      {{{"n", 2}, {"config", true}, {"console", {{{"rw", "w"}, {"command", 200}}}}},
                       {{"n", 3}, {"config", true}, {"console", {{{"rw", "w"}, {"command", 201}}}}}}}},
                    4);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.rows.size(), 4u);
  std::vector<std::vector<uint16_t>> nonces(4);
  for (size_t i = 0; i < 4; ++i)
    for (const Frame& f : r.frames_of(i))
      if (f.join_request()) nonces[i].push_back(f.dev_nonce());
  // Session erased: the nonces go on, the first request is accepted.
  EXPECT_TRUE(has(r.wakes[1], "[reply frame] AA 55 C8 4F 4B")) << r.wakes[1];
  EXPECT_TRUE(has(r.wakes[1], "Nonces state: ERR_NONE\nActivateOTAA state: RADIOLIB_LORAWAN_NEW_SESSION\n"))
      << r.wakes[1];
  EXPECT_EQ(nonces[1], std::vector<uint16_t>{static_cast<uint16_t>(nonces[0].at(0) + 1)});
  // Nonces erased: the DevNonce starts again from 0; this (LoRaWAN 1.0.4)
  // network refuses every DevNonce it took before, so the node gets in with
  // the retries, one a minute, once it passes the last one taken.
  const std::string& w = r.wakes[2];
  EXPECT_TRUE(has(w, "[reply frame] AA 55 C9 4F 4B")) << w;
  EXPECT_TRUE(has(w, "Nonces state: RADIOLIB_ERR_NETWORK_NOT_JOINED\n")) << w;
  EXPECT_LT(pos(w, "RADIOLIB_ERR_NO_JOIN_ACCEPT\nJoin failed\nBoot count since unsuccessful join: 1\n"),
            pos(w, "RADIOLIB_LORAWAN_NEW_SESSION\nJoined network\n"))
      << w;
  std::vector<uint16_t> expected;
  for (uint16_t n = 0; n <= nonces[1].at(0) + 1; ++n) expected.push_back(n);
  EXPECT_EQ(nonces[2], expected);
  EXPECT_EQ(count_of(w, "Join failed\n"), static_cast<int>(expected.size()) - 1) << w;
  EXPECT_EQ(r.rows[3].joins, 0);
  EXPECT_TRUE(has(r.wakes[3], "RADIOLIB_LORAWAN_SESSION_RESTORED")) << r.wakes[3];
  json db = eeprom()["dataBlock"];
  EXPECT_EQ(db["boot_since_unsuccess"], 0);
  EXPECT_EQ(db["nonces"]["devNonce"], expected.back() + 1);
  EXPECT_EQ(network()->device(kDevEUI)->reports.size(), 4u);
}

}  // namespace
}  // namespace wake_run
