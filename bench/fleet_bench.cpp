// A fleet's power-ups per second: zarvik-fleet run as a user runs it on a
// fleet of N nodes (15-minute wakes, one gateway per 100 nodes, nodes
// within reach, ADR on) with J jobs, the whole process timed from a state
// folder whose nodes have joined (a first run, untimed, takes them through
// the join storm); and the parent's peak resident memory per node.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string fleet_file(int nodes) {
  // A gateway per 100 nodes on a line 600 m apart, the nodes on a grid of
  // a strip about 600 m wide along them: every node within reach of one.
  int gws = std::max(1, nodes / 100);
  std::string g = "[";
  for (int i = 0; i < gws; ++i) {
    if (i) g += ",";
    g += R"({"id": "g)";
    g += std::to_string(i);
    g += R"(", "position": [)";
    g += std::to_string(600 * i);
    g += R"(, 0, 15], "antennaGain_dBi": 3})";
  }
  g += "]";
  int cols = static_cast<int>(std::ceil(std::sqrt(nodes * 1.0 * gws)));
  double spacing = 600.0 * gws / cols;
  return R"({"start": "2026-03-20T00:00:00Z", "seed": 1, "gateways": )" + g +
         R"(, "groups": [{"count": )" + std::to_string(nodes) + R"(, "placement": {"grid": {"origin": [-300, -300], "columns": )" +
         std::to_string(cols) + R"(, "spacing_m": )" + std::to_string(spacing) +
         R"(}}, "scenario": {"device": {"devEUI": "70B3D57ED0500000", "joinEUI": "0000000000000001",
           "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 15}}}]})";
}

// Runs the fleet to `days`; its power-ups in this run and the wall time.
bool run(const std::string& dir, double days, int jobs, unsigned* power_ups, double* wall, long* max_rss_kb) {
  std::string cmd = std::string(ZARVIK_FLEET_BIN) + " " + dir + "/f.json --state " + dir + "/st --days " +
                    std::to_string(days) + " --jobs " + std::to_string(jobs) + " --summary " + dir + "/s.json 2>/dev/null";
  double t0 = now_s();
  int st = system(cmd.c_str());
  *wall = now_s() - t0;
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  *max_rss_kb = ru.ru_maxrss;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
  std::ifstream f(dir + "/s.json");
  nlohmann::json s = nlohmann::json::parse(f, nullptr, false);
  if (!s.is_object()) return false;
  *power_ups = s["totals"]["power_ups"].get<unsigned>();
  return true;
}

void BM_FleetPowerUps(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0)), jobs = static_cast<int>(state.range(1));
  char tmpl[] = "/tmp/zarvik-fleet-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/f.json") << fleet_file(nodes);
  unsigned n = 0;
  double wall = 0;
  long rss = 0;
  // The joins, untimed: a day.
  if (!run(dir, 1.0, jobs, &n, &wall, &rss)) {
    state.SkipWithError("the fleet's first day failed");
    return;
  }
  double day = 2.0;
  for (auto _ : state) {
    if (!run(dir, day, jobs, &n, &wall, &rss)) {
      state.SkipWithError("the fleet's run failed");
      return;
    }
    state.SetIterationTime(wall);
    day += 1.0;
  }
  state.counters["power_ups"] = n;
  state.counters["power_ups_per_s"] = n / wall;
  state.counters["ms_per_power_up_per_job"] = wall / n * 1e3 * jobs;
  state.counters["rss_kib_per_node"] = static_cast<double>(rss) / nodes;
  std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0) state.SkipWithError("cannot remove the folder");
}
BENCHMARK(BM_FleetPowerUps)
    ->Args({100, 1})
    ->Args({100, 6})
    ->Args({100, 15})
    ->Args({400, 1})
    ->Args({400, 15})
    ->Args({1000, 15})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
