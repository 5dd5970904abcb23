// Power cuts across whole wakes: a resumed wake, a join wake and a
// provisioning wake, each cut in every EEPROM write transaction (the write
// left complete, untouched or torn) and at a grid of times across the wake
// (fine around its frames, receive windows and write-back), then run on for
// a few wakes. What each cut costs is counted and printed; the sweep fails
// on a store that no longer opens, a node that no longer reports, a DevNonce
// sent twice or a downlink counter used twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image.h"
#include "netserver/server.h"
#include "scenario.h"
#include "simulation.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint64_t kDevEUI = 0x70B3D57ED0000001ull;
constexpr int kWakesAfter = 3;  // power-ups run after each cut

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

struct Frame {
  bool up = false;
  int64_t t_us = 0;
  int64_t airtime_us = 0;
  std::vector<uint8_t> phy;
  int mtype() const { return phy.empty() ? -1 : phy[0] >> 5; }
  bool join_request() const { return up && mtype() == 0 && phy.size() == 23; }
  bool data_down() const { return !up && (mtype() == 3 || mtype() == 5) && phy.size() >= 12; }
  uint16_t dev_nonce() const { return static_cast<uint16_t>(phy[17] | phy[18] << 8); }
  uint32_t dev_addr() const {
    return static_cast<uint32_t>(phy[1] | phy[2] << 8 | phy[3] << 16 | static_cast<uint32_t>(phy[4]) << 24);
  }
  uint16_t fcnt() const { return static_cast<uint16_t>(phy[6] | phy[7] << 8); }
};

struct SimRun {
  int status = -1;
  std::vector<zsim::PowerUpRow> rows;
  std::vector<std::string> wakes;
  std::vector<Frame> frames;
};

// One state folder and the runs of the simulator on it.
class Bench {
 public:
  explicit Bench(const std::string& dir) : m_dir(dir), m_state(dir + "/state") {}

  const std::string& state() const { return m_state; }

  SimRun run(const json& patch, int wakes, const std::string& max_awake) {
    json sc = base_scenario();
    sc.merge_patch(patch);
    m_text = sc.dump();
    const std::string path = m_dir + "/scenario.json";
    std::ofstream(path) << m_text;
    zsim::Options o;
    o.state_dir = m_state;
    o.scenario_path = path;
    o.wakes = wakes;
    EXPECT_TRUE(zsim::parse_duration(max_awake, &o.max_awake)) << max_awake;
    o.frames = m_dir + "/frames.jsonl";
    SimRun r;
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
    std::string text(buf, len);
    free(buf);
    text = text.substr(0, text.rfind("\n   n  reason"));
    const std::string head = "=== power-up ";
    for (size_t at = text.find(head); at != std::string::npos;) {
      size_t body = text.find('\n', at) + 1;
      size_t next = text.find(head, body);
      r.wakes.push_back(text.substr(body, next == std::string::npos ? std::string::npos : next - body));
      at = next;
    }
    std::ifstream f(o.frames);
    for (std::string line; std::getline(f, line);) {
      if (line.empty()) continue;
      json j = json::parse(line);
      Frame fr;
      fr.up = j["dir"] == "up";
      fr.t_us = j["t_us"].get<int64_t>();
      fr.airtime_us = j.value("airtime_us", int64_t{0});
      fr.phy = from_hex(j["phy"].get<std::string>());
      r.frames.push_back(fr);
    }
    return r;
  }

  std::unique_ptr<netserver::Server> network() {
    zsim::Scenario sc;
    std::string error;
    EXPECT_TRUE(zsim::Scenario::parse(m_text, &sc, &error)) << error;
    auto s = std::make_unique<netserver::Server>(sc.network, m_state + "/network.db");
    EXPECT_TRUE(s->load(&error)) << error;
    return s;
  }

  json eeprom() {
    std::ifstream f(m_state + "/eeprom.bin", std::ios::binary);
    std::vector<uint8_t> img(std::istreambuf_iterator<char>(f), {});
    if (img.size() != zarvik_eeprom::kImageSize) return json();
    return zarvik_eeprom::decode(img.data(), zarvik_eeprom::Options{true, false});
  }

  // Sets bytes of the data block (store addresses) in the active chunk.
  void poke_store(uint32_t address, const std::vector<uint8_t>& bytes) {
    json e = eeprom();
    ASSERT_TRUE(e.is_object() && e["formatted"].get<bool>());
    uint32_t base = (e["controlBlock"]["activeChunk"].get<uint32_t>() + 2) * 512 + 8;
    std::fstream f(m_state + "/eeprom.bin", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(base + address);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  void save_as(const std::string& name) {
    fs::remove_all(m_dir + "/" + name);
    fs::copy(m_state, m_dir + "/" + name, fs::copy_options::recursive);
  }
  void restore(const std::string& name) {
    fs::remove_all(m_state);
    fs::copy(m_dir + "/" + name, m_state, fs::copy_options::recursive);
  }

 private:
  std::string m_dir, m_state, m_text;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// What the cuts of one sweep cost.
struct Counts {
  int cut_points = 0;
  int lost_reports = 0;   // wakes after a cut whose report the network did not take
  int refused_joins = 0;  // join requests the network refused
  int rejoins = 0;        // cuts after which a node that had a session joined again
  int stuck = 0;          // nodes not reporting by the last wake after the cut
  int store_failed = 0;   // wakes after a cut whose store did not open
  std::map<std::string, int> rejoin_causes, loss_causes;
};

// What the store held after a cut, for the reason of a rejoin.
std::string records_state(const json& e) {
  if (!e.is_object() || !e["dataBlock"].is_object()) return "store not formatted";
  const json& db = e["dataBlock"];
  if (!db["nonces"].value("signatureValid", false)) return "nonces record torn";
  if (db["session"].value("state", "") != "present") return "no session record";
  if (!db["session"].value("signatureValid", false)) return "session record torn";
  if (!db["session"].value("belongsToNonces", false)) return "session record of other nonces";
  return "records intact";
}

// An event text without its numbers: "replayed frame counter N (last taken N)".
std::string without_numbers(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (isdigit(static_cast<unsigned char>(t[i]))) {
      if (out.empty() || out.back() != 'N') out += 'N';
    } else {
      out += t[i];
    }
  }
  return out;
}

// One cut: the state `base`, the cut power-up with `cut_patch`, then
// kWakesAfter plain power-ups. `had_session`: the node held a session
// before the cut wake (a join after the cut is then a rejoin).
void one_cut(Bench& b, const std::string& base, const json& cut_patch, const std::string& max_awake,
             bool had_session, const std::string& what, Counts* c) {
  SCOPED_TRACE(what);
  b.restore(base);
  std::unique_ptr<netserver::Server> before = b.network();
  const netserver::DeviceState* d0 = before->device(kDevEUI);
  const int last_nonce = d0 ? d0->last_dev_nonce : -1;
  std::map<uint32_t, uint32_t> next_fcnt_down;  // by DevAddr: the lowest counter still unused
  if (d0 && d0->session) next_fcnt_down[d0->session->dev_addr] = d0->session->nfcnt_down;

  SimRun cut = b.run(cut_patch, 1, max_awake);
  ASSERT_EQ(cut.rows.size(), 1u);
  ++c->cut_points;
  const bool joined_before_cut = had_session || has(cut.wakes.at(0), "Joined network\n");
  const std::string stored = records_state(b.eeprom());
  std::unique_ptr<netserver::Server> mid = b.network();
  const size_t reports1 = mid->device(kDevEUI) ? mid->device(kDevEUI)->reports.size() : 0;
  SimRun after = b.run(json::object(), kWakesAfter, "30m");
  std::unique_ptr<netserver::Server> net = b.network();
  const netserver::DeviceState* d = net->device(kDevEUI);
  ASSERT_NE(d, nullptr);

  // DevNonces: every join request above every one the network took before,
  // and none twice.
  std::set<uint16_t> nonces;
  for (const SimRun* r : {&cut, &after})
    for (const Frame& f : r->frames) {
      if (!f.join_request()) continue;
      EXPECT_GT(static_cast<int>(f.dev_nonce()), last_nonce) << "DevNonce sent again";
      EXPECT_TRUE(nonces.insert(f.dev_nonce()).second) << "DevNonce " << f.dev_nonce() << " sent twice";
    }
  // Downlink counters never used twice in a session.
  std::set<std::pair<uint32_t, uint16_t>> down;
  for (const SimRun* r : {&cut, &after})
    for (const Frame& f : r->frames) {
      if (!f.data_down()) continue;
      EXPECT_TRUE(down.insert({f.dev_addr(), f.fcnt()}).second) << "downlink counter " << f.fcnt() << " reused";
      auto it = next_fcnt_down.find(f.dev_addr());
      if (it == next_fcnt_down.end()) continue;
      EXPECT_GE(f.fcnt(), it->second & 0xFFFF) << "downlink counter reused";
    }

  const json log = net->state_json(false)["events"];
  for (const json& e : log)
    if (e["kind"] == "join-refused" && e["time_us"].get<int64_t>() >= cut.rows[0].start_us) ++c->refused_joins;

  int store_failed = 0, joins_after = 0;
  for (size_t i = 0; i < after.wakes.size(); ++i) {
    if (has(after.wakes[i], "WARNING - EEPROM unreadable")) ++store_failed;
    joins_after += after.rows[i].joins;
  }
  c->store_failed += store_failed;
  EXPECT_EQ(store_failed, 0) << "the store did not open after the cut";
  // Each wake after the cut whose report the network did not take, and why.
  for (size_t i = 0; i < after.rows.size(); ++i) {
    const int64_t from = after.rows[i].start_us, to = from + after.rows[i].awake_us;
    bool taken = false;
    for (size_t k = reports1; k < d->reports.size(); ++k) {
      const int64_t t = d->reports[k]["time_us"].get<int64_t>();
      taken = taken || (t >= from && t <= to);
    }
    if (taken) continue;
    ++c->lost_reports;
    std::string why = after.rows[i].uplinks == 0 ? "no uplink sent" : "uplink not taken";
    for (const json& e : log)
      if (e["kind"] == "uplink-dropped" && e["time_us"].get<int64_t>() >= from && e["time_us"].get<int64_t>() <= to)
        why = without_numbers(e["text"].get<std::string>());
    ++c->loss_causes[why];
  }
  if (joined_before_cut && joins_after > 0) {
    ++c->rejoins;
    ++c->rejoin_causes[stored];
  }
  const bool last_reported = !after.rows.empty() && after.rows.back().uplinks > 0 &&
                             !d->reports.empty() &&
                             d->reports.back()["time_us"].get<int64_t>() >= after.rows.back().start_us;
  const bool any_limit = std::any_of(after.rows.begin(), after.rows.end(),
                                     [](const zsim::PowerUpRow& r) { return r.end == "limit"; });
  if (!last_reported || any_limit) {
    ++c->stuck;
    ADD_FAILURE() << "the node does not report by the last wake after the cut\n" << after.wakes.back();
  }
}

// Times (since power-up) to cut the wake `ref` at: every 100 ms, and every
// 10 ms around each frame, each receive window and the write-back.
std::vector<int64_t> cut_times(const SimRun& ref) {
  const int64_t start = ref.rows.at(0).start_us, length = ref.rows.at(0).awake_us;
  std::set<int64_t> t;
  for (int64_t x = 50000; x < length; x += 100000) t.insert(x);
  auto fine = [&](int64_t from, int64_t to) {
    for (int64_t x = std::max<int64_t>(from, 10000); x < to && x < length; x += 10000) t.insert(x);
  };
  for (const Frame& f : ref.frames) {
    const int64_t at = f.t_us - start, end = at + f.airtime_us;
    fine(at - 30000, end + 30000);
    if (f.up)
      for (int64_t delay : {1000000, 2000000, 5000000, 6000000}) fine(end + delay - 30000, end + delay + 200000);
  }
  const std::string& w = ref.wakes.at(0);
  auto when = [&](const std::string& text) -> int64_t {
    size_t at = w.find(": " + text);
    return at == std::string::npos || at < 8 ? -1 : std::stoll(w.substr(at - 8, 8));
  };
  const int64_t saving = when("--- Saving LoRaWAN session");
  if (saving >= 0) fine(saving - 20000, when("--- Shutting down system") + 50000);
  return std::vector<int64_t>(t.begin(), t.end());
}

void print(const char* sweep, const Counts& c) {
  auto list = [](const std::map<std::string, int>& m) {
    std::string s;
    for (const auto& [what, n] : m) s += (s.empty() ? "" : "; ") + what + ": " + std::to_string(n);
    return s.empty() ? std::string("none") : s;
  };
  printf("[ sweep    ] %s: %d cut points, %d lost reports, %d refused joins, %d rejoins, %d stuck nodes, "
         "%d stores failing to open\n[ sweep    ]   lost reports: %s\n[ sweep    ]   rejoins, the store after the cut: "
         "%s\n",
         sweep, c.cut_points, c.lost_reports, c.refused_joins, c.rejoins, c.stuck, c.store_failed,
         list(c.loss_causes).c_str(), list(c.rejoin_causes).c_str());
}

class PowerCutSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zarvik-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_tmp = t;
    m_bench = std::make_unique<Bench>(m_tmp);
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  // Every cut of the power-up that `patch` makes from the state `base`.
  Counts sweep(const std::string& base, const json& patch, bool had_session) {
    Bench& b = *m_bench;
    Counts c;
    b.restore(base);
    SimRun ref = b.run(patch, 1, "2h");
    EXPECT_EQ(ref.rows.at(0).end, "power-off");
    if (ref.rows.at(0).end != "power-off") return c;
    // In each write transaction, as far as the wake writes.
    struct Leaves {
      const char* kind;
      int torn_bytes;
    };
    for (const Leaves& l : {Leaves{"complete", 0}, Leaves{"untouched", 0}, Leaves{"torn", 1}, Leaves{"torn", 32}}) {
      for (int k = 1;; ++k) {
        json p = patch;
        p.merge_patch({{"powerUps",
                        {{{"n", 1},
                          {"faults",
                           {{"eeprom",
                             {{"powerCutAfterWrites", k},
                              {"powerCutLeaves", l.kind},
                              {"powerCutTornBytes", l.torn_bytes}}}}}}}}});
        b.restore(base);
        SimRun probe = b.run(p, 1, "2h");
        if (probe.rows.at(0).end != "power-cut") break;
        one_cut(b, base, p, "2h", had_session,
                "cut in EEPROM write " + std::to_string(k) + ", left " + l.kind + " " + std::to_string(l.torn_bytes),
                &c);
        if (HasFatalFailure()) return c;
      }
    }
    // At times across the wake.
    for (int64_t t : cut_times(ref)) {
      char limit[32];
      snprintf(limit, sizeof limit, "%.3fs", static_cast<double>(t) / 1e6);
      one_cut(b, base, patch, limit, had_session, std::string("cut at ") + limit, &c);
      if (HasFatalFailure()) return c;
    }
    return c;
  }

  std::string m_tmp;
  std::unique_ptr<Bench> m_bench;
};

TEST_F(PowerCutSweep, ResumedWake) {
  Bench& b = *m_bench;
  ASSERT_EQ(b.run(json::object(), 2, "2h").status, 0);
  b.save_as("base");
  Counts c = sweep("base", json::object(), true);
  print("resumed wake", c);
  EXPECT_GT(c.cut_points, 0);
}

TEST_F(PowerCutSweep, JoinWake) {
  Bench& b = *m_bench;
  // A joined node whose session record was erased: its next wake joins.
  ASSERT_EQ(b.run(json::object(), 1, "2h").status, 0);
  b.poke_store(6, std::vector<uint8_t>(290, 0));
  b.save_as("base");
  Counts c = sweep("base", json::object(), false);
  print("join wake", c);
  EXPECT_GT(c.cut_points, 0);
}

TEST_F(PowerCutSweep, ProvisioningWake) {
  Bench& b = *m_bench;
  fs::create_directories(b.state());
  b.save_as("base");
  Counts c = sweep("base", json::object(), false);
  print("provisioning wake", c);
  EXPECT_GT(c.cut_points, 0);
}

}  // namespace
