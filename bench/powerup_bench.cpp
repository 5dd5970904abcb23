// Whole power-ups per second: zarvik-sim run as a user runs it (a resumed
// session, 15-minute wakes with one uplink each, the console to a file), its
// whole process's time per power-up against a bare fork-and-wait from a
// parent of about 8 MiB resident, measured in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "simulation.h"
#include "world/rp2040_host.h"

extern char** environ;

namespace {

constexpr int kForks = 2000;
constexpr int kPowerUps = 3000;
constexpr size_t kParentResident = 8u << 20;

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpu_s(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, res = 0;
  f >> pages >> res;
  return res * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Seconds per fork-and-wait of a child that exits at once, from a process
// brought to about 8 MiB resident (a helper of its own, so that this
// program's size does not count).
double fork_and_wait_s() {
  int p[2];
  if (pipe(p) != 0) return 0;
  pid_t helper = fork();
  if (helper == 0) {
    close(p[0]);
    size_t have = resident_bytes();
    size_t top_up = have < kParentResident ? kParentResident - have : 0;
    std::vector<char> ballast(top_up);
    for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
    double t0 = now_s();
    for (int i = 0; i < kForks; ++i) {
      pid_t c = fork();
      if (c == 0) _exit(0);
      int st;
      waitpid(c, &st, 0);
      ballast[(static_cast<size_t>(i) * 4096) % (ballast.empty() ? 1 : ballast.size())] ^= 1;  // the parent works too
    }
    double per = (now_s() - t0) / kForks;
    if (write(p[1], &per, sizeof per) != sizeof per) _exit(1);
    _exit(0);
  }
  close(p[1]);
  double per = 0;
  if (read(p[0], &per, sizeof per) != sizeof per) per = 0;
  close(p[0]);
  int st;
  waitpid(helper, &st, 0);
  return per;
}

// Runs a program to its end, its stdout to `out` (/dev/null by default) and,
// when given, its stderr to `err`.
int run_program(const std::vector<std::string>& args, const char* out = "/dev/null", const char* err = nullptr) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err) posix_spawn_file_actions_addopen(&fa, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A state folder whose node is provisioned and joined (the session resumes).
struct Node {
  std::string dir, state, scenario, console;
  Node() {
    char t[] = "/tmp/zarvik-bench-XXXXXX";
    dir = mkdtemp(t) ? t : "/tmp";
    state = dir + "/node";
    scenario = dir + "/scenario.json";
    console = dir + "/console.txt";
    std::ofstream(scenario) << R"({"device": {"devEUI": "70B3D57ED0000001", "joinEUI": "0000000000000001",
      "appKey": "2B7E151628AED2A6ABF7158809CF4F3C", "region": "EU868", "sleepMinutes": 15}})";
    run_program({ZARVIK_SIM_BIN, "--state", state, "--scenario", scenario, "--wakes", "2", "--console", console});
  }
  ~Node() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

void BM_ForkAndWait8MiB(benchmark::State& state) {
  double per = 0;
  for (auto _ : state) {
    per = fork_and_wait_s();
    state.SetIterationTime(per);
  }
  state.counters["fork_wait_us"] = per * 1e6;
}
BENCHMARK(BM_ForkAndWait8MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// One iteration: a zarvik-sim process running kPowerUps power-ups.
void BM_WholePowerUps(benchmark::State& state) {
  Node node;
  double fork_wait = fork_and_wait_s();
  double wall = 0, cpu = 0;
  int64_t done = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    double t0 = now_s();
    int rc = run_program({ZARVIK_SIM_BIN, "--state", node.state, "--scenario", node.scenario, "--wakes",
                          std::to_string(kPowerUps), "--console", node.console, "--tail", "1"});
    double t = now_s() - t0;
    getrusage(RUSAGE_CHILDREN, &after);
    if (rc != 0) {
      state.SkipWithError("zarvik-sim failed");
      return;
    }
    state.SetIterationTime(t);
    wall += t;
    cpu += cpu_s(after) - cpu_s(before);
    done += kPowerUps;
  }
  double per_wall = wall / static_cast<double>(done), per_cpu = cpu / static_cast<double>(done);
  state.SetItemsProcessed(done);
  state.counters["power_ups_per_s"] = 1.0 / per_wall;
  state.counters["us_per_power_up"] = per_wall * 1e6;
  state.counters["cpu_us_per_power_up"] = per_cpu * 1e6;
  state.counters["fork_wait_us"] = fork_wait * 1e6;
  state.counters["ratio"] = per_wall / fork_wait;
  state.counters["ratio_cpu"] = per_cpu / fork_wait;
  fprintf(stderr,
          "whole power-ups: %.0f/s (%.0f us each, %.0f us CPU); bare fork-and-wait from 8 MiB: %.0f us; "
          "ratio %.2f (CPU %.2f); ten years of 15-minute wakes (350400): %.0f s\n",
          1.0 / per_wall, per_wall * 1e6, per_cpu * 1e6, fork_wait * 1e6, per_wall / fork_wait, per_cpu / fork_wait,
          350400 * per_wall);
}
BENCHMARK(BM_WholePowerUps)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The emulated chip as this build made it; false (the benchmark skipped
// with the reason) when it cannot run here.
bool emulated_chip(benchmark::State& state, world::Rp2040Setup* setup) {
  setup->harness = zsim::built_rp2040_harness();
  setup->image = zsim::built_rp2040_image();
  std::string missing = world::Rp2040Host::missing(*setup);
  if (!missing.empty()) state.SkipWithError(missing.c_str());
  return missing.empty();
}

// Resumed power-ups on each of the board's CPUs (argument 0: the host-built
// firmware, 1: the RP2040 image on the emulated chip, one emulator process
// for the run), from the same provisioned and joined state folder.
void BM_PowerUpsOnEachCpu(benchmark::State& state) {
  bool rp2040 = state.range(0) == 1;
  world::Rp2040Setup setup;
  if (rp2040 && !emulated_chip(state, &setup)) return;
  const int n = rp2040 ? 20 : 1000;
  Node node;
  double wall = 0;
  int64_t done = 0;
  double instructions = 0;
  std::string err = node.dir + "/harness.txt";
  for (auto _ : state) {
    // Every iteration from the same joined state.
    std::string copy = "rm -rf '" + node.state + ".run' && cp -a '" + node.state + "' '" + node.state + ".run'";
    if (system(copy.c_str()) != 0) {
      state.SkipWithError("cannot copy the state folder");
      return;
    }
    double t0 = now_s();
    int rc = run_program({ZARVIK_SIM_BIN, "--state", node.state + ".run", "--scenario", node.scenario, "--wakes",
                          std::to_string(n), "--console", node.console, "--tail", "1", "--cpu",
                          rp2040 ? "rp2040" : "host"},
                         "/dev/null", rp2040 ? err.c_str() : nullptr);
    double t = now_s() - t0;
    if (rc != 0) {
      state.SkipWithError("zarvik-sim failed");
      return;
    }
    state.SetIterationTime(t);
    wall += t;
    done += n;
    // The harness's closing line of each power-up counts its instructions.
    std::ifstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      size_t at = line.find(" instructions=");
      if (line.rfind("harness: end=", 0) == 0 && at != std::string::npos) instructions += std::stod(line.substr(at + 14));
    }
  }
  state.SetItemsProcessed(done);
  state.SetLabel(rp2040 ? "rp2040" : "host");
  state.counters["power_ups_per_s"] = static_cast<double>(done) / wall;
  state.counters["ms_per_power_up"] = wall / static_cast<double>(done) * 1e3;
  if (rp2040) {
    // Instructions per second of host time over the whole run, process
    // start, the world's side and the link included.
    state.counters["instructions_per_power_up"] = instructions / static_cast<double>(done);
    state.counters["effective_instructions_per_s"] = instructions / wall;
  }
}

// rp2040js alone on this machine: the image's code in the emulator's bare
// loop (bench/rp2040_raw.mjs), the ceiling for the emulated power-ups above.
void BM_RawRp2040js(benchmark::State& state) {
  world::Rp2040Setup setup;
  if (!emulated_chip(state, &setup)) return;
  Node scratch;
  std::string out = scratch.dir + "/raw.txt";
  std::string dir = setup.harness.substr(0, setup.harness.rfind('/'));
  const int64_t n = 20000000;
  double seconds = 0;
  int64_t done = 0;
  for (auto _ : state) {
    if (run_program({setup.node, ZARVIK_RP2040_RAW, dir, setup.image, std::to_string(n)}, out.c_str()) != 0) {
      state.SkipWithError("the raw rp2040js loop failed");
      return;
    }
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t at = text.find("seconds=");
    if (at == std::string::npos) {
      state.SkipWithError("the raw rp2040js loop printed no time");
      return;
    }
    double s = std::stod(text.substr(at + 8));
    state.SetIterationTime(s);
    seconds += s;
    done += n;
  }
  state.counters["instructions_per_s"] = static_cast<double>(done) / seconds;
}
BENCHMARK(BM_RawRp2040js)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PowerUpsOnEachCpu)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
