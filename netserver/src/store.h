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
  // when missing; `read_only` opens an existing one without writing it.
  // False with *error naming the file and the reason.
  bool open(const std::string& path, bool read_only, std::string* error);
  const std::string& path() const { return m_path; }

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
  // reports; all of them with 0) and, with `events`, every event.
  bool read_state(size_t reports_kept, bool events, nlohmann::json* state, std::string* error);

 private:
  sqlite3_stmt* stmt(const char* sql, std::string* error);
  static void done(sqlite3_stmt* s);  // its rows read: the statement lets go of its snapshot
  bool run(const char* sql, std::string* error);
  bool fail(const std::string& what, std::string* error);

  sqlite3* m_db = nullptr;
  std::string m_path;
  std::map<const char*, sqlite3_stmt*> m_stmts;
  std::map<std::string, size_t> m_nonces;  // DevNonces in the database, by DevEUI (as read or written)
};

}  // namespace netserver::detail
