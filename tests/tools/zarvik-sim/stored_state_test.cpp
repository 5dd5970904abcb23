// Stored state that is checked before it is trusted, through the program:
// damaged network databases (values of the wrong SQL type, missing tables
// and indexes, cut files, a lost or stale write-ahead log, flipped bytes),
// a board and a network that do not belong together, the network's export,
// and the folder's lock. Whatever is refused leaves the folder exactly as it
// was: the same files with the same bytes and modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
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
  return test_support::run_program(ZARVIK_SIM_BINARY, args, tmp, env, 120);
}

// SQL run on a database by a connection of the test's own (closed at once:
// the log is checkpointed into the database and removed).
void sql(const std::string& db, const std::string& text) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << text << ": " << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

std::vector<std::string> rows(const std::string& db, const char* text) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"cannot open"};
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h, text, -1, &s, nullptr) != SQLITE_OK) out.push_back(sqlite3_errmsg(h));
  int rc;
  while (s && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    std::string r;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      if (i) r += '|';
      r += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(r);
  }
  if (s && rc != SQLITE_DONE) out.push_back(sqlite3_errmsg(h));
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// Every file of a folder but its lock (which holds the PID of the run that
// has it): its bytes and its mode (a link: where it points).
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() == "lock") continue;
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode))
      what += fs::read_symlink(e.path()).string();
    else if (S_ISREG(st.st_mode))
      what += slurp(e.path());
    out[e.path().filename().string()] = what;
  }
  return out;
}

// The names of what differs between two listings.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string d;
  for (auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) d.append(" ").append(k).append(b.count(k) ? " changed" : " gone");
  for (auto& [k, v] : b)
    if (!a.count(k)) d.append(" ").append(k).append(" added");
  return d;
}

class StoredState : public ::testing::Test {
 protected:
  static std::string s_base, s_killed;  // a folder after 3 wakes; one killed with its log in use
  static std::string s_root;
  std::string m_tmp, m_state, m_db;

  static void SetUpTestSuite() {
    char t[] = "/tmp/zarvik-stored-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    s_root = t;
    s_base = s_root + "/base";
    s_killed = s_root + "/killed";
    ASSERT_EQ(run_sim({"--state", s_base, "--wakes", "3"}, s_root).status, 0);
    // Killed as the third power-up starts: the last commits are in network.db-wal.
    ASSERT_EQ(run_sim({"--state", s_killed, "--wakes", "4"}, s_root, "ZARVIK_TEST_KILL_AT=powerup:3").status,
              128 + SIGKILL);
  }
  static void TearDownTestSuite() { fs::remove_all(s_root); }

  void SetUp() override {
    char t[] = "/tmp/zarvik-stored-case-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    m_tmp = t;
    m_state = m_tmp + "/state";
    m_db = m_state + "/network.db";
  }
  void TearDown() override { fs::remove_all(m_tmp); }

  void fresh(const std::string& from) {
    fs::remove_all(m_state);
    fs::copy(from, m_state, fs::copy_options::recursive);
  }

  // A run that must be refused: exit 2, the message holding `said`, the
  // folder as it was.
  void expect_refused(const std::vector<std::string>& args, const std::string& said, const std::string& env = "") {
    const auto before = files_of(m_state);
    Exit e = run_sim(args, m_tmp, env);
    EXPECT_EQ(e.status, 2) << e.err;
    EXPECT_NE(e.err.find(said), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("\n"), e.err.size() - 1) << "one line: " << e.err;
    EXPECT_EQ(differences(before, files_of(m_state)), "") << "the folder as it was";
  }
};
std::string StoredState::s_base, StoredState::s_killed, StoredState::s_root;

const std::string kDev = "70B3D57ED0000001";

// A value of the wrong SQL type in each column the network steers by, and
// the other damages a database can take: each refused before the first
// power-up, naming what is wrong, the folder untouched.
TEST_F(StoredState, ADamagedDatabaseIsRefusedAndLeftAsItWas) {
  const std::string row = "row 1 (dev_eui " + kDev + ", slot active): ";
  struct Case {
    const char* name;
    std::string damage;  // SQL run on the database
    std::string said;
  } cases[] = {
      {"nfcnt_down text", "UPDATE sessions SET nfcnt_down = 'zz'",
       "network.db: table sessions, column nfcnt_down, " + row + "expected an integer, not the text 'zz'"},
      {"in rollback mode", "PRAGMA journal_mode = DELETE; UPDATE sessions SET nfcnt_down = 'zz'",
       "network.db: table sessions, column nfcnt_down, " + row + "expected an integer, not the text 'zz'"},
      {"fcnt_up text", "UPDATE sessions SET fcnt_up = 'abc'",
       "table sessions, column fcnt_up, " + row + "expected an integer, not the text 'abc'"},
      {"fcnt_up blob", "UPDATE sessions SET fcnt_up = x'00'",
       "table sessions, column fcnt_up, " + row + "expected an integer, not a blob of 1 bytes"},
      {"fcnt_up real", "UPDATE sessions SET fcnt_up = 28.5",
       "table sessions, column fcnt_up, " + row + "expected an integer, not the real 28.5"},
      {"fcnt_up out of range", "UPDATE sessions SET fcnt_up = 4294967296",
       "table sessions, column fcnt_up, " + row + "expected 0 to 4294967295, not 4294967296"},
      {"uplinks", "UPDATE sessions SET uplinks = 'x'", "table sessions, column uplinks, " + row},
      {"session dev_nonce", "UPDATE sessions SET dev_nonce = 1.5", "table sessions, column dev_nonce, " + row},
      {"session join_nonce", "UPDATE sessions SET join_nonce = x'01'", "table sessions, column join_nonce, " + row},
      {"joined_us", "UPDATE sessions SET joined_us = -1", "table sessions, column joined_us, " + row},
      {"dev_addr", "UPDATE sessions SET dev_addr = x'26000001'", "table sessions, column dev_addr, " + row +
                                                                   "expected a text, not a blob of 4 bytes"},
      {"nwk_s_key", "UPDATE sessions SET nwk_s_key = 'zz'", "table sessions, column nwk_s_key, " + row +
                                                               "expected 32 hex digits, not the text 'zz'"},
      {"awaiting", "UPDATE sessions SET awaiting = '{}'", "table sessions, column awaiting, " + row +
                                                             "expected a JSON array"},
      {"params not JSON", "UPDATE sessions SET params = '{\"rx2Dr\": '",
       "table sessions, column params, " + row + "not valid JSON"},
      {"slot", "PRAGMA ignore_check_constraints = ON; UPDATE sessions SET slot = 'activ'",
       "table sessions, column slot, row 1 (dev_eui " + kDev + "): expected active or pending, not the text 'activ'"},
      {"last_dev_nonce", "UPDATE devices SET last_dev_nonce = 'x'",
       "table devices, column last_dev_nonce, row 1 (dev_eui " + kDev + "): expected an integer, not the text 'x'"},
      {"device join_nonce", "UPDATE devices SET join_nonce = 2.5",
       "table devices, column join_nonce, row 1 (dev_eui " + kDev + "): expected an integer, not the real 2.5"},
      {"sub_band", "UPDATE devices SET sub_band = x'00'", "table devices, column sub_band, "},
      {"region", "UPDATE devices SET region = 'EU999'", "table devices, column region, row 1 (dev_eui " + kDev +
                                                             "): not a band of this network: the text 'EU999'"},
      {"dev_status", "UPDATE devices SET dev_status = '[1]'", "table devices, column dev_status, "},
      {"dev_eui in lower case", "UPDATE devices SET dev_eui = lower(dev_eui); UPDATE sessions SET dev_eui = "
                                "lower(dev_eui); UPDATE dev_nonces SET dev_eui = lower(dev_eui)",
       "table devices, column dev_eui, row 1: expected 16 hex digits in upper case (an EUI as it is stored), not "
       "the text '70b3d57ed0000001'"},
      {"join_eui in lower case", "UPDATE devices SET join_eui = '00112233445566aa'",
       "table devices, column join_eui, row 1 (dev_eui " + kDev + "): expected 16 hex digits in upper case"},
      {"dev_nonces.dev_nonce", "UPDATE dev_nonces SET dev_nonce = x'00'",
       "table dev_nonces, column dev_nonce, row 1 (dev_eui " + kDev + ", seq 0): expected an integer, not a blob"},
      {"nextNwkAddr", "UPDATE network SET value = 'zz' WHERE key = 'nextNwkAddr'",
       "table network, column value, row 1 (key nextNwkAddr): expected a whole number from 0 to 4294967295, not "
       "the text 'zz'"},
      {"a blob in the queue", "INSERT INTO downlink_queue VALUES ('" + kDev + "', 0, 20, zeroblob(5000000), 'rx1', 0)",
       "table downlink_queue, column payload, row 1 (dev_eui " + kDev +
           ", seq 0): expected a text, not a blob of 5000000 bytes"},
      {"a long payload", "INSERT INTO downlink_queue VALUES ('" + kDev + "', 0, 20, hex(zeroblob(243)), 'rx1', 0)",
       "table downlink_queue, column payload, row 1 (dev_eui " + kDev +
           ", seq 0): expected an even number of hex digits, at most 484"},
      {"queue window", "INSERT INTO downlink_queue VALUES ('" + kDev + "', 0, 20, '0A', 'rx3', 0)",
       "table downlink_queue, column window, row 1 (dev_eui " + kDev + ", seq 0): expected rx1 or rx2, not the text "
                                                                       "'rx3'"},
      {"report not JSON", "UPDATE reports SET record = 'x' WHERE id = 1", "table reports, column record, row 1 (dev_eui " +
                                                                            kDev + "): not valid JSON"},
      {"report not UTF-8", "UPDATE reports SET record = CAST(x'7B22ff227D' AS TEXT) WHERE id = 2",
       "table reports, column record, row 2 (dev_eui " + kDev + "): not UTF-8 text"},
      {"a session of no device", "INSERT INTO sessions SELECT '70B3D57ED0000009', slot, dev_addr, nwk_s_key, "
                                 "app_s_key, dev_nonce, join_nonce, joined_us, fcnt_up, nfcnt_down, uplinks, awaiting, "
                                 "params FROM sessions",
       "network.db: damaged: table sessions, row 2: names no row of devices"},
      {"events dropped", "DROP TABLE events", "network.db: not this program's schema: the table events is missing"},
      {"adr_history dropped", "DROP TABLE adr_history", "the table adr_history is missing"},
      {"network dropped", "DROP TABLE network", "the table network is missing"},
      {"an index dropped", "DROP INDEX events_by_device", "table events: the index events_by_device is missing"},
      {"a column of another type", "ALTER TABLE reports DROP COLUMN payload", "table reports: the column payload is missing"},
      {"user_version -1", "PRAGMA user_version = -1",
       "network.db: schema version -1 is not this program's (1): written by another version; it is left as it is"},
      {"an index row missing", "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, 'dev_eui, "
                               "time_us', 'time_us, dev_eui') WHERE name = 'events_by_device'",
       "network.db: not this program's schema: table events, index events_by_device: on (time_us, dev_eui), not "
       "(dev_eui, time_us)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(s_base);
    sql(m_db, c.damage);
    expect_refused({"--state", m_state, "--wakes", "1"}, c.said);
    fs::remove(m_tmp + "/x.json");
    expect_refused({"--state", m_state, "--export-network", m_tmp + "/x.json"}, c.said);
    EXPECT_FALSE(fs::exists(m_tmp + "/x.json"));
  }
  // Nor its mode: a database made readable by others is left so.
  fresh(s_base);
  sql(m_db, "UPDATE sessions SET fcnt_up = 'abc'");
  fs::permissions(m_db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  expect_refused({"--state", m_state, "--wakes", "1"}, "table sessions, column fcnt_up, ");
  EXPECT_EQ(fs::status(m_db).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The files themselves: cut, emptied, not a database, the log lost, cut
// short, or an older one put back.
TEST_F(StoredState, DamagedFilesAreRefusedAndLeftAsTheyWere) {
  struct Case {
    const char* name;
    bool killed;  // from the folder of a killed run (its log in use)
    std::function<void(const std::string& db)> damage;
    std::string said;
  } cases[] = {
      {"cut to half", false, [](const std::string& db) { fs::resize_file(db, fs::file_size(db) / 2); },
       "network.db: damaged: database disk image is malformed; it is left as it is"},
      {"cut to 100 bytes", false, [](const std::string& db) { fs::resize_file(db, 100); },
       "network.db: damaged: database disk image is malformed"},
      {"not a database", false, [](const std::string& db) { std::ofstream(db) << std::string(8192, 'x'); },
       "network.db: not a network database: file is not a database; it is left as it is"},
      {"the log deleted", true, [](const std::string& db) { fs::remove(db + "-wal"); },
       "network.db-shm says the log held "},
      {"the log emptied", true, [](const std::string& db) { fs::resize_file(db + "-wal", 0); },
       "network.db-shm says the log held "},
      {"the log cut short", true,
       [](const std::string& db) { fs::resize_file(db + "-wal", fs::file_size(db + "-wal") - 100); },
       "network.db-wal: cut short: "},
      {"the log's header damaged", true,
       [](const std::string& db) {
         std::fstream f(db + "-wal", std::ios::in | std::ios::out | std::ios::binary);
         f.put('\0');
       },
       "network.db-wal: not a write-ahead log (its header is damaged)"},
      {"an older log put back", true,
       [](const std::string& db) {
         // The log of a run killed one power-up earlier.
         std::string older = fs::path(db).parent_path().string() + "/../older";
         ASSERT_EQ(run_sim({"--state", older, "--wakes", "4"}, fs::path(db).parent_path().parent_path().string(),
                           "ZARVIK_TEST_KILL_AT=powerup:2")
                       .status,
                   128 + SIGKILL);
         fs::copy_file(older + "/network.db-wal", db + "-wal", fs::copy_options::overwrite_existing);
       },
       "network.db-shm was made for (an older log put back?)"},
      {"the database a link", false,
       [](const std::string& db) {
         fs::rename(db, db + ".real");
         fs::create_symlink(db + ".real", db);
       },
       "network.db: not a regular file"},
      {"a log without its database", true, [](const std::string& db) { fs::remove(db); },
       "network.db-wal: a write-ahead log without its database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.killed ? s_killed : s_base);
    c.damage(m_db);
    expect_refused({"--state", m_state, "--wakes", "1"}, c.said);
    expect_refused({"--state", m_state, "--export-network", m_tmp + "/x.json"}, c.said);
  }
}

// A byte flipped in a page of the database, at random places: a database
// that integrity_check or the row checks find damaged is refused and left as
// it was; one that passes them runs.
TEST_F(StoredState, FlippedPagesAreRefusedOrRunWhole) {
  std::mt19937 rng(29);
  const uintmax_t pages = fs::file_size(s_base + "/network.db") / 4096;
  int refused = 0;
  for (int i = 0; i < 16; ++i) {
    fresh(s_base);
    // Half of them in a page's header and cell pointers, half anywhere in it.
    const uintmax_t page = 1 + rng() % (pages - 1);
    const std::streamoff at = static_cast<std::streamoff>(page * 4096 + (i % 2 ? rng() % 4096 : rng() % 16));
    const char bit = static_cast<char>(1 << (rng() % 8));
    SCOPED_TRACE("byte " + std::to_string(at));
    {
      std::fstream f(m_db, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(at);
      char b = 0;
      f.get(b);
      f.seekp(at);
      f.put(static_cast<char>(b ^ bit));
    }
    const bool whole = rows(m_db, "PRAGMA integrity_check") == std::vector<std::string>{"ok"};
    const auto before = files_of(m_state);
    Exit e = run_sim({"--state", m_state, "--wakes", "1"}, m_tmp);
    if (e.status == 2) {
      ++refused;
      EXPECT_NE(e.err.find("network.db: "), std::string::npos) << e.err;
      EXPECT_EQ(differences(before, files_of(m_state)), "");
    } else {
      EXPECT_TRUE(whole) << "a damaged database ran: " << e.err;
      EXPECT_EQ(e.status, 0) << e.err;
    }
  }
  EXPECT_GT(refused, 0);
}

// The board's EEPROM holds a session of a network the folder no longer has.
TEST_F(StoredState, ABoardAndANetworkThatDoNotBelongTogetherAreRefused) {
  const std::string how = "To go on: --reset starts board and network anew";
  fresh(s_base);
  fs::remove(m_db);
  expect_refused({"--state", m_state, "--wakes", "1"},
                 "state folder " + m_state + ": the board's EEPROM holds a session (DevAddr 26000001, FCntUp 3) and "
                 "DevNonces up to 1 of DevEUI " + kDev + ", but " + m_db + " is missing: the network this node joined "
                 "is gone");
  EXPECT_NE(slurp(m_tmp + "/sim.err").find(how), std::string::npos);
  fresh(s_base);
  fs::resize_file(m_db, 0);
  expect_refused({"--state", m_state, "--wakes", "1"}, m_db + " holds no network");
  fresh(s_base);
  sql(m_db, "DELETE FROM sessions; DELETE FROM dev_nonces; DELETE FROM downlink_queue; DELETE FROM devices");
  expect_refused({"--state", m_state, "--wakes", "1"}, m_db + " holds no network");

  // A network that knows the device but is older than its node, and a
  // board older than its network.
  const std::string put_back = "To go on: put back the network.db (with its -wal) or the eeprom.bin that belongs "
                               "with the other, or --reset";
  fresh(s_base);
  sql(m_db, "DELETE FROM sessions");
  expect_refused({"--state", m_state, "--wakes", "1"},
                 "the board's EEPROM holds a session with DevAddr 26000001, which " + m_db +
                     " does not hold (it holds no session): the network is older than its node");
  EXPECT_NE(slurp(m_tmp + "/sim.err").find(put_back), std::string::npos);
  fresh(s_base);
  sql(m_db, "UPDATE sessions SET dev_addr = '26000002'");
  expect_refused({"--state", m_state, "--wakes", "1"}, "does not hold (its session has another DevAddr)");
  fresh(s_base);
  sql(m_db, "UPDATE sessions SET nfcnt_down = 2");  // the board has taken 0 to 2
  expect_refused({"--state", m_state, "--wakes", "1"},
                 "the board's EEPROM has taken downlink counter 2, but " + m_db +
                     " would send the next downlink with 2: the network is older than its node");
  fresh(s_base);
  const std::string older_eeprom = slurp(m_state + "/eeprom.bin");
  ASSERT_EQ(run_sim({"--state", m_state, "--wakes", "2"}, m_tmp).status, 0);
  std::ofstream(m_state + "/eeprom.bin", std::ios::binary | std::ios::trunc) << older_eeprom;
  expect_refused({"--state", m_state, "--wakes", "1"},
                 "the board's EEPROM would send its next uplink with counter 3, but " + m_db +
                     " has taken 4 already: " + m_state + "/eeprom.bin is older than the network");

  // Asked for: a new network that does not know the node.
  fresh(s_base);
  fs::remove(m_db);
  const std::string summary = m_tmp + "/summary.json";
  Exit e = run_sim({"--state", m_state, "--wakes", "2", "--new-network", "--summary", summary}, m_tmp);
  ASSERT_EQ(e.status, 0) << e.err;
  json s = json::parse(slurp(summary));
  EXPECT_EQ(s.back()["network"], json::array({"unknown device"}));

  // The network put back as its export: imported, and the node goes on.
  fresh(s_base);
  ASSERT_EQ(run_sim({"--state", m_state, "--export-network", m_tmp + "/net.json"}, m_tmp).status, 0);
  fs::remove(m_db);
  fs::copy_file(m_tmp + "/net.json", m_state + "/network.json");
  e = run_sim({"--state", m_state, "--wakes", "1", "--summary", summary}, m_tmp);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(json::parse(slurp(summary)).back()["network"], json::array({"accepted"}));

  // A board that never joined beside a new network: nothing to refuse.
  fs::remove_all(m_state);
  ASSERT_EQ(run_sim({"--state", m_state, "--wakes", "1"}, m_tmp).status, 0);
}

// The export: read from a copy (the folder of a killed run keeps its log and
// index), always valid JSON that the import takes back; a stored text that is
// not UTF-8 or a record that is not JSON is refused, naming its row.
TEST_F(StoredState, TheExportNeverAbortsAndIsTakenBack) {
  fresh(s_killed);
  const auto before = files_of(m_state);
  const std::string out = m_tmp + "/net.json";
  Exit e = run_sim({"--state", m_state, "--export-network", out}, m_tmp);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(differences(before, files_of(m_state)), "") << "the folder as it was";
  json x = json::parse(slurp(out));
  // What SQLite itself reads of a copy (the log's commits with it).
  const std::string copy = m_tmp + "/copy";
  fs::copy(m_state, copy);
  EXPECT_EQ(std::to_string(x["events"].size()), rows(copy + "/network.db", "SELECT count(*) FROM events")[0]);
  EXPECT_EQ(x["devices"][0]["session"]["fCntUp"].dump(),
            rows(copy + "/network.db", "SELECT fcnt_up FROM sessions WHERE slot = 'active'")[0]);

  // Into a folder of its own beside a copy of the board: the node goes on.
  const std::string other = m_tmp + "/other";
  fs::create_directory(other);
  for (const char* f : {"board.bin", "eeprom.bin"}) fs::copy_file(m_state + "/" + f, other + "/" + f);
  fs::copy_file(out, other + "/network.json");
  const std::string summary = m_tmp + "/summary.json";
  e = run_sim({"--state", other, "--wakes", "1", "--summary", summary}, m_tmp);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(json::parse(slurp(summary)).back()["network"], json::array({"accepted"}));
  const std::string again = m_tmp + "/again.json";
  ASSERT_EQ(run_sim({"--state", other, "--export-network", again}, m_tmp).status, 0);
  EXPECT_GT(json::parse(slurp(again))["events"].size(), x["events"].size());

  struct Case {
    const char* damage;
    const char* said;
  } cases[] = {
      {"UPDATE events SET text = CAST(x'41ff42' AS TEXT) WHERE id = 3",
       "table events, column text, row 3: not UTF-8 text (or a NUL in it): the text 'A\\xFFB'"},
      {"UPDATE events SET kind = x'00' WHERE id = 4", "table events, column kind, row 4: expected a text, not a blob"},
      {"UPDATE reports SET record = '{\"a\": 1' WHERE id = 1", "table reports, column record, row 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    fresh(s_base);
    sql(m_db, c.damage);
    expect_refused({"--state", m_state, "--export-network", out + ".2"}, c.said);
    EXPECT_FALSE(fs::exists(out + ".2"));
  }
}

// The lock is a file of the folder's own: a link, a FIFO or a device there
// is refused, and what a link names is not touched.
TEST_F(StoredState, TheLockIsOpenedWithoutFollowingLinks) {
  fresh(s_base);
  const std::string lock = m_state + "/lock";
  const std::string target = m_tmp + "/target";
  std::ofstream(target) << "precious\n";
  fs::remove(lock);
  fs::create_symlink(target, lock);
  expect_refused({"--state", m_state, "--wakes", "1"}, lock + ": not a regular file (a symbolic link)");
  EXPECT_EQ(slurp(target), "precious\n");
  fs::remove(lock);
  fs::create_symlink(m_tmp + "/nothing", lock);
  expect_refused({"--state", m_state, "--wakes", "1"}, lock + ": not a regular file (a symbolic link)");
  EXPECT_FALSE(fs::exists(m_tmp + "/nothing"));
  fs::remove(lock);
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  expect_refused({"--state", m_state, "--wakes", "1"}, lock + ": not a regular file (a FIFO)");
  fs::remove(lock);
  if (mknod(lock.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)  // /dev/null's numbers; needs root
    expect_refused({"--state", m_state, "--wakes", "1"}, lock + ": not a regular file (a device or socket)");
  fs::remove(lock);
  EXPECT_EQ(run_sim({"--state", m_state, "--wakes", "1"}, m_tmp).status, 0);
}

// The simulator's record in board.bin (how the last power-up ended): a
// value it cannot hold is refused, not taken as a new board.
TEST_F(StoredState, ADamagedBoardRecordIsRefused) {
  struct Case {
    size_t offset;  // from the record's magic number
    char value;
    const char* said;
  } cases[] = {
      {4, 9, "board.bin: the simulator's record (zarvik-sim): last_end is 9, no way a power-up ends (0 to 5)"},
      {5, 2, "board.bin: the simulator's record (zarvik-sim): has_run is 2, not 0 or 1"},
      {0, 0x4E, "board.bin: the simulator's record (zarvik-sim): its magic number is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    fresh(s_base);
    std::string board = slurp(m_state + "/board.bin");
    const size_t at = board.find("MISZ");  // "ZSIM", little-endian
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(board.find("MISZ", at + 1), std::string::npos);
    board[at + c.offset] = c.value;
    std::ofstream(m_state + "/board.bin", std::ios::binary | std::ios::trunc) << board;
    expect_refused({"--state", m_state, "--wakes", "1"}, c.said);
  }
}

// A region byte the node does not take: zarvik-eeprom's decoder calls it
// invalid, and the scripted technician provisions the node again.
TEST_F(StoredState, AFlippedRegionByteIsProvisionedAgain) {
  fresh(s_base);
  {
    std::fstream f(m_state + "/eeprom.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x0249);  // the control block's region ID
    f.put(64);
  }
  const std::string summary = m_tmp + "/summary.json";
  Exit e = run_sim({"--state", m_state, "--wakes", "2", "--summary", summary}, m_tmp);
  ASSERT_EQ(e.status, 0) << e.err;
  json s = json::parse(slurp(summary));
  EXPECT_EQ(s[0]["network"], json::array({"accepted"}));
  EXPECT_EQ(s[1]["network"], json::array({"accepted"}));
  EXPECT_EQ(slurp(m_state + "/eeprom.bin")[0x0249], 0) << "EU868 again";
}

}  // namespace
