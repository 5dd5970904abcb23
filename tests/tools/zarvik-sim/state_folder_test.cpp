// The simulator's state folder through its program: a kill at any point and
// the resumed run, the import of an older network.json, the lock, the
// device identity, and writes that fail (injected, and a full tmpfs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::Exit;
using test_support::slurp;

Exit run_sim(const std::vector<std::string>& args, const std::string& tmp, const std::string& env = "") {
  return test_support::run_program(ZARVIK_SIM_BINARY, args, tmp, env);
}

// Rows of a query on the database, each as its columns joined by '|'.
std::vector<std::string> rows(const std::string& db, const char* sql) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    ADD_FAILURE() << db << ": " << sqlite3_errstr(SQLITE_CANTOPEN);
    return out;
  }
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string r;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      if (i) r += '|';
      r += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(r);
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

const char* kDecisions =
    "SELECT time_us, event, coalesce(reason, ''), text FROM events "
    "WHERE event NOT IN ('session', 'report') ORDER BY id";

// The events file's lines in the form of kDecisions' rows.
std::vector<std::string> stream_rows(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    if (j.is_discarded()) continue;
    EXPECT_EQ(j["time"].get<std::string>().size(), 27u) << "ISO 8601 with microseconds: " << j["time"];
    out.push_back(std::to_string(j["time_us"].get<uint64_t>()) + "|" + j["event"].get<std::string>() + "|" +
                  j.value("reason", "") + "|" + j["text"].get<std::string>());
  }
  return out;
}

class StateFolder : public ::testing::Test {
 protected:
  std::string m_tmp, m_state, m_db;
  void SetUp() override {
    char t[] = "/tmp/zarvik-state-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_tmp = t;
    m_state = m_tmp + "/state";
    m_db = m_state + "/network.db";
  }
  void TearDown() override { fs::remove_all(m_tmp); }
};

// SIGKILL at a commit (inside its transaction), as a frame reaches the
// network (inside a power-up), or as a power-up is about to start (between
// them); then a run that goes on. Nothing committed is lost, what was
// streamed was committed, and at most the frame in flight is refused.
TEST_F(StateFolder, AKillAnywhereLosesAtMostTheFrameInFlight) {
  const char* points[] = {"commit:1", "commit:2", "commit:3", "commit:4", "commit:5", "commit:7",
                          "uplink:1", "uplink:2", "uplink:4", "powerup:2", "powerup:3", "powerup:5"};
  for (const char* at : points) {
    SCOPED_TRACE(at);
    fs::remove_all(m_state);
    const std::string events = m_tmp + "/events.jsonl";
    Exit killed = run_sim({"--state", m_state, "--wakes", "6", "--events", events}, m_tmp,
                          std::string("ZARVIK_TEST_KILL_AT=") + at);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const std::vector<std::string> before = fs::exists(m_db) ? rows(m_db, kDecisions) : std::vector<std::string>{};
    EXPECT_EQ(stream_rows(events), before) << "every line streamed is committed, and only those";

    const std::string summary = m_tmp + "/summary.json";
    Exit resumed = run_sim({"--state", m_state, "--wakes", "5", "--summary", summary}, m_tmp);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::vector<std::string> after = rows(m_db, kDecisions);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "committed events kept";
    int refused = 0;
    for (size_t i = before.size(); i < after.size(); ++i)
      if (after[i].find("|uplink_dropped|unknown_devaddr|") != std::string::npos ||
          after[i].find("|uplink_dropped|replay|") != std::string::npos)
        ++refused;
    EXPECT_LE(refused, 1) << "beyond the frame in flight";
    json s = json::parse(slurp(summary));
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s.back()["network"], json::array({"accepted"})) << "node and network go on";
  }
}

TEST_F(StateFolder, AnOlderNetworkJsonIsImportedOnceAndRenamed) {
  fs::create_directory(m_state);
  const std::string fixture = std::string(ZARVIK_TEST_FIXTURES) + "/network-v1.json";
  fs::copy_file(fixture, m_state + "/network.json");
  const json old = json::parse(slurp(fixture));
  // Of another device than the scenario's: refused, and not imported.
  const std::string other = m_tmp + "/other.json";
  std::ofstream(other) << json{{"device",
                                {{"devEUI", "70B3D57ED0000009"},
                                 {"joinEUI", "0011223344556677"},
                                 {"appKey", "2B7E151628AED2A6ABF7158809CF4F3C"},
                                 {"region", "EU868"}}}}
                              .dump();
  Exit refused = run_sim({"--state", m_state, "--scenario", other, "--wakes", "1"}, m_tmp);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("DevEUI 70B3D57ED0000009"), std::string::npos) << refused.err;
  EXPECT_EQ(slurp(m_state + "/network.json"), slurp(fixture));
  EXPECT_FALSE(fs::exists(m_state + "/network.json.imported"));
  Exit e = run_sim({"--state", m_state, "--wakes", "1"}, m_tmp);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_FALSE(fs::exists(m_state + "/network.json"));
  EXPECT_EQ(slurp(m_state + "/network.json.imported"), slurp(fixture));
  const std::vector<std::string> texts = rows(m_db, "SELECT text FROM events ORDER BY id");
  ASSERT_GT(texts.size(), old["events"].size());
  for (size_t i = 0; i < old["events"].size(); ++i) EXPECT_EQ(texts[i], old["events"][i]["text"]);

  // Exported back in that format, owner-only, the keys in it.
  const std::string out = m_tmp + "/export.json";
  ASSERT_EQ(run_sim({"--state", m_state, "--export-network", out}, m_tmp).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json x = json::parse(slurp(out));
  EXPECT_EQ(x["format"], "zarvik-netserver-state");
  EXPECT_EQ(x["devices"][0]["appKey"], old["devices"][0]["appKey"]);
  EXPECT_EQ(x["events"].size(), texts.size());
  ASSERT_EQ(stat(m_db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFolder, OneRunAtATime) {
  ASSERT_EQ(run_sim({"--state", m_state, "--wakes", "1"}, m_tmp).status, 0);
  // This process holds the folder's lock as a run would.
  int fd = open((m_state + "/lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  Exit e = run_sim({"--state", m_state, "--wakes", "1"}, m_tmp);
  close(fd);
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("state folder " + m_state + " is in use by process " + std::to_string(getpid())),
            std::string::npos)
      << e.err;
  EXPECT_EQ(run_sim({"--state", m_state, "--wakes", "1"}, m_tmp).status, 0) << "free again";
}

TEST_F(StateFolder, AnotherDeviceNeedsReset) {
  const json base = {{"device",
                      {{"devEUI", "70B3D57ED0000001"},
                       {"joinEUI", "0011223344556677"},
                       {"appKey", "2B7E151628AED2A6ABF7158809CF4F3C"},
                       {"region", "EU868"}}}};
  const std::string first = m_tmp + "/first.json";
  std::ofstream(first) << base.dump();
  ASSERT_EQ(run_sim({"--state", m_state, "--scenario", first, "--wakes", "1"}, m_tmp).status, 0);
  struct Case {
    const char* field;
    json value;
    bool allowed;
    const char* named;  // in the message: the scenario's value
  } cases[] = {
      {"devEUI", "70B3D57ED0000002", false, "DevEUI 70B3D57ED0000002"},
      {"joinEUI", "0011223344556678", false, "JoinEUI 0011223344556678"},
      {"region", "US915", false, "region US915"},
      {"sleepMinutes", 30, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    json sc = base;
    sc["device"][c.field] = c.value;
    const std::string path = m_tmp + "/other.json";
    std::ofstream(path) << sc.dump();
    const std::vector<std::string> devices = rows(m_db, "SELECT dev_eui, join_eui, region FROM devices");
    Exit e = run_sim({"--state", m_state, "--scenario", path, "--wakes", "1"}, m_tmp);
    if (c.allowed) {
      EXPECT_EQ(e.status, 0) << e.err;
      continue;
    }
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.err.find("DevEUI 70B3D57ED0000001, JoinEUI 0011223344556677, region EU868"), std::string::npos)
        << e.err;
    EXPECT_NE(e.err.find(c.named), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("--reset"), std::string::npos) << e.err;
    EXPECT_EQ(rows(m_db, "SELECT dev_eui, join_eui, region FROM devices"), devices);
    Exit reset = run_sim({"--state", m_state, "--scenario", path, "--wakes", "1", "--reset"}, m_tmp);
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(rows(m_db, "SELECT count(*) FROM devices"), std::vector<std::string>{"1"});
    std::ofstream(first) << base.dump();
    ASSERT_EQ(run_sim({"--state", m_state, "--scenario", first, "--wakes", "1", "--reset"}, m_tmp).status, 0);
  }
}

// A write that fails (injected: the tests may run as root, whom a
// read-only mode does not stop): the run ends non-zero saying which file
// and why, and the database holds what was committed before, intact.
TEST_F(StateFolder, AFailedWriteEndsTheRunAndSaysWhatWasLost) {
  struct Case {
    const char* fail;  // ZARVIK_TEST_FAIL_WRITE
    const char* file;
    const char* why;
  } cases[] = {
      {"ENOSPC:network.db:40", "network.db", "No space left on device"},
      {"EROFS:network.db:25", "network.db", "Read-only file system"},
      {"ENOSPC:events.jsonl:3", "events.jsonl", "No space left on device"},
      {"ENOSPC:frames.jsonl:1", "frames.jsonl", "No space left on device"},  // written by a power-up's child
      {"EIO:board.bin:1", "board.bin", "Input/output error"},
      {"EIO:eeprom.bin:1", "eeprom.bin", "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    fs::remove_all(m_state);
    ASSERT_EQ(run_sim({"--state", m_state, "--wakes", "1"}, m_tmp).status, 0);
    const std::vector<std::string> before = rows(m_db, kDecisions);
    const std::string events = m_tmp + "/events.jsonl";
    Exit e = run_sim({"--state", m_state, "--wakes", "6", "--events", events, "--frames", m_tmp + "/frames.jsonl"},
                     m_tmp, std::string("ZARVIK_TEST_FAIL_WRITE=") + c.fail);
    EXPECT_EQ(e.status, 4) << e.err;
    EXPECT_NE(e.err.find(std::string(c.file) + ": cannot be written: " + c.why), std::string::npos) << e.err;
    std::vector<std::string> after = rows(m_db, kDecisions);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    if (std::string(c.file) == "network.db") {
      std::vector<std::string> run(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
      EXPECT_EQ(stream_rows(events), run) << "the database as the last commit left it";
    }
    EXPECT_EQ(rows(m_db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// The run's stdio outputs on a device that takes no byte (/dev/full): the
// run says which and fails, the state as the run left it.
TEST_F(StateFolder, AnOutputThatTookNothingFailsTheRun) {
  for (const char* option : {"--uart-log", "--console", "--timeseries"}) {
    SCOPED_TRACE(option);
    fs::remove_all(m_state);
    Exit e = run_sim({"--state", m_state, "--wakes", "2", option, "/dev/full"}, m_tmp);
    EXPECT_EQ(e.status, 4) << e.err;
    EXPECT_NE(e.err.find("/dev/full: cannot be written: No space left on device"), std::string::npos) << e.err;
    EXPECT_EQ(rows(m_db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// A real full disk where one can be had: a small tmpfs.
TEST_F(StateFolder, AFullTmpfsEndsTheRunNonZero) {
  const std::string mnt = m_tmp + "/small";
  fs::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1200k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << strerror(errno) << "): needs root or CAP_SYS_ADMIN";
  const std::string state = mnt + "/state";
  Exit e = run_sim({"--state", state, "--days", "3", "--tail", "1"}, m_tmp);
  const std::vector<std::string> ok = fs::exists(state + "/network.db")
                                          ? rows(state + "/network.db", "PRAGMA integrity_check")
                                          : std::vector<std::string>{};
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_NE(e.status, 0);
  EXPECT_NE(e.err.find("No space left on device"), std::string::npos) << e.err;
  EXPECT_EQ(ok, std::vector<std::string>{"ok"});
}

}  // namespace
