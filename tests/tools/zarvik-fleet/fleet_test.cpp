// zarvik-fleet through its program: the fleet file's refusals, the same
// outputs with one job and with many, two gateways (deduplication, the
// downlink through the better one, half-duplex losses), a killed and
// resumed run, and the duty-cycle budgets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fleet_test_support.h"
#include "netserver/server.h"
#include "program_run.h"
#include "simulation.h"
#include "world/fleet.h"
#include "world/rp2040_host.h"

namespace {

using nlohmann::json;

using fleet_test::temp_dir;
using test_support::slurp;

std::string temp_dir() { return temp_dir("fleet-test"); }

void write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

bool exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

struct Ran {
  int status = -1;
  std::string err;
};

Ran fleet(const std::string& dir, const std::string& args) {
  std::string cmd = std::string(ZARVIK_FLEET_BINARY) + " " + args + " 2>" + dir + "/stderr";
  int st = system(cmd.c_str());
  Ran r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = slurp(dir + "/stderr");
  return r;
}

std::vector<json> lines(const std::string& p) {
  std::vector<json> v;
  std::ifstream f(p);
  for (std::string l; std::getline(f, l);)
    if (!l.empty()) v.push_back(json::parse(l));
  return v;
}

const char* kDevice = R"("device": {"devEUI": "70B3D57ED0200000", "joinEUI": "0000000000000001",
  "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 15})";

// A fleet of `count` nodes on a disk of `radius` m between the gateways.
std::string fleet_file(const std::string& gateways, int count, double radius, const std::string& extra = "") {
  return R"({"start": "2026-03-20T00:00:00Z", "seed": 5, )" + extra + R"("gateways": )" + gateways +
         R"(, "groups": [{"count": )" + std::to_string(count) + R"(, "placement": {"disk": {"radius_m": )" +
         std::to_string(radius) + R"(}}, "scenario": {)" + kDevice + "}}]}";
}

const char* kOneGateway = R"([{"id": "gw-a", "position": [0, 0, 15], "antennaGain_dBi": 3}])";
const char* kTwoGateways =
    R"([{"id": "gw-a", "position": [-150, 0, 15], "antennaGain_dBi": 3}, {"id": "gw-b", "position": [150, 0, 15], "antennaGain_dBi": 3}])";

// ---- the fleet file ------------------------------------------------------------

TEST(FleetFile, RefusedWithTheFieldsPathAndNothingCreated) {
  const std::string good = fleet_file(kOneGateway, 2, 100);
  struct Case {
    std::string text, expect;
  };
  std::vector<Case> cases = {
      {R"({"gateways": [], "groups": []})", "gateways: expected a list of 1 to 1000 gateways"},
      {R"({"start": "2026-03-20T00:00:00Z", "color": 1, "gateways": [], "groups": []})", "color: unknown field"},
      {fleet_file(R"([{"id": "g", "position": [0, 0, 15], "concentrator": "sx1308"}])", 2, 100),
       "gateways[0].concentrator: 'sx1308' is not sx1301 or sx1302"},
      {fleet_file(R"([{"id": "g", "position": "here"}])", 2, 100), "gateways[0].position: expected [x, y]"},
      {fleet_file(kOneGateway, 0, 100), "groups[0].count: 0 is out of range 1..100000"},
      {fleet_file(kOneGateway, 2, -5), "groups[0].placement.disk.radius_m: -5 is out of range"},
      {fleet_file(R"([{"id": "g", "position": [0, 0], "id": "h"}])", 2, 100), "the key is given twice"},
      {fleet_file(R"([{"id": "g", "position": [0, 0]}, {"id": "g", "position": [1, 0]}])", 2, 100),
       "gateways[1].id: 'g' is given twice"},
      {R"({"gateways": [{"id": "g", "position": [0, 0]}], "groups": [{"count": 1, "cpu": "z80", "placement": {"disk": {"radius_m": 1}}, "scenario": {)" +
           std::string(kDevice) + "}}]}",
       "groups[0].cpu: 'z80' is not host or rp2040"},
      {fleet_file(kOneGateway, 2, 100, R"("propagation": {"sigma_dB": "big"}, )"),
       "propagation.sigma_dB: expected a number"},
      {R"({"gateways": [{"id": "g", "position": [0, 0]}], "groups": [{"count": 1, "placement": {"disk": {"radius_m": 1}}, "scenario": {)" +
           std::string(kDevice) + R"(, "start": "2026-01-01T00:00:00Z"}}]})",
       "groups[0].scenario.start: a fleet's start is the fleet file's own"},
      {R"({"gateways": [{"id": "g", "position": [0, 0]}], "groups": [{"count": 1, "placement": {"disk": {"radius_m": 1}}, "scenario": {"device": {"devEUI": "70B3"}}}]})",
       "groups[0].scenario.device"},
  };
  const std::string dir = temp_dir();
  for (const Case& c : cases) {
    write(dir + "/f.json", c.text);
    Ran r = fleet(dir, dir + "/f.json --state " + dir + "/state --summary " + dir + "/s.json");
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_NE(r.err.find(dir + "/f.json: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err << " (expected " << c.expect << ")";
    EXPECT_FALSE(exists(dir + "/state")) << c.text;
    EXPECT_FALSE(exists(dir + "/s.json")) << c.text;
  }
  // A plot of another kind, refused before anything is made.
  write(dir + "/f.json", good);
  Ran pdf = fleet(dir, dir + "/f.json --state " + dir + "/state --plot " + dir + "/map.pdf");
  EXPECT_EQ(pdf.status, 2);
  EXPECT_NE(pdf.err.find("give a name ending in .svg or .png"), std::string::npos) << pdf.err;
  EXPECT_FALSE(exists(dir + "/state"));
  // The good file runs, its plot an SVG.
  EXPECT_EQ(fleet(dir, dir + "/f.json --state " + dir + "/state --days 0.01 --plot " + dir + "/map.svg").status, 0);
  EXPECT_NE(slurp(dir + "/map.svg").find("<svg"), std::string::npos);
}

// ---- determinism -----------------------------------------------------------------

TEST(Fleet, SameOutputsWithOneJobAndWithMany) {
  const std::string dir = temp_dir();
  write(dir + "/f.json", fleet_file(kTwoGateways, 24, 400));
  std::map<int, std::vector<std::string>> out;
  for (int jobs : {1, 8}) {
    const std::string p = dir + "/j" + std::to_string(jobs);
    Ran r = fleet(dir, dir + "/f.json --state " + p + " --days 0.2 --jobs " + std::to_string(jobs) + " --summary " + p +
                           ".json --events " + p + ".events --frames " + p + ".frames --nodes " + p + ".csv");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* ext : {".json", ".events", ".frames", ".csv"}) out[jobs].push_back(slurp(p + ext));
  }
  for (size_t i = 0; i < out[1].size(); ++i) {
    EXPECT_FALSE(out[1][i].empty());
    EXPECT_TRUE(out[1][i] == out[8][i]) << "output " << i << " differs between --jobs 1 and --jobs 8";
  }
  json s = json::parse(out[1][0]);
  EXPECT_GT(s["totals"]["taken"].get<int>(), 100);
}

// ---- two gateways ----------------------------------------------------------------

TEST(Fleet, TwoGatewaysDeduplicateAndAnswerThroughTheBetterOne) {
  const std::string dir = temp_dir();
  write(dir + "/f.json", fleet_file(kTwoGateways, 30, 350));
  Ran r = fleet(dir, dir + "/f.json --state " + dir + "/st --days 0.25 --summary " + dir + "/s.json --events " + dir +
                         "/e.jsonl --frames " + dir + "/f.jsonl --plot " + dir + "/map.png");
  ASSERT_EQ(r.status, 0) << r.err;
  // The plot: a PNG, its data files gone.
  EXPECT_EQ(slurp(dir + "/map.png").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(exists(dir + "/map.png.nodes.dat"));
  json s = json::parse(slurp(dir + "/s.json"));
  // Every loss cause listed, zero counts included.
  for (const json& g : s["gateways"])
    for (const char* k : {"below_sensitivity", "collision", "no_demodulator", "gateway_transmitting"})
      EXPECT_TRUE(g["lost"].contains(k));
  unsigned dups = 0, half_duplex = 0;
  for (const json& g : s["gateways"]) {
    dups += g["duplicates"].get<unsigned>();
    half_duplex += g["lost"]["gateway_transmitting"].get<unsigned>();
  }
  EXPECT_GT(dups, 0u);
  EXPECT_GT(half_duplex, 0u);
  std::vector<json> frames = lines(dir + "/f.jsonl");
  unsigned both = 0, downs = 0, through_other = 0;
  std::map<std::string, unsigned> refused;  // by gateway: downlinks it could not send
  for (const json& g : s["gateways"])
    refused[g["id"]] = g["downlinks_refused"]["duty_cycle"].get<unsigned>() +
                       g["downlinks_refused"]["transmitting"].get<unsigned>();
  for (size_t i = 0; i < frames.size(); ++i) {
    const json& f = frames[i];
    if (f["dir"] != "up" || !f.contains("taken_by")) continue;
    // Taken through the gateway that measured the best SNR.
    double best = -1e9;
    std::string best_gw;
    unsigned received = 0;
    for (const json& x : f["receptions"])
      if (x["cause"] == "received") {
        ++received;
        if (x["snr_dB"].get<double>() > best) best = x["snr_dB"].get<double>(), best_gw = x["gateway"];
      }
    EXPECT_EQ(f["taken_by"], best_gw);
    if (received == 2) ++both;
    // Its downlink, when one follows, goes out through that gateway, or
    // through the other one when it was refused there.
    if (i + 1 < frames.size() && frames[i + 1]["dir"] == "down" && frames[i + 1]["node"] == f["node"]) {
      ++downs;
      if (received == 1) {
        EXPECT_EQ(frames[i + 1]["gateway"], best_gw);
      } else if (frames[i + 1]["gateway"] != best_gw) {
        // Sent by the second gateway: the better one refused it.
        ++through_other;
        EXPECT_GT(refused[best_gw], 0u);
      }
    }
  }
  EXPECT_GT(both, 0u);
  EXPECT_GT(downs, 0u);
  EXPECT_GT(through_other, 0u);
  unsigned dup_events = 0, sent_events = 0, sent_other = 0;
  for (const json& e : lines(dir + "/e.jsonl")) {
    if (e.value("reason", "") == "duplicate") {
      ++dup_events;
      EXPECT_TRUE(e.contains("gateway"));
    }
    if (e["event"] == "uplink_accepted") {
      EXPECT_TRUE(e.contains("gateway"));
    }
    // A downlink's event names the gateway that sent it.
    if (e["event"] == "downlink_sent") {
      ++sent_events;
      const std::string text = e["text"];
      if (e["gateway"] != text.substr(text.rfind(' ') + 1)) ++sent_other;
    }
  }
  EXPECT_GT(dup_events, 0u);
  EXPECT_GT(sent_events, 0u);
  EXPECT_EQ(sent_other, 0u);
  // One network for the fleet: one database with every node in it.
  netserver::Server net(netserver::Settings{}, dir + "/st/network.db");
  std::string why;
  ASSERT_TRUE(net.load(&why, true)) << why;
  EXPECT_EQ(net.devices().size(), 30u);
}

// ---- a killed run, resumed -----------------------------------------------------

// The command in a process group of its own, as a terminal starts it.
pid_t start_in_own_group(const std::string& cmd) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(Fleet, KilledAndResumedLosesAtMostTheFramesInFlight) {
  const std::string dir = temp_dir();
  const int nodes = 16;
  write(dir + "/f.json", fleet_file(kOneGateway, nodes, 250));
  // The run uninterrupted, for comparison.
  ASSERT_EQ(fleet(dir, dir + "/f.json --state " + dir + "/ref --days 0.3 --jobs 4").status, 0);
  // The same run killed twice on the way, then resumed to its end.
  const std::string cmd = std::string(ZARVIK_FLEET_BINARY) + " " + dir + "/f.json --state " + dir +
                          "/cut --days 0.3 --jobs 4 2>/dev/null";
  for (int kill_after_ms : {250, 500}) {
    pid_t pid = start_in_own_group(cmd);
    ASSERT_GE(pid, 0);
    usleep(kill_after_ms * 1000);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
  }
  Ran r = fleet(dir, dir + "/f.json --state " + dir + "/cut --days 0.3 --jobs 4 --summary " + dir + "/s.json");
  ASSERT_EQ(r.status, 0) << r.err;
  auto taken = [](const std::string& db, std::set<uint64_t>* joined) {
    netserver::Server net(netserver::Settings{}, db);
    std::string why;
    EXPECT_TRUE(net.load(&why, true)) << why;
    unsigned n = 0;
    for (const auto& [eui, d] : net.devices()) {
      if (d.session) {
        joined->insert(eui);
        n += d.session->uplinks;
      }
    }
    return n;
  };
  std::set<uint64_t> ref_joined, cut_joined;
  unsigned ref = taken(dir + "/ref/network.db", &ref_joined);
  unsigned cut = taken(dir + "/cut/network.db", &cut_joined);
  // No node unknown to the network; at most a frame in flight per node and
  // kill lost (a killed power-up comes back with the power restored).
  EXPECT_EQ(cut_joined.size(), ref_joined.size());
  EXPECT_EQ(cut_joined.size(), static_cast<size_t>(nodes));
  EXPECT_GE(cut + 2 * nodes, ref);
  EXPECT_GT(ref, 100u);
}

// A Ctrl-C to the terminal's process group in the middle of a month: the
// power-ups under way end as they would, the outputs are written, status 130,
// and the state folder goes on from the world time it names.
TEST(Fleet, AnInterruptEndsTheRunWithItsOutputsAndTheRunGoesOn) {
  const std::string dir = temp_dir();
  const int nodes = 16;
  write(dir + "/f.json", fleet_file(kOneGateway, nodes, 250));
  const std::string cmd = std::string(ZARVIK_FLEET_BINARY) + " " + dir + "/f.json --state " + dir +
                          "/st --days 30 --jobs 4 --summary " + dir + "/s.json 2>" + dir + "/err.txt";
  pid_t pid = start_in_own_group(cmd);
  ASSERT_GE(pid, 0);
  // Interrupted once the network has given its first session: that node's
  // power-up is then under way.
  auto sessions = [&] { return fleet_test::count_in(dir + "/st/network.db", "select count(*) from sessions"); };
  for (int i = 0; i < 3000 && sessions() == 0; ++i) usleep(5 * 1000);
  kill(-pid, SIGINT);
  int st = 0;
  waitpid(pid, &st, 0);
  std::ifstream err_in(dir + "/err.txt");
  std::stringstream err;
  err << err_in.rdbuf();
  ASSERT_TRUE(WIFEXITED(st)) << err.str();
  EXPECT_EQ(WEXITSTATUS(st), 130) << err.str();
  const std::string said = "zarvik-fleet: interrupted at ";
  const size_t at = err.str().find(said);
  ASSERT_NE(at, std::string::npos) << err.str();
  const std::string when = err.str().substr(at + said.size(), 20);
  std::ifstream in(dir + "/s.json");
  json cut = json::parse(in);
  EXPECT_EQ(cut["nodes"].size(), static_cast<size_t>(nodes));
  EXPECT_GT(cut["totals"]["power_ups"].get<unsigned>(), 0u);
  // An hour past where it stopped (the fleet starts on 2026-03-20), from the
  // same folder: every node joined.
  const int stopped_min = (std::stoi(when.substr(8, 2)) - 20) * 1440 + std::stoi(when.substr(11, 2)) * 60 +
                          std::stoi(when.substr(14, 2));
  char until[32];
  const int next_min = stopped_min + 60;
  snprintf(until, sizeof until, "2026-03-%02dT%02d:%02d:00Z", 20 + next_min / 1440, next_min % 1440 / 60, next_min % 60);
  Ran r = fleet(dir, dir + "/f.json --state " + dir + "/st --until " + until + " --jobs 4");
  ASSERT_EQ(r.status, 0) << when << " " << until << ": " << r.err;
  netserver::Server net(netserver::Settings{}, dir + "/st/network.db");
  std::string why;
  ASSERT_TRUE(net.load(&why, true)) << why;
  unsigned joined = 0;
  for (const auto& [eui, d] : net.devices()) joined += d.session ? 1 : 0;
  EXPECT_EQ(joined, static_cast<unsigned>(nodes));
}

// ---- the emulated RP2040 ---------------------------------------------------------

// A group on the emulated chip sends, and is answered, frame for frame as the
// same group on the host CPU (only the times within a power-up may differ:
// the chip runs its own instructions); the other group's frames are the same.
TEST(Fleet, AGroupOnTheEmulatedRp2040SendsWhatItsHostTwinSends) {
  world::Rp2040Setup setup;
  setup.harness = zsim::built_rp2040_harness();
  setup.image = zsim::built_rp2040_image();
  const std::string missing = world::Rp2040Host::missing(setup);
  if (!missing.empty()) GTEST_SKIP() << "the emulated RP2040 cannot run here: " << missing;
  const std::string dir = temp_dir();
  auto file = [](const std::string& cpu) {
    return R"({"start": "2026-03-20T00:00:00Z", "seed": 4, "gateways": )" + std::string(kOneGateway) +
           R"(, "groups": [{"name": "a", "count": 2, "placement": {"disk": {"radius_m": 300}}, "scenario": {)" + kDevice +
           R"(}}, {"name": "b", "count": 2, "cpu": ")" + cpu +
           R"(", "placement": {"disk": {"radius_m": 300}}, "scenario": {"device": {"devEUI": "70B3D57ED0210000",
           "joinEUI": "0000000000000001", "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868",
           "sleepMinutes": 15}}}]})";
  };
  std::map<std::string, std::vector<json>> frames;
  for (const char* cpu : {"host", "rp2040"}) {
    write(dir + "/" + cpu + ".json", file(cpu));
    Ran r = fleet(dir, dir + "/" + cpu + ".json --state " + dir + "/" + cpu + " --days 0.06 --jobs 4 --frames " +
                           dir + "/" + cpu + ".frames");
    ASSERT_EQ(r.status, 0) << cpu << ": " << r.err;
    for (json f : lines(dir + "/" + cpu + ".frames")) {
      for (const char* timing : {"n", "t_us"}) f.erase(timing);
      frames[cpu].push_back(f);
    }
  }
  ASSERT_GT(frames["host"].size(), 10u);
  ASSERT_EQ(frames["rp2040"].size(), frames["host"].size());
  unsigned emulated = 0;
  for (size_t i = 0; i < frames["host"].size(); ++i) {
    EXPECT_EQ(frames["rp2040"][i], frames["host"][i]) << "frame " << i;
    emulated += frames["host"][i]["node"].get<std::string>().rfind("70B3D57ED021", 0) == 0;
  }
  EXPECT_GT(emulated, 4u);
}

// ---- the duty cycle --------------------------------------------------------------

TEST(Fleet, DutyCycleBudgetsOverTheSlidingHour) {
  world::DutyCycle d(true);
  const sim::usec s = 1000000;
  // 868.1 MHz: 1 % of an hour, 36 s.
  EXPECT_TRUE(d.allows(868100000, 0, 36 * s));
  d.add(868100000, 0, 30 * s);
  EXPECT_TRUE(d.allows(868100000, 100 * s, 6 * s));
  EXPECT_FALSE(d.allows(868100000, 100 * s, 6 * s + 1));
  // Another sub-band has its own budget (RX2's 10 %).
  EXPECT_TRUE(d.allows(869525000, 100 * s, 300 * s));
  // An hour after it ended, the first transmission no longer counts.
  EXPECT_TRUE(d.allows(868100000, 3631 * s, 36 * s));
  // No sub-band, no transmission; no limit without the ETSI rules.
  EXPECT_FALSE(d.allows(869300000, 0, 1));
  EXPECT_TRUE(world::DutyCycle(false).allows(869300000, 0, 3600 * s));
}

}  // namespace
