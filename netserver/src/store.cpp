#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "netserver/json_input.h"
#include "netserver/region.h"

#include "support/test_hooks.h"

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

// Runs over every page and compares every index with its table: a
// quick_check would not see an index row missing (see docs/network.md for
// what it costs).
const char* const kIntegrityCheck = "PRAGMA integrity_check(20)";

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
  int e = support::test_hooks::failed_write(reinterpret_cast<HookFile*>(f)->name);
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
  if (error) *error = m_name + ": " + what + ": " + why;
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

bool Store::open(const std::string& path, bool read_only, std::string* error, const std::string& name) {
  m_path = path;
  m_name = name.empty() ? path : name;
  struct stat st {};
  const bool exists = lstat(path.c_str(), &st) == 0;
  if (!exists && read_only) {
    if (error) *error = m_name + ": " + std::strerror(ENOENT);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    if (error) *error = m_name + ": not a regular file: it is left as it is";
    return false;
  }
  if (!exists) {
    // Created owner-only: it holds the keys (SQLite gives its -wal and -shm
    // files the database's mode).
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (error) *error = m_name + ": cannot be written: " + std::strerror(errno);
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
  bool read = false;
  if (sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &v, nullptr) == SQLITE_OK && sqlite3_step(v) == SQLITE_ROW) {
    version = sqlite3_column_int(v, 0);
    read = true;
  }
  sqlite3_finalize(v);
  if (!read) {
    const bool corrupt = (sqlite3_errcode(m_db) & 0xFF) == SQLITE_CORRUPT;
    if (error)
      *error = m_name + (corrupt ? ": damaged: " : ": not a network database: ") + sqlite3_errmsg(m_db) +
               "; it is left as it is";
    return false;
  }
  if (version == 0) {
    bool blank = true;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_schema", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      blank = sqlite3_column_int(q, 0) == 0;
    sqlite3_finalize(q);
    if (!blank) {
      if (error)
        *error = m_name + ": holds tables but no schema version: not a network database of this program; it is left "
                          "as it is";
      return false;
    }
    if (read_only) {
      m_blank = true;
      return true;
    }
    std::string schema = std::string("BEGIN;") + kSchema + "PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                         ";COMMIT;";
    if (!run("PRAGMA journal_mode=WAL", error) || !run(schema.c_str(), error)) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return activate(error);
  }
  if (version != kSchemaVersion) {
    if (error)
      *error = m_name + ": schema version " + std::to_string(version) + " is not this program's (" +
               std::to_string(kSchemaVersion) + "): written by " +
               (version > kSchemaVersion ? "a newer" : "another") + " version; it is left as it is";
    return false;
  }
  return check_schema(error);
}

bool Store::activate(std::string* error) {
  if (chmod(m_path.c_str(), 0600) != 0) {
    if (error) *error = m_name + ": cannot be written: " + std::strerror(errno);
    return false;
  }
  return run("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", error);
}

namespace {

// What the code needs of a table: its columns (declared type, NOT NULL,
// place in the primary key) and its indexes (unique or not, their columns).
struct TableShape {
  std::map<std::string, std::string> columns, indexes;
};

bool shape_of(sqlite3* db, const std::string& table, TableShape* out) {
  sqlite3_stmt* q = nullptr;
  bool found = false;
  std::vector<std::pair<std::string, std::string>> indexes;
  if (sqlite3_prepare_v2(db, ("PRAGMA table_info(\"" + table + "\")").c_str(), -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW) {
      found = true;
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(q, 2));
      out->columns[reinterpret_cast<const char*>(sqlite3_column_text(q, 1))] =
          std::string(type ? type : "") + (sqlite3_column_int(q, 3) ? " NOT NULL" : "") +
          (sqlite3_column_int(q, 5) ? " PRIMARY KEY " + std::to_string(sqlite3_column_int(q, 5)) : "");
    }
  sqlite3_finalize(q);
  if (sqlite3_prepare_v2(db, ("PRAGMA index_list(\"" + table + "\")").c_str(), -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW)
      indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                           sqlite3_column_int(q, 2) ? "unique" : "");
  sqlite3_finalize(q);
  for (auto& [name, kind] : indexes) {
    std::string cols;
    if (sqlite3_prepare_v2(db, ("PRAGMA index_info(\"" + name + "\")").c_str(), -1, &q, nullptr) == SQLITE_OK)
      while (sqlite3_step(q) == SQLITE_ROW) {
        const unsigned char* c = sqlite3_column_text(q, 2);
        cols += std::string(cols.empty() ? "" : ", ") + (c ? reinterpret_cast<const char*>(c) : "?");
      }
    sqlite3_finalize(q);
    out->indexes[name] = (kind.empty() ? "" : kind + " ") + "(" + cols + ")";
  }
  return found;
}

}  // namespace

// Every table, column and index of this schema, as this code declares them
// (tables, columns and indexes of one's own beside them are left alone).
bool Store::check_schema(std::string* error) {
  sqlite3* ref = nullptr;
  if (sqlite3_open_v2(":memory:", &ref, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(ref, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(ref);
    if (error) *error = m_name + ": cannot be checked: " + sqlite3_errstr(SQLITE_NOMEM);
    return false;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(ref, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid", -1, &q, nullptr) ==
      SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  std::string why;
  for (const std::string& t : tables) {
    TableShape want, have;
    shape_of(ref, t, &want);
    if (!shape_of(m_db, t, &have)) {
      why = "the table " + t + " is missing";
      break;
    }
    for (auto& [c, decl] : want.columns) {
      auto it = have.columns.find(c);
      if (it == have.columns.end())
        why = "table " + t + ": the column " + c + " is missing";
      else if (it->second != decl)
        why = "table " + t + ", column " + c + ": declared " + it->second + ", not " + decl;
      if (!why.empty()) break;
    }
    for (auto& [i, cols] : want.indexes) {
      if (!why.empty()) break;
      auto it = have.indexes.find(i);
      if (it == have.indexes.end())
        why = "table " + t + ": the index " + i + " is missing";
      else if (it->second != cols)
        why = "table " + t + ", index " + i + ": on " + it->second + ", not " + cols;
    }
    if (!why.empty()) break;
  }
  sqlite3_close(ref);
  if (why.empty()) return true;
  if (error) *error = m_name + ": not this program's schema: " + why + "; it is left as it is";
  return false;
}

bool Store::check_integrity(std::string* error) {
  std::vector<std::string> faults;
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(m_db, kIntegrityCheck, -1, &q, nullptr);
  while (rc == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(q, 0);
    std::string line = t ? reinterpret_cast<const char*>(t) : "";
    // The first fault comes after a line naming the database.
    if (line.rfind("*** in database", 0) == 0) line = line.find('\n') == std::string::npos ? "" : line.substr(line.find('\n') + 1);
    if (line != "ok" && !line.empty()) faults.push_back(line);
  }
  if (rc == SQLITE_OK) rc = sqlite3_errcode(m_db);
  sqlite3_finalize(q);
  if (faults.empty() && rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    faults.push_back(sqlite3_errmsg(m_db));
  if (faults.empty() &&
      sqlite3_prepare_v2(m_db, "PRAGMA foreign_key_check", -1, &q, nullptr) == SQLITE_OK) {
    while (sqlite3_step(q) == SQLITE_ROW && faults.size() < 3) {
      const char* table = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      const char* parent = reinterpret_cast<const char*>(sqlite3_column_text(q, 2));
      faults.push_back(std::string("table ") + (table ? table : "?") + ", row " +
                       std::to_string(sqlite3_column_int64(q, 1)) + ": names no row of " + (parent ? parent : "?"));
    }
    sqlite3_finalize(q);
  }
  if (faults.empty()) return true;
  std::string text;
  for (size_t i = 0; i < faults.size() && i < 3; ++i) text += (i ? "; " : "") + faults[i];
  if (faults.size() > 3) text += "; ...";
  if (error) *error = m_name + ": damaged: " + text + "; it is left as it is";
  return false;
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
  support::test_hooks::kill_point("commit");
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

namespace {

// A value as the refusal shows it: its SQL type and, shortened, what it holds.
std::string shown(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return "the integer " + std::to_string(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: {
      char b[40];
      snprintf(b, sizeof b, "%.17g", sqlite3_column_double(s, i));
      return std::string("the real ") + b;
    }
    case SQLITE_BLOB:
      return "a blob of " + std::to_string(sqlite3_column_bytes(s, i)) + " bytes";
    default: {
      const unsigned char* t = sqlite3_column_text(s, i);
      const int n = sqlite3_column_bytes(s, i);
      std::string out = "the text '";
      for (int k = 0; k < n && k < 40; ++k) {
        const unsigned char c = t[k];
        if (c >= 0x20 && c < 0x7F && c != '\'') {
          out += static_cast<char>(c);
        } else {
          char b[8];
          snprintf(b, sizeof b, "\\x%02X", c);
          out += b;
        }
      }
      if (n > 40) out += "...' (" + std::to_string(n) + " bytes)";
      else out += "'";
      return out;
    }
  }
}

// The row of a table as a refusal names it, and its columns read with their
// SQL type and range checked: a value out of line throws, naming the table,
// the column and the row.
class RowReader {
 public:
  RowReader(sqlite3_stmt* s, const char* table) : m_s(s), m_table(table) {}
  // The row's name: its rowid (column 0 of every query) and its key.
  void name(const std::string& key) {
    m_row = "row " + std::to_string(sqlite3_column_int64(m_s, 0));
    if (!key.empty()) m_row += " (" + key + ")";
  }

  int64_t integer(int i, const char* column, int64_t lo, int64_t hi) {
    if (sqlite3_column_type(m_s, i) != SQLITE_INTEGER)
      refuse(column, "expected an integer, not " + shown(m_s, i));
    const int64_t v = sqlite3_column_int64(m_s, i);
    if (v < lo || v > hi)
      refuse(column, "expected " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " + std::to_string(v));
    return v;
  }
  json integer_or_null(int i, const char* column, int64_t lo, int64_t hi) {
    return sqlite3_column_type(m_s, i) == SQLITE_NULL ? json(nullptr) : json(integer(i, column, lo, hi));
  }
  double real(int i, const char* column) {
    const int t = sqlite3_column_type(m_s, i);
    if ((t != SQLITE_FLOAT && t != SQLITE_INTEGER) || !std::isfinite(sqlite3_column_double(m_s, i)))
      refuse(column, "expected a finite number, not " + shown(m_s, i));
    return sqlite3_column_double(m_s, i);
  }
  // Text in UTF-8, at most `max` bytes.
  std::string text(int i, const char* column, size_t max = 65536) {
    if (sqlite3_column_type(m_s, i) != SQLITE_TEXT) refuse(column, "expected a text, not " + shown(m_s, i));
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(m_s, i));
    const size_t n = static_cast<size_t>(sqlite3_column_bytes(m_s, i));
    if (n > max) refuse(column, "expected at most " + std::to_string(max) + " bytes, not " + std::to_string(n));
    std::string v(t, n);
    if (!utf8(v)) refuse(column, "not UTF-8 text (or a NUL in it): " + shown(m_s, i));
    return v;
  }
  json text_or_null(int i, const char* column, size_t max = 65536) {
    return sqlite3_column_type(m_s, i) == SQLITE_NULL ? json(nullptr) : json(text(i, column, max));
  }
  // An EUI as it is stored: 16 upper-case hex digits.
  std::string eui(int i, const char* column) {
    std::string v = text(i, column, 64);
    bool ok = v.size() == 16;
    for (char c : v) ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) refuse(column, "expected 16 hex digits in upper case (an EUI as it is stored), not " + shown(m_s, i));
    return v;
  }
  // Hex digits: exactly `digits` of them, or (with 0) an even number up to `max`.
  std::string hex(int i, const char* column, size_t digits, size_t max = 0) {
    std::string v = text(i, column, digits ? digits + 64 : max + 64);
    bool ok = digits ? v.size() == digits : v.size() % 2 == 0 && v.size() <= max;
    for (char c : v) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok)
      refuse(column, (digits ? "expected " + std::to_string(digits) + " hex digits"
                             : "expected an even number of hex digits, at most " + std::to_string(max)) +
                         ", not " + shown(m_s, i));
    return v;
  }
  // One of the given words.
  std::string word(int i, const char* column, std::initializer_list<const char*> words) {
    std::string v = text(i, column, 64);
    std::string list;
    for (const char* w : words) {
      if (v == w) return v;
      list += (list.empty() ? "" : " or ") + std::string(w);
    }
    refuse(column, "expected " + list + ", not " + shown(m_s, i));
  }
  // JSON text of the given kind.
  json document(int i, const char* column, json::value_t kind) {
    const std::string t = text(i, column, 1 << 20);
    json j;
    std::string why;
    if (!parse_json(t, &j, &why)) refuse(column, why);
    if (j.type() != kind)
      refuse(column, std::string("expected a JSON ") + (kind == json::value_t::array ? "array" : "object") +
                         ", not " + shown(m_s, i));
    return j;
  }
  json document_or_null(int i, const char* column, json::value_t kind) {
    return sqlite3_column_type(m_s, i) == SQLITE_NULL ? json(nullptr) : document(i, column, kind);
  }

  [[noreturn]] void refuse(const char* column, const std::string& why) const {
    throw std::runtime_error(std::string("table ") + m_table + ", column " + column + ", " + m_row + ": " + why);
  }

 private:
  // Well-formed UTF-8 (no overlong forms, no surrogates) without NUL.
  static bool utf8(const std::string& s) {
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0) return false;
      if (c < 0x80) {
        ++i;
        continue;
      }
      size_t more = 0;
      uint32_t cp = 0;
      if ((c & 0xE0) == 0xC0) {
        more = 1, cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        more = 2, cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        more = 3, cp = c & 0x07;
      } else {
        return false;
      }
      if (n - i <= more) return false;
      for (size_t k = 1; k <= more; ++k) {
        const unsigned char x = static_cast<unsigned char>(s[i + k]);
        if ((x & 0xC0) != 0x80) return false;
        cp = cp << 6 | (x & 0x3F);
      }
      static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      if (cp < kMin[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
      i += more + 1;
    }
    return true;
  }

  sqlite3_stmt* m_s;
  const char* m_table;
  std::string m_row;
};

constexpr int64_t kU32 = 0xFFFFFFFF;

}  // namespace

bool Store::read_state(size_t reports_kept, bool events, json* state, std::string* error) {
  try {
    return read_rows(reports_kept, events, state, error);
  } catch (const std::exception& e) {
    for (auto& entry : m_stmts) sqlite3_reset(entry.second);
    if (error) *error = m_name + ": " + e.what();
    return false;
  }
}

bool Store::read_rows(size_t reports_kept, bool events, json* state, std::string* error) {
  json devs = json::array();
  sqlite3_stmt* s = stmt("SELECT rowid, dev_eui, join_eui, app_key, nwk_key, region, sub_band, last_dev_nonce, "
                         "join_nonce, dev_status FROM devices ORDER BY dev_eui",
                         error);
  if (!s) return false;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    RowReader r(s, "devices");
    r.name("");
    const std::string eui = r.eui(1, "dev_eui");
    r.name("dev_eui " + eui);
    json d = {{"devEUI", eui},
              {"joinEUI", r.eui(2, "join_eui")},
              {"appKey", r.hex(3, "app_key", 32)},
              {"region", r.text(5, "region", 64)},
              {"subBand", r.integer(6, "sub_band", 0, 255)},
              {"lastDevNonce", r.integer(7, "last_dev_nonce", -1, 0xFFFF)},
              {"joinNonce", r.integer(8, "join_nonce", 0, 0xFFFFFF)},
              {"devStatus", r.document_or_null(9, "dev_status", json::value_t::object)},
              {"session", nullptr},
              {"pendingSession", nullptr},
              {"devNonces", json::array()},
              {"queue", json::array()},
              {"reports", json::array()}};
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) d["nwkKey"] = r.hex(4, "nwk_key", 32);
    if (!band_by_name(d["region"].get<std::string>()))
      r.refuse("region", "not a band of this network: " + shown(s, 5));
    devs.push_back(d);
  }
  if (rc != SQLITE_DONE) return fail("cannot be read", error);
  for (json& d : devs) {
    const std::string eui = d["devEUI"].get<std::string>();
    s = stmt("SELECT rowid, slot, dev_addr, nwk_s_key, app_s_key, dev_nonce, join_nonce, joined_us, fcnt_up, "
             "nfcnt_down, uplinks, awaiting, params FROM sessions WHERE dev_eui = ?",
             error);
    if (!s) return false;
    bind_str(s, 1, eui);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      RowReader r(s, "sessions");
      r.name("dev_eui " + eui);
      const std::string slot = r.word(1, "slot", {"active", "pending"});
      r.name("dev_eui " + eui + ", slot " + slot);
      json ses = r.document(12, "params", json::value_t::object);
      ses["devAddr"] = r.hex(2, "dev_addr", 8);
      ses["nwkSKey"] = r.hex(3, "nwk_s_key", 32);
      ses["appSKey"] = r.hex(4, "app_s_key", 32);
      ses["devNonce"] = r.integer(5, "dev_nonce", 0, 0xFFFF);
      ses["joinNonce"] = r.integer(6, "join_nonce", 0, 0xFFFFFF);
      ses["joined_us"] = r.integer(7, "joined_us", 0, INT64_MAX);
      ses["fCntUp"] = r.integer_or_null(8, "fcnt_up", 0, kU32);
      ses["nFCntDown"] = r.integer(9, "nfcnt_down", 0, kU32);
      ses["uplinks"] = r.integer(10, "uplinks", 0, kU32);
      ses["awaiting"] = r.document(11, "awaiting", json::value_t::array);
      // The JSON's own field names: a column's value is named by its column.
      d[slot == "pending" ? "pendingSession" : "session"] = ses;
    }
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
    s = stmt("SELECT rowid, seq, dev_nonce FROM dev_nonces WHERE dev_eui = ? ORDER BY seq", error);
    if (!s) return false;
    bind_str(s, 1, eui);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      RowReader r(s, "dev_nonces");
      r.name("dev_eui " + eui);
      const int64_t seq = r.integer(1, "seq", 0, INT64_MAX);
      r.name("dev_eui " + eui + ", seq " + std::to_string(seq));
      if (seq != static_cast<int64_t>(d["devNonces"].size()))
        r.refuse("seq", "expected " + std::to_string(d["devNonces"].size()) + " (the DevNonces are numbered from 0)");
      d["devNonces"].push_back(r.integer(2, "dev_nonce", 0, 0xFFFF));
    }
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
    m_nonces[eui] = d["devNonces"].size();
    s = stmt("SELECT rowid, seq, port, payload, window, confirmed FROM downlink_queue WHERE dev_eui = ? ORDER BY seq",
             error);
    if (!s) return false;
    bind_str(s, 1, eui);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      RowReader r(s, "downlink_queue");
      r.name("dev_eui " + eui);
      r.name("dev_eui " + eui + ", seq " + std::to_string(r.integer(1, "seq", 0, INT64_MAX)));
      d["queue"].push_back({{"port", r.integer(2, "port", 1, 223)},
                            {"hex", r.hex(3, "payload", 0, 2 * 242)},
                            {"window", r.word(4, "window", {"rx1", "rx2"})},
                            {"confirmed", r.integer(5, "confirmed", 0, 1) != 0}});
    }
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
    s = stmt("SELECT id, record FROM (SELECT id, record FROM reports WHERE dev_eui = ? ORDER BY id DESC LIMIT ?) "
             "ORDER BY id",
             error);
    if (!s) return false;
    bind_str(s, 1, eui);
    sqlite3_bind_int64(s, 2, reports_kept == kAllReports ? -1 : static_cast<sqlite3_int64>(reports_kept));
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      RowReader r(s, "reports");
      r.name("dev_eui " + eui);
      d["reports"].push_back(r.document(1, "record", json::value_t::object));
    }
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
  }
  json ev = json::array();
  if (events) {
    s = stmt("SELECT id, time_us, dev_eui, kind, text, event, reason FROM events ORDER BY id", error);
    if (!s) return false;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      RowReader r(s, "events");
      r.name("");
      json dev = r.text_or_null(2, "dev_eui", 64);
      json e = {{"time_us", r.integer(1, "time_us", 0, INT64_MAX)},
                {"devEUI", dev.is_null() ? json("") : dev},
                {"kind", r.text(3, "kind", 64)},
                {"text", r.text(4, "text")},
                {"event", r.text(5, "event", 64)}};
      json reason = r.text_or_null(6, "reason", 64);
      if (!reason.is_null()) e["reason"] = reason;
      ev.push_back(e);
    }
    if (rc != SQLITE_DONE) return fail("cannot be read", error);
  }
  json next = 1;
  s = stmt("SELECT rowid, key, value FROM network", error);
  if (!s) return false;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    RowReader r(s, "network");
    r.name("");
    const std::string key = r.text(1, "key", 64);
    r.name("key " + key);
    const std::string value = r.text(2, "value", 4096);
    if (key != "nextNwkAddr") continue;
    bool digits = !value.empty() && value.size() <= 10;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoll(value) > kU32)
      r.refuse("value", "expected a whole number from 0 to 4294967295, not " + shown(s, 2));
    next = std::stoll(value);
  }
  if (rc != SQLITE_DONE) return fail("cannot be read", error);
  *state = json{{"format", "zarvik-netserver-state"},
                {"version", 1},
                {"nextNwkAddr", next},
                {"devices", devs},
                {"events", ev}};
  return true;
}

}  // namespace netserver::detail
