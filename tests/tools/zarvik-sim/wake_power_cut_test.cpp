// Whole wakes: power cuts in the join wake, the write-back and the
// provisioning.
#include "wake_run.h"

namespace wake_run {
namespace {

// --- a power cut during the join wake -----------------------------------------

// The node's session and nonces records as the EEPROM holds them.
struct StoredSession {
  bool valid = false;  // both signatures good, and the session belongs to the nonces
  std::string devAddr;
  int fCntUp = -1;
};

StoredSession stored_session(const json& e) {
  StoredSession s;
  const json& db = e["dataBlock"];
  if (!db.is_object()) return s;
  s.valid = db["session"].value("signatureValid", false) && db["nonces"].value("signatureValid", false) &&
            db["session"].value("belongsToNonces", false);
  s.devAddr = db["session"].value("devAddr", "");
  s.fCntUp = db["session"].value("fCntUp", -1);
  return s;
}

TEST_F(Wake, PowerCutInTheJoinWakeAfterTheJoinFindsTheNewSessionStored) {
  // A joined node whose session record was erased: its next wake joins.
  ASSERT_EQ(run(json::object(), 1).status, 0);
  poke_store(6, std::vector<uint8_t>(290, 0));
  fs::path base = m_tmp + "/base";
  fs::copy(m_state, base, fs::copy_options::recursive);
  // Cut the power in the write cycle of each EEPROM write of the join wake
  // in turn, up to the first one after the join.
  int cuts = 0;
  bool found = false;
  for (int k = 1; k < 40 && !found; ++k) {
    SCOPED_TRACE("power cut at EEPROM write " + std::to_string(k));
    fs::remove_all(m_state);
    fs::copy(base, m_state, fs::copy_options::recursive);
    RunResult cut = run({{"powerUps", {{{"n", 1}, {"faults", {{"eeprom", {{"powerCutAfterWrites", k}}}}}}}}}, 1);
    ASSERT_EQ(cut.status, 0) << cut.out;
    ASSERT_EQ(cut.rows[0].end, "power-cut") << "the wake writes more than this before its uplink";
    ++cuts;
    ASSERT_EQ(cut.rows[0].uplinks, 0) << cut.wakes[0];
    std::unique_ptr<netserver::Server> net = network();
    const netserver::DeviceState* d = net->device(kDevEUI);
    ASSERT_NE(d, nullptr);
    if (!d->pending) {
      EXPECT_EQ(cut.rows[0].joins, 0) << "the cut came before the join request\n" << cut.wakes[0];
      continue;
    }
    // The join has happened (the console's last lines may be lost with the power).
    char addr[16];
    snprintf(addr, sizeof addr, "%08X", static_cast<unsigned>(d->pending->dev_addr));
    StoredSession st = stored_session(eeprom());
    if (!(st.valid && st.devAddr == addr)) continue;  // the early write-back still under way
    found = true;
    EXPECT_EQ(st.fCntUp, 0);

    // The battery back: the node resumes the new session with no join, and
    // the network takes its report in that session.
    RunResult after = run(json::object(), 1);
    ASSERT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(after.rows[0].reason, "power-restored");
    EXPECT_EQ(after.rows[0].start_us, cut.rows[0].start_us + cut.rows[0].awake_us) << "at once";
    EXPECT_TRUE(has(after.wakes[0], "Wake: PMU power-on source 0x10, power-off source 0x00;")) << "a battery inserted";
    EXPECT_EQ(after.rows[0].end, "power-off");
    EXPECT_EQ(after.rows[0].joins, 0) << after.wakes[0];
    EXPECT_EQ(after.rows[0].uplinks, 1) << after.wakes[0];
    EXPECT_TRUE(has(after.wakes[0], "RADIOLIB_LORAWAN_SESSION_RESTORED")) << after.wakes[0];
    net = network();
    d = net->device(kDevEUI);
    ASSERT_TRUE(d->session.has_value());
    EXPECT_EQ(d->session->dev_addr, static_cast<uint32_t>(std::stoul(addr, nullptr, 16)));
    EXPECT_EQ(d->reports.size(), 2u) << "the network took the report";
  }
  EXPECT_TRUE(found) << "no cut before the uplink left the new session in the EEPROM";
  EXPECT_GT(cuts, 1);
}

// Wherever a power cut hits the write-back of a normal wake, the node is
// back on the network by the second power-up after it.
TEST_F(Wake, PowerCutInTheWriteBackOfANormalWakeNeverStrandsTheNode) {
  ASSERT_EQ(run(json::object(), 2).status, 0);
  fs::path base = m_tmp + "/base";
  fs::copy(m_state, base, fs::copy_options::recursive);
  int cuts = 0;
  for (int k = 1; k < 20; ++k) {
    SCOPED_TRACE("power cut at EEPROM write " + std::to_string(k));
    fs::remove_all(m_state);
    fs::copy(base, m_state, fs::copy_options::recursive);
    RunResult cut = run({{"powerUps", {{{"n", 1}, {"faults", {{"eeprom", {{"powerCutAfterWrites", k}}}}}}}}}, 1);
    ASSERT_EQ(cut.status, 0) << cut.out;
    if (cut.rows[0].end != "power-cut") break;
    ++cuts;
    EXPECT_EQ(cut.rows[0].uplinks, 1) << "the only writes of a normal wake come after its uplink";
    RunResult after = run(json::object(), 2);
    ASSERT_EQ(after.status, 0) << after.out;
    ASSERT_EQ(after.rows.size(), 2u);
    EXPECT_EQ(after.rows[0].reason, "power-restored");
    auto net = network();
    const netserver::DeviceState* d = net->device(kDevEUI);
    ASSERT_FALSE(d->reports.empty());
    EXPECT_GE(d->reports.back()["time_us"].get<int64_t>(), after.rows[1].start_us)
        << "the second power-up's report was taken\n"
        << after.wakes[0] << after.wakes[1];
    StoredSession st = stored_session(eeprom());
    EXPECT_TRUE(st.valid);
  }
  EXPECT_GT(cuts, 0);
}

// A power cut in the provisioning session after the identity and key were
// stored but before the region: the technician provisions again at the next
// power-up, and the node joins and reports instead of sleeping an hour.
TEST_F(Wake, ProvisioningCutShortAfterTheKeysIsDoneAgainAtTheNextPowerUp) {
  bool found = false;
  for (int k = 1; k < 80 && !found; ++k) {
    SCOPED_TRACE("power cut at EEPROM write " + std::to_string(k));
    fs::remove_all(m_state);
    RunResult cut = run({{"powerUps", {{{"n", 1}, {"faults", {{"eeprom", {{"powerCutAfterWrites", k}}}}}}}}}, 1);
    ASSERT_EQ(cut.status, 0) << cut.out;
    ASSERT_EQ(cut.rows.at(0).end, "power-cut") << "the provisioning wake wrote less than this";
    json e = eeprom();
    const json& cb = e["controlBlock"];
    if (!cb.is_object() || cb["appKey"] != "2B7E151628AED2A6ABF7158809CF4F3C" || cb["lorawanRegionID"] != 255) continue;
    found = true;
    RunResult r = run(json::object(), 1);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string& w = r.wakes.at(0);
    EXPECT_TRUE(has(w, "### Entered Config mode ###")) << w;
    EXPECT_FALSE(has(w, "are not configured")) << w;
    EXPECT_EQ(r.rows[0].joins, 1) << w;
    EXPECT_EQ(r.rows[0].uplinks, 1) << w;
    EXPECT_EQ(eeprom()["controlBlock"]["lorawanRegionID"], 0);
  }
  EXPECT_TRUE(found) << "no cut fell between the key and the region";
}

}  // namespace
}  // namespace wake_run
