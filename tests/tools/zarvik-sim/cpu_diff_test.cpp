// The same scenario on both CPUs of the board: the host-built firmware and
// the RP2040 image on the emulated chip (rp2040js, an independent model of
// the RP2040), against the same models, air and network. What the world
// sees must be the same: the frames on the air (bytes, channel, data rate),
// the EEPROM's bytes after each power-up, how each power-up ended and the
// console text (the trace's time stamps and the heap figures aside). The
// awake times differ by the CPUs' instruction timing only (awake_bound()),
// and the meter's charge of each power-up by what that and the processor's
// WFE spans (the SDK's sleeps on the host, the core's WFE over the link on
// the RP2040) move (kChargeAgreement).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/eeprom.h"
#include "simulation.h"
#include "world/rp2040_host.h"

namespace {

using json = nlohmann::json;

// How far the awake times may part. The host CPU executes in no time and
// charges 1 µs per clock read; the emulated RP2040 runs at 125 MHz, every
// instruction taking its cycles, while both wait for the same peripherals
// and timers (every wait sleeps on a timer alarm). A power-up executes at
// most about 13 million instructions between its waits and the polling
// inside them (the harness counts them); polling overlaps with the wait it
// polls for, so only the code between waits adds: a few ms per power-up in
// practice. The bound allows 20 ms plus 0.1 % of the awake time (a long
// configuration session's many short steps).
sim::usec awake_bound(sim::usec awake) { return 20000 + awake / 1000; }

// How far the charge of a power-up may part, as a share of the host's: both
// CPUs wait in WFE in the same sleeps and run between them, so the charges
// part by the run current over the extra awake time and the few WFE spans
// that end or begin at another instruction (the demo's wakes: within 0.3 %).
// A processor counted at its run current throughout stands about 30 % above
// (most of a wake is spent in the sleeps).
constexpr double kChargeAgreement = 0.01;

// A UART0 byte at 115200 Bd takes 87 µs: console text that a power-off cuts
// may differ in the bytes sent in the last awake_bound() before the end.
constexpr sim::usec kByteUs = 87;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/zarvik-cpus-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct PowerUp {
  std::string console;  // normalised
  std::vector<uint8_t> eeprom;
  sim::usec awake = 0;
  double charge_mC = 0;
  sim::PowerEnd end = sim::PowerEnd::Crash;
};

struct CpuRun {
  int status = -1;
  std::vector<PowerUp> power_ups;
  std::vector<json> frames;
};

// Console text as compared: lines end in "\n" (stdio sends "\r\n"), no time
// stamps at their starts, no heap figures.
std::string normalise(const std::string& raw) {
  static const std::regex crlf("\r\n");
  static const std::regex stamp("(^|\n)[0-9]{8}: ");
  static const std::regex heap("RAM: Total Heap: [0-9]+ bytes, free heap: [0-9]+ bytes");
  std::string s = std::regex_replace(std::regex_replace(raw, crlf, "\n"), stamp, "$1");
  return std::regex_replace(s, heap, "RAM: Total Heap: # bytes, free heap: # bytes");
}

CpuRun run_on(const std::string& cpu, const std::string& scenario, int wakes, const std::string& dir) {
  CpuRun run;
  zsim::Scenario sc;
  std::string error;
  EXPECT_TRUE(zsim::Scenario::parse(scenario, &sc, &error)) << error;
  zsim::Options o;
  o.cpu = cpu;
  o.state_dir = dir + "/" + cpu;
  o.wakes = wakes;
  o.frames = dir + "/" + cpu + ".frames";
  o.max_awake = 30 * sim::kMinute;
  o.after_power_up = [&run](int, const world::PowerUpRecord& r, world::World& w) {
    PowerUp p;
    p.console = normalise(r.console);
    p.eeprom.assign(w.eeprom().bytes(), w.eeprom().bytes() + sim::Eeprom24xx256::kSize);
    p.awake = r.awake_us;
    if (r.seen) p.charge_mC = r.seen->energy.charge_mC;
    p.end = r.end;
    run.power_ups.push_back(std::move(p));
  };
  std::FILE* out = std::fopen("/dev/null", "w");
  run.status = zsim::run(o, sc, out, nullptr);
  std::fclose(out);
  std::ifstream frames(o.frames);
  for (std::string line; std::getline(frames, line);)
    if (!line.empty()) run.frames.push_back(json::parse(line));
  return run;
}

std::string line_at(const std::string& s, size_t at, size_t* number) {
  size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
  begin = begin == std::string::npos || at == 0 ? 0 : begin + 1;
  size_t end = s.find('\n', at);
  *number = 1 + static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
  return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Empty when the texts agree: equal, or, for a power-up that the power's end
// cut, one a prefix of the other by no more than the bytes of the bound.
std::string console_difference(const std::string& host, const std::string& chip, sim::usec bound) {
  size_t n = 0;
  while (n < host.size() && n < chip.size() && host[n] == chip[n]) ++n;
  if (n == host.size() && n == chip.size()) return "";
  size_t tail = std::max(host.size(), chip.size()) - n;
  if ((n == host.size() || n == chip.size()) && tail <= bound / kByteUs + 1) return "";
  size_t line = 0;
  std::string h = line_at(host, std::min(n, host.size()), &line);
  std::string c = line_at(chip, std::min(n, chip.size()), &line);
  std::ostringstream m;
  m << "first difference at line " << line << ":\n  host:   \"" << h << "\"\n  rp2040: \"" << c << "\"";
  return m.str();
}

// The built-in demo's wakes, downlink, inputs and hot spell in surroundings
// that stay as the scenario gives them: with a site, the readings follow the
// sun, the weather and the battery at the moment they are read, and the
// battery follows the board's load, so they differ between the CPUs as the
// awake times do.
std::string demo_in_fixed_surroundings() {
  nlohmann::json j = nlohmann::json::parse(zsim::Scenario::demo());
  j.erase("site");
  j.erase("battery");
  return j.dump();
}

// The harness's "stack=N/SIZE bytes" of each power-up.
std::vector<long> stack_marks(const std::string& lines) {
  static const std::regex mark("harness: end=\\S+ .*stack=([0-9]+)/[0-9]+ bytes");
  std::vector<long> marks;
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), mark); it != std::sregex_iterator(); ++it)
    marks.push_back(std::stol((*it)[1]));
  return marks;
}

// The image's stack bound (NAME.stack.json beside NAME.elf, from the image
// build): its total and the reset handler's own; empty when it is there.
std::string stack_bound(const std::string& image, long* total, long* reset) {
  std::string path = image.substr(0, image.rfind(".elf")) + ".stack.json";
  std::ifstream f(path);
  if (!f) return path + ": missing (the image build writes it)";
  json j = json::parse(f, nullptr, false);
  if (j.is_discarded() || !j.contains("total") || !j.contains("entries") || !j.contains("reset"))
    return path + ": not the stack bound's JSON";
  *total = j["total"].get<long>();
  *reset = j["entries"][j["reset"].get<std::string>()].get<long>();
  return "";
}

struct Case {
  const char* name;
  const char* scenario;  // null: the built-in demo
  int wakes;
  std::vector<std::string> reached;  // console lines that show the run took the path it is here for
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BothCpus : public ::testing::TestWithParam<Case> {};

TEST_P(BothCpus, SeeTheSameWorld) {
  world::Rp2040Setup setup;
  setup.harness = zsim::built_rp2040_harness();
  setup.image = zsim::built_rp2040_image();
  std::string missing = world::Rp2040Host::missing(setup);
  if (!missing.empty()) GTEST_SKIP() << "the emulated RP2040 cannot run here: " << missing;

  const Case& c = GetParam();
  std::string scenario = c.scenario ? c.scenario : demo_in_fixed_surroundings();
  TempDir dir;
  CpuRun host = run_on("host", scenario, c.wakes, dir.path);
  // The harness's closing line of each power-up (on stderr) has the
  // stack's painted high-water mark.
  testing::internal::CaptureStderr();
  CpuRun chip = run_on("rp2040", scenario, c.wakes, dir.path);
  std::string harness_lines = testing::internal::GetCapturedStderr();
  fputs(harness_lines.c_str(), stderr);
  EXPECT_EQ(host.status, chip.status);
  ASSERT_EQ(host.power_ups.size(), static_cast<size_t>(c.wakes));
  ASSERT_EQ(chip.power_ups.size(), host.power_ups.size());
  std::string all;
  for (const PowerUp& p : host.power_ups) all += p.console;
  for (const std::string& line : c.reached) EXPECT_NE(all.find(line + "\n"), std::string::npos) << line;

  for (size_t i = 0; i < host.power_ups.size(); ++i) {
    SCOPED_TRACE("power-up " + std::to_string(i + 1));
    const PowerUp& h = host.power_ups[i];
    const PowerUp& r = chip.power_ups[i];
    EXPECT_EQ(sim::to_string(h.end), std::string(sim::to_string(r.end)));
    sim::usec bound = awake_bound(h.awake);
    sim::usec apart = h.awake > r.awake ? h.awake - r.awake : r.awake - h.awake;
    EXPECT_LE(apart, bound) << "awake " << h.awake << " µs on the host, " << r.awake << " µs on the RP2040";
    std::string why = console_difference(h.console, r.console, bound);
    EXPECT_TRUE(why.empty()) << "console: " << why;
    for (size_t a = 0; a < h.eeprom.size(); ++a)
      if (h.eeprom[a] != r.eeprom[a]) {
        ADD_FAILURE() << "EEPROM: first difference at 0x" << std::hex << a << ": host 0x" << int(h.eeprom[a])
                      << ", rp2040 0x" << int(r.eeprom[a]);
        break;
      }
    EXPECT_NEAR(r.charge_mC, h.charge_mC, kChargeAgreement * h.charge_mC)
        << "charge " << h.charge_mC << " mC on the host, " << r.charge_mC << " mC on the RP2040";
    printf("[ cpus     ] power-up %zu: awake %.6f s, %.1f mC on the host; %.6f s, %.1f mC on the RP2040\n", i + 1,
           h.awake / 1e6, h.charge_mC, r.awake / 1e6, r.charge_mC);
  }

  // The stack: every power-up's painted high-water mark within the image's
  // proven bound (the reset handler's worst case plus the deepest interrupt).
  std::vector<long> marks = stack_marks(harness_lines);
  EXPECT_EQ(marks.size(), chip.power_ups.size()) << harness_lines;
  long bound = 0, main_bound = 0;
  std::string why = stack_bound(setup.image, &bound, &main_bound);
  EXPECT_TRUE(why.empty()) << why;
  for (size_t i = 0; i < marks.size(); ++i) {
    EXPECT_LE(marks[i], bound) << "power-up " << i + 1 << ": the stack's high-water mark is above the bound";
    printf("[ stack    ] power-up %zu: high-water mark %ld bytes; bound %ld (main %ld)\n", i + 1, marks[i], bound,
           main_bound);
  }

  // The air: every frame's bytes, channel and data rate (its time follows the awake times).
  ASSERT_EQ(host.frames.size(), chip.frames.size()) << "frames on the air";
  for (size_t i = 0; i < host.frames.size(); ++i) {
    json h = host.frames[i], r = chip.frames[i];
    h.erase("t_us");
    r.erase("t_us");
    if (h != r) {
      ADD_FAILURE() << "frame " << i + 1 << " differs:\n  host:   " << h.dump() << "\n  rp2040: " << r.dump();
      break;
    }
  }
}

constexpr const char* kJoinAndPorts = R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"},
  "network": {"downlinks": [{"afterUplink": 2, "port": 13, "hex": "50"},
                            {"afterUplink": 3, "port": 20, "hex": "07", "window": "rx2"},
                            {"afterUplink": 4, "port": 30, "hex": "13"}]}})";

constexpr const char* kConfigSession = R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"},
  "powerUps": [{"n": 2, "config": true,
                "console": [{"rw": "r", "command": 100}, {"rw": "w", "command": 1, "data": "0A"},
                            {"rw": "r", "command": 1}, {"rw": "r", "command": 3}, {"rw": "x", "command": 9}]}]})";

constexpr const char* kFailingEeprom = R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"},
  "powerUps": [{"n": 2, "faults": {"eeprom": {"noAckFirst": 2}}},
               {"n": 3, "faults": {"eeprom": {"absent": true}}}]})";

constexpr const char* kUnprovisioned = R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868"},
  "provision": false})";

constexpr const char* kFixedPlan = R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "US915", "subBand": 2},
  "network": {"gateway": {"subBand": 2}, "downlinks": [{"afterUplink": 1, "port": 20, "hex": "05"}]}})";

constexpr const char* kPmuStaysOn = R"({
  "device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
             "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 2},
  "powerUps": [{"n": 2, "faults": {"pmu": {"ignorePowerOff": true}}}]})";

INSTANTIATE_TEST_SUITE_P(Scenarios, BothCpus,
                         ::testing::Values(Case{"Demo", nullptr, 3, {"Sleep interval set to 0x0A"}},
                                           Case{"JoinAndEachPort",
                                                kJoinAndPorts,
                                                4,
                                                {"Received downlink, first byte: 0x50", "Sleep interval set to 0x07",
                                                 "Charge current manually set to selector 0x03."}},
                                           Case{"ConfigSession", kConfigSession, 2, {"UART Error: Malformed RW command x"}},
                                           Case{"FailingEeprom",
                                                kFailingEeprom,
                                                3,
                                                {"WARNING - I2C: EEPROM not readable (attempt 2 of 5), recovering the bus.",
                                                 "WARNING - EEPROM unreadable; trying again in 5 minutes."}},
                                           Case{"Unprovisioned",
                                                kUnprovisioned,
                                                2,
                                                {"WARNING - LoRaWAN EUIs, Keys, Region, or Sub-Band are not configured"}},
                                           Case{"FixedPlan", kFixedPlan, 2, {"Sleep interval set to 0x05"}},
                                           Case{"PmuStaysOn",
                                                kPmuStaysOn,
                                                3,
                                                {"WARNING - PMU still powered (attempt 3 of 3).",
                                                 "WARNING - Staying powered; rebooting in 2 minutes."}}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
