// Whole wakes of the firmware on the virtual board against the embedded
// network, as the wake tests run them: the simulator's run on a state folder
// of the test, and what the node printed, what reached its EEPROM and the
// air, and what the network recorded.
#pragma once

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

namespace wake_run {

using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr uint64_t kDevEUI = 0x70B3D57ED0000001ull;
inline constexpr int64_t kMinute = 60ll * 1000000;

// The device every scenario here starts from; a test patches it.
inline json base_scenario() {
  return json::parse(R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
                                    "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"}})");
}

inline std::vector<uint8_t> from_hex(const std::string& s) {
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

inline std::vector<Frame> read_frames(const std::string& path) {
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

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Position of `what` in `text`, npos past the end (for order checks).
inline size_t pos(const std::string& text, const std::string& what) {
  size_t p = text.find(what);
  return p == std::string::npos ? text.size() + 1 : p;
}

// The time stamp (µs since boot) of the trace entry `text`; -1 when absent.
inline long long trace_time(const std::string& console, const std::string& text) {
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

}  // namespace wake_run
