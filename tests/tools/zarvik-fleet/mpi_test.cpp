// zarvik-fleet under Open MPI's mpirun: one fleet over 1, 2 and 4 processes
// gives byte for byte the outputs of the single-process run, a state folder
// begun with one number of processes goes on with another, and a rank
// killed stops the run, named, with the state going on.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "fleet_test_support.h"
#include "program_run.h"

namespace {

using test_support::slurp;

// Forty nodes between two gateways, a quarter of a day of 15-minute wakes
// (more power-ups under way at once than each process's first hosts).
const char* kFleet = R"({"start": "2026-03-20T00:00:00Z", "seed": 3,
  "gateways": [{"id": "gw-a", "position": [-200, 0, 15], "antennaGain_dBi": 3},
               {"id": "gw-b", "position": [200, 0, 15], "antennaGain_dBi": 3}],
  "groups": [{"count": 40, "placement": {"disk": {"radius_m": 400}}, "scenario": {"device": {
    "devEUI": "70B3D57ED0300000", "joinEUI": "0000000000000001", "appKey": "2B7E151628AED2A6ABF7158809CF4F3C",
    "region": "EU868", "sleepMinutes": 15}}}]})";

const char* kOutputs[] = {"summary.json", "events.jsonl", "frames.jsonl", "nodes.csv"};

// zarvik-fleet on `np` processes (0: without mpirun); its exit status.
int fleet(const std::string& dir, int np, const std::string& tag, const std::string& span) {
  std::string cmd;
  if (np > 0) cmd = "mpirun --oversubscribe --bind-to none -np " + std::to_string(np) + " ";
  cmd += std::string(ZARVIK_FLEET_BINARY) + " " + dir + "/f.json --state " + dir + "/" + tag + " " + span +
         " --jobs 2";
  for (const char* o : kOutputs) cmd += std::string(" --") + std::string(o).substr(0, std::string(o).find('.')) +
                                        " " + dir + "/" + tag + "." + o;
  cmd += " >" + dir + "/" + tag + ".err 2>&1";
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class FleetOverMpi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v mpirun >/dev/null 2>&1") != 0) GTEST_SKIP() << "mpirun (Open MPI) is not installed";
    // As root, as CI runs; Open MPI's own allocations are not ours to
    // check under the sanitizers.
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    dir = fleet_test::temp_dir("fleet-mpi");
    std::ofstream(dir + "/f.json") << kFleet;
  }
  std::string dir;
};

TEST_F(FleetOverMpi, OneTwoOrFourProcessesGiveTheSingleProcessOutputs) {
  ASSERT_EQ(fleet(dir, 0, "alone", "--days 0.25"), 0) << slurp(dir + "/alone.err");
  ASSERT_NE(slurp(dir + "/alone.frames.jsonl"), "");
  for (int np : {1, 2, 4}) {
    const std::string tag = "np" + std::to_string(np);
    ASSERT_EQ(fleet(dir, np, tag, "--days 0.25"), 0) << slurp(dir + "/" + tag + ".err");
    for (const char* o : kOutputs)
      EXPECT_EQ(slurp(dir + "/" + tag + "." + o), slurp(dir + "/alone." + o)) << np << " processes: " << o;
    // Every other rank ran jobs for its share of the forty nodes.
    const std::string err = slurp(dir + "/" + tag + ".err");
    for (int r = 1; r < np; ++r) {
      const std::string said = "rank " + std::to_string(r) + " of " + std::to_string(np) + " ran ";
      const size_t at = err.find(said);
      ASSERT_NE(at, std::string::npos) << err;
      EXPECT_GT(std::stoi(err.substr(at + said.size())), 0) << err;
      const size_t share = 40 / np + (static_cast<size_t>(r) < 40 % np ? 1 : 0);
      EXPECT_NE(err.find("jobs for its " + std::to_string(share) + " nodes", at), std::string::npos) << err;
    }
  }
}

TEST_F(FleetOverMpi, AFolderBegunOnTwoProcessesGoesOnWithThree) {
  ASSERT_EQ(fleet(dir, 0, "alone", "--days 0.25"), 0) << slurp(dir + "/alone.err");
  ASSERT_EQ(fleet(dir, 0, "alone", "--days 0.25"), 0) << slurp(dir + "/alone.err");
  ASSERT_EQ(fleet(dir, 2, "spread", "--days 0.25"), 0) << slurp(dir + "/spread.err");
  ASSERT_EQ(fleet(dir, 3, "spread", "--days 0.25"), 0) << slurp(dir + "/spread.err");
  for (const char* o : kOutputs)
    EXPECT_EQ(slurp(dir + "/spread." + o), slurp(dir + "/alone." + o)) << o;
}

// The process of rank `rank` of a run whose command line names `dir`; 0
// when there is none (yet).
pid_t rank_process(const std::string& dir, int rank) {
  DIR* d = opendir("/proc");
  pid_t found = 0;
  const std::string want = std::string("OMPI_COMM_WORLD_RANK=") + std::to_string(rank);
  while (dirent* e = d ? readdir(d) : nullptr) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string cmd = slurp(proc + "/cmdline"), env = slurp(proc + "/environ");
    for (char& c : cmd) c = c ? c : ' ';
    if (cmd.find(dir + "/f.json") == std::string::npos) continue;
    for (size_t at = 0; at < env.size(); at = env.find('\0', at) + 1) {
      if (env.compare(at, want.size() + 1, want + '\0') == 0 && (!found || pid < found)) found = pid;
      if (env.find('\0', at) == std::string::npos) break;
    }
  }
  if (d) closedir(d);
  return found;
}

TEST_F(FleetOverMpi, ARankKilledStopsTheRunNamingItAndTheStateGoesOn) {
  const std::string cmd = "mpirun --oversubscribe --bind-to none -np 2 " + std::string(ZARVIK_FLEET_BINARY) + " " + dir +
                          "/f.json --state " + dir + "/st --days 30 --jobs 2 >" + dir + "/run.err 2>&1";
  pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Rank 1 killed once it has run a while (its nodes' files are there).
  pid_t victim = 0;
  for (int i = 0; i < 2000 && !victim; ++i) {
    usleep(10 * 1000);
    if (slurp(dir + "/st/nodes/70B3D57ED0300001/eeprom.bin").empty()) continue;
    victim = rank_process(dir, 1);
  }
  ASSERT_GT(victim, 0) << slurp(dir + "/run.err");
  usleep(300 * 1000);
  kill(victim, SIGKILL);
  int st = 0;
  waitpid(run, &st, 0);
  const std::string err = slurp(dir + "/run.err");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << err;
  EXPECT_NE(err.find("rank 1"), std::string::npos) << err;
  // The folder goes on, here on one process: every node of both ranks has
  // its session in the one database.
  ASSERT_EQ(fleet(dir, 0, "st", "--days 0.3"), 0) << slurp(dir + "/st.err");
  const int joined =
      fleet_test::count_in(dir + "/st/network.db", "select count(distinct dev_eui) from sessions where slot = 'active'");
  EXPECT_EQ(joined, 40);
}

}  // namespace
