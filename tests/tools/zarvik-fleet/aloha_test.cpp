// The fleet against pure ALOHA, a result we did not write: 172 nodes at
// SF12 (the firmware's EU868 default; ADR off) on the eight channels of
// EU868, capture off, random start offsets, clock-chip phases and drifts,
// the wake interval chosen for the load. The delivery ratio of the data
// uplinks in the second half of the run (the joins over) must lie within
// 0.03 of e^(-2G), G per channel measured from the frames' airtime in that
// half (joins included); with capture on, not below e^(-2G) - 0.03.
//
// The bound's margin: a window holds about 2000 data frames, a binomial
// standard error of sqrt(p (1 - p) / 2000) <= 0.011; the nodes' phases are
// fixed for a run (the drifts walk them by a few tens of ms, against 2.8 s
// frames), which adds about 0.13 sqrt(2 / 172) = 0.014 to the fleet's mean:
// 0.018 in all, the bound at 1.7 standard errors. Four co-located gateways
// share the join accepts' duty-cycle budget, so that the joins end early;
// a frame counts as delivered when any of them took it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

struct Measured {
  double g = 0, ratio = 0, expected = 0;
  unsigned frames = 0;
};

Measured run(unsigned minutes, bool capture, const std::string& tag) {
  char tmpl[] = "/tmp/zarvik-aloha-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/f.json") << R"({"start": "2026-03-20T00:00:00Z", "seed": 3, "capture": )"
                                 << (capture ? "true" : "false") << R"(,
    "network": {"adr": false, "devStatusEvery": 0}, "propagation": {"sigma_dB": 0},
    "gateways": [{"id": "g1", "position": [0, 0, 15], "concentrator": "sx1302"},
                 {"id": "g2", "position": [0, 0, 15], "concentrator": "sx1302"},
                 {"id": "g3", "position": [0, 0, 15], "concentrator": "sx1302"},
                 {"id": "g4", "position": [0, 0, 15], "concentrator": "sx1302"}],
    "groups": [{"count": 172, "placement": {"disk": {"radius_m": 50}},
      "scenario": {"device": {"devEUI": "70B3D57ED0300000", "joinEUI": "0000000000000001",
        "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": )"
                                 << minutes << "}}}]}";
  const double span_min = 24.0 * minutes;
  char until[64];
  snprintf(until, sizeof until, "2026-03-20T%02d:%02d:00Z", static_cast<int>(span_min) / 60,
           static_cast<int>(span_min) % 60);
  std::string cmd = std::string(ZARVIK_FLEET_BINARY) + " " + dir + "/f.json --state " + dir + "/st --until " + until +
                    " --jobs 6 --frames " + dir + "/frames 2>/dev/null";
  int st = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << tag;
  const double w0 = span_min / 2 * 60e6, w1 = span_min * 60e6;
  std::map<uint32_t, double> air;  // per channel, in the window
  struct Data {
    uint32_t ch;
    bool ok;
  };
  std::vector<Data> data;
  std::ifstream f(dir + "/frames");
  for (std::string l; std::getline(f, l);) {
    json j = json::parse(l);
    if (j["dir"] != "up") continue;
    double t = j["t_us"].get<double>();
    if (t < w0 || t >= w1) continue;
    uint32_t ch = j["freq_hz"].get<uint32_t>();
    air[ch] += j["airtime_us"].get<double>();
    const std::string phy = j["phy"];
    if (phy.rfind("40", 0) != 0 && phy.rfind("80", 0) != 0) continue;  // data uplinks only
    bool ok = false;
    for (const json& r : j["receptions"]) ok = ok || r["cause"] == "received";
    data.push_back({ch, ok});
  }
  Measured m;
  for (const Data& d : data) {
    double g = air[d.ch] / (w1 - w0);
    m.expected += std::exp(-2 * g);
    m.ratio += d.ok;
    m.g += g;
  }
  m.frames = static_cast<unsigned>(data.size());
  if (m.frames) {
    m.expected /= m.frames;
    m.ratio /= m.frames;
    m.g /= m.frames;
  }
  std::printf("%s: G %.3f, %u data frames, delivery %.4f, e^(-2G) %.4f\n", tag.c_str(), m.g, m.frames, m.ratio,
              m.expected);
  std::string rm = "rm -rf " + dir;
  EXPECT_EQ(system(rm.c_str()), 0);
  return m;
}

TEST(FleetAloha, CaptureOffMatchesPureAloha) {
  for (unsigned minutes : {10u, 4u, 2u}) {  // G about 0.1, 0.25, 0.5
    Measured m = run(minutes, false, "capture off, " + std::to_string(minutes) + "-minute wakes");
    EXPECT_GT(m.frames, 1500u);
    EXPECT_NEAR(m.ratio, m.expected, 0.03) << minutes << "-minute wakes, G " << m.g;
  }
}

TEST(FleetAloha, CaptureOnIsNoWorse) {
  Measured m = run(2, true, "capture on, 2-minute wakes");
  EXPECT_GT(m.frames, 1500u);
  EXPECT_GE(m.ratio, m.expected - 0.03) << "G " << m.g;
}

}  // namespace
