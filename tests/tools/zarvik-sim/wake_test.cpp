// Whole wakes of the firmware on the virtual board against the embedded
// network: what the node printed, what reached its EEPROM and the air, and
// what the network recorded.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image.h"
#include "netserver/region.h"
#include "netserver/server.h"
#include "scenario.h"
#include "sim/board.h"
#include "sim/chips/chips.h"
#include "sim/eeprom.h"
#include "simulation.h"
#include "world/forked_host.h"
#include "world/world.h"

int zarvik_firmware_main();

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint64_t kDevEUI = 0x70B3D57ED0000001ull;
constexpr int64_t kMinute = 60ll * 1000000;

// The device every scenario here starts from; a test patches it.
json base_scenario() {
  return json::parse(R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
                                    "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"}})");
}

std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A frame of the air's log.
struct Frame {
  json j;
  std::vector<uint8_t> phy;
  bool up() const { return j["dir"] == "up"; }
  int mtype() const { return phy.empty() ? -1 : phy[0] >> 5; }
  bool join_request() const { return up() && mtype() == 0; }
  bool data_up() const { return up() && (mtype() == 2 || mtype() == 4); }
  int64_t t_us() const { return j["t_us"].get<int64_t>(); }
  uint16_t dev_nonce() const { return static_cast<uint16_t>(phy[17] | phy[18] << 8); }
  uint32_t dev_addr() const {
    return static_cast<uint32_t>(phy[1] | phy[2] << 8 | phy[3] << 16 | static_cast<uint32_t>(phy[4]) << 24);
  }
  int fport() const {
    size_t at = 8 + (phy[5] & 0x0F);
    return at < phy.size() - 4 ? phy[at] : -1;
  }
};

std::vector<Frame> read_frames(const std::string& path) {
  std::vector<Frame> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    Frame fr;
    fr.j = json::parse(line);
    fr.phy = from_hex(fr.j["phy"].get<std::string>());
    out.push_back(fr);
  }
  return out;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Position of `what` in `text`, npos past the end (for order checks).
size_t pos(const std::string& text, const std::string& what) {
  size_t p = text.find(what);
  return p == std::string::npos ? text.size() + 1 : p;
}

// The time stamp (µs since boot) of the trace entry `text`; -1 when absent.
long long trace_time(const std::string& console, const std::string& text) {
  size_t at = console.find(": " + text);
  if (at == std::string::npos || at < 8) return -1;
  return std::stoll(console.substr(at - 8, 8));
}

struct RunResult {
  int status = -1;
  std::string out;                 // the simulator's standard output
  std::vector<std::string> wakes;  // each power-up's console
  std::vector<zsim::PowerUpRow> rows;
  json summary;               // the summary file
  std::vector<Frame> frames;  // of this run
  std::vector<Frame> frames_of(size_t wake) const {
    std::vector<Frame> v;
    int64_t from = rows.at(wake).start_us, to = from + rows.at(wake).awake_us;
    for (const Frame& f : frames)
      if (f.t_us() >= from && f.t_us() < to) v.push_back(f);
    return v;
  }
};

// A state folder of the simulator in a temporary folder of the test.
class Wake : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zarvik-wake-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_tmp = t;
    m_state = m_tmp + "/state";
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  // Runs `wakes` power-ups of the base scenario with `patch` merged in.
  RunResult run(const json& patch, int wakes, const std::string& max_awake = "24h") {
    json sc = base_scenario();
    sc.merge_patch(patch);
    m_scenario_text = sc.dump();
    std::string path = m_tmp + "/scenario.json";
    std::ofstream(path) << m_scenario_text;
    zsim::Options o;
    o.state_dir = m_state;
    o.scenario_path = path;
    o.wakes = wakes;
    EXPECT_TRUE(zsim::parse_duration(max_awake, &o.max_awake));
    o.frames = m_tmp + "/frames.jsonl";
    o.summary = m_tmp + "/summary.json";
    RunResult r;
    zsim::Scenario scenario;
    std::string error;
    if (!zsim::check_inputs(o, &scenario, &error)) {
      ADD_FAILURE() << error;
      return r;
    }
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    r.status = zsim::run(o, scenario, out, &r.rows);
    fclose(out);
    r.out.assign(buf, len);
    free(buf);
    std::string text = r.out.substr(0, r.out.rfind("\n   n  reason"));
    const std::string head = "=== power-up ";
    for (size_t at = text.find(head); at != std::string::npos;) {
      size_t body = text.find('\n', at) + 1;
      size_t next = text.find(head, body);
      r.wakes.push_back(text.substr(body, next == std::string::npos ? std::string::npos : next - body));
      at = next;
    }
    r.frames = read_frames(o.frames);
    std::ifstream s(o.summary);
    r.summary = json::parse(s, nullptr, false);
    return r;
  }

  std::vector<uint8_t> image() {
    std::ifstream f(m_state + "/eeprom.bin", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  json eeprom() {
    std::vector<uint8_t> img = image();
    EXPECT_EQ(img.size(), zarvik_eeprom::kImageSize);
    if (img.size() != zarvik_eeprom::kImageSize) return json();
    return zarvik_eeprom::decode(img.data(), zarvik_eeprom::Options{true, false});
  }
  // Sets bytes of the data block (store addresses) in the active chunk.
  void poke_store(uint32_t address, const std::vector<uint8_t>& bytes) {
    json e = eeprom();
    ASSERT_TRUE(e["formatted"].get<bool>());
    uint32_t base = (e["controlBlock"]["activeChunk"].get<uint32_t>() + 2) * 512 + 8;
    std::fstream f(m_state + "/eeprom.bin", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(base + address);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void poke_le(uint32_t address, uint32_t value, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    poke_store(address, b);
  }

  // The network server's state as the last run left it.
  std::unique_ptr<netserver::Server> network() {
    zsim::Scenario sc;
    std::string error;
    EXPECT_TRUE(zsim::Scenario::parse(m_scenario_text, &sc, &error)) << error;
    auto s = std::make_unique<netserver::Server>(sc.network, m_state + "/network.db");
    EXPECT_TRUE(s->load(&error)) << error;
    return s;
  }

  // A register of the PMU model as the board keeps it between power-ups.
  uint8_t pmu(uint8_t reg) {
    world::Config c;
    c.state_dir = m_state;
    std::string error;
    std::unique_ptr<world::World> w = world::World::open(c, &error);
    EXPECT_TRUE(w) << error;
    return w ? w->chips().pmu.read(reg) : 0;
  }

  std::string m_tmp, m_state, m_scenario_text;
};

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

// The simulator's world on a state folder that zsim::run left, opened here
// for what a scenario cannot say: a network that loses chosen uplinks, a
// fault set while the wake runs. It runs the next power-up.
class StateWorld {
 public:
  explicit StateWorld(const std::string& state) : m_frames(state + "/../world-frames.jsonl") {
    std::string error;
    zsim::Scenario sc;
    EXPECT_TRUE(zsim::Scenario::parse(base_scenario().dump(), &sc, &error)) << error;
    world::Config c;
    c.state_dir = state;
    c.network = sc.network;
    netserver::DeviceConfig dev;
    dev.dev_eui = sc.device.devEUI;
    dev.join_eui = sc.device.joinEUI;
    std::copy(sc.device.appKey.begin(), sc.device.appKey.end(), dev.app_key.begin());
    dev.region = sc.device.region;
    dev.sub_band = sc.device.subBand;
    c.devices = {dev};
    c.frames_log = m_frames;
    c.firmware = [] { zarvik_firmware_main(); };
    w = world::World::open(c, &error);
    EXPECT_TRUE(w) << error;
    w->forked_host().on_console([this](const std::string& b) {
      for (char ch : b)
        if (ch != '\r') console.push_back(ch);
    });
  }

  // The next power-up, when the clock wakes the board; `child_setup` runs
  // in the power-up's process before power-on.
  world::PowerUpRecord next_power_up(const std::function<void()>& child_setup = {}) {
    world::NextPowerUp next;
    EXPECT_TRUE(w->next_power_up(&next));
    EXPECT_EQ(next.reason, sim::WakeReason::Clock);
    w->forked_host().set_child_setup(child_setup);
    return w->run(next);
  }

  std::vector<Frame> frames() const { return read_frames(m_frames); }
  json eeprom() const { return zarvik_eeprom::decode(w->eeprom().bytes(), zarvik_eeprom::Options{true, false}); }

  const std::string m_frames;
  std::unique_ptr<world::World> w;
  std::string console;
};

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

// --- the command line ----------------------------------------------------------

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  if (!fs::exists(dir)) return m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) {
      m[e.path().string()] = "<dir>";
      continue;
    }
    std::ifstream f(e.path(), std::ios::binary);
    m[e.path().string()] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return m;
}

struct Exit {
  int status = -1;
  std::string err;
};

Exit run_cli(const std::vector<std::string>& args, const std::string& tmp) {
  std::string cmd = ZARVIK_SIM_BINARY;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >" + tmp + "/cli.out 2>" + tmp + "/cli.err";
  int st = system(cmd.c_str());
  Exit e;
  e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream f(tmp + "/cli.err");
  e.err.assign(std::istreambuf_iterator<char>(f), {});
  return e;
}

TEST_F(Wake, CommandLineRefusesBadInputWithStatus2AndLeavesTheFolderAlone) {
  std::string good = m_tmp + "/good.json", bad = m_tmp + "/bad.json";
  std::ofstream(good) << base_scenario().dump();
  json b = base_scenario();
  b["environment"] = {{"solar", {{"busV", "high"}}}};
  std::ofstream(bad) << b.dump();
  std::string huge = m_tmp + "/huge.json", text = base_scenario().dump();
  std::ofstream(huge) << text.insert(text.size() - 1, R"(, "environment": {"solar": {"busV": 1e400}})");
  ASSERT_EQ(run_cli({"--state", m_state, "--scenario", good, "--wakes", "1"}, m_tmp).status, 0);
  const auto before = snapshot(m_state);
  ASSERT_TRUE(before.count(m_state + "/eeprom.bin"));

  json d = base_scenario();
  std::string twice = m_tmp + "/twice.json", hot = m_tmp + "/hot.json", dev = d["device"].dump();
  std::ofstream(twice) << R"({"device": )" << dev.insert(1, R"("region": "EU868", )") << "}";
  d["powerUps"] = {{{"n", 2}, {"environment", {{"humidityPct", 101}}}}};
  std::ofstream(hot) << d.dump();
  std::ofstream(m_tmp + "/plain") << "x";
  json cloudy = base_scenario();
  cloudy["site"] = {{"peakW", 1.0}, {"sky", {{"seed", "seven"}}}};
  std::string sky = m_tmp + "/sky.json";
  std::ofstream(sky) << cloudy.dump();

  std::string fresh = m_tmp + "/fresh";
  fs::create_directory(m_tmp + "/ro");
  fs::create_directory(m_tmp + "/folder");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // in the error output, its one line
  } cases[] = {
      {"unknown option", {"--state", m_state, "--scenario", good, "--bogus"}, "bogus"},
      {"bad field", {"--state", m_state, "--scenario", bad}, "environment.solar.busV"},
      {"missing scenario", {"--state", m_state, "--scenario", m_tmp + "/none.json"},
       m_tmp + "/none.json: cannot be read: No such file or directory"},
      {"scenario a folder", {"--state", fresh, "--scenario", m_tmp + "/folder"}, m_tmp + "/folder: is a folder, not a file"},
      {"empty state path", {"--state", "", "--wakes", "1"}, "--state: an empty path: give the state folder"},
      {"summary not writable",
       {"--state", m_state, "--scenario", good, "--summary", m_tmp + "/no/such/x.json"},
       "x.json"},
      {"frames not writable",
       {"--state", m_state, "--scenario", good, "--frames", m_tmp + "/no/such/f.jsonl"},
       "f.jsonl"},
      {"bad duration", {"--state", m_state, "--scenario", good, "--max-awake", "soon"}, "--max-awake"},
      {"new folder, bad field", {"--state", fresh, "--scenario", bad}, "environment.solar.busV"},
      {"number beyond a double", {"--state", m_state, "--scenario", huge}, "environment.solar.busV: the number 1e400"},
      {"a key twice", {"--state", fresh, "--scenario", twice}, twice + ": device.region: the key is given twice"},
      {"humidity above 100 %", {"--state", m_state, "--scenario", hot},
       hot + ": powerUps[0].environment.humidityPct: expected 0 to 100, not 101"},
      {"no power-up", {"--state", fresh, "--wakes", "0"}, "--wakes: 0 is out of range 1..100000000"},
      {"a sky's seed as text", {"--state", fresh, "--scenario", sky},
       sky + ": site.sky.seed: expected a whole number from 0 to 9007199254740991"},
      {"UDP wait none", {"--state", fresh, "--gateway-udp", "127.0.0.1:1700", "--gateway-udp-wait", "0"},
       "--gateway-udp-wait: 0 is out of range 1..600000"},
      {"UDP wait in seconds", {"--state", fresh, "--gateway-udp", "127.0.0.1:1700", "--gateway-udp-wait", "1.5"},
       "--gateway-udp-wait: '1.5' is not a whole number"},
      {"UDP server without a port", {"--state", fresh, "--gateway-udp", "localhost"}, "--gateway-udp: "},
      {"gateway EUI without the bridge", {"--state", fresh, "--gateway-eui", "0016C001FF10A235"},
       "--gateway-eui: needs --gateway-udp"},
      // Refused once the world is being built: the new folder goes again.
      {"UDP server unknown", {"--state", fresh, "--gateway-udp", "no.such.host.invalid:1700"},
       "--gateway-udp no.such.host.invalid:1700: the host cannot be resolved"},
      {"capture not creatable", {"--state", fresh, "--pcap", "/proc/zarvik.pcap"}, "/proc/zarvik.pcap"},
      {"wakes not a number", {"--state", fresh, "--wakes", "2x"}, "--wakes: '2x' is not a whole number"},
      {"days NaN", {"--state", fresh, "--days", "nan"}, "--days: 'nan' is not a number of days"},
      {"days infinite", {"--state", fresh, "--days", "inf"}, "--days: 'inf' is not a number of days"},
      {"days too many", {"--state", fresh, "--days", "1e9"}, "--days: 1e9 is out of range: above 0 to 100000 days"},
      {"days none", {"--state", fresh, "--days", "0"}, "--days: 0 is out of range: above 0 to 100000 days"},
      {"awake limit without unit", {"--state", fresh, "--max-awake", "10"},
       "--max-awake: '10' has no unit: give s, m or h (10s, 10m, 10h)"},
      {"awake limit in ms", {"--state", fresh, "--max-awake", "10ms"},
       "--max-awake: '10ms' is not a duration such as 90s, 15m or 24h"},
      {"awake limit zero", {"--state", fresh, "--max-awake", "0s"}, "--max-awake: 0s is out of range: above 0s to 8760h"},
      {"tail negative", {"--state", fresh, "--tail", "-1"}, "--tail: -1 is out of range 0..100000000"},
      {"gdb port", {"--state", fresh, "--gdb", "65536"}, "--gdb: 65536 is out of range 1..65535"},
      {"config mode never reached", {"--state", fresh, "--wakes", "2", "--config-at", "5"},
       "--config-at: power-up 5 never comes: the run has 2 (--wakes)"},
      {"option without its value", {"--state", fresh, "--wakes"}, "--wakes: its value is missing (--help lists the options)"},
      {"conflicting spans", {"--state", fresh, "--wakes", "2", "--days", "1"},
       "--wakes excludes --days (--help lists the options)"},
      {"summary into a folder", {"--state", fresh, "--summary", m_tmp + "/folder"},
       m_tmp + "/folder: cannot be written: it is a folder"},
      {"frames below a file", {"--state", fresh, "--frames", m_tmp + "/plain/f.jsonl"},
       m_tmp + "/plain/f.jsonl: cannot be written: " + m_tmp + "/plain is not a folder"},
      {"console into a folder", {"--state", m_state, "--console", m_tmp + "/folder"},
       m_tmp + "/folder: cannot be written: it is a folder"},
      {"two outputs in one file", {"--state", fresh, "--frames", m_tmp + "/f", "--pcap", m_tmp + "/f"},
       "--pcap: " + m_tmp + "/f is already the file of --frames"},
      {"an output over the state", {"--state", m_state, "--summary", m_state + "/eeprom.bin"},
       "--summary: " + m_state + "/eeprom.bin is the state folder's eeprom.bin"},
      {"events over the state", {"--state", m_state, "--events", m_state + "/board.bin"},
       "--events: " + m_state + "/board.bin is the state folder's board.bin"},
      {"state folder that cannot be made", {"--state", "/proc/zarvik-state", "--wakes", "1"}, "/proc/zarvik-state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exit e = run_cli(c.args, m_tmp);
    EXPECT_EQ(e.status, 2) << e.err;
    EXPECT_TRUE(has(e.err, c.message)) << e.err;
    EXPECT_EQ(e.err.rfind("zarvik-sim: ", 0), 0u) << e.err;
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << "one line: " << e.err;
    EXPECT_EQ(snapshot(m_state), before);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(m_tmp + "/no"));
  }

  // An EEPROM image of the wrong size, or a folder in its place, is refused as it is.
  std::string other = m_tmp + "/other";
  fs::create_directory(other);
  std::ofstream(other + "/eeprom.bin", std::ios::binary) << std::string(1000, '\x5A');
  const auto other_before = snapshot(other);
  Exit e = run_cli({"--state", other, "--scenario", good}, m_tmp);
  EXPECT_EQ(e.status, 2) << e.err;
  EXPECT_EQ(e.err, "zarvik-sim: " + other + "/eeprom.bin: is 1000 bytes; an EEPROM image is exactly 32768 bytes\n");
  EXPECT_EQ(snapshot(other), other_before);
  fs::remove(other + "/eeprom.bin");
  fs::create_directory(other + "/eeprom.bin");
  e = run_cli({"--state", other, "--scenario", good}, m_tmp);
  EXPECT_EQ(e.status, 2) << e.err;
  EXPECT_EQ(e.err, "zarvik-sim: " + other + "/eeprom.bin: is a folder; an EEPROM image is a file of exactly 32768 bytes\n");
  EXPECT_FALSE(fs::exists(other + "/board.bin"));

  // So is a board.bin that is not the board's state, of any size, or a folder.
  const std::string board = m_state + "/board.bin";
  std::string valid_board;
  {
    std::ifstream f(board, std::ios::binary);
    valid_board.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_EQ(valid_board.size(), 1u << 20);
  std::string random_board(valid_board.size(), '\0');
  uint32_t x = 1;
  for (char& ch : random_board) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  std::string damaged_board = valid_board;
  damaged_board.replace(0, 4096, random_board.substr(0, 4096));
  struct BoardCase {
    const char* name;
    std::string bytes;  // a folder when empty and `folder`
    bool folder;
    const char* reason;
  } boards[] = {
      {"empty", "", false, "is 0 bytes"},
      {"1000 bytes", std::string(1000, 'x'), false, "is 1000 bytes"},
      {"512 KiB", std::string(512 << 10, '\0'), false, "is 524288 bytes"},
      {"2 MiB", std::string(2 << 20, '\0'), false, "is 2097152 bytes"},
      {"a folder", "", true, "is a folder"},
      {"zeros", std::string(1 << 20, '\0'), false, "not a board state file"},
      {"0xFF", std::string(1 << 20, '\xFF'), false, "not a board state file"},
      {"random", random_board, false, "not a board state file"},
      {"first 4 KiB damaged", damaged_board, false, "not a board state file"},
  };
  for (const BoardCase& c : boards) {
    SCOPED_TRACE(c.name);
    fs::remove_all(board);
    if (c.folder)
      fs::create_directory(board);
    else
      std::ofstream(board, std::ios::binary) << c.bytes;
    const auto folder_before = snapshot(m_state);
    Exit e = run_cli({"--state", m_state, "--scenario", good, "--wakes", "1"}, m_tmp);
    EXPECT_EQ(e.status, 2) << e.err;
    EXPECT_TRUE(has(e.err, board)) << e.err;
    EXPECT_TRUE(has(e.err, c.reason)) << e.err;
    EXPECT_EQ(snapshot(m_state), folder_before);
  }
}

// What the table's network column says of a join: what the node
// experienced, never "joined" for an accept its radio did not take.
TEST_F(Wake, TheNetworkColumnSaysWhatBecameOfEachJoinAccept) {
  // Where the first power-up's join request ends, from power-on.
  RunResult first = run(json::object(), 1);
  ASSERT_EQ(first.status, 0) << first.out;
  int64_t join_end = -1;
  for (const Frame& f : first.frames)
    if (f.join_request()) join_end = f.t_us() + f.j["airtime_us"].get<int64_t>() - first.rows[0].start_us;
  ASSERT_GT(join_end, 0);
  struct Case {
    const char* name;
    json patch;
    std::string max_awake;
    std::vector<std::string> words;  // the first power-up's, in order
    int joins;
  } cases[] = {
      {"accept taken", json::object(), "24h", {"joined", "accepted"}, 1},
      {"none sent, as set", {{"network", {{"joinAccept", "none"}}}}, "210s",
       {"no accept sent", "no accept sent", "no accept sent"}, 3},
      {"lost on its way", {{"network", {{"loss", {{"down", 1.0}}}}}}, "150s", {"accept lost", "accept lost"}, 2},
      // The power-up ends before RX1 opens.
      {"sent, not heard", json::object(), "", {"accept sent, not heard"}, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_state);
    std::string max_awake = c.max_awake;
    if (max_awake.empty()) {
      char b[32];
      snprintf(b, sizeof b, "%.3fs", static_cast<double>(join_end + 2000000) / 1e6);
      max_awake = b;
    }
    RunResult r = run(c.patch, 1, max_awake);
    ASSERT_EQ(r.rows.size(), 1u) << r.out;
    EXPECT_EQ(r.rows[0].network, c.words) << r.out;
    EXPECT_EQ(r.rows[0].joins, c.joins);
    ASSERT_TRUE(r.summary.is_array());
    EXPECT_EQ(r.summary[0]["network"], json(c.words));
    // The table: a run of three or more words once, with its count.
    if (c.words.size() == 3) {
      EXPECT_TRUE(has(r.out, "no accept sent ×3")) << r.out;
    }
    EXPECT_FALSE(has(r.out, "joined") && c.words[0] != "joined") << r.out;
    // The accept the node never heard is in the frame log all the same:
    // on the air after the node's power went, heard by nobody.
    int accepts = 0, unheard = 0;
    for (const Frame& f : r.frames)
      if (!f.up() && f.mtype() == 1) ++accepts, unheard += !f.j["heard"].get<bool>();
    if (c.words[0] == "accept sent, not heard") {
      EXPECT_EQ(accepts, 1);
      EXPECT_EQ(unheard, 1);
    }
    if (c.words[0] == "joined") {
      EXPECT_EQ(accepts, 1);
      EXPECT_EQ(unheard, 0);
    }
  }
}

// The frame log gives an uplink as the gateway measured it, which is what
// the network records (the scenario's link budget), and a downlink as the
// node measured it.
TEST_F(Wake, TheFrameLogHasTheReceiversMeasuredSignal) {
  RunResult r = run({{"network", {{"gateway", {{"rssi", -118}, {"snr", -6.5}}}}}}, 3);
  ASSERT_EQ(r.status, 0) << r.out;
  int ups = 0, downs = 0;
  for (const Frame& f : r.frames) {
    EXPECT_EQ(f.j["rssi_dbm"].get<double>(), -118.0) << f.j.dump();
    EXPECT_EQ(f.j["snr_db"].get<double>(), -6.5) << f.j.dump();
    (f.up() ? ups : downs) += 1;
  }
  EXPECT_EQ(ups, 4) << "a join request and three reports";
  EXPECT_GE(downs, 2) << "the join accept and the port-20 downlink";
  auto net = network();
  const netserver::DeviceState* d = net->device(kDevEUI);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->session);
  ASSERT_FALSE(d->session->snr_history.empty());
  for (double snr : d->session->snr_history) EXPECT_EQ(snr, -6.5) << "the network's record of the same uplinks";
}

// A mistyped option is refused with the nearest one named; --help shows
// the numeric options' values by what they are.
TEST_F(Wake, AMistypedOptionNamesTheNearestOne) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {{{"--day", "3"}, "(--day: did you mean --days? --help lists the options)"},
               {{"--max-awak", "1h"}, "--max-awak: did you mean --max-awake?"},
               {{"--summery", "s.json"}, "--summery: did you mean --summary?"}};
  for (const Case& c : cases) {
    Exit e = run_cli(c.args, m_tmp);
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(has(e.err, c.said)) << e.err;
  }
  EXPECT_FALSE(fs::exists(m_state));
  Exit help = run_cli({"--help"}, m_tmp);
  std::ifstream f(m_tmp + "/cli.out");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  for (const char* metavar : {"--wakes N", "--days D", "--max-awake DURATION", "--tail N", "--gateway-udp-wait MS"})
    EXPECT_TRUE(has(text, metavar)) << metavar << "\n" << text;
  EXPECT_EQ(help.status, 0);
}

// --print-scenario writes the built-in scenario as a file to start from: it
// loads as a scenario, and a run of it is the built-in demo's.
TEST_F(Wake, PrintScenarioWritesTheBuiltInDemoAsAFile) {
  Exit e = run_cli({"--print-scenario"}, m_tmp);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");
  std::ifstream f(m_tmp + "/cli.out");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  json printed = json::parse(text, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << text;
  EXPECT_EQ(printed, json::parse(zsim::Scenario::demo()));
  std::ofstream(m_tmp + "/demo.json") << text;
  Exit from_file = run_cli({"--state", m_tmp + "/a", "--scenario", m_tmp + "/demo.json", "--wakes", "2",
                            "--summary", m_tmp + "/a.json"},
                           m_tmp);
  Exit built_in = run_cli({"--state", m_tmp + "/b", "--wakes", "2", "--summary", m_tmp + "/b.json"}, m_tmp);
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  ASSERT_EQ(built_in.status, 0) << built_in.err;
  std::ifstream a(m_tmp + "/a.json"), b(m_tmp + "/b.json");
  EXPECT_EQ(json::parse(a), json::parse(b));
  EXPECT_FALSE(fs::exists(m_state)) << "nothing else touched";
}

// An interrupt at the very start (here: pending as the program starts, as
// one that comes while it sets up): status 130, the summary written, no
// power-up run and the folder's power not cut.
TEST_F(Wake, AnInterruptAtTheStartEndsWithStatus130AndTheSummary) {
  const std::string summary = m_tmp + "/summary.json";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    raise(SIGINT);  // pending until the program takes it
    if (!freopen((m_tmp + "/out").c_str(), "w", stdout) || !freopen((m_tmp + "/err").c_str(), "w", stderr)) _exit(99);
    execl(ZARVIK_SIM_BINARY, ZARVIK_SIM_BINARY, "--state", m_state.c_str(), "--wakes", "3", "--summary",
          summary.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream ef(m_tmp + "/err");
  std::string err((std::istreambuf_iterator<char>(ef)), {});
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal's default action";
  EXPECT_EQ(WEXITSTATUS(status), 130) << err;
  EXPECT_TRUE(has(err, "zarvik-sim: interrupted: stopped as a power cut")) << err;
  std::ifstream sf(summary);
  json s = json::parse(sf, nullptr, false);
  EXPECT_TRUE(s.is_array() && s.empty()) << "the summary, with no power-up";
  // Nothing ran: the next run's first power-up is the node's first.
  RunResult next = run(json::object(), 1);
  ASSERT_EQ(next.rows.size(), 1u);
  EXPECT_EQ(next.rows[0].reason, "first-power");
}

TEST_F(Wake, CommandLineStopsWithStatus3WhenAPowerUpStaysAwakeTooLong) {
  std::string sc = m_tmp + "/s.json";
  std::ofstream(sc) << base_scenario().dump();
  std::string summary = m_tmp + "/summary.json";
  // Provisioning alone keeps the first power-up awake for more than 30 s.
  Exit e = run_cli({"--state", m_state, "--scenario", sc, "--wakes", "3", "--max-awake", "20s", "--summary", summary},
                   m_tmp);
  EXPECT_EQ(e.status, 3) << e.err;
  EXPECT_EQ(e.err, "zarvik-sim: power-up 1 was still awake after --max-awake 20s: the run stopped there\n");
  std::ifstream f(summary);
  json s = json::parse(f, nullptr, false);
  ASSERT_TRUE(s.is_array());
  ASSERT_EQ(s.size(), 1u) << "the run stops";
  EXPECT_EQ(s[0]["end"], "limit");
  EXPECT_EQ(s[0]["awake_us"], 20000000);
  EXPECT_EQ(s[0]["armed_minutes"], 15) << "armed early in the wake";
  EXPECT_EQ(s[0]["downlink"], nullptr);
}

}  // namespace

namespace {

// A span that ends where the node's world already is runs nothing, says so
// and succeeds; in a new folder it creates nothing.
TEST_F(Wake, UntilAlreadyPastSaysNothingToRun) {
  std::string sc = m_tmp + "/s.json";
  std::ofstream(sc) << base_scenario().dump();
  const std::string start = "2026-01-01T00:00:00Z";  // the scenario's, by default
  Exit e = run_cli({"--state", m_state, "--scenario", sc, "--until", "2020-01-01T00:00:00Z"}, m_tmp);
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "zarvik-sim: --until 2020-01-01T00:00:00Z: nothing to run (the scenario starts at " + start + ")\n");
  EXPECT_FALSE(fs::exists(m_state));

  ASSERT_EQ(run_cli({"--state", m_state, "--scenario", sc, "--wakes", "1"}, m_tmp).status, 0);
  const auto before = snapshot(m_state);
  e = run_cli({"--state", m_state, "--scenario", sc, "--until", start}, m_tmp);
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(has(e.err, "zarvik-sim: --until " + start + ": nothing to run (the node's world is at ")) << e.err;
  EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
  EXPECT_EQ(snapshot(m_state), before);
}

}  // namespace
