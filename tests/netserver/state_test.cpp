#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace {

using nstest::Bytes;
using namespace netserver;

class State : public nstest::Net {
 protected:
  std::string dir;
  void SetUp() override {
    Net::SetUp();
    char tmpl[] = "/tmp/netserver_state_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    state_path = dir + "/network.db";
    json_path = dir + "/network.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string json_path;  // a state file of the JSON format
  std::string file_text() const { return text_of(json_path); }
  static std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(State, SurvivesARestartOfTheServer) {
  start();
  ASSERT_TRUE(join(3));
  Bytes up0 = dev.uplink(0, 10, Bytes(48, 0));
  server->handle_uplink(heard(up0));
  server->handle_uplink(heard(dev.uplink(1, 10, Bytes(48, 0))));
  server->enqueue(dev.dev_eui, 20, {0x0F}, Window::Rx2);

  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "network.db" || name == "network.db-wal" || name == "network.db-shm") << name;
    struct stat st;
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name << " holds the keys";
  }

  start();  // a new run: the same state file
  const DeviceState* d = server->device(dev.dev_eui);
  ASSERT_TRUE(d && d->session);
  EXPECT_EQ(d->session->fcnt_up, 1u);
  EXPECT_EQ(d->session->dev_addr, dev.dev_addr);
  EXPECT_EQ(d->reports.size(), 2u);
  EXPECT_EQ(d->queue.size(), 1u);
  // Counters, nonces and keys all came back.
  EXPECT_FALSE(server->handle_uplink(heard(up0)));
  EXPECT_NE(server->events().back().text.find("replayed frame counter 0"), std::string::npos);
  EXPECT_FALSE(join(3));
  EXPECT_NE(last_event("join-refused").find("DevNonce 3 does not increase"), std::string::npos);
  std::optional<Transmission> t = server->handle_uplink(heard(dev.uplink(2, 10, Bytes(48, 0))));
  ASSERT_TRUE(t);
  auto down = dev.downlink(t->phy, 0);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->payload, Bytes{0x0F});
  EXPECT_EQ(t->window, 2);
  ASSERT_TRUE(join(4));
  EXPECT_EQ(server->device(dev.dev_eui)->join_nonce, 2u);
  EXPECT_EQ(dev.dev_addr & 0x01FFFFFF, 2u) << "addresses are not handed out twice";
}

// A network that keeps no reports in memory (a fleet's) reads none back when
// it opens its database; every one is still stored and exported.
TEST_F(State, NoReportsKeptNoneReadBackAllExported) {
  settings.reports_kept = 0;
  start();
  ASSERT_TRUE(join(0));
  for (uint32_t f = 0; f < 3; ++f) server->handle_uplink(heard(dev.uplink(f, 10, Bytes(48, 0))));
  EXPECT_TRUE(server->device(dev.dev_eui)->reports.empty());
  start();
  EXPECT_TRUE(server->device(dev.dev_eui)->reports.empty());
  std::string err;
  ASSERT_TRUE(server->export_json(json_path, &err)) << err;
  EXPECT_EQ(nlohmann::json::parse(file_text())["devices"][0]["reports"].size(), 3u);
}

// Several decisions held in one transaction: each one's outcome is known
// as it is made, none is in the database or told to the observers until the
// release commits them all.
TEST_F(State, HeldDecisionsAreRecordedAtOnceAndObservedWhenCommitted) {
  start();
  ASSERT_TRUE(join(0));
  std::vector<std::string> recorded, observed;
  server->add_recorder([&](const Event& e) {
    if (e.decision()) recorded.push_back(e.name);
  });
  server->add_observer([&](const Event& e) {
    if (e.decision()) observed.push_back(e.name);
  });
  auto uplinks_in_db = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(state_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM events WHERE event = 'uplink_accepted'", -1, &s, nullptr);
    int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  };
  server->hold();
  server->handle_uplink(heard(dev.uplink(0, 10, Bytes(48, 0))));
  server->handle_uplink(heard(dev.uplink(0, 10, Bytes(48, 0))));
  EXPECT_EQ(recorded, (std::vector<std::string>{"uplink_accepted", "uplink_dropped"}));
  EXPECT_TRUE(observed.empty());
  EXPECT_EQ(uplinks_in_db(), 0);
  ASSERT_TRUE(server->release());
  EXPECT_EQ(observed, recorded);
  EXPECT_EQ(uplinks_in_db(), 1);
}

// Between frames the server holds no read snapshot, so a checkpoint can
// take the whole log and start it anew: the log does not grow with the run.
TEST_F(State, TheLogCanBeCheckpointedWholeBetweenFrames) {
  start();
  ASSERT_TRUE(join(1));
  for (uint32_t f = 0; f < 40; ++f) server->handle_uplink(heard(dev.uplink(f, 10, Bytes(48, 0))));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(state_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  int log_frames = -1, checkpointed = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &checkpointed),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  EXPECT_EQ(log_frames, 0) << "the log truncated";
  sqlite3_close(other);
  struct stat st;
  ASSERT_EQ(stat((state_path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The server goes on after the checkpoint.
  server->handle_uplink(heard(dev.uplink(40, 10, Bytes(48, 0))));
  EXPECT_TRUE(server->store_error().empty()) << server->store_error();
  EXPECT_EQ(server->device(dev.dev_eui)->session->fcnt_up, 40u);
}

TEST_F(State, ANewRegionDropsTheSessionsButNotTheNonces) {
  start();
  ASSERT_TRUE(join(3));
  start();  // same band: the session stays
  EXPECT_TRUE(server->device(dev.dev_eui)->pending);
  start(1);
  EXPECT_FALSE(server->device(dev.dev_eui)->pending);
  EXPECT_NE(last_event("session").find("region changed from EU868 to US915"), std::string::npos);
  EXPECT_FALSE(server->handle_uplink(heard(dev.uplink(0, 10, Bytes(48, 0)), 904100000, 8)));
  EXPECT_NE(server->events().back().text.find("unknown DevAddr"), std::string::npos);
  EXPECT_FALSE(join(3, 904100000, 8)) << "the DevNonces seen are kept";
  EXPECT_TRUE(join(4, 904100000, 8));
  netserver::DeviceConfig bad = cfg;
  bad.region = 11;
  EXPECT_FALSE(server->register_device(bad));
  EXPECT_EQ(server->device(dev.dev_eui)->config.region, 1);
}

TEST_F(State, KeysMaskedUnlessAskedFor) {
  start();
  ASSERT_TRUE(join(0));
  std::string app_key_hex = to_hex(dev.app_key.data(), 16);
  std::string nwk_s_hex = to_hex(dev.nwk_s.data(), 16);
  std::string masked = server->state_json(false).dump();
  EXPECT_EQ(masked.find(app_key_hex), std::string::npos);
  EXPECT_EQ(masked.find(nwk_s_hex), std::string::npos);
  EXPECT_NE(masked.find("\"appKey\":\"********************************\""), std::string::npos);
  std::string shown = server->state_json(true).dump();
  EXPECT_NE(shown.find(app_key_hex), std::string::npos);
  EXPECT_NE(shown.find(nwk_s_hex), std::string::npos);
  ASSERT_TRUE(server->export_json(json_path, nullptr));
  EXPECT_NE(file_text().find(nwk_s_hex), std::string::npos) << "the export keeps the keys";
  struct stat st;
  ASSERT_EQ(stat(json_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A state file written by the server before it kept a database (checked in
// as that version wrote it): imported once, whole, and exported back as it
// was, the events' words added.
TEST_F(State, AnOlderStateFileIsImportedOnce) {
  const std::string fixture = std::string(ZARVIK_TEST_FIXTURES) + "/network-v1.json";
  const nlohmann::json old = nlohmann::json::parse(text_of(fixture));
  std::filesystem::copy_file(fixture, json_path);
  std::string err;
  {
    Server first(settings, state_path);
    ASSERT_TRUE(first.load(&err)) << err;
    ASSERT_TRUE(first.import_json(json_path, &err)) << err;
  }
  start();  // read back from the database
  const DeviceState* d = server->device(dev.dev_eui);
  ASSERT_TRUE(d && d->session);
  EXPECT_EQ(d->session->fcnt_up, old["devices"][0]["session"]["fCntUp"].get<uint32_t>());
  EXPECT_EQ(d->reports.size(), old["devices"][0]["reports"].size());
  ASSERT_TRUE(server->import_json(json_path, &err)) << "imported already: " << err;
  const std::string back = dir + "/back.json";
  ASSERT_TRUE(server->export_json(back, &err)) << err;
  nlohmann::json again = nlohmann::json::parse(text_of(back));
  ASSERT_EQ(again["events"].size(), old["events"].size()) << "imported once, not twice";
  for (nlohmann::json& e : again["events"]) {
    EXPECT_TRUE(e.contains("event"));
    e.erase("event");
    e.erase("reason");
  }
  EXPECT_EQ(again, old);
  // Into a database that holds a network already: refused, naming both.
  std::filesystem::remove(json_path);
  std::filesystem::copy_file(fixture, json_path);
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(state_path + end);
  start();
  ASSERT_TRUE(join(40));
  EXPECT_FALSE(server->import_json(json_path, &err));
  EXPECT_NE(err.find("already holds a network"), std::string::npos) << err;
}

// A database this program cannot read is refused and left as it is.
TEST_F(State, AnUnknownDatabaseIsRefused) {
  struct Case {
    const char* sql;  // run on a new database
    const char* message;
  } cases[] = {
      {"PRAGMA user_version=99", "schema version 99 is not this program's (1): written by a newer version"},
      {"CREATE TABLE t (x); PRAGMA user_version=0", "holds tables but no schema version"},
  };
  for (const Case& c : cases) {
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(state_path + end);
    const std::string cmd = "sqlite3 " + state_path + " '" + c.sql + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string before = text_of(state_path);
    Server fresh(settings, state_path);
    std::string err;
    EXPECT_FALSE(fresh.load(&err)) << c.sql;
    EXPECT_EQ(err.rfind(state_path + ": " + c.message, 0), 0u) << err;
    EXPECT_EQ(text_of(state_path), before);
  }
}

TEST_F(State, UnreadableStateIsRefusedAndLeftAlone) {
  const char* bad[] = {"{not json", R"({"format": "something else", "version": 1})",
                       R"({"format": "zarvik-netserver-state", "version": 1, "nextNwkAddr": 1, "events": [],
                           "devices": [{"devEUI": "XYZ"}]})"};
  for (const char* text : bad) {
    {
      std::ofstream out(json_path);
      out << text;
    }
    Server fresh(settings, state_path);
    std::string err;
    ASSERT_TRUE(fresh.load(&err)) << err;
    EXPECT_FALSE(fresh.import_json(json_path, &err)) << text;
    EXPECT_EQ(err.rfind(json_path + ": ", 0), 0u) << err;
    EXPECT_EQ(file_text(), text);
    EXPECT_TRUE(fresh.devices().empty());
  }
}

// Every field of a state file the server exported, changed to a value of the
// wrong kind or outside its range: the file is refused naming that field, and
// left as it is. A negative downlink counter, for one, would otherwise load
// as 4294967295 and make the server reuse counters.
TEST_F(State, FieldsOutsideTheirRangeAreRefusedWithTheFieldNamed) {
  start();
  ASSERT_TRUE(join(3));
  server->handle_uplink(heard(dev.uplink(0, 10, Bytes(48, 0))));
  server->enqueue(dev.dev_eui, 20, {0x0F}, Window::Rx2);
  std::string saved;
  ASSERT_TRUE(server->export_json(json_path, &saved)) << saved;
  const nlohmann::json good = nlohmann::json::parse(file_text());
  ASSERT_FALSE(good["devices"][0]["session"].is_null());
  ASSERT_EQ(good["devices"][0]["queue"].size(), 1u);
  struct Case {
    const char* pointer;  // into the file
    const char* value;    // JSON text put there
    const char* message;  // the error, after the file's name
  } cases[] = {
      {"/devices/0/session/nFCntDown", "-1", "devices[0].session.nFCntDown: expected 0 to 4294967295, not -1"},
      {"/devices/0/session/nFCntDown", "4294967296", "devices[0].session.nFCntDown: expected 0 to 4294967295"},
      {"/devices/0/session/fCntUp", "1e300", "devices[0].session.fCntUp: expected a whole number"},
      {"/devices/0/session/fCntUp", "2.5", "devices[0].session.fCntUp: expected a whole number"},
      {"/devices/0/session/devNonce", "65536", "devices[0].session.devNonce: expected 0 to 65535"},
      {"/devices/0/session/joinNonce", "16777216", "devices[0].session.joinNonce: expected 0 to 16777215"},
      {"/devices/0/session/dr", "16", "devices[0].session.dr: expected 0 to 15"},
      {"/devices/0/session/rx1DrOffset", "200", "devices[0].session.rx1DrOffset: expected 0 to"},
      {"/devices/0/session/joined_us", "-5", "devices[0].session.joined_us: expected 0 to"},
      {"/devices/0/session/dwellUp", "1", "devices[0].session.dwellUp: expected true or false"},
      {"/devices/0/session/nwkSKey", "\"00\"", "devices[0].session.nwkSKey: a key is 32 hex digits"},
      {"/devices/0/session/channels/0/maxDr", "99", "devices[0].session.channels[0].maxDr: expected 0 to 15"},
      {"/devices/0/session/dlFreq", R"({"300": 868100000})", "devices[0].session.dlFreq.300: a channel number"},
      {"/devices/0/session/mask", "\"0101\"", "devices[0].session.mask: expected 0 channels"},
      {"/devices/0/session/snrHistory", R"(["x"])", "devices[0].session.snrHistory[0]: expected a finite number"},
      {"/devices/0/session/uplinks", "null", "devices[0].session.uplinks: expected a whole number"},
      {"/devices/0/pendingSession", R"({"devAddr": "01020304"})", "devices[0].pendingSession.nwkSKey: required"},
      {"/devices/0/lastDevNonce", "-2", "devices[0].lastDevNonce: expected -1 to 65535"},
      {"/devices/0/devNonces", "[3, 70000]", "devices[0].devNonces[1]: expected 0 to 65535"},
      {"/devices/0/subBand", "256", "devices[0].subBand: expected 0 to 255"},
      {"/devices/0/queue/0/port", "0", "devices[0].queue[0].port: expected 1 to 223"},
      {"/devices/0/queue/0/window", "\"rx3\"", "devices[0].queue[0].window: expected rx1 or rx2"},
      {"/devices/0/devStatus", R"({"battery": 300, "margin": 0, "time_us": 0})", "devices[0].devStatus.battery"},
      {"/devices/0/reports", "{}", "devices[0].reports: expected an array"},
      {"/events/0/time_us", "-1", "events[0].time_us: expected 0 to"},
      {"/nextNwkAddr", "1e400", "nextNwkAddr: the number 1e400 is out of range"},
      {"/devices", "7", "devices: expected an array"},
      {"/format", "3", "format: not \"zarvik-netserver-state\""},
      {"/devices/0/subBand", "dup", "devices[0].subBand: the key is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.value);
    std::string text;
    if (std::string(c.value) == "1e400") {  // beyond what a document can hold
      text = good.dump();
      const std::string key = "\"nextNwkAddr\":";
      size_t at = text.find(key) + key.size();
      text.replace(at, text.find_first_of(",}", at) - at, c.value);
    } else if (std::string(c.value) == "dup") {  // a key twice: no document holds that either
      text = good.dump();
      const std::string key = "\"subBand\":";
      text.insert(text.find(key), key + "1,");
    } else {
      nlohmann::json j = good;
      j[nlohmann::json::json_pointer(c.pointer)] = nlohmann::json::parse(c.value);
      text = j.dump();
    }
    {
      std::ofstream out(json_path);
      out << text;
    }
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(dir + "/fresh.db" + end);
    Server fresh(settings, dir + "/fresh.db");
    std::string err;
    ASSERT_TRUE(fresh.load(&err)) << err;
    EXPECT_FALSE(fresh.import_json(json_path, &err));
    EXPECT_EQ(err.rfind(json_path + ": " + c.message, 0), 0u) << err;
    EXPECT_EQ(file_text(), text);
    EXPECT_TRUE(fresh.devices().empty());
  }
  // The file as the server wrote it is imported, its counters as they were.
  {
    std::ofstream out(json_path);
    out << good.dump();
  }
  for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(dir + "/fresh.db" + end);
  Server fresh(settings, dir + "/fresh.db");
  std::string err;
  ASSERT_TRUE(fresh.load(&err)) << err;
  ASSERT_TRUE(fresh.import_json(json_path, &err)) << err;
  EXPECT_EQ(fresh.device(dev.dev_eui)->session->nfcnt_down, good["devices"][0]["session"]["nFCntDown"].get<uint32_t>());
}

// EUIs have one stored form, upper case: the file may give them in either
// case, the database holds them as the network writes them, so that the
// device is one row that the next run finds.
TEST_F(State, AnEuiInLowerCaseInTheFileIsStoredInUpperCase) {
  nlohmann::json j = nlohmann::json::parse(text_of(std::string(ZARVIK_TEST_FIXTURES) + "/network-v1.json"));
  std::string eui = j["devices"][0]["devEUI"].get<std::string>(), join = j["devices"][0]["joinEUI"].get<std::string>();
  for (char& c : eui) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : join) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  j["devices"][0]["devEUI"] = eui;
  j["devices"][0]["joinEUI"] = join;
  std::ofstream(json_path) << j.dump();
  std::string err;
  {
    Server first(settings, state_path);
    ASSERT_TRUE(first.load(&err)) << err;
    ASSERT_TRUE(first.import_json(json_path, &err)) << err;
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(state_path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT dev_eui, join_eui FROM devices", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), eui_to_string(*eui_from_string(eui)));
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)), eui_to_string(*eui_from_string(join)));
  EXPECT_NE(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), eui);
  EXPECT_EQ(sqlite3_step(q), SQLITE_DONE) << "one device";
  sqlite3_finalize(q);
  sqlite3_close(h);
  Server again(settings, state_path);
  ASSERT_TRUE(again.check(&err)) << err;
  ASSERT_TRUE(again.load(&err)) << err;
  EXPECT_EQ(again.devices().size(), 1u);
}

}  // namespace
