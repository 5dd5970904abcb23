// The simulator as a user runs it for long: spans of world time, the table's
// tail, the console to a file, an interrupt as a power cut and the run after
// it, the command line's refusals, and UART0 on a pseudo-terminal provisioned
// by zarvik-config.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "image.h"
#include "scenario.h"
#include "simulation.h"
#include "world/rp2040_host.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t kDayUs = 86400ll * 1000000;

const char* kScenario = R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
    "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 15}})";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The network's state as --export-network writes it (the older
// network.json's format).
nlohmann::json exported_network(const std::string& state) {
  zsim::Options o;
  o.state_dir = state;
  const std::string file = state + ".network.json";
  if (zsim::export_network(o, file) != 0) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(slurp(file), nullptr, false);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A program running in the background, its output in files.
struct Spawned {
  pid_t pid = -1;
  std::string out, err;
  Spawned(pid_t p, std::string o, std::string e) : pid(p), out(std::move(o)), err(std::move(e)) {}
  Spawned(Spawned&& o) noexcept : pid(o.pid), out(std::move(o.out)), err(std::move(o.err)) { o.pid = -1; }
  Spawned(const Spawned&) = delete;
  // A test that fails on the way leaves no program running (an interrupted
  // zarvik-sim ends its power-up's process too).
  ~Spawned() {
    if (pid > 0) {
      kill(pid, SIGINT);
      wait();
    }
  }
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

Spawned spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  Spawned s{-1, out, err};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

// Waits (wall time, bounded) until `done` holds.
template <typename F>
bool eventually(F done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class LongRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/zarvik-longrun-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_tmp = t;
    m_state = m_tmp + "/state";
    m_scenario = m_tmp + "/scenario.json";
    std::ofstream(m_scenario) << kScenario;
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  zsim::Options options() const {
    zsim::Options o;
    o.state_dir = m_state;
    o.scenario_path = m_scenario;
    o.summary = m_tmp + "/summary.json";
    return o;
  }

  // Runs in this process; the table (and the console unless --console) in *out.
  int run(const zsim::Options& o, std::string* out, std::vector<zsim::PowerUpRow>* rows) {
    zsim::Scenario scenario;
    std::string error;
    if (!zsim::check_inputs(o, &scenario, &error)) {
      ADD_FAILURE() << error;
      return -1;
    }
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    int status = zsim::run(o, scenario, f, rows);
    fclose(f);
    out->assign(buf, len);
    free(buf);
    return status;
  }

  json summary() const {
    std::ifstream f(m_tmp + "/summary.json");
    return json::parse(f, nullptr, false);
  }

  std::string m_tmp, m_state, m_scenario;
};

// --days runs every power-up that starts in the span and no other; --until
// continues the same node to a given world time; the table shows its tail,
// the summary every row, the console goes to its file.
TEST_F(LongRun, SpansOfWorldTimeRunEveryPowerUpInThemAndTheNextRunContinues) {
  zsim::Options o = options();
  o.days = 1;
  o.tail = 3;
  o.console = m_tmp + "/console.txt";
  std::string out;
  std::vector<zsim::PowerUpRow> rows;
  ASSERT_EQ(run(o, &out, &rows), 0);
  // 15-minute wakes from midnight: 00:00 (the join), then every 15 minutes
  // and a few seconds of awake time, up to the last one before the day ends.
  ASSERT_GT(rows.size(), 80u);
  for (const zsim::PowerUpRow& r : rows) EXPECT_LT(r.start_us, kDayUs) << r.n;
  const zsim::PowerUpRow& last = rows.back();
  ASSERT_TRUE(last.armed_minutes);
  EXPECT_GE(last.start_us + last.awake_us + *last.armed_minutes * 60ll * 1000000, kDayUs);
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].reason, "clock");
    EXPECT_EQ(rows[i].uplinks, 1);
  }

  json s = summary();
  ASSERT_TRUE(s.is_array());
  ASSERT_EQ(s.size(), rows.size());
  EXPECT_EQ(s.back()["n"], last.n);
  EXPECT_EQ(s.back()["start_us"], last.start_us);

  // The table's last three rows only; the console text only in its file.
  EXPECT_EQ(out.find("=== power-up"), std::string::npos);
  EXPECT_NE(out.find("(" + std::to_string(rows.size() - 3) + " earlier rows not shown)"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "  clock  "), 3) << out;
  EXPECT_NE(out.find("\n" + std::string(4 - std::to_string(last.n).size(), ' ') + std::to_string(last.n) + "  clock"),
            std::string::npos);
  std::string console = slurp(o.console);
  EXPECT_EQ(count_of(console, "=== power-up "), static_cast<int>(rows.size()));
  EXPECT_NE(console.find("=== power-up 1 · 2026-01-01T00:00:00Z · first-power ==="), std::string::npos);

  // Up to noon of the next day: the node goes on where it stood.
  zsim::Options next = options();
  next.until = "2026-01-02T12:00:00Z";
  std::vector<zsim::PowerUpRow> more;
  ASSERT_EQ(run(next, &out, &more), 0);
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more.front().reason, "clock");
  EXPECT_EQ(more.front().joins, 0);
  EXPECT_GE(more.front().start_us, kDayUs);
  EXPECT_LT(more.back().start_us, kDayUs + kDayUs / 2);
  EXPECT_GE(more.back().start_us + more.back().awake_us + *more.back().armed_minutes * 60ll * 1000000,
            kDayUs + kDayUs / 2);
  // The table without --tail has every row, the console is on standard output.
  EXPECT_EQ(count_of(out, "=== power-up "), static_cast<int>(more.size()));
  EXPECT_EQ(count_of(out, "  clock  "), static_cast<int>(more.size()));
  EXPECT_EQ(out.find("earlier rows not shown"), std::string::npos);

  // A span that ends before the node's time runs nothing and changes nothing.
  std::string before = slurp(m_state + "/eeprom.bin");
  next.until = "2026-01-02T00:00:00Z";
  std::vector<zsim::PowerUpRow> none;
  ASSERT_EQ(run(next, &out, &none), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(slurp(m_state + "/eeprom.bin"), before);
  EXPECT_TRUE(summary().is_array() && summary().empty());
}

// Ctrl-C in the middle of a long run: exit status 130, the power-up under
// way cut, every file whole; the next run comes back with the power and the
// network still takes the node's uplinks.
TEST_F(LongRun, AnInterruptStopsTheRunAsAPowerCutAndTheNextRunContinues) {
  std::string console = m_tmp + "/console.txt", summary_path = m_tmp + "/summary.json";
  Spawned sim = spawn({ZARVIK_SIM_BINARY, "--state", m_state, "--scenario", m_scenario, "--days", "3650", "--console",
                       console, "--summary", summary_path, "--tail", "2"},
                      m_tmp + "/out.txt", m_tmp + "/err.txt");
  ASSERT_GT(sim.pid, 0);
  ASSERT_TRUE(eventually([&] { return count_of(slurp(console), "=== power-up ") >= 40; }, 120));
  kill(sim.pid, SIGINT);
  ASSERT_EQ(sim.wait(), 130);
  EXPECT_NE(slurp(sim.err).find("interrupted"), std::string::npos) << slurp(sim.err);

  json s = summary();
  ASSERT_TRUE(s.is_array());
  ASSERT_GE(s.size(), 40u);
  int uplinks = 0;
  for (const json& r : s) uplinks += r["uplinks"].get<int>();
  // Every row's counts agree with its network words, the cut one's too
  // (each frame the gateway heard has its word).
  for (const json& r : s)
    EXPECT_EQ(static_cast<size_t>(r["joins"].get<int>() + r["uplinks"].get<int>()), r["network"].size()) << r.dump();
  EXPECT_EQ(count_of(slurp(console), "=== power-up "), static_cast<int>(s.size()));
  EXPECT_NE(slurp(sim.out).find(std::to_string(s.size()) + "  "), std::string::npos) << slurp(sim.out);

  // The EEPROM as the cut left it is still the node's store; the network's
  // state reads.
  std::ifstream img(m_state + "/eeprom.bin", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(img)), {});
  ASSERT_EQ(bytes.size(), zarvik_eeprom::kImageSize);
  json e = zarvik_eeprom::decode(bytes.data(), zarvik_eeprom::Options{true, false});
  EXPECT_TRUE(e["formatted"].get<bool>());
  EXPECT_EQ(e["controlBlock"]["devEUI"], "70B3D57ED0000001");
  json net = exported_network(m_state);
  ASSERT_FALSE(net.is_discarded());
  ASSERT_EQ(net["devices"].size(), 1u);
  // Committed as it went: the network has taken every uplink (the
  // first one's counter is 0), and perhaps that of the power-up the cut
  // ended before it could report it.
  uint32_t fcnt_before = net["devices"][0]["session"]["fCntUp"].get<uint32_t>();
  EXPECT_GE(fcnt_before + 1, static_cast<uint32_t>(uplinks));
  EXPECT_LE(fcnt_before + 1, static_cast<uint32_t>(uplinks + 1));

  std::string out;
  std::vector<zsim::PowerUpRow> rows;
  zsim::Options o = options();
  o.wakes = 3;
  ASSERT_EQ(run(o, &out, &rows), 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].reason, "power-restored");
  EXPECT_EQ(rows[1].reason, "clock");
  net = exported_network(m_state);
  ASSERT_FALSE(net.is_discarded());
  // The session goes on and the network takes the new uplinks. A cut after
  // an uplink and before the session's write-back leaves the node with that
  // counter again: the network drops the first uplink after it (a
  // duplicate) and takes the following ones.
  ASSERT_FALSE(net["devices"][0]["session"].is_null());
  if (rows[0].joins == 0) {
    EXPECT_GE(net["devices"][0]["session"]["fCntUp"].get<uint32_t>(), fcnt_before + 2);
  }
  EXPECT_EQ(rows[1].joins + rows[2].joins, 0);
  EXPECT_EQ(rows[2].uplinks, 1);
}

// Refused command lines: exit status 2, a message naming the option, the
// state folder not created.
TEST_F(LongRun, ConflictingOrBadSpanOptionsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--wakes", "3", "--days", "1"}, "--days"},
      {{"--days", "1", "--until", "2026-02-01T00:00:00Z"}, "--until"},
      {{"--wakes", "3", "--until", "2026-02-01T00:00:00Z"}, "--until"},
      {{"--until", "tomorrow"}, "--until"},
      {{"--days", "-2"}, "--days"},
      {{"--tail", "-1"}, "--tail"},
      {{"--config-at", "0"}, "--config-at"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {ZARVIK_SIM_BINARY, "--state", m_state, "--scenario", m_scenario};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Spawned p = spawn(args, m_tmp + "/out.txt", m_tmp + "/err.txt");
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(p.wait(), 2) << c.args[0] << " " << c.args[1];
    EXPECT_NE(slurp(p.err).find(c.says), std::string::npos) << slurp(p.err);
    EXPECT_FALSE(fs::exists(m_state)) << c.args[0];
  }
}

// The tests in real time, on each CPU of the board: UART0 on a
// pseudo-terminal, the configuration input held at the first power-up,
// zarvik-config provisioning the node there and reading it back; the run
// interrupted, the next one (in virtual time, on the same CPU) joins the
// network with what zarvik-config wrote.
class LivePty : public LongRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(LivePty, ZarvikConfigProvisionsTheNodeThroughItsPseudoTerminal) {
  const std::string cpu = GetParam();
  if (cpu == "rp2040") {
    world::Rp2040Setup setup;
    setup.harness = zsim::built_rp2040_harness();
    setup.image = zsim::built_rp2040_image();
    std::string missing = world::Rp2040Host::missing(setup);
    if (!missing.empty()) GTEST_SKIP() << "the emulated RP2040 cannot run here: " << missing;
  }
  std::ofstream(m_scenario) << R"({"device": {"devEUI": "70B3D57ED00000A7", "joinEUI": "00000000000000B1",
      "appKey": "000102030405060708090A0B0C0D0E0F", "region": "EU868", "sleepMinutes": 20}, "provision": false})";
  std::string err = m_tmp + "/sim-err.txt";
  Spawned sim = spawn({ZARVIK_SIM_BINARY, "--state", m_state, "--scenario", m_scenario, "--uart-pty", "--config-at",
                       "1", "--wakes", "1", "--summary", m_tmp + "/first.json", "--cpu", cpu},
                      m_tmp + "/sim-out.txt", err);
  ASSERT_GT(sim.pid, 0);
  std::string port;
  ASSERT_TRUE(eventually(
      [&] {
        std::string e = slurp(err);
        size_t at = e.find("UART0 is on ");
        if (at == std::string::npos || e.find('\n', at) == std::string::npos) return false;
        port = e.substr(at + 12, e.find('\n', at) - at - 12);
        return true;
      },
      30));
  ASSERT_TRUE(
      eventually([&] { return slurp(m_tmp + "/sim-out.txt").find("Entered Config mode") != std::string::npos; }, 30))
      << slurp(err);

  Spawned prov = spawn(
      {ZARVIK_CONFIG_BIN, "--port", port, "provision", "--joineui", "00000000000000B1", "--deveui", "70B3D57ED00000A7",
       "--appkey", "000102030405060708090A0B0C0D0E0F", "--region", "EU868", "--subband", "0", "--interval", "20"},
      m_tmp + "/prov-out.txt", m_tmp + "/prov-err.txt");
  ASSERT_EQ(prov.wait(), 0) << slurp(m_tmp + "/prov-out.txt") << slurp(m_tmp + "/prov-err.txt");
  // The tool reopens the terminal: it is still the node's console.
  Spawned show = spawn({ZARVIK_CONFIG_BIN, "--port", port, "show"}, m_tmp + "/show-out.txt", m_tmp + "/show-err.txt");
  ASSERT_EQ(show.wait(), 0) << slurp(m_tmp + "/show-err.txt");
  std::string shown = slurp(m_tmp + "/show-out.txt");
  EXPECT_NE(shown.find("70B3D57ED00000A7"), std::string::npos) << shown;
  EXPECT_NE(shown.find("00000000000000B1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("000102030405060708090A0B0C0D0E0F"), std::string::npos) << "keys are shown masked";

  kill(sim.pid, SIGINT);
  EXPECT_EQ(sim.wait(), 130);

  std::string out;
  std::vector<zsim::PowerUpRow> rows;
  zsim::Options o = options();
  o.wakes = 2;
  o.cpu = cpu;
  ASSERT_EQ(run(o, &out, &rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].reason, "power-restored");
  EXPECT_EQ(rows[0].joins, 1);
  EXPECT_EQ(rows[0].uplinks, 1);
  EXPECT_EQ(rows[0].armed_minutes, 20);
  EXPECT_EQ(rows[1].joins, 0);
  EXPECT_EQ(rows[1].uplinks, 1);
  json net = exported_network(m_state);
  ASSERT_FALSE(net.is_discarded());
  EXPECT_FALSE(net["devices"][0]["session"].is_null());
}

INSTANTIATE_TEST_SUITE_P(OnEachCpu, LivePty, ::testing::Values("host", "rp2040"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
