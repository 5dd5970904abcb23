// The network's database loader on damaged databases: a database made from
// the state file of tests/netserver/fixtures, then values of any SQL type
// written into the columns the network reads and bytes flipped in its pages,
// as the input says. The check either refuses it (naming the file) and
// leaves it byte for byte as it was, or the database loads, its export is
// valid JSON, the import takes that back into a new database, and that one
// loads to the same devices (or the export refuses a row that no run reads,
// an event's or an old report's, naming it).
//
// The input, op after op: a byte whose low bit chooses the op, then
//   an update: a byte for the column, a byte for the row, a byte for the
//     value's type (integer, real, text, blob, NULL), then its bytes (8 for
//     a number; a length byte and that many for a text or blob);
//   a flip: 4 bytes of offset (modulo the file's size) and the byte to xor.
#include "fuzz_target.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "netserver/json_input.h"
#include "netserver/server.h"

namespace {

std::string scratch_dir() {
  // In memory where there is a tmpfs for it: the loader's copies too.
  static std::string dir = [] {
    char shm[] = "/dev/shm/zarvik-fuzz-db-XXXXXX", tmp[] = "/tmp/zarvik-fuzz-db-XXXXXX";
    const char* d = mkdtemp(shm);
    if (!d) d = mkdtemp(tmp);
    if (!d) abort();
    setenv("TMPDIR", d, 1);
    return std::string(d);
  }();
  return dir;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_db(const std::string& db) {
  for (const char* end : {"", "-wal", "-shm"}) unlink((db + end).c_str());
}

// The fixture's state imported into a database, closed (its log
// checkpointed into it): the bytes every input starts from.
const std::string& pristine() {
  static std::string bytes = [] {
    const std::string db = scratch_dir() + "/pristine.db";
    remove_db(db);
    {
      netserver::Server s(netserver::Settings{}, db);
      std::string error;
      if (!s.load(&error) || !s.import_json(ZARVIK_FIXTURES "/network-v1.json", &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        abort();
      }
    }
    std::string b = slurp(db);
    remove_db(db);
    return b;
  }();
  return bytes;
}

// The columns the network reads.
const char* const kColumns[][2] = {
    {"devices", "dev_eui"},        {"devices", "join_eui"},       {"devices", "app_key"},
    {"devices", "nwk_key"},        {"devices", "region"},         {"devices", "sub_band"},
    {"devices", "last_dev_nonce"}, {"devices", "join_nonce"},     {"devices", "dev_status"},
    {"sessions", "slot"},          {"sessions", "dev_addr"},      {"sessions", "nwk_s_key"},
    {"sessions", "app_s_key"},     {"sessions", "dev_nonce"},     {"sessions", "join_nonce"},
    {"sessions", "joined_us"},     {"sessions", "fcnt_up"},       {"sessions", "nfcnt_down"},
    {"sessions", "uplinks"},       {"sessions", "awaiting"},      {"sessions", "params"},
    {"dev_nonces", "seq"},         {"dev_nonces", "dev_nonce"},   {"events", "time_us"},
    {"events", "dev_eui"},         {"events", "event"},           {"events", "reason"},
    {"events", "kind"},            {"events", "text"},            {"reports", "dev_eui"},
    {"reports", "record"},         {"network", "value"},          {"network", "key"},
};

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  std::string bytes() {
    std::string s;
    for (size_t k = byte(); k > 0 && n > 0; --k) s.push_back(static_cast<char>(byte()));
    return s;
  }
};

void update(sqlite3* h, Input& in) {
  const auto& col = kColumns[in.byte() % (sizeof kColumns / sizeof kColumns[0])];
  const unsigned row = in.byte() % 4;
  const std::string sql = std::string("UPDATE ") + col[0] + " SET " + col[1] + " = ? WHERE rowid = (SELECT rowid FROM " +
                          col[0] + " ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(row) + ")";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) abort();
  switch (in.byte() % 5) {
    case 0:
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(in.u64()));
      break;
    case 1: {
      uint64_t bits = in.u64();
      double d;
      memcpy(&d, &bits, sizeof d);
      sqlite3_bind_double(s, 1, d);
      break;
    }
    case 2: {
      std::string t = in.bytes();
      sqlite3_bind_text(s, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      break;
    }
    case 3: {
      std::string b = in.bytes();
      sqlite3_bind_blob(s, 1, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      break;
    }
    default:
      sqlite3_bind_null(s, 1);
  }
  sqlite3_step(s);  // a constraint may refuse it: then the row stays
  sqlite3_finalize(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = scratch_dir();
  const std::string db = dir + "/network.db";
  remove_db(db);
  put(db, pristine());
  Input in{data, size};
  std::vector<std::pair<uint32_t, uint8_t>> flips;
  {
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) abort();
    sqlite3_exec(h, "PRAGMA ignore_check_constraints = ON", nullptr, nullptr, nullptr);
    for (int ops = 0; in.n > 0 && ops < 16; ++ops) {
      if (in.byte() & 1) {
        uint32_t at = static_cast<uint32_t>(in.u64() >> 32);
        flips.emplace_back(at, in.byte());
      } else {
        update(h, in);
      }
    }
    sqlite3_close(h);
  }
  std::string bytes = slurp(db);
  for (auto [at, x] : flips)
    if (!bytes.empty()) bytes[at % bytes.size()] = static_cast<char>(bytes[at % bytes.size()] ^ (x | 1));
  put(db, bytes);
  unlink((db + "-wal").c_str());
  unlink((db + "-shm").c_str());

  netserver::Server s(netserver::Settings{}, db);
  std::string error;
  if (!s.check(&error)) {
    if (error.rfind(db, 0) != 0) {
      fprintf(stderr, "a refusal that does not name the file: %s\n", error.c_str());
      abort();
    }
    if (slurp(db) != bytes || access((db + "-wal").c_str(), F_OK) == 0) {
      fprintf(stderr, "a refused database was changed: %s\n", error.c_str());
      abort();
    }
    netserver::Server ro(netserver::Settings{}, db);
    if (ro.load(&error, true)) abort();  // the export's load refuses it too
    return 0;
  }
  // Passed: it loads, its export is JSON the import takes back.
  if (!s.load(&error)) {
    fprintf(stderr, "checked, then not loaded: %s\n", error.c_str());
    abort();
  }
  const std::string out = dir + "/export.json";
  unlink(out.c_str());
  if (!s.export_json(out, &error)) {
    // The events (and reports beyond the latest 500 of a device), which a
    // run does not read, are checked as the export reads them: a refusal
    // names the row, and no file is written.
    if (error.rfind(db + ": table ", 0) != 0 || error.find(", column ") == std::string::npos ||
        access(out.c_str(), F_OK) == 0) {
      fprintf(stderr, "checked, then not exported: %s\n", error.c_str());
      abort();
    }
    return 0;
  }
  nlohmann::json exported;
  if (!netserver::parse_json(slurp(out), &exported, &error)) {
    fprintf(stderr, "the export is not JSON: %s\n", error.c_str());
    abort();
  }
  const std::string again = dir + "/again.db";
  remove_db(again);
  netserver::Server t(netserver::Settings{}, again);
  if (!t.load(&error) || !t.import_json(out, &error)) {
    fprintf(stderr, "the export is not taken back: %s\n", error.c_str());
    abort();
  }
  nlohmann::json a = s.state_json(true)["devices"], b = t.state_json(true)["devices"];
  if (a != b) {
    fprintf(stderr, "the import of the export holds other devices\n");
    abort();
  }
  return 0;
}
