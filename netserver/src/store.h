// The network server's state in SQLite (network.db): the devices, their
// sessions, DevNonces and queued downlinks, and the whole run's events,
// decoded reports and ADR history. Rows are written from, and read back into,
// the same JSON objects as the state file of today's format, so a database
// passes the state file's checks when it is read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace netserver::detail {

class Store {
 public:
  // The schema this code writes (PRAGMA user_version).
  static constexpr int kSchemaVersion = 1;

  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the database at `path`, creating it (owner-only) with its schema
  // when missing or empty; `read_only` opens an existing one without
  // writing it. Refused (false with *error naming the file, `name` when
  // given, and the reason) when it is not a database of this schema: its
  // version, and every table, column and index the code reads. An
  // existing database is not changed until activate().
  bool open(const std::string& path, bool read_only, std::string* error, const std::string& name = "");
  const std::string& path() const { return m_path; }
  // Opened read-only: a database without tables (a new one, or a file of 0 bytes).
  bool blank() const { return m_blank; }
  // Its rows read and taken: owner-only, WAL, synchronous=NORMAL, foreign keys.
  bool activate(std::string* error);
  // PRAGMA integrity_check and foreign_key_check: false with *error naming
  // the first faults.
  bool check_integrity(std::string* error);

  // True when the database holds no device and no event.
  bool empty();
  std::string meta(const std::string& key);

  // One transaction; each call false with *error on failure (the
  // transaction is then rolled back: the database is as it was).
  bool begin(std::string* error);
  bool commit(std::string* error);
  void rollback();

  bool put_meta(const std::string& key, const std::string& value, std::string* error);
  // A device object of the state file's format (its reports and events aside).
  bool put_device(const nlohmann::json& device, std::string* error);
  bool put_event(uint64_t time_us, const std::string& dev_eui, const std::string& name, const std::string& reason,
                 const std::string& kind, const std::string& text, std::string* error);
  bool put_report(const std::string& dev_eui, const nlohmann::json& record, std::string* error);
  bool put_adr(const std::string& dev_eui, uint64_t time_us, uint32_t fcnt, unsigned dr, double snr,
               std::string* error);

  // The state file's object: devices (with their latest `reports_kept`
  // reports: none with 0, every one with kAllReports) and, with `events`,
  // every event.
  static constexpr size_t kAllReports = ~size_t{0};
  bool read_state(size_t reports_kept, bool events, nlohmann::json* state, std::string* error);

 private:
  sqlite3_stmt* stmt(const char* sql, std::string* error);
  bool read_rows(size_t reports_kept, bool events, nlohmann::json* state, std::string* error);
  bool check_schema(std::string* error);
  static void done(sqlite3_stmt* s);  // its rows read: the statement lets go of its snapshot
  bool run(const char* sql, std::string* error);
  bool fail(const std::string& what, std::string* error);

  sqlite3* m_db = nullptr;
  std::string m_path;
  std::string m_name;  // the file as messages name it
  bool m_blank = false;
  std::map<const char*, sqlite3_stmt*> m_stmts;
  std::map<std::string, size_t> m_nonces;  // DevNonces in the database, by DevEUI (as read or written)
};

// A private copy of a database and its write-ahead log, read instead of
// them: SQLite writes beside a database it opens, even read-only (its -shm
// index, a -wal, a checkpoint that empties the log), and a database that is
// refused is left exactly as it was. Taking it checks the files as SQLite
// expects them: regular files, a log with its header, and no log missing or
// cut short where the -shm index says it held committed transactions, nor
// another log put in its place.
class Snapshot {
 public:
  Snapshot() = default;
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // False with *error naming the file and what is wrong with it; true with
  // exists() false when there is no database at `path`.
  bool take(const std::string& path, std::string* error);
  bool exists() const { return !m_copy.empty(); }
  const std::string& path() const { return m_copy; }

 private:
  std::string m_dir, m_copy;
};

}  // namespace netserver::detail
