// The simulator's command line: bad input refused, the table's columns, the
// frame log, mistyped options, the demo scenario, interrupts and limits,
// spans that run nothing.
#include "wake_run.h"

namespace wake_run {
namespace {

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
    Exit refused = run_cli({"--state", m_state, "--scenario", good, "--wakes", "1"}, m_tmp);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(has(refused.err, board)) << refused.err;
    EXPECT_TRUE(has(refused.err, c.reason)) << refused.err;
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
}  // namespace wake_run
