#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/test_hooks.h"

namespace netserver::detail {

using nlohmann::json;

namespace {

// WAL with synchronous=NORMAL: a commit is in the log before COMMIT returns,
// so a killed process loses nothing committed; the log is synced at
// checkpoints only, so a power loss of the host may lose the last
// transactions (never the database's integrity).
const char* const kSchema = R"sql(
CREATE TABLE network (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE devices (
  dev_eui TEXT PRIMARY KEY, join_eui TEXT NOT NULL, app_key TEXT NOT NULL, nwk_key TEXT,
  region TEXT NOT NULL, sub_band INTEGER NOT NULL, last_dev_nonce INTEGER NOT NULL, join_nonce INTEGER NOT NULL,
  dev_status TEXT);
CREATE TABLE sessions (
  dev_eui TEXT NOT NULL REFERENCES devices(dev_eui), slot TEXT NOT NULL CHECK (slot IN ('active', 'pending')),
  dev_addr TEXT NOT NULL, nwk_s_key TEXT NOT NULL, app_s_key TEXT NOT NULL, dev_nonce INTEGER NOT NULL,
  join_nonce INTEGER NOT NULL, joined_us INTEGER NOT NULL, fcnt_up INTEGER, nfcnt_down INTEGER NOT NULL,
  uplinks INTEGER NOT NULL, awaiting TEXT NOT NULL, params TEXT NOT NULL,
  PRIMARY KEY (dev_eui, slot));
CREATE TABLE dev_nonces (
  dev_eui TEXT NOT NULL REFERENCES devices(dev_eui), seq INTEGER NOT NULL, dev_nonce INTEGER NOT NULL,
  PRIMARY KEY (dev_eui, seq));
CREATE TABLE downlink_queue (
  dev_eui TEXT NOT NULL REFERENCES devices(dev_eui), seq INTEGER NOT NULL, port INTEGER NOT NULL,
  payload TEXT NOT NULL, window TEXT NOT NULL, confirmed INTEGER NOT NULL, PRIMARY KEY (dev_eui, seq));
CREATE TABLE events (
  id INTEGER PRIMARY KEY, time_us INTEGER NOT NULL, dev_eui TEXT, event TEXT NOT NULL, reason TEXT,
  kind TEXT NOT NULL, text TEXT NOT NULL);
CREATE INDEX events_by_device ON events (dev_eui, time_us);
CREATE INDEX events_by_event ON events (event, time_us);
CREATE TABLE reports (
  id INTEGER PRIMARY KEY, dev_eui TEXT NOT NULL, time_us INTEGER NOT NULL, fcnt INTEGER, fport INTEGER,
  payload TEXT, record TEXT NOT NULL);
CREATE INDEX reports_by_device ON reports (dev_eui, time_us);
CREATE TABLE adr_history (
  id INTEGER PRIMARY KEY, dev_eui TEXT NOT NULL, time_us INTEGER NOT NULL, fcnt INTEGER NOT NULL,
  dr INTEGER NOT NULL, snr REAL NOT NULL);
CREATE INDEX adr_history_by_device ON adr_history (dev_eui, time_us);
)sql";

// The session object's fields kept in columns; the rest goes to `params`.
const char* const kSessionColumns[] = {"devAddr", "nwkSKey",   "appSKey", "devNonce", "joinNonce",
                                       "joined_us", "fCntUp", "nFCntDown", "uplinks", "awaiting"};

// ---- the test-only VFS: fails writes where sim::test_hooks says ------------

int g_injected_errno = 0;

struct HookFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;
};

sqlite3_vfs* real_vfs() { return sqlite3_vfs_find(nullptr); }
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<HookFile*>(f)->real; }

int failure_of(sqlite3_file* f) {
  int e = sim::test_hooks::failed_write(reinterpret_cast<HookFile*>(f)->name);
  if (e == 0) return SQLITE_OK;
  g_injected_errno = e;
  return e == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

int hook_close(sqlite3_file* f) {
  int rc = real_of(f)->pMethods ? real_of(f)->pMethods->xClose(real_of(f)) : SQLITE_OK;
  return rc;
}
int hook_read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), p, n, o); }
int hook_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  int rc = failure_of(f);
  return rc != SQLITE_OK ? rc : real_of(f)->pMethods->xWrite(real_of(f), p, n, o);
}
int hook_truncate(sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); }
int hook_sync(sqlite3_file* f, int flags) {
  int rc = failure_of(f);
  return rc != SQLITE_OK ? rc : real_of(f)->pMethods->xSync(real_of(f), flags);
}
int hook_size(sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); }
int hook_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int hook_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int hook_check(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int hook_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int hook_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int hook_caps(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int hook_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, sz, ext, p);
}
int hook_shm_lock(sqlite3_file* f, int off, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), off, n, flags);
}
void hook_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int hook_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int hook_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return real_of(f)->pMethods->xFetch(real_of(f), o, n, p);
}
int hook_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

const sqlite3_io_methods kHookMethods = {3,         hook_close,      hook_read,        hook_write,   hook_truncate,
                                         hook_sync, hook_size,       hook_lock,        hook_unlock,  hook_check,
                                         hook_control, hook_sector,  hook_caps,        hook_shm_map, hook_shm_lock,
                                         hook_shm_barrier, hook_shm_unmap, hook_fetch, hook_unfetch};

int hook_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* h = reinterpret_cast<HookFile*>(f);
  h->real = reinterpret_cast<sqlite3_file*>(h + 1);
  h->name = name ? name : "";
  h->base.pMethods = nullptr;
  sqlite3_vfs* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  int rc = r->xOpen(r, name, h->real, flags, out_flags);
  if (h->real->pMethods) h->base.pMethods = &kHookMethods;
  return rc;
}
int hook_last_error(sqlite3_vfs* vfs, int n, char* buf) {
  if (g_injected_errno != 0) return g_injected_errno;
  sqlite3_vfs* r = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return r->xGetLastError ? r->xGetLastError(r, n, buf) : 0;
}

// Registered only when a test asks for failed writes.
const char* hook_vfs_name() {
  if (std::getenv("ZARVIK_TEST_FAIL_WRITE") == nullptr) return nullptr;
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* r = real_vfs();
    sqlite3_vfs v = *r;
    v.iVersion = r->iVersion < 2 ? r->iVersion : 2;
    v.szOsFile = static_cast<int>(sizeof(HookFile)) + r->szOsFile;
    v.pNext = nullptr;
    v.zName = "zarvik-test-hooks";
    v.pAppData = r;
    v.xOpen = hook_open;
    v.xGetLastError = hook_last_error;
    return v;
  }();
  static bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

json parse(const unsigned char* text) {
  return text ? json::parse(reinterpret_cast<const char*>(text), nullptr, false) : json(nullptr);
}
std::string text_col(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

Store::~Store() {
  for (auto& [sql, s] : m_stmts) sqlite3_finalize(s);
  if (m_db) sqlite3_close(m_db);
}

bool Store::fail(const std::string& what, std::string* error) {
  int code = m_db ? sqlite3_errcode(m_db) : SQLITE_ERROR;
  std::string why = m_db ? sqlite3_errmsg(m_db) : "cannot open";
  int sys = m_db ? sqlite3_system_errno(m_db) : 0;
  if (sys == 0) sys = g_injected_errno;
  if ((code & 0xFF) == SQLITE_FULL) sys = ENOSPC;
  if (sys != 0) why = std::strerror(sys);
  g_injected_errno = 0;
  if (error) *error = m_path + ": " + what + ": " + why;
  return false;
}

bool Store::run(const char* sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  sqlite3_free(msg);
  return fail("cannot be written", error);
}

sqlite3_stmt* Store::stmt(const char* sql, std::string* error) {
  auto it = m_stmts.find(sql);
  if (it != m_stmts.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    fail("cannot be read", error);
    return nullptr;
  }
  m_stmts[sql] = s;
  return s;
}

bool Store::open(const std::string& path, bool read_only, std::string* error) {
  m_path = path;
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && read_only) {
    if (error) *error = path + ": " + std::strerror(ENOENT);
    return false;
  }
  if (!read_only) {
    // Created owner-only: it holds the keys (SQLite gives its -wal and -shm
    // files the database's mode).
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
      if (error) *error = path + ": cannot be written: " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    close(fd);
  }
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(path.c_str(), &m_db, flags, hook_vfs_name()) != SQLITE_OK) return fail("cannot open", error);
  sqlite3_extended_result_codes(m_db, 1);
  sqlite3_busy_timeout(m_db, 5000);
  sqlite3_stmt* v = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &v, nullptr) != SQLITE_OK)
    return fail("not a network database", error);
  if (sqlite3_step(v) == SQLITE_ROW) version = sqlite3_column_int(v, 0);
  sqlite3_finalize(v);
  if (version < 0) return fail("not a network database", error);
  if (version == 0) {
    bool blank = true;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_schema", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      blank = sqlite3_column_int(q, 0) == 0;
    sqlite3_finalize(q);
    if (!blank) {
      if (error) *error = path + ": holds tables but no schema version: not a network database of this program";
      return false;
    }
    if (read_only) {
      if (error) *error = path + ": an empty database";
      return false;
    }
    if (!run("PRAGMA journal_mode=WAL", error)) return false;
    std::string schema = std::string("BEGIN;") + kSchema + "PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                         ";COMMIT;";
    if (!run(schema.c_str(), error)) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  } else if (version != kSchemaVersion) {
    if (error)
      *error = path + ": schema version " + std::to_string(version) + " is not this program's (" +
               std::to_string(kSchemaVersion) + "): written by " +
               (version > kSchemaVersion ? "a newer" : "another") + " version; it is left as it is";
    return false;
  }
  if (!read_only && !run("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", error))
    return false;
  return true;
}

bool Store::empty() {
  sqlite3_stmt* s = stmt("SELECT (SELECT count(*) FROM devices) + (SELECT count(*) FROM events)", nullptr);
  const bool none = s && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == 0;
  done(s);
  return none;
}

std::string Store::meta(const std::string& key) {
  sqlite3_stmt* s = stmt("SELECT value FROM network WHERE key = ?", nullptr);
  if (!s) return "";
  sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  std::string value = sqlite3_step(s) == SQLITE_ROW ? text_col(s, 0) : "";
  done(s);
  return value;
}

bool Store::begin(std::string* error) { return run("BEGIN IMMEDIATE", error); }

// A statement left on a row holds its read snapshot, and with it the log:
// no checkpoint could then start the log anew, and it would grow for as
// long as the run. Each is reset once its rows are read.
void Store::done(sqlite3_stmt* s) {
  if (s) sqlite3_reset(s);
}

bool Store::commit(std::string* error) {
  sim::test_hooks::kill_point("commit");
  for (auto& entry : m_stmts) sqlite3_reset(entry.second);
  if (run("COMMIT", error)) return true;
  rollback();
  return false;
}

void Store::rollback() {
  if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  m_nonces.clear();  // counted again from the database
}

bool Store::put_meta(const std::string& key, const std::string& value, std::string* error) {
  sqlite3_stmt* s = stmt("INSERT INTO network (key, value) VALUES (?, ?) "
                         "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                         error);
  if (!s) return false;
  sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(s) == SQLITE_DONE || fail("cannot be written", error);
}

namespace {

void bind_json_int(sqlite3_stmt* s, int i, const json& v) {
  if (v.is_null())
    sqlite3_bind_null(s, i);
  else
    sqlite3_bind_int64(s, i, v.get<int64_t>());
}
void bind_str(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }

}  // namespace

bool Store::put_device(const json& d, std::string* error) {
  const std::string eui = d.at("devEUI").get<std::string>();
  sqlite3_stmt* s = stmt(
      "INSERT INTO devices (dev_eui, join_eui, app_key, nwk_key, region, sub_band, last_dev_nonce, join_nonce, "
      "dev_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (dev_eui) DO UPDATE SET join_eui = excluded.join_eui, "
      "app_key = excluded.app_key, nwk_key = excluded.nwk_key, region = excluded.region, sub_band = excluded.sub_band, "
      "last_dev_nonce = excluded.last_dev_nonce, join_nonce = excluded.join_nonce, dev_status = excluded.dev_status",
      error);
  if (!s) return false;
  bind_str(s, 1, eui);
  bind_str(s, 2, d.at("joinEUI").get<std::string>());
  bind_str(s, 3, d.at("appKey").get<std::string>());
  if (d.contains("nwkKey")) bind_str(s, 4, d["nwkKey"].get<std::string>());
  bind_str(s, 5, d.at("region").get<std::string>());
  sqlite3_bind_int64(s, 6, d.at("subBand").get<int64_t>());
  sqlite3_bind_int64(s, 7, d.at("lastDevNonce").get<int64_t>());
  sqlite3_bind_int64(s, 8, d.at("joinNonce").get<int64_t>());
  if (!d.at("devStatus").is_null()) bind_str(s, 9, d["devStatus"].dump());
  if (sqlite3_step(s) != SQLITE_DONE) return fail("cannot be written", error);

  s = stmt("DELETE FROM sessions WHERE dev_eui = ?", error);
  if (!s) return false;
  bind_str(s, 1, eui);
  if (sqlite3_step(s) != SQLITE_DONE) return fail("cannot be written", error);
  for (const char* slot : {"active", "pending"}) {
    const json& ses = d.at(std::string(slot) == "active" ? "session" : "pendingSession");
    if (ses.is_null()) continue;
    json params = ses;
    for (const char* c : kSessionColumns) params.erase(c);
    s = stmt("INSERT INTO sessions (dev_eui, slot, dev_addr, nwk_s_key, app_s_key, dev_nonce, join_nonce, joined_us, "
             "fcnt_up, nfcnt_down, uplinks, awaiting, params) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             error);
    if (!s) return false;
    bind_str(s, 1, eui);
    bind_str(s, 2, slot);
    bind_str(s, 3, ses.at("devAddr").get<std::string>());
    bind_str(s, 4, ses.at("nwkSKey").get<std::string>());
    bind_str(s, 5, ses.at("appSKey").get<std::string>());
    bind_json_int(s, 6, ses.at("devNonce"));
    bind_json_int(s, 7, ses.at("joinNonce"));
    bind_json_int(s, 8, ses.at("joined_us"));
    bind_json_int(s, 9, ses.at("fCntUp"));
    bind_json_int(s, 10, ses.at("nFCntDown"));
    bind_json_int(s, 11, ses.at("uplinks"));
    bind_str(s, 12, ses.at("awaiting").dump());
    bind_str(s, 13, params.dump());
    if (sqlite3_step(s) != SQLITE_DONE) return fail("cannot be written", error);
  }

  // DevNonces are only ever added: the new ones.
  const json& nonces = d.at("devNonces");
  auto known = m_nonces.find(eui);
  if (known == m_nonces.end()) {
    s = stmt("SELECT count(*) FROM dev_nonces WHERE dev_eui = ?", error);
    if (!s) return false;
    bind_str(s, 1, eui);
    if (sqlite3_step(s) != SQLITE_ROW) return fail("cannot be read", error);
    known = m_nonces.emplace(eui, static_cast<size_t>(sqlite3_column_int64(s, 0))).first;
    done(s);
  }
  for (size_t i = known->second; i < nonces.size(); ++i) {
    s = stmt("INSERT INTO dev_nonces (dev_eui, seq, dev_nonce) VALUES (?, ?, ?)", error);
    if (!s) return false;
    bind_str(s, 1, eui);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(i));
    sqlite3_bind_int64(s, 3, nonces[i].get<int64_t>());
    if (sqlite3_step(s) != SQLITE_DONE) return fail("cannot be written", error);
  }
  known->second = nonces.size();

  s = stmt("DELETE FROM downlink_queue WHERE dev_eui = ?", error);
  if (!s) return false;
  bind_str(s, 1, eui);
  if (sqlite3_step(s) != SQLITE_DONE) return fail("cannot be written", error);
  const json& queue = d.at("queue");
  for (size_t i = 0; i < queue.size(); ++i) {
    s = stmt("INSERT INTO downlink_queue (dev_eui, seq, port, payload, window, confirmed) VALUES (?, ?, ?, ?, ?, ?)",
             error);
    if (!s) return false;
    bind_str(s, 1, eui);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(i));
    sqlite3_bind_int64(s, 3, queue[i].at("port").get<int64_t>());
    bind_str(s, 4, queue[i].at("hex").get<std::string>());
    bind_str(s, 5, queue[i].at("window").get<std::string>());
    sqlite3_bind_int(s, 6, queue[i].at("confirmed").get<bool>() ? 1 : 0);
    if (sqlite3_step(s) != SQLITE_DONE) return fail("cannot be written", error);
  }
  return true;
}

bool Store::put_event(uint64_t time_us, const std::string& dev_eui, const std::string& name, const std::string& reason,
                      const std::string& kind, const std::string& text, std::string* error) {
  sqlite3_stmt* s =
      stmt("INSERT INTO events (time_us, dev_eui, event, reason, kind, text) VALUES (?, ?, ?, ?, ?, ?)", error);
  if (!s) return false;
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(time_us));
  if (!dev_eui.empty()) bind_str(s, 2, dev_eui);
  bind_str(s, 3, name);
  if (!reason.empty()) bind_str(s, 4, reason);
  bind_str(s, 5, kind);
  bind_str(s, 6, text);
  return sqlite3_step(s) == SQLITE_DONE || fail("cannot be written", error);
}

bool Store::put_report(const std::string& dev_eui, const json& r, std::string* error) {
  sqlite3_stmt* s =
      stmt("INSERT INTO reports (dev_eui, time_us, fcnt, fport, payload, record) VALUES (?, ?, ?, ?, ?, ?)", error);
  if (!s) return false;
  bind_str(s, 1, dev_eui);
  sqlite3_bind_int64(s, 2, r.contains("time_us") && r["time_us"].is_number_integer() ? r["time_us"].get<int64_t>() : 0);
  if (r.contains("fCnt") && r["fCnt"].is_number_integer()) sqlite3_bind_int64(s, 3, r["fCnt"].get<int64_t>());
  if (r.contains("fPort") && r["fPort"].is_number_integer()) sqlite3_bind_int64(s, 4, r["fPort"].get<int64_t>());
  if (r.contains("payload") && r["payload"].is_string()) bind_str(s, 5, r["payload"].get<std::string>());
  bind_str(s, 6, r.dump());
  return sqlite3_step(s) == SQLITE_DONE || fail("cannot be written", error);
}

bool Store::put_adr(const std::string& dev_eui, uint64_t time_us, uint32_t fcnt, unsigned dr, double snr,
                    std::string* error) {
  sqlite3_stmt* s = stmt("INSERT INTO adr_history (dev_eui, time_us, fcnt, dr, snr) VALUES (?, ?, ?, ?, ?)", error);
  if (!s) return false;
  bind_str(s, 1, dev_eui);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(time_us));
  sqlite3_bind_int64(s, 3, fcnt);
  sqlite3_bind_int(s, 4, static_cast<int>(dr));
  sqlite3_bind_double(s, 5, snr);
  return sqlite3_step(s) == SQLITE_DONE || fail("cannot be written", error);
}

bool Store::read_state(size_t reports_kept, bool events, json* state, std::string* error) {
  json devs = json::array();
  sqlite3_stmt* s = stmt("SELECT dev_eui, join_eui, app_key, nwk_key, region, sub_band, last_dev_nonce, join_nonce, "
                         "dev_status FROM devices ORDER BY dev_eui",
                         error);
  if (!s) return false;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    json d = {{"devEUI", text_col(s, 0)},
              {"joinEUI", text_col(s, 1)},
              {"appKey", text_col(s, 2)},
              {"region", text_col(s, 4)},
              {"subBand", sqlite3_column_int64(s, 5)},
              {"lastDevNonce", sqlite3_column_int64(s, 6)},
              {"joinNonce", sqlite3_column_int64(s, 7)},
              {"devStatus", parse(sqlite3_column_text(s, 8))},
              {"session", nullptr},
              {"pendingSession", nullptr},
              {"devNonces", json::array()},
              {"queue", json::array()},
              {"reports", json::array()}};
    if (sqlite3_column_type(s, 3) != SQLITE_NULL) d["nwkKey"] = text_col(s, 3);
    devs.push_back(d);
  }
  if (rc != SQLITE_DONE) return fail("cannot be read", error);
  for (json& d : devs) {
    const std::string eui = d["devEUI"].get<std::string>();
    s = stmt("SELECT slot, dev_addr, nwk_s_key, app_s_key, dev_nonce, join_nonce, joined_us, fcnt_up, nfcnt_down, "
             "uplinks, awaiting, params FROM sessions WHERE dev_eui = ?",
             error);
    if (!s) return false;
    bind_str(s, 1, eui);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      json ses = parse(sqlite3_column_text(s, 11));
      if (!ses.is_object()) ses = json::object();  // refused field by field below
      ses["devAddr"] = text_col(s, 1);
      ses["nwkSKey"] = text_col(s, 2);
      ses["appSKey"] = text_col(s, 3);
      ses["devNonce"] = sqlite3_column_int64(s, 4);
      ses["joinNonce"] = sqlite3_column_int64(s, 5);
      ses["joined_us"] = sqlite3_column_int64(s, 6);
      ses["fCntUp"] = sqlite3_column_type(s, 7) == SQLITE_NULL ? json(nullptr) : json(sqlite3_column_int64(s, 7));
      ses["nFCntDown"] = sqlite3_column_int64(s, 8);
      ses["uplinks"] = sqlite3_column_int64(s, 9);
      ses["awaiting"] = parse(sqlite3_column_text(s, 10));
      d[text_col(s, 0) == "pending" ? "pendingSession" : "session"] = ses;
    }
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
    s = stmt("SELECT dev_nonce FROM dev_nonces WHERE dev_eui = ? ORDER BY seq", error);
    if (!s) return false;
    bind_str(s, 1, eui);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) d["devNonces"].push_back(sqlite3_column_int64(s, 0));
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
    m_nonces[eui] = d["devNonces"].size();
    s = stmt("SELECT port, payload, window, confirmed FROM downlink_queue WHERE dev_eui = ? ORDER BY seq", error);
    if (!s) return false;
    bind_str(s, 1, eui);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
      d["queue"].push_back({{"port", sqlite3_column_int64(s, 0)},
                            {"hex", text_col(s, 1)},
                            {"window", text_col(s, 2)},
                            {"confirmed", sqlite3_column_int(s, 3) != 0}});
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
    s = stmt("SELECT record FROM (SELECT id, record FROM reports WHERE dev_eui = ? ORDER BY id DESC LIMIT ?) "
             "ORDER BY id",
             error);
    if (!s) return false;
    bind_str(s, 1, eui);
    sqlite3_bind_int64(s, 2, reports_kept == 0 ? -1 : static_cast<sqlite3_int64>(reports_kept));
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) d["reports"].push_back(parse(sqlite3_column_text(s, 0)));
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
  }
  json ev = json::array();
  if (events) {
    s = stmt("SELECT time_us, dev_eui, kind, text, event, reason FROM events ORDER BY id", error);
    if (!s) return false;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      json e = {{"time_us", sqlite3_column_int64(s, 0)},
                {"devEUI", text_col(s, 1)},
                {"kind", text_col(s, 2)},
                {"text", text_col(s, 3)},
                {"event", text_col(s, 4)}};
      if (sqlite3_column_type(s, 5) != SQLITE_NULL) e["reason"] = text_col(s, 5);
      ev.push_back(e);
    }
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
  }
  std::string next = meta("nextNwkAddr");
  *state = json{{"format", "zarvik-netserver-state"},
                {"version", 1},
                {"nextNwkAddr", next.empty() ? 1 : std::strtoll(next.c_str(), nullptr, 10)},
                {"devices", devs},
                {"events", ev}};
  return true;
}

}  // namespace netserver::detail
